// kestrune_lib.cpp - record one ICY stream: blocks, track files, relay, rip loops, shutdown

#include "kestrune_lib.h"

#include "adts.h"
#include "chain.h"
#include "error.h"
#include "mpeg.h"
#include "readahead.h"
#include "text.h"
#include "tls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

//==== Shared state ====
char *dest_directory = nullptr; // track file prefix ending in "/", or none; set_dest_directory
BOOL counter_disabled = FALSE;  // status line off; disable_counter (-c, -l)
BOOL outputing_tracks = TRUE;   // track files are written; FALSE through dont_write_tracks
BOOL dumping_to_stdout = FALSE; // relay audio to standard output; dump_to_stdout
char stream_title[512];         // the current track's title, at most 511 bytes; set_title
char meta_title[512];           // title of the latest metadata block, "" for none; get_meta_data
char *buffer = nullptr;         // the audio block in hand, inside readahead; buffer_data
int buffer_size = 0;            // its bytes that arrived; buffer_data
long file_size = 0;             // bytes in the current track; before one, audio received
int current_file = -1;          // open track file descriptor, or -1
BOOL shutting_down = FALSE;     // set by kt_shutdown; a failed read then stays quiet
char pre_buffer[65536];         // relayed audio held back before the first write to stdout
long pre_buffer_count = 0;      // bytes held in pre_buffer, or -1 once writing straight out
volatile sig_atomic_t caught_signal = 0; // first SIGINT/SIGTERM number, 0 before; note_signal
BOOL reconnecting = FALSE; // a run that ends by itself connects again; keep_reconnecting
int stall_seconds = DEFAULT_STALL_SECONDS; // silence that stalls a connection; set_stall_time

static BOOL audio_in_hand = FALSE; // buffer holds audio that the tracks have not taken yet

static BOOL write_gathered(); // Track files: write and relay the frames gathered

constexpr int NO_META_BUFFER_SIZE = 8192;    // block size of a stream without metadata
constexpr int MAX_META_DATA_SIZE = 127 * 16; // longest metadata block a length byte can give
constexpr long PRE_BUFFER_SWITCH = 57343;    // beyond this count the pre-buffer is written out
constexpr size_t NAME_BOUND = 255;           // bytes a file name may have on common file systems
constexpr int MOST_COPIES = 100000;          // "Title (N)" names tried before giving up

//==== Settings ====

// disable_counter: the status line goes off for the rest of the run.
void disable_counter()
{
    counter_disabled = TRUE;
}

// dont_write_tracks: quiet mode, no track file is ever opened.
void dont_write_tracks()
{
    outputing_tracks = FALSE;
}

// dump_to_stdout: relay the recorded audio to standard output. Standard output then carries
// nothing but audio: every console message goes to standard error.
void dump_to_stdout()
{
    dumping_to_stdout = TRUE;
    console_is_relay = TRUE;
}

// keep_reconnecting: -r, a run that ends by itself (anything but a signal) connects again,
// after a pause that grows with each failed try.
void keep_reconnecting()
{
    reconnecting = TRUE;
}

// set_stall_time: -t, the seconds without a byte after which a connection has stalled. Returns
// TRUE, or FALSE after reporting a value that is no whole number from 1 to MOST_STALL_SECONDS.
BOOL set_stall_time(const char *str)
{
    char *end = nullptr;
    errno = 0;
    const long seconds = strtol(str, &end, 10);
    if (end == str || *end != '\0' || errno == ERANGE || seconds < 1 ||
        seconds > MOST_STALL_SECONDS) {
        scream(MSG_ERROR, "invalid stall time: %s (whole seconds, 1 to %d)\n", str,
               MOST_STALL_SECONDS);
        return FALSE;
    }
    stall_seconds = (int)seconds;
    return TRUE;
}

// set_dest_directory: keep a copy of str, ending in a slash, as the track file prefix. An
// empty str gives an empty prefix: the working directory, never the root directory.
void set_dest_directory(const char *str)
{
    size_t room = strlen(str) + 2; // the text, one added slash, the terminator
    char *copy = static_cast<char *>(malloc(room));
    if (copy == nullptr) {
        scream(MSG_ERROR, "failed to allocate destination directory: %s\n", strerror(errno));
        return;
    }
    memcpy(copy, str, room - 1);
    if (copy[0] != '\0') add_trailing_slash(copy);
    free(dest_directory);
    dest_directory = copy;
}

// add_trailing_slash: append "/" unless str already ends in one. The caller provides room for
// one more character.
void add_trailing_slash(char *str)
{
    size_t length = strlen(str);
    if (length > 0 && str[length - 1] == '/') return;
    str[length] = '/';
    str[length + 1] = '\0';
}

//==== Audio and metadata blocks ====

// Everything is received into the one receive buffer (readahead) and handed out from there:
// the audio block in hand is buffer, buffer_size bytes inside it, and so are the length byte
// and the metadata after it. The tracks write straight from it. Before the buffer receives
// again, which may move or overwrite what it holds, the tracks write what they gathered.

// receive_held: have `wanted` bytes held in the receive buffer, the tracks' gathered frames
// written first when a receive is needed. A signal noted meanwhile runs the shutdown, with the
// audio that has arrived of a block in hand (`block` bytes of which were asked for). Returns
// TRUE, or FALSE after reporting with `failure` and the reason (quietly once shutting down).
static BOOL receive_held(size_t wanted, const char *failure, int block)
{
    if (readahead_held() >= wanted) return TRUE;
    if (!write_gathered()) return FALSE; // reported by the write
    if (readahead_fill(wanted)) return TRUE;
    if (caught_signal) {
        if (audio_in_hand) {
            readahead_take_arrived();
            const size_t arrived = readahead_held();
            buffer_size = arrived < (size_t)block ? (int)arrived : block;
            buffer = const_cast<char *>(readahead_take((size_t)buffer_size));
        }
        catch_sig(caught_signal);
    }
    if (shutting_down || stalled || tls_failed) return FALSE;
    // An orderly close sets no error number; its text would read "Success".
    scream(MSG_ERROR, "%s%s\n", failure,
           server_closed ? "the server closed the connection" : strerror(errno));
    return FALSE;
}

