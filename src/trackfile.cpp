// trackfile.cpp - the open track file: its tag, whole frames gathered, written with writev,
// cut back to the last whole frame when a write fails, and the written bytes relayed
//
// The frames of the blocks received at once that go to one track are written in one writev,
// straight from the receive buffer, and the same bytes are relayed: a piece is a run of whole
// frames, so both the file and the player only ever get whole frames. With -i the file begins
// with an ID3v2.4 tag, written once as it opens; the player never gets it.
//
// A tag library would not do here: those rewrite a finished file to put their tag in, and a
// track file is written while the stream plays and never rewritten. The tag is a header and a
// few small frames, so the id3 module lays it out by hand.

#include "trackfile.h"

#include "error.h"
#include "http.h"
#include "id3.h"
#include "names.h"
#include "relay.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

//==== Shared state ====
char *dest_directory = nullptr; // track file prefix ending in "/", or none; set_dest_directory
BOOL outputing_tracks = TRUE;   // track files are written; FALSE through dont_write_tracks
BOOL keeping_complete = FALSE;  // tracks are written in incomplete/; keep_complete_tracks
BOOL tagging_tracks = FALSE;    // each track file begins with an ID3v2.4 tag; tag_tracks
long file_size = 0;             // audio bytes in the current track, its tag left out; before
                                // one, audio received
int current_file = -1;          // open track file descriptor, or -1
BOOL track_failed = FALSE;      // a track write or open failed and was reported; track_forget
int track_last_frame = 0;       // length of the last frame gathered for the track

constexpr int PENDING_PIECES = 64;

static struct iovec pending_writes[PENDING_PIECES]; // frames for the track, not yet written: the
                                                    // blocks received at once take two each
static BOOL pending_relay[PENDING_PIECES];          // by piece: relayed once written
static int pending_count = 0;                       // entries in pending_writes
static long pending_length = 0;                     // bytes in pending_writes

static const char INCOMPLETE[] = "incomplete/"; // the directory of tracks being written, -k
static char open_name[NAME_BOUND + 1];          // the open track's file name; track_open
static char open_title[TITLE_BYTES];            // its title, at most 511 bytes; track_open
static char open_extension[8];                  // its extension, ".mp3" or ".aac"; track_open

static long track_head = 0;                   // bytes of the tag before the open track's frames
static char tag_url[URL_MOST_BYTES + 1];      // the stream URL every tag names; set_tag_source
static char tag_encoder[64];                  // the program every tag names; set_tag_source
static unsigned char tag_bytes[ID3_TAG_MOST]; // the tag of the track being opened

//==== Settings ====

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

void add_trailing_slash(char *str)
{
    size_t length = strlen(str);
    if (length > 0 && str[length - 1] == '/') return;
    str[length] = '/';
    str[length + 1] = '\0';
}

void dont_write_tracks()
{
    outputing_tracks = FALSE;
}

void keep_complete_tracks()
{
    keeping_complete = TRUE;
}

void tag_tracks()
{
    tagging_tracks = TRUE;
}

void set_tag_source(const stream_url_t *url, const char *encoder)
{
    url_as_text(url, tag_url, sizeof tag_url);
    (void)snprintf(tag_encoder, sizeof tag_encoder, "%s", encoder);
}

//==== The file ====

// track_path: into path, PATH_MAX bytes, the path of the track file name in the destination,
// or in its incomplete/ when the tracks being written are kept apart; name "" gives the
// directory prefix. Returns FALSE when that path is too long.
static BOOL track_path(char *path, BOOL incomplete, const char *name)
{
    const char *dest = dest_directory != nullptr ? dest_directory : "";
    const int length = snprintf(path, PATH_MAX, "%s%s%s", dest, incomplete ? INCOMPLETE : "", name);
    return length >= 0 && length < PATH_MAX;
}

// write_whole: length bytes at data to current_file, going on after short writes. Returns
// TRUE, or FALSE with errno telling why.
static BOOL write_whole(const unsigned char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(current_file, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return FALSE;
        }
        data += written;
        length -= (size_t)written;
    }
    return TRUE;
}

