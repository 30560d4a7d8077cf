// kestrune_lib.cpp - record one ICY stream: connection, blocks, track files, relay, rip loops,
// shutdown

#include "kestrune_lib.h"

#include "error.h"
#include "mpeg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

//==== Shared state ====
char *dest_directory = nullptr; // track file prefix ending in "/", or none; set_dest_directory
BOOL counter_disabled = FALSE;  // status line off; disable_counter (-c, -l)
BOOL outputing_tracks = TRUE;   // track files are written; FALSE through dont_write_tracks
BOOL dumping_to_stdout = FALSE; // relay audio to standard output; dump_to_stdout
int socket_handle = -1;         // stream socket, -1 before open_connection creates it
stream_info_t stream_info;      // written once by get_http_header
char header_buffer[2048];       // response header text, at most 2047 chars; get_http_header
char stream_title[512];         // current title, at most 511 chars; get_meta_data
char *buffer = nullptr;         // the one receive buffer; allocated by the rip loop
int buffer_size = 0;            // bytes the latest buffer_data put into buffer
long file_size = 0;             // byte count of the current track; see the counting rules
int frame_size = 0;             // length of the current track's first frame; 0 until known
FILE *current_file = nullptr;   // open track file, or none
BOOL shutting_down = FALSE;     // set by kt_shutdown; a failed read then stays quiet
char pre_buffer[65536];         // relayed audio held back before the first write to stdout
long pre_buffer_count = 0;      // bytes held in pre_buffer, or -1 once writing straight out
volatile sig_atomic_t caught_signal = 0; // first SIGINT/SIGTERM number, 0 before; note_signal

static const char request_header[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";
static BOOL reading_meta_data = FALSE; // buffer is receiving a metadata block, not audio
static int receive_low_water = 1;      // the socket's SO_RCVLOWAT as last set

constexpr int NO_META_BUFFER_SIZE = 8192;    // block size of a stream without metadata
constexpr int MAX_META_DATA_SIZE = 127 * 16; // longest metadata block a length byte can give
constexpr int FIRST_FRAME_RUN = 6;           // frames in a row that make a first frame trusted
constexpr long PRE_BUFFER_SWITCH = 57343;    // beyond this count the pre-buffer is written out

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

// dump_to_stdout: relay the recorded audio to standard output.
void dump_to_stdout()
{
    dumping_to_stdout = TRUE;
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

//==== Waiting for the network ====
// SIGINT and SIGTERM are delivered at any time but only noted. Each wait blocks them while it
// checks the note and hands ppoll a mask that lets them through, so one arriving just before
// the wait still ends it. A noted signal is acted upon only at these waits, where the state is
// whole.

// wait_for_socket: wait until socket_handle reports one of events, or a signal was noted.
// Returns TRUE when the socket is ready; FALSE with errno EINTR for a signal, or the error.
static BOOL wait_for_socket(short events)
{
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask) != 0) return FALSE;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    int ready = -1;
    if (caught_signal)
        errno = EINTR;
    else {
        struct pollfd watch = {socket_handle, events, 0};
        ready = ppoll(&watch, 1, nullptr, &wait_mask);
    }
    int saved_errno = errno;
    (void)sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    errno = saved_errno;
    return ready > 0;
}