// buffer_data: hand out the next audio block of size bytes from the receive buffer, as buffer
// and buffer_size, which counts the bytes that arrived, also when the read fails. The block
// stays in hand until take_audio. Returns TRUE, or FALSE after reporting.
BOOL buffer_data(int size)
{
    audio_in_hand = TRUE;
    readahead_done();
    const BOOL whole = receive_held((size_t)size, "error in read: ", size);
    const size_t held = readahead_held();
    buffer_size = whole || held >= (size_t)size ? size : (int)held;
    buffer = const_cast<char *>(readahead_take((size_t)buffer_size));
    return whole;
}

// get_meta_data_size: take the metadata length byte into *meta_data_size, in 16-byte units,
// 0 to 127. Returns TRUE, or FALSE after reporting.
BOOL get_meta_data_size(int *meta_data_size)
{
    if (!receive_held(1, "error in reading meta data size: ", 0)) return FALSE;
    const unsigned char length_byte = static_cast<unsigned char>(*readahead_take(1));
    if (length_byte > 127) {
        scream(MSG_ERROR, "invalid meta data size\n");
        return FALSE;
    }
    *meta_data_size = length_byte;
    return TRUE;
}

// parse_stream_title: set meta_title from the metadata text, the block's bytes up to its first
// NUL or its end. A text that begins with StreamTitle=' has the title up to the first "';"
// after the key, else up to the last apostrophe, else up to its end; so apostrophes inside a
// title stay. Any other text, or an empty title, gives "". The title is cut to fit at a UTF-8
// character boundary.
static void parse_stream_title(const char *block, int length)
{
    static const char key[] = "StreamTitle='";
    const size_t key_length = sizeof key - 1;
    const char *nul = static_cast<const char *>(memchr(block, '\0', (size_t)length));
    const size_t text_length = nul != nullptr ? (size_t)(nul - block) : (size_t)length;

    meta_title[0] = '\0';
    if (text_length < key_length || memcmp(block, key, key_length) != 0) return;
    const char *title = block + key_length;
    const char *end = title + (text_length - key_length);
    const char *stop = end;
    for (const char *at = title; at + 1 < end; at++) {
        if (at[0] == '\'' && at[1] == ';') {
            stop = at;
            break;
        }
    }
    if (stop == end) {
        const char *last = static_cast<const char *>(memrchr(title, '\'', (size_t)(end - title)));
        if (last != nullptr) stop = last;
    }
    const size_t title_length = utf8_fit(title, (size_t)(stop - title), sizeof meta_title - 1);
    memcpy(meta_title, title, title_length);
    meta_title[title_length] = '\0';
}

// get_meta_data: take a metadata block of meta_data_size bytes from the receive buffer, which
// leaves the audio block before it whole, and set meta_title from it. Returns TRUE, or FALSE
// after reporting; meta_title keeps its value on FALSE.
BOOL get_meta_data(int meta_data_size)
{
    if (meta_data_size > MAX_META_DATA_SIZE) meta_data_size = MAX_META_DATA_SIZE;
    if (!receive_held((size_t)meta_data_size, "error in read: ", 0)) return FALSE;
    parse_stream_title(readahead_take((size_t)meta_data_size), meta_data_size);
    return TRUE;
}

//==== Track files ====
// The audio goes through the frame chain, which hands out whole frames only. A track ends
// where a frame ends: a frame belongs to the title in effect when its last byte arrives, and
// the bytes after the last whole frame begin the next track. The frames of one block that go
// to one track are written in one writev, and the same bytes are relayed.

static const frame_format_t *track_format = &mpeg_format; // nullptr: told by the audio
static const char *track_extension = ".mp3";              // of track_format's files
static const frame_format_t *file_format = nullptr;       // the open track's; nullptr: unknown
static char shown_title[512];            // stream_title as it may be shown; set_title
static char titles[CHAIN_CUTS + 1][512]; // titles waiting for their cut, by tag
static int next_tag = 0;                 // where the next waiting title goes
static char latest_title[512];           // the title in effect once the cuts are reached
static BOOL first_title_seen = FALSE;    // a title has begun or will begin a track
static BOOL track_failed = FALSE;        // a track write or open failed and was reported
static long track_at_block = 0;          // the track's length before the block in hand
static struct iovec pending_writes[64];  // frames for the track, not yet written: the blocks
                                         // received at once take two each
static int pending_count = 0;            // entries in pending_writes
static long pending_length = 0;          // bytes in pending_writes
static int track_last_frame = 0;         // length of the last frame given to the track

// What becomes of a new connection's frames while its first title is unknown: they wait in
// title_wait_audio for the running track, or, once the title turned out another, go nowhere
// until its cut begins the new track. The array is touched only after a reconnect.
enum resume_step { TRACK_GOES_ON, TRACK_WAITS_FOR_TITLE, TRACK_SKIPS_TO_CUT };
static resume_step resume = TRACK_GOES_ON;         // set by resume_tracks, take_title and the cuts
static unsigned char title_wait_audio[512 * 1024]; // whole frames waiting for the first title
static size_t title_wait_length = 0;               // bytes in title_wait_audio
static int title_wait_last_frame = 0;              // length of its last frame

// A stream whose Content-Type names no format is held here from its first audio byte until a
// trusted run tells its format; the chain then takes it all, titles at their places. Only
// then is a track opened, so the first file gets the extension of what it holds. The hold
// takes more than the junk limit, so a stream of neither format ends on that limit first. Its
// pages are touched only by such a stream.
typedef struct held_cut_st {
    long long position; // audio byte of the title
    int tag;            // its slot in titles
    BOOL drop;          // the first title's: its straddling frame goes nowhere
    BOOL resumes;       // a new connection's first title, the running track's: no cut unless
                        // the format told turns out another than the track's
} held_cut_t;
static unsigned char held_audio[JUNK_LIMIT + CHAIN_HOLD]; // audio until the format is known
static long long held_length = 0;                         // bytes in held_audio
static held_cut_t held_cuts[CHAIN_CUTS];                  // titles in held_audio, in order
static int held_cut_count = 0;                            // entries in held_cuts

// set_title: make title the current track's title, and its printable form the one shown.
static void set_title(const char *title)
{
    (void)snprintf(stream_title, sizeof stream_title, "%s", title);
    printable(shown_title, sizeof shown_title, stream_title, FALSE);
}