// discard_track: the track file just created holds no whole tag: close it and remove it, so
// that nothing half-written stays and its name is free for the next try. It is emptied through
// its descriptor first, and its name removed only while the name still leads to this very
// file. Keeps errno.
static void discard_track()
{
    const int saved_errno = errno;
    (void)ftruncate(current_file, 0);
    char path[PATH_MAX];
    struct stat opened, named;
    if (track_path(path, keeping_complete, open_name) && fstat(current_file, &opened) == 0 &&
        lstat(path, &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        (void)unlink(path); // failing that, the file stays empty
    track_close();
    errno = saved_errno;
}

// write_tag: the tag of the track of title at the head of current_file, which has just been
// created. Sets track_head. Returns TRUE, or FALSE with errno telling why, the file discarded.
static BOOL write_tag(const char *title)
{
    id3_fields_t fields;
    fields.title = title;
    fields.station = stream_info.name;
    fields.url = tag_url;
    fields.genre = stream_info.genre;
    fields.began = time(nullptr); // the track begins as its file opens
    fields.encoder = tag_encoder;
    const size_t length = id3_build_tag(tag_bytes, sizeof tag_bytes, &fields);
    if (length == 0) errno = EOVERFLOW; // every text is bounded: the tag always fits
    if (length == 0 || !write_whole(tag_bytes, length)) {
        discard_track();
        return FALSE;
    }
    track_head = (long)length;
    return TRUE;
}

BOOL track_open(const char *title, const char *extension)
{
    (void)track_flush();
    track_close();
    file_size = 0;
    track_last_frame = 0;
    track_head = 0;
    if (!outputing_tracks) return TRUE;
    char prefix[PATH_MAX];
    if (!track_path(prefix, keeping_complete, "")) {
        scream(MSG_ERROR, "failed to open file: %s\n", strerror(ENAMETOOLONG));
        track_failed = TRUE;
        return FALSE;
    }
    // A missing incomplete/ is made here; any other fault shows in the open that follows.
    if (keeping_complete) (void)mkdir(prefix, 0777);
    current_file = open_new_track(prefix, title, extension, open_name);
    (void)snprintf(open_title, sizeof open_title, "%s", title);
    (void)snprintf(open_extension, sizeof open_extension, "%s", extension);
    if (current_file < 0 || (tagging_tracks && !write_tag(title))) {
        scream(MSG_ERROR, "failed to open file: %s\n", strerror(errno));
        track_failed = TRUE;
        return FALSE;
    }
    return TRUE;
}

void track_close()
{
    if (current_file < 0) return;
    (void)close(current_file); // every frame was written before its cut was reached
    current_file = -1;
}

void track_complete()
{
    if (current_file < 0) return;
    (void)track_flush();
    if (current_file < 0) return; // the write failed: the track stays where it is
    track_close();
    char from[PATH_MAX];
    char prefix[PATH_MAX];
    char moved[NAME_BOUND + 1];
    int failure = ENAMETOOLONG;
    if (track_path(from, TRUE, open_name) && track_path(prefix, FALSE, "")) {
        failure = 0;
        if (move_new_track(from, prefix, open_title, open_extension, moved) != 0) failure = errno;
    }
    if (failure != 0) {
        char shown[sizeof open_name];
        printable(shown, sizeof shown, open_name, FALSE);
        scream(MSG_ERROR, "failed to move %s out of incomplete: %s\n", shown, strerror(failure));
        return;
    }
    char shown[sizeof moved];
    printable(shown, sizeof shown, moved, FALSE);
    scream(MSG_NORMAL, "complete: %s\n", shown);
}

// gather_piece: keep a whole frame for the next track_flush, relayed then when relay is TRUE.
// It continues the last piece when it continues its memory and is relayed alike.
static void gather_piece(const unsigned char *data, size_t length, BOOL relay)
{
    track_last_frame = (int)length;
    pending_length += (long)length;
    if (pending_count > 0) {
        struct iovec *last = &pending_writes[pending_count - 1];
        if (static_cast<const unsigned char *>(last->iov_base) + last->iov_len == data &&
            pending_relay[pending_count - 1] == relay) {
            last->iov_len += length;
            return;
        }
    }
    if (pending_count == PENDING_PIECES) {
        (void)track_flush();
        pending_length = (long)length;
    }
    pending_writes[pending_count].iov_base = const_cast<unsigned char *>(data);
    pending_writes[pending_count].iov_len = length;
    pending_relay[pending_count] = relay;
    pending_count++;
}

void track_gather(const unsigned char *data, size_t length)
{
    gather_piece(data, length, TRUE);
}

void track_gather_relayed(const unsigned char *data, size_t length)
{
    gather_piece(data, length, FALSE);
}

void track_gather_copy(const unsigned char *data, size_t length)
{
    (void)track_flush();
    track_gather(data, length);
    (void)track_flush();
}

// write_pending: write the first count pending pieces to the track, going on after short
// writes. Each piece is a run of whole frames, so a write that fails cuts the file back to the
// end of the last piece written whole: its tag, the frames written before and those pieces.
// Sets *whole to the pieces written whole. Returns TRUE, or FALSE with errno telling why.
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
            (void)ftruncate(current_file, track_head + file_size + kept);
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

BOOL track_flush()
{
    if (pending_count == 0) return !track_failed;
    // write_pending moves the pieces it writes; pending_relay stays as it is till the next
    // gather.
    struct iovec relayed[PENDING_PIECES];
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
    // The track ends at its last whole frame; what comes after goes into a track of its own.
    if (track_failed) track_close();
    if (dumping_to_stdout) {
        for (int i = 0; i < whole; i++) {
            if (pending_relay[i])
                relay_to_stdout(static_cast<const char *>(relayed[i].iov_base),
                                (int)relayed[i].iov_len);
        }
    }
    return !track_failed;
}

long track_pending()
{
    return pending_length;
}

void track_forget()
{
    track_failed = FALSE;
    pending_count = 0;
    pending_length = 0;
}