// set_receive_low_water: let the socket wake us only once `bytes` have arrived, so a block that
// comes in many small pieces costs one wakeup. Poll and receive both honour the mark; a peer's
// close or an error still wakes at once.
static void set_receive_low_water(int bytes)
{
    if (bytes < 1) bytes = 1;
    if (bytes == receive_low_water) return;
    if (setsockopt(socket_handle, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
        receive_low_water = bytes;
}

// receive: one receive of at most length bytes into data, waiting while none are there.
// Returns what recv returns: the count, 0 when the server closed the connection, or -1 with
// errno. When a signal has been noted it returns -1 with errno EINTR and caught_signal set.
static ssize_t receive(void *data, size_t length)
{
    for (;;) {
        if (caught_signal) {
            errno = EINTR;
            return -1;
        }
        // A close by the server sets no error number; clearing it keeps an earlier EAGAIN
        // from being reported as the cause of the end of the stream.
        errno = 0;
        ssize_t got = recv(socket_handle, data, length, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        set_receive_low_water(length > INT_MAX ? INT_MAX : (int)length);
        if (!wait_for_socket(POLLIN) && errno != EINTR) return -1;
    }
}

// take_in_arrived_audio: before a shutdown cuts the pending block, move the audio that has
// already arrived (perhaps held below the low-water mark) into buffer, without waiting.
static void take_in_arrived_audio(int missing)
{
    while (missing > 0) {
        ssize_t got = recv(socket_handle, buffer + buffer_size, (size_t)missing, MSG_DONTWAIT);
        if (got <= 0) return;
        buffer_size += (int)got;
        file_size += got;
        missing -= (int)got;
    }
}

//==== Connection and response header ====

// resolve_host: the first IPv4 address of host, with port's low 16 bits, into address.
// Returns TRUE, or FALSE after reporting an unknown host.
static BOOL resolve_host(const char *name, int port_number, struct sockaddr_in *address)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        scream(MSG_ERROR, "unknown host: %s.\n", name);
        return FALSE;
    }
    memcpy(address, found->ai_addr, sizeof *address);
    freeaddrinfo(found);
    address->sin_port = htons((uint16_t)(port_number & 0xFFFF));
    return TRUE;
}

// wait_for_connect: finish a connect in progress on socket_handle. Returns 0 when connected,
// else the error number; a noted signal runs the shutdown from here.
static int wait_for_connect()
{
    while (!wait_for_socket(POLLOUT)) {
        if (errno != EINTR) return errno;
        if (caught_signal) catch_sig(caught_signal);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket_handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// open_connection: resolve host and connect to it. Sets socket_handle (also when the connect
// then fails). Returns TRUE, or FALSE after reporting the failure.
BOOL open_connection(const char *name, int port_number)
{
    struct sockaddr_in address;
    if (!resolve_host(name, port_number, &address)) return FALSE;
    if (caught_signal) catch_sig(caught_signal);

    // Non-blocking, so every wait goes through wait_for_socket and a signal can end it.
    socket_handle = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    receive_low_water = 1;
    const struct sockaddr *peer = reinterpret_cast<const struct sockaddr *>(&address);
    int error = 0;
    if (connect(socket_handle, peer, sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) error = wait_for_connect();
    }
    if (error != 0) {
        scream(MSG_ERROR, "connect failed: %s\n", strerror(error));
        return FALSE;
    }
    return TRUE;
}

// send_request_header: send the fixed ICY request. Returns TRUE, or FALSE after reporting.
BOOL send_request_header()
{
    ssize_t sent = send(socket_handle, request_header, sizeof request_header - 1, MSG_NOSIGNAL);
    if (sent <= 0) {
        scream(MSG_ERROR, "failed to request header: %s\n", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// read_header_text: receive the response header into header_buffer one byte at a time, up to
// and including the blank line or 2047 bytes, so the first body byte stays on the connection.
// A close by the server ends the text. Returns TRUE, or FALSE after reporting a failed receive.
static BOOL read_header_text()
{
    memset(header_buffer, 0, sizeof header_buffer);
    for (size_t used = 0; used < sizeof header_buffer - 1; used++) {
        ssize_t got = receive(header_buffer + used, 1);
        if (got < 0 && caught_signal) catch_sig(caught_signal);
        if (got < 0) {
            scream(MSG_ERROR, "failed to read: %s\n", strerror(errno));
            return FALSE;
        }
        if (got == 0) break;
        if (strstr(header_buffer, "\r\n\r\n") != nullptr) break;
    }
    return TRUE;
}

// parse_meta_interval: the "icy-metaint:" value at text, read as an integer of automatic base
// (decimal, 0x hexadecimal, 0 octal) after leading blanks. No number gives 0; a number beyond
// the int range gives -1, so both are refused.
static int parse_meta_interval(const char *text)
{
    const char *digits = text + strlen("icy-metaint:");
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(digits, &end, 0);
    if (end == digits) return 0;
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
    return (int)value;
}

// get_http_header: read the response header and take the station name and the metadata
// interval from it. Writes header_buffer and info. Returns TRUE, or FALSE after reporting.
BOOL get_http_header(stream_info_t *info)
{
    if (!read_header_text()) return FALSE;

    const char *name_key = strstr(header_buffer, "icy-name:");
    if (name_key == nullptr) {
        scream(MSG_ERROR, "failed to find icy-name, not a shoutcast stream.\n");
        return FALSE;
    }
    info->name[0] = '\0';
    static_assert(sizeof info->name == 256, "the name's width below must match its size");
    (void)sscanf(name_key, "icy-name:%255[^\r]", info->name);

    const char *interval_key = strstr(header_buffer, "icy-metaint:");
    if (interval_key == nullptr) {
        info->meta_interval = NO_META_INTERVAL;
        return TRUE;
    }
    info->meta_interval = parse_meta_interval(interval_key);
    if (info->meta_interval <= 0) {
        scream(MSG_ERROR, "invalid meta interval\n\n");
        return FALSE;
    }
    return TRUE;
}

//==== Audio and metadata blocks ====

// buffer_data: receive exactly size bytes into buffer. Sets buffer_size, adds every byte to
// file_size. Returns TRUE, or FALSE after reporting (quietly once shutting down). A signal
// noted meanwhile runs the shutdown with what has arrived of the block.
BOOL buffer_data(int size)
{
    buffer_size = 0;
    while (size > 0) {
        ssize_t got = receive(buffer + buffer_size, (size_t)size);
        if (got < 0 && caught_signal) {
            take_in_arrived_audio(size);
            catch_sig(caught_signal);
        }
        if (got <= 0) {
            if (shutting_down) return FALSE;
            scream(MSG_ERROR, "error in read: %s\n", strerror(errno));
            return FALSE;
        }
        size -= (int)got;
        buffer_size += (int)got;
        file_size += got;
    }
    return TRUE;
}

// get_meta_data_size: receive the metadata length byte into *meta_data_size, in 16-byte
// units, 0 to 127. Returns TRUE, or FALSE after reporting.
BOOL get_meta_data_size(int *meta_data_size)
{
    unsigned char length_byte = 0;
    ssize_t got = receive(&length_byte, 1);
    if (got < 0 && caught_signal) catch_sig(caught_signal);
    if (got <= 0) {
        if (shutting_down) return FALSE;
        scream(MSG_ERROR, "error in reading meta data size: %s\n", strerror(errno));
        return FALSE;
    }
    if (length_byte > 127) {
        scream(MSG_ERROR, "invalid meta data size\n");
        return FALSE;
    }
    *meta_data_size = length_byte;
    return TRUE;
}

// parse_stream_title: take the title from the metadata text, which is the block's bytes up to
// its first NUL or its end. The text must begin with StreamTitle=' and a title of at least one
// byte; the title runs to the next apostrophe or the text's end, cut to fit stream_title.
// Returns TRUE, or FALSE after reporting.
static BOOL parse_stream_title(const char *block, int length)
{
    static const char key[] = "StreamTitle='";
    const size_t key_length = sizeof key - 1;
    const char *nul = static_cast<const char *>(memchr(block, '\0', (size_t)length));
    size_t text_length = nul != nullptr ? (size_t)(nul - block) : (size_t)length;

    size_t title_length = 0;
    if (text_length > key_length && memcmp(block, key, key_length) == 0) {
        const char *title = block + key_length;
        const char *quote =
            static_cast<const char *>(memchr(title, '\'', text_length - key_length));
        title_length = quote != nullptr ? (size_t)(quote - title) : text_length - key_length;
    }
    if (title_length == 0) {
        scream(MSG_ERROR, "Failed to find StreamTitle\n");
        return FALSE;
    }
    if (title_length > sizeof stream_title - 1) title_length = sizeof stream_title - 1;
    memcpy(stream_title, block + key_length, title_length);
    stream_title[title_length] = '\0';
    return TRUE;
}

// get_meta_data: receive a metadata block of meta_data_size bytes into buffer and set
// stream_title from it. Returns TRUE, or FALSE after reporting; stream_title keeps its value
// on FALSE.
BOOL get_meta_data(int meta_data_size)
{
    reading_meta_data = TRUE;
    BOOL whole = buffer_data(meta_data_size);
    reading_meta_data = FALSE;
    if (!whole) return FALSE;
    return parse_stream_title(buffer, buffer_size);
}

//==== Track files ====

// strip_invalid_characters: remove every "/" from str, in place, so a title can never name a
// file outside the destination directory. Examines at most 512 characters.
void strip_invalid_characters(char *str)
{
    constexpr size_t MAX_EXAMINED = 512;
    size_t kept = 0;
    for (size_t i = 0; i < MAX_EXAMINED && str[i] != '\0'; i++) {
        if (str[i] != '/') str[kept++] = str[i];
    }
    str[kept] = '\0';
}

// start_new_file: close the running track and begin the one named after stream_title. Sets
// file_size to 0 (frame_size stays); opens current_file unless in quiet mode. Returns TRUE,
// or FALSE after reporting.
BOOL start_new_file()
{
    char clean_stream_title[sizeof stream_title];
    (void)snprintf(clean_stream_title, sizeof clean_stream_title, "%s", stream_title);
    strip_invalid_characters(clean_stream_title);

    if (current_file != nullptr) {
        (void)fclose(current_file); // every block was flushed when it was written
        current_file = nullptr;
    }

    const char *prefix = dest_directory != nullptr ? dest_directory : "";
    size_t room = strlen(prefix) + strlen(clean_stream_title) + sizeof ".mp3";
    char *file_name = static_cast<char *>(malloc(room));
    if (file_name == nullptr) {
        scream(MSG_ERROR, "error: null file name\n");
        return FALSE;
    }
    (void)snprintf(file_name, room, "%s%s.mp3", prefix, clean_stream_title);
    file_size = 0;

    if (outputing_tracks) {
        current_file = fopen(file_name, "w");
        if (current_file == nullptr) {
            scream(MSG_ERROR, "failed to open file: %s\n", strerror(errno));
            free(file_name);
            return FALSE;
        }
        // Unbuffered: each block goes out in one write, and a full disk shows at that write.
        (void)setvbuf(current_file, nullptr, _IONBF, 0);
    }
    free(file_name);
    return TRUE;
}

// write_track_bytes: write length bytes at data to the track and flush. Returns TRUE, or
// FALSE with errno telling why.
static BOOL write_track_bytes(const char *data, size_t length)
{
    if (length > 0 && fwrite(data, 1, length, current_file) < length) return FALSE;
    return fflush(current_file) == 0;
}

// append_to_current_file: write the block in buffer to the running track, from its first
// trustworthy frame when it is the track's first block, and relay the same bytes. On a first
// block sets frame_size and file_size. Returns TRUE (also when no track is open), or FALSE
// after reporting.
BOOL append_to_current_file()
{
    if (current_file == nullptr) return TRUE;

    const char *chunk = buffer;
    int length = buffer_size;
    if (buffer_size == file_size) {
        int frame_pos = 0;
        mp3_header_t mh;
        const unsigned char *block = reinterpret_cast<const unsigned char *>(buffer);
        if (!find_first_header(block, buffer_size, FIRST_FRAME_RUN, &frame_pos, &mh)) {
            scream(MSG_ERROR, "to much junk in mp3\n");
            return FALSE;
        }
        frame_size = get_frame_size(&mh);
        file_size = buffer_size - frame_pos;
        chunk = buffer + frame_pos;
        length = buffer_size - frame_pos;
    }
    if (!write_track_bytes(chunk, (size_t)length)) {
        scream(MSG_ERROR, "failed to append file: %s\n", strerror(errno));
        return FALSE;
    }
    if (dumping_to_stdout) relay_to_stdout(chunk, length);
    return TRUE;
}

// end_current_file: write the head of the block in buffer, up to the last frame boundary
// reckoned with the track's first frame length, as the track's last piece. The track stays
// open. Returns TRUE (also when no track is open or the cut is empty), or FALSE after reporting.
BOOL end_current_file()
{
    if (current_file == nullptr) return TRUE;
    if (file_size == 0 || frame_size == 0) {
        scream(MSG_ERROR, "error: empty file\n");
        return FALSE;
    }
    long size = buffer_size - file_size % frame_size;
    scream(MSG_VERBOSE, "ending file with: %ld\nbuffer_size: %d\nfile_size: %ld\nframe_size:%d\n",
           size, buffer_size, file_size, frame_size);
    if (size < 0) size = 0;
    if (!write_track_bytes(buffer, (size_t)size)) {
        scream(MSG_ERROR, "failed to end file: %s\n", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

//==== Stdout relay ====

// write_to_stdout: write all length bytes to descriptor 1, going on after short writes, until
// they are out or a write fails. Failures are not reported: a player that went away must not
// disturb the recording.
static void write_to_stdout(const char *data, long length)
{
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, data, (size_t)length);
        if (written < 0 && errno == EINTR && !caught_signal) continue;
        if (written <= 0) return;
        data += written;
        length -= written;
    }
}

// relay_to_stdout: pass a recorded chunk on to standard output, after holding back the first
// 56 KiB or more so that a player starts with a full buffer. A chunk that does not fit what is
// left of the pre-buffer ends the holding back. Reads and writes pre_buffer, pre_buffer_count.
void relay_to_stdout(const char *data, int length)
{
    if (pre_buffer_count == -1) {
        write_to_stdout(data, length);
        return;
    }
    long room = (long)sizeof pre_buffer - pre_buffer_count;
    if (pre_buffer_count > PRE_BUFFER_SWITCH || length > room) {
        write_to_stdout(pre_buffer, pre_buffer_count);
        pre_buffer_count = -1;
        write_to_stdout(data, length);
        return;
    }
    memcpy(pre_buffer + pre_buffer_count, data, (size_t)length);
    pre_buffer_count += length;
}

//==== Rip loops ====

// allocate_buffer: the one receive buffer of the run, size bytes. Returns TRUE, or FALSE
// after reporting.
static BOOL allocate_buffer(size_t size)
{
    buffer = static_cast<char *>(malloc(size));
    if (buffer == nullptr) {
        scream(MSG_ERROR, "failed to allocate buffer: %s\n", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// print_status: redraw the status line on standard error, or with the counter off announce a
// new track once on standard output.
void print_status()
{
    if (counter_disabled) {
        if (file_size == 0) scream(MSG_NORMAL, "Current Track: %s\n", stream_title);
        return;
    }
    if (file_size == 0) scream(MSG_ERROR, "\n");
    scream(MSG_ERROR, "Current Track: %s [%ld] %s\r", stream_title, file_size,
           pre_buffer_count > 0 ? "pre-buffering" : "             ");
}

// rip_without_meta_data: record the stream as one track named after the station, in blocks
// of 8192 bytes. Returns FALSE when a step fails (the end of the stream included).
BOOL rip_without_meta_data()
{
    memset(stream_title, 0, sizeof stream_title);
    (void)snprintf(stream_title, sizeof stream_title, "%s", stream_info.name);
    if (!allocate_buffer(NO_META_BUFFER_SIZE)) return FALSE;
    scream(MSG_NORMAL, "%s", header_buffer);
    scream(MSG_NORMAL, "ready...\n");
    if (!start_new_file()) return FALSE;
    for (;;) {
        if (!buffer_data(NO_META_BUFFER_SIZE)) return FALSE;
        if (!append_to_current_file()) return FALSE;
        if (file_size != 0) print_status();
    }
}

// begin_next_track: after an audio block followed by a metadata length of meta_data_size
// units, end the running track with that block, read the metadata and begin the next track.
static BOOL begin_next_track(int meta_data_size)
{
    if (!end_current_file()) return FALSE;
    if (!get_meta_data(meta_data_size * 16)) return FALSE;
    if (!start_new_file()) return FALSE;
    print_status();
    return TRUE;
}

// rip_with_meta_data: record a stream whose audio blocks of meta_interval bytes are each
// followed by a metadata length byte; every metadata block begins a new track. Returns FALSE
// when a step fails (the end of the stream included).
BOOL rip_with_meta_data()
{
    // A metadata block is read into the same buffer and can be longer than the interval.
    int size = stream_info.meta_interval;
    if (!allocate_buffer(size > MAX_META_DATA_SIZE ? (size_t)size : MAX_META_DATA_SIZE))
        return FALSE;
    scream(MSG_NORMAL, "%s", header_buffer);
    scream(MSG_NORMAL, "ready...\n");
    for (;;) {
        int meta_data_size = 0;
        if (!buffer_data(stream_info.meta_interval)) return FALSE;
        if (!get_meta_data_size(&meta_data_size)) return FALSE;
        if (meta_data_size != 0) {
            if (!begin_next_track(meta_data_size)) return FALSE;
        } else if (!append_to_current_file()) {
            return FALSE;
        }
        if (file_size != 0) print_status();
    }
}

// start_ripping: connect, exchange headers and record until a step fails. Returns FALSE.
BOOL start_ripping(const char *name, int port_number)
{
    if (!open_connection(name, port_number)) return FALSE;
    if (!send_request_header()) return FALSE;
    if (!get_http_header(&stream_info)) return FALSE;
    if (stream_info.meta_interval == NO_META_INTERVAL) {
        scream(MSG_NORMAL, "**stream has no meta info rip'n as one big track\n");
        return rip_without_meta_data();
    }
    scream(MSG_NORMAL, "meta-interval: %d\n", stream_info.meta_interval);
    return rip_with_meta_data();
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
    if (current_file != nullptr && outputing_tracks) {
        (void)fclose(current_file);
        current_file = nullptr;
    }
    if (socket_handle >= 0) {
        (void)close(socket_handle);
        socket_handle = -1;
    }
    scream(MSG_VERBOSE, "done shutting down..\n");
}

// catch_sig: the orderly end of a run on SIGINT or SIGTERM, called from a wait. End the track
// with the pending audio (never with a metadata block in buffer), close everything, exit 0.
void catch_sig(int code)
{
    scream(MSG_NORMAL, "\ncaught sig: %d, bailing\n", code);
    if (!reading_meta_data) (void)end_current_file();
    kt_shutdown();
    free(buffer);
    buffer = nullptr;
    exit(0);
}