// clean_file_name: remove, in place, every "/" and every control character (below 0x20, and
// 0x7F) from str, so that a title names one file inside the destination directory and no
// terminal control reaches a listing.
void clean_file_name(char *str)
{
    size_t kept = 0;
    for (size_t i = 0; str[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (c != '/' && c >= 0x20 && c != 0x7F) str[kept++] = str[i];
    }
    str[kept] = '\0';
}

// track_file_name: into name, size bytes, the file name of a track of title: the title
// cleaned, " (copy)" when copy is above 1, and the extension, the title cut at a UTF-8
// character boundary so that the whole name has at most NAME_BOUND bytes.
void track_file_name(char *name, size_t size, const char *title, int copy)
{
    char clean[sizeof stream_title];
    (void)snprintf(clean, sizeof clean, "%s", title);
    clean_file_name(clean);
    char suffix[32] = "";
    if (copy > 1) (void)snprintf(suffix, sizeof suffix, " (%d)", copy);
    const size_t tail = strlen(suffix) + strlen(track_extension);
    const size_t kept = utf8_fit(clean, strlen(clean), NAME_BOUND - tail);
    (void)snprintf(name, size, "%.*s%s%s", (int)kept, clean, suffix, track_extension);
}

// open_new_track: create the track file for stream_title under a name no file has yet:
// "Title.mp3", else "Title (2).mp3", "Title (3).mp3" and so on. An existing file is never
// opened, so nothing recorded earlier, in this run or another, is overwritten. Returns the
// descriptor, or -1 with errno.
static int open_new_track(const char *prefix)
{
    const size_t room = strlen(prefix) + NAME_BOUND + 1;
    char *path = static_cast<char *>(malloc(room));
    if (path == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int fd = -1;
    for (int copy = 1; copy <= MOST_COPIES && fd < 0; copy++) {
        char name[NAME_BOUND + 1];
        track_file_name(name, sizeof name, stream_title, copy);
        (void)snprintf(path, room, "%s%s", prefix, name);
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    const int saved_errno = errno;
    free(path);
    errno = saved_errno;
    return fd;
}

// start_new_file: close the running track and begin the one named after stream_title. Sets
// file_size to 0; opens current_file unless in quiet mode. Returns TRUE, or FALSE after
// reporting.
BOOL start_new_file()
{
    if (current_file >= 0) {
        (void)close(current_file); // every frame was written before its cut was reached
        current_file = -1;
    }
    file_size = 0;
    track_at_block = 0;
    track_last_frame = 0;
    file_format = track_format;
    if (!outputing_tracks) return TRUE;
    current_file = open_new_track(dest_directory != nullptr ? dest_directory : "");
    if (current_file < 0) {
        scream(MSG_ERROR, "failed to open file: %s\n", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// write_pending: write the first count pending pieces to the track, going on after short
// writes. Each piece is a run of whole frames, so a write that fails cuts the file back to the
// end of the last piece written whole. Sets *whole to the pieces written whole. Returns TRUE,
// or FALSE with errno telling why.
static BOOL write_pending(int count, int *whole)
{
    struct iovec *next = pending_writes;
    int left = count;
    long kept = 0; // bytes of the pieces written whole
    *whole = 0;
    while (left > 0) {
        ssize_t written = writev(current_file, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int saved_errno = written < 0 ? errno : EIO;
            (void)ftruncate(current_file, file_size + kept);
            errno = saved_errno;
            return FALSE;
        }
        while (left > 0 && (size_t)written >= next->iov_len) {
            written -= (ssize_t)next->iov_len;
            kept += (long)next->iov_len;
            next++;
            left--;
            (*whole)++;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + written;
            next->iov_len -= (size_t)written;
        }
    }
    return TRUE;
}

// flush_track: write the pending frames and relay what was written, piece by piece. Adds it
// to file_size. A failed write is reported once; the run then ends. Reads and writes
// pending_writes.
static void flush_track()
{
    if (pending_count == 0) return;
    struct iovec relayed[sizeof pending_writes / sizeof pending_writes[0]];
    memcpy(relayed, pending_writes, sizeof relayed);
    const int count = pending_count;
    pending_count = 0;
    pending_length = 0;
    int whole = 0;
    if (!write_pending(count, &whole)) {
        scream(MSG_ERROR, "failed to append file: %s\n", strerror(errno));
        track_failed = TRUE;
    }
    for (int i = 0; i < whole; i++)
        file_size += (long)relayed[i].iov_len;
    if (!dumping_to_stdout) return;
    for (int i = 0; i < whole; i++)
        relay_to_stdout(static_cast<const char *>(relayed[i].iov_base), (int)relayed[i].iov_len);
}

// write_gathered: write and relay the frames gathered so far. Returns FALSE once a track
// write or open has failed (reported there).
static BOOL write_gathered()
{
    flush_track();
    return !track_failed;
}

// hold_frame: keep a whole frame of a new connection whose first title is not known yet. A
// frame that does not fit drops the older ones: that stretch is lost to the track, which still
// gets whole frames only.
static void hold_frame(const unsigned char *data, size_t length)
{
    if (length > sizeof title_wait_audio - title_wait_length) title_wait_length = 0;
    memcpy(title_wait_audio + title_wait_length, data, length);
    title_wait_length += length;
    title_wait_last_frame = (int)length;
}

// take_frames: the chain's whole frames, gathered for the current track; dropped while none
// is open, held while a new connection's first title is unknown.
static void take_frames(const unsigned char *data, size_t length, long long position)
{
    (void)position;
    if (current_file < 0 || track_failed || resume == TRACK_SKIPS_TO_CUT) return;
    if (resume == TRACK_WAITS_FOR_TITLE) {
        hold_frame(data, length);
        return;
    }
    track_last_frame = (int)length;
    pending_length += (long)length;
    if (pending_count > 0) {
        struct iovec *last = &pending_writes[pending_count - 1];
        if (static_cast<const unsigned char *>(last->iov_base) + last->iov_len == data) {
            last->iov_len += length;
            return;
        }
    }
    if (pending_count == (int)(sizeof pending_writes / sizeof pending_writes[0])) flush_track();
    pending_writes[pending_count].iov_base = const_cast<unsigned char *>(data);
    pending_writes[pending_count].iov_len = length;
    pending_count++;
}

// end_track: report the end of the open track: the bytes that the block in hand gave it, that
// block's length, the track's length and its last frame's length (0 for a track of no frame).
static void end_track()
{
    if (current_file < 0) return;
    scream(MSG_VERBOSE, "ending file with: %ld\nbuffer_size: %d\nfile_size: %ld\nframe_size:%d\n",
           file_size - track_at_block, buffer_size, file_size,
           file_size > 0 ? track_last_frame : 0);
}

// release_held: the new connection's first title is the running track's: the frames held for
// it go on that track, written and relayed like any others.
static void release_held()
{
    resume = TRACK_GOES_ON;
    if (title_wait_length == 0) return;
    flush_track();
    pending_writes[0].iov_base = title_wait_audio;
    pending_writes[0].iov_len = title_wait_length;
    pending_count = 1;
    pending_length = (long)title_wait_length;
    title_wait_length = 0;
    track_last_frame = title_wait_last_frame;
    flush_track();
}

// begin_titled_track: the chain has reached the cut of tag: end the running track and begin
// the one of the title that waited there.
static void begin_titled_track(int tag)
{
    resume = TRACK_GOES_ON;
    flush_track();
    end_track();
    set_title(titles[tag]);
    if (!start_new_file()) {
        track_failed = TRUE;
        return;
    }
    print_status();
}

static const chain_output_t chain_to_tracks = {take_frames, begin_titled_track, flush_track};

// forget_connection: drop what the tracks kept of the connection before: frames not yet
// written, frames waiting for a first title or for the format, and a failure reported.
static void forget_connection()
{
    track_failed = FALSE;
    track_at_block = 0;
    pending_count = 0;
    pending_length = 0;
    title_wait_length = 0;
    held_length = 0;
    held_cut_count = 0;
}

// begin_tracks: start the frame chain and the track state for a new run, before any track.
void begin_tracks()
{
    if (track_format != nullptr) chain_start(track_format, &chain_to_tracks);
    forget_connection();
    next_tag = 0;
    latest_title[0] = '\0';
    first_title_seen = FALSE;
    track_last_frame = 0;
    resume = TRACK_GOES_ON;
}

// type_is: TRUE when the Content-Type type (parameters after ";" aside) is one of the count
// types listed, in any case.
static BOOL type_is(const char *type, const char *const *types, size_t count)
{
    const size_t length = strcspn(type, "; \t");
    for (size_t i = 0; i < count; i++)
        if (strlen(types[i]) == length && strncasecmp(type, types[i], length) == 0) return TRUE;
    return FALSE;
}

static const char *const mpeg_types[] = {"audio/mpeg",   "audio/mp3",   "audio/mpg",
                                         "audio/x-mpeg", "audio/mpeg3", "audio/x-mp3"};
static const char *const adts_types[] = {"audio/aac", "audio/aacp", "audio/x-aac", "audio/x-aacp"};
// Kinds of audio that come in no frames the chain can follow: Ogg pages, FLAC frames, WebM.
static const char *const other_types[] = {
    "audio/ogg",  "application/ogg", "audio/x-ogg",  "video/ogg",  "audio/vorbis",
    "audio/opus", "audio/flac",      "audio/x-flac", "audio/webm", "video/webm"};

// is_mpeg_type: TRUE when the Content-Type names MPEG audio.
static BOOL is_mpeg_type(const char *type)
{
    return type_is(type, mpeg_types, sizeof mpeg_types / sizeof mpeg_types[0]);
}

// choose_track_format: the frame format and file extension of the stream, from the
// Content-Type in stream_info: MPEG audio or ADTS when the type names one; none yet when
// there is no type or one that names no audio kind (application/octet-stream, say), so that
// the first trusted run tells. A stream of another kind is refused before any track: the
// chain would only count its bytes as junk. Returns TRUE, or FALSE after reporting.
BOOL choose_track_format()
{
    const char *type = stream_info.content_type;
    track_format = nullptr;
    track_extension = ".mp3";
    if (is_mpeg_type(type)) {
        track_format = &mpeg_format;
    } else if (type_is(type, adts_types, sizeof adts_types / sizeof adts_types[0])) {
        track_format = &adts_format;
        track_extension = ".aac";
    } else if (type_is(type, other_types, sizeof other_types / sizeof other_types[0])) {
        char shown[sizeof stream_info.content_type];
        printable(shown, sizeof shown, type, FALSE);
        scream(MSG_ERROR,
               "cannot record Content-Type %s: kestrune records MPEG audio (audio/mpeg) and AAC "
               "in ADTS frames (audio/aac, audio/aacp)\n",
               shown);
        return FALSE;
    }
    return TRUE;
}

// change_format: the new connection's audio is of another format than the running track's
// (MPEG audio after AAC, say). Its frames never go into that file: the track ends there, and
// the new connection goes on as a run begins, its first title (the same one too) beginning a
// track under the naming rules with the extension of its format. Titles held with the audio
// (in_hold: the audio told the format) keep their cuts, which begin those tracks; a stream
// without metadata, whose station track take_station_name kept, begins it again at once.
static void change_format(BOOL in_hold)
{
    flush_track();
    end_track();
    (void)close(current_file); // every frame was written; the track ends on one
    current_file = -1;
    file_size = 0;
    resume = TRACK_GOES_ON;
    title_wait_length = 0;
    if (held_cut_count > 0) return;
    if (in_hold && stream_info.meta_interval == NO_META_INTERVAL) {
        if (!start_new_file()) track_failed = TRUE;
        return;
    }
    latest_title[0] = '\0';
    first_title_seen = FALSE;
}

// tell_format: once held_audio, held_length bytes, holds a trusted run, the stream's format:
// MPEG audio is tried first, as it is what most stations send, then ADTS. The two cannot
// be confused: an ADTS sync word reads as the reserved MPEG layer. Then the chain takes the
// held audio and titles as it would have from the start. Returns TRUE once the format is
// known.
static BOOL tell_format()
{
    if (chain_has_run(&mpeg_format, held_audio, (size_t)held_length)) {
        track_format = &mpeg_format;
    } else if (chain_has_run(&adts_format, held_audio, (size_t)held_length)) {
        track_format = &adts_format;
        track_extension = ".aac";
    } else {
        return FALSE;
    }
    if (current_file >= 0 && file_format == nullptr) file_format = track_format;
    const BOOL changed = current_file >= 0 && file_format != track_format;
    if (changed) change_format(TRUE);
    chain_start(track_format, &chain_to_tracks);
    long long fed = 0;
    for (int i = 0; i < held_cut_count; i++) {
        chain_feed(held_audio + fed, (size_t)(held_cuts[i].position - fed));
        fed = held_cuts[i].position;
        if (!held_cuts[i].resumes || changed) chain_cut(held_cuts[i].tag, held_cuts[i].drop);
    }
    chain_feed(held_audio + fed, (size_t)(held_length - fed));
    held_cut_count = 0;
    return TRUE;
}

// hold_audio: keep the length bytes at data while the format is unknown, and tell it as soon
// as they show it; the bytes after that go straight to the chain. Returns FALSE when the hold
// is full with no format told: more than the junk limit has passed.
static BOOL hold_audio(const unsigned char *data, size_t length)
{
    const size_t room = sizeof held_audio - (size_t)held_length;
    const size_t kept = length < room ? length : room;
    memcpy(held_audio + held_length, data, kept);
    held_length += (long long)kept;
    if (tell_format()) {
        chain_feed(data + kept, length - kept);
        return TRUE;
    }
    return kept == length;
}

// cut_tracks: a new title begins at the current audio byte; held with the audio while the
// format is unknown. Once CHAIN_CUTS titles are held, the oldest gives way to a new one and
// gets no file: its audio goes with the title before it, or nowhere for the first. A resumes
// cut, held only while the format is unknown, becomes one when the format told is not the
// running track's.
static void cut_tracks(int tag, BOOL drop, BOOL resumes)
{
    if (track_format != nullptr) {
        chain_cut(tag, drop);
        return;
    }
    if (held_cut_count == (int)(sizeof held_cuts / sizeof held_cuts[0])) {
        const BOOL dropped = held_cuts[0].drop;
        memmove(held_cuts, held_cuts + 1, sizeof held_cuts - sizeof held_cuts[0]);
        held_cut_count--;
        held_cuts[0].drop = held_cuts[0].drop || dropped;
    }
    held_cuts[held_cut_count++] = held_cut_t{held_length, tag, drop, resumes};
}

// break_tracks: the connection ended but the run goes on: as at the end of a run the tracks
// keep their whole frames and the waiting cuts are reached (audio still in the format hold
// told first), but the running track stays open and its end is not reported. The incomplete
// frame is dropped.
void break_tracks()
{
    if (outputing_tracks && track_format == nullptr) (void)tell_format();
    if (outputing_tracks && track_format != nullptr) chain_end();
    held_length = 0; // taken: the end of the run must not hand it to the chain again
    held_cut_count = 0;
}

// resume_tracks: a connection's header was taken and its format chosen: its audio is searched
// for a trusted run of that format from its first byte (or held until the audio tells the
// format), the tracks kept. Until a new connection's first title is known its frames are held
// for the running track, if there is one; a known format other than that track's ends it.
void resume_tracks()
{
    if (!outputing_tracks) return;
    forget_connection();
    resume = current_file >= 0 ? TRACK_WAITS_FOR_TITLE : TRACK_GOES_ON;
    if (track_format == nullptr) return;
    if (current_file >= 0 && file_format != nullptr && file_format != track_format)
        change_format(FALSE);
    chain_start(track_format, &chain_to_tracks);
}

// report_junk: give up on a stream that has held no trusted run for too long, naming its
// Content-Type when that is not MPEG audio.
static void report_junk()
{
    const char *type = stream_info.content_type;
    if (type[0] == '\0' || is_mpeg_type(type)) {
        scream(MSG_ERROR, "to much junk in mp3\n");
        return;
    }
    char shown[sizeof stream_info.content_type];
    printable(shown, sizeof shown, type, FALSE);
    scream(MSG_ERROR, "to much junk in mp3 (the server sends Content-Type %s)\n", shown);
}

// take_audio: hand the audio block in buffer, buffer_size bytes, to the tracks. Before the
// first track, and in quiet mode, file_size counts the audio received. Returns TRUE, or FALSE
// after reporting a failed track file or too much junk.
BOOL take_audio()
{
    audio_in_hand = FALSE;
    readahead_done();
    if (!outputing_tracks) {
        file_size += buffer_size;
        return TRUE;
    }
    const BOOL had_track = current_file >= 0;
    track_at_block = file_size + pending_length;
    const unsigned char *audio = reinterpret_cast<const unsigned char *>(buffer);
    BOOL room = TRUE;
    if (track_format != nullptr)
        chain_feed(audio, (size_t)buffer_size);
    else
        room = hold_audio(audio, (size_t)buffer_size);
    if (!had_track && current_file < 0) file_size += buffer_size;
    if (track_failed) return FALSE;
    const long long junk = track_format != nullptr ? chain_junk() : held_length;
    if (!room || junk > JUNK_LIMIT) {
        report_junk();
        return FALSE;
    }
    return TRUE;
}

// take_title: act on the title of the metadata block just read. An empty title, or the one
// in effect, goes on with the running track; any other begins a new track at the next frame
// boundary. The first title's track begins with the first frame that begins after it, and so
// does a new title that is the first of a new connection, whose earlier frames are dropped.
// The one in effect as a new connection's first title gives the running track the frames held
// for it. Returns TRUE, or FALSE after reporting a failed track file.
BOOL take_title()
{
    if (meta_title[0] == '\0') return TRUE;
    if (strcmp(meta_title, latest_title) == 0) {
        if (resume != TRACK_WAITS_FOR_TITLE) return !track_failed;
        release_held();
        // With the format still to be told the frames before this title are in the format
        // hold; should the format differ from the track's, a track of this title begins here.
        if (track_format == nullptr) {
            const int tag = next_tag;
            next_tag = (next_tag + 1) % (int)(sizeof titles / sizeof titles[0]);
            (void)snprintf(titles[tag], sizeof titles[tag], "%s", meta_title);
            cut_tracks(tag, TRUE, TRUE);
        }
        return !track_failed;
    }
    (void)snprintf(latest_title, sizeof latest_title, "%s", meta_title);
    if (!outputing_tracks) {
        set_title(meta_title);
        file_size = 0;
        print_status();
        return TRUE;
    }
    const int tag = next_tag;
    next_tag = (next_tag + 1) % (int)(sizeof titles / sizeof titles[0]);
    (void)snprintf(titles[tag], sizeof titles[tag], "%s", meta_title);
    const BOOL drop_straddling = !first_title_seen || resume == TRACK_WAITS_FOR_TITLE;
    if (resume == TRACK_WAITS_FOR_TITLE) {
        title_wait_length = 0;
        resume = TRACK_SKIPS_TO_CUT;
    }
    cut_tracks(tag, drop_straddling, FALSE);
    first_title_seen = TRUE;
    return !track_failed;
}

// take_station_name: a stream without metadata is one track named after the station. After a
// reconnect to a station of the same name the running track goes on; otherwise the station's
// track begins. Returns TRUE, or FALSE after reporting a failed track file.
BOOL take_station_name()
{
    if (first_title_seen && strcmp(stream_info.name, latest_title) == 0) {
        release_held(); // nothing is held yet: no audio came before the header
        return TRUE;
    }
    end_track();
    resume = TRACK_GOES_ON;
    title_wait_length = 0;
    (void)snprintf(latest_title, sizeof latest_title, "%s", stream_info.name);
    first_title_seen = TRUE;
    set_title(stream_info.name);
    return start_new_file();
}

// end_tracks: the run ends: the tracks keep their whole frames, the cuts still waiting are
// reached and the running track's end is reported. The incomplete frame is dropped.
void end_tracks()
{
    if (outputing_tracks && track_format == nullptr) (void)tell_format();
    if (outputing_tracks && track_format != nullptr) chain_end();
    end_track();
}

//==== Stdout relay ====
// A player reads standard output at its own pace, and one that stops reading must never hold
// up the recording: the relay writes only what the descriptor takes without waiting and keeps
// the rest in a queue, which drains whenever the next audio is relayed (every block that
// completes a frame; the player's own pipe buffer bridges the time between). O_NONBLOCK is no
// option: the descriptor is usually shared with the shell and the rest of a pipeline. Pieces
// come as whole-frame runs (see flush_track), so a piece that would take the queue past its size
// is dropped whole and the player still gets whole frames. Once dropping begins it goes on
// until the queue has drained, so that a player that lags hears one gap rather than a frame
// here and there; it is said once per such gap.

// How standard output is written, decided at its first write.
enum relay_kind {
    RELAY_UNKNOWN, // not looked at yet
    RELAY_FILE,    // regular file or block device: written whole, a disk never holds up for long
    RELAY_SOCKET,  // socket: send with MSG_DONTWAIT takes what fits without waiting
    RELAY_POLLED,  // pipe, terminal, other device: PIPE_BUF bytes a write while poll allows
    RELAY_GONE     // a write failed, the player went away: nothing more is relayed
};

constexpr size_t RELAY_QUEUE_SIZE = 1024 * 1024; // audio the player may fall behind, in bytes
constexpr int PLAYER_PATIENCE_S = 10; // at the stream's end, wait this long for the player

static relay_kind relay_mode = RELAY_UNKNOWN; // set at the first write_to_stdout
static char relay_queue[RELAY_QUEUE_SIZE];    // audio the player has not taken yet; a page is
                                              // touched only when a backlog reaches it
static size_t relay_queue_start = 0;          // first queued byte; 0 whenever the queue is empty
static size_t relay_queue_end = 0;            // after the last queued byte, <= RELAY_QUEUE_SIZE
static BOOL relay_dropping = FALSE;           // pieces are dropped until the queue has drained

// find_relay_kind: how standard output is to be written. A pipe that poll calls writable has
// a free page, and a write of PIPE_BUF bytes fits one whole. The bytes free are not counted
// from FIONREAD and F_GETPIPE_SZ: a pipe holds pages, a page partly read or partly filled is
// not free, so such a count can promise room that a write would then wait for. A terminal that
// poll calls writable takes PIPE_BUF bytes at terminal speed; one stopped with XOFF is not
// writable. Character devices such as /dev/null are always writable.
static relay_kind find_relay_kind()
{
    struct stat info;
    if (fstat(STDOUT_FILENO, &info) != 0) return RELAY_GONE;
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return RELAY_FILE;
    if (S_ISSOCK(info.st_mode)) return RELAY_SOCKET;
    return RELAY_POLLED;
}

// write_once: one write of at most length bytes to standard output that does not wait for the
// player, as relay_mode says. Returns what write returns; -1 with errno EAGAIN when poll finds
// no room.
static ssize_t write_once(const char *data, size_t length)
{
    if (relay_mode == RELAY_SOCKET)
        return send(STDOUT_FILENO, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (relay_mode == RELAY_FILE) return write(STDOUT_FILENO, data, length);
    struct pollfd entry = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&entry, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
    }
    return write(STDOUT_FILENO, data, length < PIPE_BUF ? length : PIPE_BUF);
}

// write_to_stdout: write as much of length bytes as standard output takes without waiting for
// the player (a file takes them all), going on after each short write until there is no room.
// Returns the bytes written. A failed write ends the relay for the run without a word: a
// player that went away must not disturb the recording. Reads and writes relay_mode.
static size_t write_to_stdout(const char *data, size_t length)
{
    if (relay_mode == RELAY_UNKNOWN) relay_mode = find_relay_kind();
    size_t done = 0;
    while (done < length && relay_mode != RELAY_GONE) {
        ssize_t written = write_once(data + done, length - done);
        if (written > 0) {
            done += (size_t)written;
            continue;
        }
        if (written < 0 && errno == EINTR && relay_mode == RELAY_FILE && !caught_signal) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            relay_mode = RELAY_GONE;
        break;
    }
    return done;
}

// drain_queue: write what standard output takes of the queue. Returns whether the queue is
// empty now; an empty queue ends the dropping. Reads and writes the relay queue.
static BOOL drain_queue()
{
    if (relay_queue_start < relay_queue_end)
        relay_queue_start +=
            write_to_stdout(relay_queue + relay_queue_start, relay_queue_end - relay_queue_start);
    if (relay_mode == RELAY_GONE) relay_queue_start = relay_queue_end;
    if (relay_queue_start < relay_queue_end) return FALSE;
    relay_queue_start = 0;
    relay_queue_end = 0;
    relay_dropping = FALSE;
    return TRUE;
}

// start_dropping: the player is too far behind; pieces are dropped until it caught up.
static void start_dropping()
{
    relay_dropping = TRUE;
    scream(MSG_ERROR,
           "the player is more than %zu KiB behind: dropping audio until it catches "
           "up\n",
           sizeof relay_queue / 1024);
}

// enqueue: keep length bytes at the end of the queue, which has room for them, moving what it
// holds to its front when they do not fit after it.
static void enqueue(const char *data, size_t length)
{
    if (relay_queue_end + length > sizeof relay_queue) {
        memmove(relay_queue, relay_queue + relay_queue_start, relay_queue_end - relay_queue_start);
        relay_queue_end -= relay_queue_start;
        relay_queue_start = 0;
    }
    memcpy(relay_queue + relay_queue_end, data, length);
    relay_queue_end += length;
}

// relay_piece: hand a run of whole frames to the player after what is queued: what standard
// output takes now is written, the rest queued. A piece that does not fit the queue is dropped
// whole, and so is every piece after it until the queue has drained. (Only a piece longer than
// the whole queue, from a metadata interval over 1 MiB, can lose its end.)
static void relay_piece(const char *data, size_t length)
{
    if (relay_mode == RELAY_GONE) return;
    if (!drain_queue()) {
        if (relay_dropping) return;
        if (relay_queue_end - relay_queue_start + length > sizeof relay_queue) {
            start_dropping();
            return;
        }
        enqueue(data, length);
        return;
    }
    size_t written = write_to_stdout(data, length);
    if (written == length || relay_mode == RELAY_GONE) return;
    size_t rest = length - written;
    if (rest > sizeof relay_queue) {
        if (written == 0) {
            start_dropping();
            return;
        }
        rest = sizeof relay_queue;
    }
    enqueue(data + written, rest);
}

// relay_to_stdout: pass a recorded chunk on to standard output, after holding back the first
// 56 KiB or more so that a player starts with a full buffer. A chunk that does not fit what is
// left of the pre-buffer ends the holding back. Reads and writes pre_buffer, pre_buffer_count.
void relay_to_stdout(const char *data, int length)
{
    if (pre_buffer_count == -1) {
        relay_piece(data, (size_t)length);
        return;
    }
    long room = (long)sizeof pre_buffer - pre_buffer_count;
    if (pre_buffer_count > PRE_BUFFER_SWITCH || length > room) {
        relay_piece(pre_buffer, (size_t)pre_buffer_count);
        pre_buffer_count = -1;
        relay_piece(data, (size_t)length);
        return;
    }
    memcpy(pre_buffer + pre_buffer_count, data, (size_t)length);
    pre_buffer_count += length;
}

// release_pre_buffer: the run ends: hand the player the audio still held back, so that it gets
// every byte the tracks got even when the run ends before the pre-buffer fills, and what is
// queued. After a signal only what standard output takes at once, so that a stuck player
// cannot hold up the stop; after the stream's end the player is waited for while it reads,
// until a signal or PLAYER_PATIENCE_S without room.
static void release_pre_buffer()
{
    if (pre_buffer_count > 0) relay_piece(pre_buffer, (size_t)pre_buffer_count);
    pre_buffer_count = -1;
    while (!drain_queue() && !caught_signal &&
           wait_for(STDOUT_FILENO, POLLOUT, PLAYER_PATIENCE_S * 1000)) {
    }
}

//==== Rip loops ====
// With -r a run that ends by itself connects again from the start, after a pause that doubles
// with each try that fails and starts again from the first once a connection has delivered
// audio for a minute. KESTRUNE_RETRY_UNIT_MS scales the pauses and that minute, for tests.

constexpr int DEFAULT_RETRY_UNIT_MS = 1000; // the first pause
constexpr int MOST_RETRY_UNITS = 60;        // the longest pause
constexpr int GOOD_CONNECTION_UNITS = 60;   // audio after which the pauses start again

static long long audio_since_ms = -1; // when the connection's first block was taken, or -1

// now_ms: the monotonic clock in milliseconds.
static long long now_ms()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// print_status: redraw the status line on standard error, or with the counter off announce a
// new track once on standard output. The title is shown in its printable form.
void print_status()
{
    if (counter_disabled) {
        if (file_size == 0) scream(MSG_NORMAL, "Current Track: %s\n", shown_title);
        return;
    }
    if (file_size == 0) scream(MSG_ERROR, "\n");
    scream(MSG_ERROR, "Current Track: %s [%ld] %s\r", shown_title, file_size,
           pre_buffer_count > 0 ? "pre-buffering" : "             ");
}

// print_header: the response header as received, its control characters but line ends shown
// as "?", then "ready...".
static void print_header()
{
    char shown[sizeof header_buffer];
    printable(shown, sizeof shown, header_buffer, TRUE);
    scream(MSG_NORMAL, "%s", shown);
    scream(MSG_NORMAL, "ready...\n");
}

// show_progress: after a block, redraw the status line with the track's length so far; the
// frames gathered are written first, so the line tells what the file holds. With the counter
// off nothing is drawn, and the frames of the blocks received at once go out together.
static void show_progress()
{
    if (counter_disabled) return;
    (void)write_gathered();
    if (file_size != 0) print_status();
}

// rip_without_meta_data: record the stream as one track named after the station, in blocks
// of 8192 bytes. Returns FALSE when a step fails (the end of the stream included).
BOOL rip_without_meta_data()
{
    if (!readahead_start(NO_META_BUFFER_SIZE)) return FALSE;
    print_header();
    if (!take_station_name()) return FALSE;
    for (;;) {
        if (!buffer_data(NO_META_BUFFER_SIZE)) {
            (void)take_audio(); // the whole frames of a block cut short
            return FALSE;
        }
        if (!take_audio()) return FALSE;
        if (audio_since_ms < 0) audio_since_ms = now_ms();
        show_progress();
    }
}

// rip_with_meta_data: record a stream whose audio blocks of meta_interval bytes are each
// followed by a metadata length byte and, when it is not 0, a metadata block. A new title
// begins a new track. Returns FALSE when a step fails (the end of the stream included).
BOOL rip_with_meta_data()
{
    // Room for a block in hand, its length byte and the longest metadata block after it.
    if (!readahead_start((size_t)stream_info.meta_interval + 1 + MAX_META_DATA_SIZE)) return FALSE;
    print_header();
    for (;;) {
        int meta_data_size = 0;
        if (!buffer_data(stream_info.meta_interval)) {
            (void)take_audio(); // the whole frames of a block cut short
            return FALSE;
        }
        if (!take_audio()) return FALSE;
        if (audio_since_ms < 0) audio_since_ms = now_ms();
        if (!get_meta_data_size(&meta_data_size)) return FALSE;
        if (meta_data_size != 0) {
            if (!get_meta_data(meta_data_size * 16)) return FALSE;
            if (!take_title()) return FALSE;
        }
        show_progress();
    }
}

// rip: record with the loop the stream's header calls for. Returns FALSE.
static BOOL rip()
{
    if (stream_info.meta_interval == NO_META_INTERVAL) {
        scream(MSG_NORMAL, "**stream has no meta info rip'n as one big track\n");
        return rip_without_meta_data();
    }
    scream(MSG_NORMAL, "meta-interval: %d\n", stream_info.meta_interval);
    return rip_with_meta_data();
}

// connect_and_rip: one connection from the start of url: connect, exchange headers (following
// redirects in URL mode), choose the stream's format from its Content-Type and record until a
// step fails. Sets *streaming once the header was taken and the format accepted, so a refused
// type is a failed try. Clears the notes of how the last connection ended.
static void connect_and_rip(const stream_url_t *url, BOOL *streaming)
{
    server_closed = FALSE;
    stalled = FALSE;
    audio_since_ms = -1;
    last_failure[0] = '\0';
    *streaming = FALSE;
    if (!open_stream(url)) return;
    if (!choose_track_format()) return;
    resume_tracks();
    *streaming = TRUE;
    (void)rip();
}

// retry_unit_ms: the first pause between tries, from KESTRUNE_RETRY_UNIT_MS (1 to 1000
// milliseconds) when it is set to such a number, else one second.
static int retry_unit_ms()
{
    const char *text = getenv("KESTRUNE_RETRY_UNIT_MS");
    if (text == nullptr) return DEFAULT_RETRY_UNIT_MS;
    char *end = nullptr;
    const long unit = strtol(text, &end, 10);
    if (end == text || *end != '\0' || unit < 1 || unit > DEFAULT_RETRY_UNIT_MS)
        return DEFAULT_RETRY_UNIT_MS;
    return (int)unit;
}

// report_end: one line on standard error for a connection or a try that ended: what it was,
// why it ended and the pause before the next try.
static void report_end(BOOL streaming, int tries, int pause_ms)
{
    char pause[32];
    if (pause_ms % 1000 == 0)
        (void)snprintf(pause, sizeof pause, "%d s", pause_ms / 1000);
    else
        (void)snprintf(pause, sizeof pause, "%d ms", pause_ms);
    // A copy: this very line becomes the latest failure while it is written.
    char reason[sizeof last_failure];
    (void)snprintf(reason, sizeof reason, "%s",
                   server_closed             ? "the server closed the connection"
                   : last_failure[0] != '\0' ? last_failure
                                             : "no reason given");
    if (streaming)
        scream(MSG_ERROR, "connection lost (%s), reconnecting in %s\n", reason, pause);
    else if (tries == 0)
        scream(MSG_ERROR, "connection failed (%s), reconnecting in %s\n", reason, pause);
    else
        scream(MSG_ERROR, "try %d failed (%s), reconnecting in %s\n", tries, reason, pause);
}

// pause_before_try: wait pause_ms, the connection closed; a signal ends the run from here.
static void pause_before_try(int pause_ms)
{
    const long long until = now_ms() + pause_ms;
    for (long long left = pause_ms; left > 0; left = until - now_ms()) {
        (void)wait_for(-1, 0, (int)left);
        if (caught_signal) catch_sig(caught_signal);
    }
}

// start_ripping: connect to url, exchange headers and record until a step fails; with -r
// start from url again and go on, until a signal. The tracks end on their last whole frame. Returns
// FALSE.
BOOL start_ripping(const stream_url_t *url)
{
    const int unit_ms = retry_unit_ms();
    int pause_ms = unit_ms;
    int tries = 0; // tries since the last connection that streamed
    begin_tracks();
    for (;;) {
        BOOL streaming = FALSE;
        connect_and_rip(url, &streaming);
        if (!reconnecting) break;
        break_tracks();
        drop_connection();
        if (audio_since_ms >= 0 && now_ms() - audio_since_ms >= GOOD_CONNECTION_UNITS * unit_ms)
            pause_ms = unit_ms;
        report_end(streaming, streaming ? 0 : tries, pause_ms);
        pause_before_try(pause_ms);
        pause_ms =
            pause_ms * 2 < MOST_RETRY_UNITS * unit_ms ? pause_ms * 2 : MOST_RETRY_UNITS * unit_ms;
        tries = streaming ? 1 : tries + 1;
        if (url->classic)
            scream(MSG_ERROR, "reconnecting to %s:%d, try %d\n", url->host, url->port, tries);
        else
            scream(MSG_ERROR, "reconnecting to %s, try %d\n", url->text, tries);
    }
    end_tracks();
    release_pre_buffer();
    return FALSE;
}

//==== Shutdown ====

// note_signal: the SIGINT/SIGTERM handler. It only keeps the first signal's number; the
// shutdown runs from the next wait for the network.
void note_signal(int code)
{
    if (caught_signal == 0) caught_signal = code;
}

// kt_shutdown: close the track file and the connection. Sets shutting_down.
void kt_shutdown()
{
    shutting_down = TRUE;
    scream(MSG_VERBOSE, "shutting down..\n");
    if (current_file >= 0) {
        (void)close(current_file);
        current_file = -1;
    }
    drop_connection();
    scream(MSG_VERBOSE, "done shutting down..\n");
}

// catch_sig: the orderly end of a run on SIGINT or SIGTERM, called from a wait. The tracks
// take the audio of the block in hand, up to its last whole frame; everything is closed and
// the process exits with status 0.
void catch_sig(int code)
{
    scream(MSG_NORMAL, "\ncaught sig: %d, bailing\n", code);
    if (audio_in_hand) (void)take_audio();
    end_tracks();
    release_pre_buffer();
    kt_shutdown();
    readahead_release();
    buffer = nullptr;
    exit(EXIT_STOPPED);
}
