// station.cpp - a loopback ICY station: serves one MP3 file, looped, with titles, to every listener

#include "mpeg.h"
#include "station.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

//==== Options ====

// Everything the command line sets; written once by parse_options, then only read.
struct station_options {
    std::string file;                      // the MP3 file to serve, looped
    std::string name = "kestrune station"; // sent as icy-name
    long meta_interval = 8192;             // audio bytes between metadata length bytes; 0 for none
    std::vector<std::string> titles;       // announced in turn; none: every length byte is 0
    double title_every_seconds = 5;        // stream time between announcements, unless by blocks
    long title_every_blocks = 0;           // audio blocks between announcements; 0: by seconds
    bool fast = false;                     // send as fast as the listener reads, not paced
    long bitrate_kbps = 0;                 // pacing and stream-time rate; 0: from the first frame
    long long total_bytes = -1;            // audio bytes per listener before closing; -1 unlimited
    long piece = 1400;                     // bytes handed to one send
    std::string address = "127.0.0.1";     // the IPv4 address to listen on
    long port = 0;                         // port on `address`; 0 lets the system choose
    std::string port_file;                 // where to write the chosen port, or ""
    std::string sent_log;                  // where to log each piece sent, or ""
    bool verbose = false;                  // report listeners on standard error
};

// A metadata block holds at most 255 units of ICY_META_UNIT bytes on the wire, and kestrune
// reads at most 127 units, so a title must fit 127 units with the StreamTitle wrapping around it.
static const size_t META_MOST_UNITS = 127;
static const size_t META_WRAPPING = sizeof "StreamTitle='';" - 1;

// The file is held in memory whole; find_first_header measures it with an int.
static const long long MOST_FILE_BYTES = 256LL * 1024 * 1024;

// Listeners that may wait for their accept.
static const int LISTEN_BACKLOG = 64;

// How long a listener may take to send its request, and to close after the last byte.
static const int REQUEST_WAIT_MS = 10000;
static const int CLOSE_WAIT_MS = 5000;

// print_usage: write the usage text to `to`.
static void print_usage(FILE *to)
{
    fputs(
        "usage: station --file F [options]\n"
        "\n"
        "Serves the MP3 file F, looped, the way an ICY (shoutcast) server does, on 127.0.0.1\n"
        "(or --address). Each listener that connects gets its own stream from the start of the "
        "file:\n"
        "the response \"ICY 200 OK\\r\\nicy-name:NAME\\r\\nicy-metaint:N\\r\\n\\r\\n\", then N\n"
        "audio bytes, a metadata length byte, the metadata, and so on. The first title is\n"
        "announced at the first metadata point; between announcements the length byte is 0.\n"
        "A request without \"Icy-MetaData:1\" gets the audio without metadata, as from a real\n"
        "server. Prints \"listening on ADDRESS:PORT\" on stdout once it accepts listeners.\n"
        "Stops on SIGINT or SIGTERM with status 0.\n"
        "\n"
        "  --file F                 the MP3 file to serve (an ID3v2 tag before the first frame\n"
        "                           and an ID3v1 tag at the end are left out)\n"
        "  --name NAME              the station name sent as icy-name (default: kestrune station)\n"
        "  --metaint N              audio bytes between metadata blocks (default 8192); 0 sends\n"
        "                           no icy-metaint line and no metadata\n"
        "  --titles \"A,B,C\"         titles announced in turn, cycling, as StreamTitle='A';\n"
        "                           (default: none, every length byte is 0)\n"
        "  --title-every-seconds S  announce the next title after S seconds of audio (default 5;\n"
        "                           stream time, reckoned by the bit rate, so it also holds\n"
        "                           with --fast; fractions allowed)\n"
        "  --title-every-blocks K   announce the next title every K audio blocks instead\n"
        "  --fast                   send as fast as the listener reads (default: paced in real\n"
        "                           time by the bit rate)\n"
        "  --bitrate KBPS           the bit rate to pace by, in kbit/s (default: read from the\n"
        "                           file's first frame header; give it for VBR files; a higher\n"
        "                           value plays faster than real time)\n"
        "  --bytes N                close each listener's connection after N audio bytes\n"
        "                           (metadata not counted; default: never)\n"
        "  --piece P                stream bytes handed to one send (default 1400, like real\n"
        "                           servers; TCP_NODELAY is on, so a piece is a segment)\n"
        "  --address A              the IPv4 address to listen on (default 127.0.0.1), such as\n"
        "                           a test host's own in a network namespace\n"
        "  --port P                 the port to listen on (default 0: the system chooses)\n"
        "  --port-file F            also write the port, and a newline, to F (written whole,\n"
        "                           by rename; removed at exit)\n"
        "  --sent-log F             append a line to F for each piece a listener's send took:\n"
        "                           \"LISTENER MS AUDIO\", its number (from 1), the monotonic\n"
        "                           clock in ms (CLOCK_MONOTONIC) and the audio bytes it has\n"
        "                           been sent so far (metadata not counted)\n"
        "  -v, --verbose            report each listener's start and end on stderr\n"
        "  -h, --help               show this text\n"
        "\n"
        "Exit status: 0 after SIGINT/SIGTERM or --help, 1 when the file cannot be served or\n"
        "the port cannot be bound, 2 for a bad command line.\n",
        to);
}

// parse_count: read `text` as a whole decimal integer within [low, high] into *out. Returns
// false, after saying which option is wrong, otherwise.
static bool parse_count(const char *option, const char *text, long long low, long long high,
                        long long *out)
{
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "station: %s needs a whole number from %lld to %lld, not \"%s\"\n", option,
                low, high, text);
        return false;
    }
    *out = value;
    return true;
}

// parse_titles: split `text` at commas into o->titles. Returns false, after saying why, when a
// title is empty or too long for a metadata block.
static bool parse_titles(const char *text, station_options *o)
{
    o->titles.clear();
    std::string all = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const std::string title = all.substr(start, comma - start);
        if (title.empty() || title.size() + META_WRAPPING > ICY_META_UNIT * META_MOST_UNITS) {
            fprintf(stderr, "station: --titles: each title needs 1 to %zu characters\n",
                    ICY_META_UNIT * META_MOST_UNITS - META_WRAPPING);
            return false;
        }
        o->titles.push_back(title);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// parse_options: fill *o from the command line. Returns -1 to go on, or the exit status to end
// with: 0 after --help, 2 after a bad command line, which has been reported.
static int parse_options(int argc, char **argv, station_options *o)
{
    enum {
        OPT_FILE = 256,
        OPT_NAME,
        OPT_METAINT,
        OPT_TITLES,
        OPT_SECONDS,
        OPT_BLOCKS,
        OPT_FAST,
        OPT_BITRATE,
        OPT_BYTES,
        OPT_PIECE,
        OPT_ADDRESS,
        OPT_PORT,
        OPT_PORT_FILE,
        OPT_SENT_LOG
    };
    static const struct option long_options[] = {
        {"file", required_argument, nullptr, OPT_FILE},
        {"name", required_argument, nullptr, OPT_NAME},
        {"metaint", required_argument, nullptr, OPT_METAINT},
        {"titles", required_argument, nullptr, OPT_TITLES},
        {"title-every-seconds", required_argument, nullptr, OPT_SECONDS},
        {"title-every-blocks", required_argument, nullptr, OPT_BLOCKS},
        {"fast", no_argument, nullptr, OPT_FAST},
        {"bitrate", required_argument, nullptr, OPT_BITRATE},
        {"bytes", required_argument, nullptr, OPT_BYTES},
        {"piece", required_argument, nullptr, OPT_PIECE},
        {"address", required_argument, nullptr, OPT_ADDRESS},
        {"port", required_argument, nullptr, OPT_PORT},
        {"port-file", required_argument, nullptr, OPT_PORT_FILE},
        {"sent-log", required_argument, nullptr, OPT_SENT_LOG},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    long long n = 0;
    int c;
    while ((c = getopt_long(argc, argv, "vh", long_options, nullptr)) != -1) {
        switch (c) {
        case OPT_FILE:
            o->file = optarg;
            break;
        case OPT_NAME:
            if (strpbrk(optarg, "\r\n") != nullptr) {
                fprintf(stderr, "station: --name may not hold a line break\n");
                return 2;
            }
            o->name = optarg;
            break;
        case OPT_METAINT:
            if (!parse_count("--metaint", optarg, 0, 2147483647, &n)) return 2;
            o->meta_interval = (long)n;
            break;
        case OPT_TITLES:
            if (!parse_titles(optarg, o)) return 2;
            break;
        case OPT_SECONDS: {
            char *end = nullptr;
            errno = 0;
            const double s = strtod(optarg, &end);
            if (errno != 0 || end == optarg || *end != '\0' || !(s > 0) || s > 1e6) {
                fprintf(stderr, "station: --title-every-seconds needs a positive number\n");
                return 2;
            }
            o->title_every_seconds = s;
            o->title_every_blocks = 0;
            break;
        }
        case OPT_BLOCKS:
            if (!parse_count("--title-every-blocks", optarg, 1, 1000000000, &n)) return 2;
            o->title_every_blocks = (long)n;
            break;
        case OPT_FAST:
            o->fast = true;
            break;
        case OPT_BITRATE:
            if (!parse_count("--bitrate", optarg, 1, 1000000, &n)) return 2;
            o->bitrate_kbps = (long)n;
            break;
        case OPT_BYTES:
            if (!parse_count("--bytes", optarg, 0, 1LL << 50, &n)) return 2;
            o->total_bytes = n;
            break;
        case OPT_PIECE:
            if (!parse_count("--piece", optarg, 1, 1 << 24, &n)) return 2;
            o->piece = (long)n;
            break;
        case OPT_ADDRESS:
            o->address = optarg;
            break;
        case OPT_PORT:
            if (!parse_count("--port", optarg, 0, 65535, &n)) return 2;
            o->port = (long)n;
            break;
        case OPT_PORT_FILE:
            o->port_file = optarg;
            break;
        case OPT_SENT_LOG:
            o->sent_log = optarg;
            break;
        case 'v':
            o->verbose = true;
            break;
        case 'h':
            print_usage(stdout);
            return 0;
        default:
            print_usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "station: unexpected argument \"%s\"\n", argv[optind]);
        return 2;
    }
    if (o->file.empty()) {
        fprintf(stderr, "station: --file is required (see --help)\n");
        return 2;
    }
    return -1;
}

//==== The audio ====

// What every listener is served: the file's audio, and the rate that paces it.
struct station_audio {
    std::string bytes;       // from the first frame header to the end, tags left out
    double bytes_per_second; // audio byte rate; 0 when unknown (then only --fast by blocks)
};

// id3v2_length: the length of an ID3v2 tag at the start of `data`, footer included, or 0.
static size_t id3v2_length(const std::string &data)
{
    const size_t head = 10; // "ID3", version (2), flags (1), syncsafe size (4)
    if (data.size() < head || data.compare(0, 3, "ID3") != 0) return 0;
    size_t size = 0;
    for (size_t i = 6; i < head; i++)
        size = (size << 7) | ((unsigned char)data[i] & 0x7F);
    const bool footer = ((unsigned char)data[5] & 0x10) != 0;
    const size_t total = head + size + (footer ? head : 0);
    return total <= data.size() ? total : 0;
}

// The first frame the chain hands out, as first_frame_position looks for it.
static long long first_frame_at = -1;

static void note_first_frame(const unsigned char *, size_t, long long position)
{
    if (first_frame_at < 0) first_frame_at = position;
}
static void ignore_cut(int) {}
static void ignore_flush() {}

// first_frame_position: the offset of the first trusted MPEG audio frame in data, as the
// recorder's own frame chain finds it, or -1.
static long long first_frame_position(const std::string &data)
{
    static const chain_output_t output = {note_first_frame, ignore_cut, ignore_flush};
    first_frame_at = -1;
    chain_start(&mpeg_format, &output);
    chain_feed((const unsigned char *)data.data(), data.size());
    chain_end();
    return first_frame_at;
}

// load_audio: read the file named in `o` into *audio, drop its ID3 tags, start it at its first
// trusted frame header and find its bit rate (or take --bitrate). Returns false after saying why.
static bool load_audio(const station_options &o, station_audio *audio)
{
    FILE *f = fopen(o.file.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "station: cannot open %s: %s\n", o.file.c_str(), strerror(errno));
        return false;
    }
    std::string data;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        data.append(chunk, got);
        if ((long long)data.size() > MOST_FILE_BYTES) break;
    }
    const bool failed = ferror(f) != 0;
    (void)fclose(f);
    if (failed || (long long)data.size() > MOST_FILE_BYTES) {
        fprintf(stderr, "station: cannot read %s whole (at most %lld bytes)\n", o.file.c_str(),
                MOST_FILE_BYTES);
        return false;
    }

    const size_t id3v1 = 128; // "TAG" and 125 bytes of fields
    if (data.size() >= id3v1 && data.compare(data.size() - id3v1, 3, "TAG") == 0)
        data.resize(data.size() - id3v1);
    data.erase(0, id3v2_length(data));

    const long long first = first_frame_position(data);
    const bool found = first >= 0;
    mp3_header_t header;
    if (found) {
        data.erase(0, (size_t)first);
        (void)get_header((const unsigned char *)data.data(), &header);
    }
    long kbps = o.bitrate_kbps;
    if (kbps == 0 && found) kbps = (long)decode_bitrate(&header);
    const bool rate_needed = !o.fast || (!o.titles.empty() && o.title_every_blocks == 0);
    if (kbps == 0 && rate_needed) {
        fprintf(stderr, "station: no MPEG audio frames with a bit rate in %s; give --bitrate\n",
                o.file.c_str());
        return false;
    }
    if (data.empty()) {
        fprintf(stderr, "station: %s holds no audio\n", o.file.c_str());
        return false;
    }
    audio->bytes = std::move(data);
    audio->bytes_per_second = (double)kbps * 1000 / 8;
    return true;
}

//==== Shared state ====

static volatile sig_atomic_t caught_signal = 0; // SIGINT/SIGTERM number; written by on_signal
static int wake_pipe[2] = {-1, -1};             // written once at the stop: wakes all waits
static FILE *sent_log = nullptr;                // --sent-log, line buffered, or nullptr
static std::mutex sent_log_lock;                // one line at a time from the listener threads

// on_signal: note the signal; the main loop's ppoll returns and stops the station.
static void on_signal(int code)
{
    caught_signal = code;
}

//==== Listeners ====

// One listener's place in its own stream.
struct listener {
    int fd;                     // its connection
    int number;                 // 1 for the first listener, for messages
    std::atomic<bool> done;     // set by its thread at the end, so the main loop can join it
    std::thread thread;         // serves it
    size_t file_pos = 0;        // next audio byte of the file loop
    long long audio_sent = 0;   // audio bytes handed out so far
    long block_left = 0;        // audio bytes until the next metadata point
    long long points = 0;       // metadata points passed
    long long announced = 0;    // titles announced
    bool with_metadata = false; // the request asked for metadata and the station sends it
};

// wait_fd: wait until `fd` is ready for `events` or `ms` milliseconds pass (-1: no limit).
// Returns 1 when ready, 0 on time-out, -1 when the station stops or the wait fails.
static int wait_fd(int fd, short events, int ms)
{
    struct pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        const int n = poll(fds, count, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[0].revents & POLLIN) != 0) return -1;
        if (n == 0) return 0;
        return 1;
    }
}

// read_request: receive the listener's request up to its blank line, at most 8 KiB, within
// REQUEST_WAIT_MS. Sets l->with_metadata when it holds Icy-MetaData:1 (any case, blanks
// allowed after the colon). Returns false when the listener left or the station stops.
static bool read_request(listener *l, long meta_interval)
{
    std::string request;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || wait_fd(l->fd, POLLIN, (int)left.count()) != 1) return false;
        char chunk[1024];
        const ssize_t got = recv(l->fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        request.append(chunk, (size_t)got);
    }
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return (char)tolower(ch); });
    const size_t key = lower.find("\nicy-metadata:");
    if (key != std::string::npos && meta_interval > 0) {
        const size_t value = lower.find_first_not_of(" \t", key + sizeof "\nicy-metadata:" - 1);
        l->with_metadata = value != std::string::npos && lower[value] == '1';
    }
    return true;
}

// next_metadata: the metadata point's bytes for `l`: a title block when one is due, else a 0
// length byte. Advances the title schedule.
static std::string next_metadata(listener *l, const station_options &o, const station_audio &a)
{
    bool due = false;
    if (!o.titles.empty()) {
        if (o.title_every_blocks > 0) {
            due = l->points % o.title_every_blocks == 0;
        } else {
            const double every = o.title_every_seconds * a.bytes_per_second;
            due = l->announced == 0 || (double)l->audio_sent >= (double)l->announced * every;
        }
    }
    l->points++;
    if (!due) return std::string(1, '\0');
    const std::string &title = o.titles[(size_t)(l->announced % (long long)o.titles.size())];
    l->announced++;
    return title_block(title);
}

// next_piece: up to o.piece stream bytes for `l` into *piece: the looped audio, with the
// metadata points where they fall. Empty once --bytes audio bytes have gone out.
static void next_piece(listener *l, const station_options &o, const station_audio &a,
                       std::string *piece)
{
    piece->clear();
    while ((long)piece->size() < o.piece) {
        // The stream ends right after its last audio byte, without a metadata point after it.
        if (o.total_bytes >= 0 && l->audio_sent >= o.total_bytes) return;
        if (l->with_metadata && l->block_left == 0) {
            *piece += next_metadata(l, o, a);
            l->block_left = o.meta_interval;
            continue;
        }
        long long want = o.piece - (long long)piece->size();
        if (l->with_metadata) want = std::min(want, (long long)l->block_left);
        if (o.total_bytes >= 0) want = std::min(want, o.total_bytes - l->audio_sent);
        want = std::min(want, (long long)(a.bytes.size() - l->file_pos));
        piece->append(a.bytes, l->file_pos, (size_t)want);
        l->file_pos = (l->file_pos + (size_t)want) % a.bytes.size();
        l->audio_sent += want;
        if (l->with_metadata) l->block_left -= (long)want;
    }
}

// send_all: send every byte of `data` to the listener. Returns false when it left or the
// station stops.
static bool send_all(listener *l, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        if (wait_fd(l->fd, POLLOUT, -1) != 1) return false;
        const ssize_t n = send(l->fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

// log_sent: one --sent-log line for a piece the listener's send has taken. The clock is the
// monotonic one, which a test in another network namespace shares, so that it can tell what
// had been sent when it cut the network.
static void log_sent(const listener *l)
{
    if (sent_log == nullptr) return;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    std::lock_guard<std::mutex> hold(sent_log_lock);
    fprintf(sent_log, "%d %lld %lld\n", l->number, ms, l->audio_sent);
}

// close_orderly: end the stream with a FIN and wait a while for the listener to close its end,
// so that it reads every byte and never a reset.
static void close_orderly(listener *l)
{
    (void)shutdown(l->fd, SHUT_WR);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_WAIT_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || wait_fd(l->fd, POLLIN, (int)left.count()) != 1) return;
        char chunk[1024];
        if (recv(l->fd, chunk, sizeof chunk, 0) <= 0) return;
    }
}

// serve_listener: the thread of one listener: read its request, send the response and its
// stream, paced unless --fast, then close. Sets l->done at the end.
static void serve_listener(listener *l, const station_options *o, const station_audio *a)
{
    const char *how = "left";
    if (read_request(l, o->meta_interval)) {
        l->block_left = o->meta_interval;
        const std::string response =
            icy_header(o->name, l->with_metadata ? (int)o->meta_interval : -1);
        const auto start = std::chrono::steady_clock::now();
        std::string piece;
        bool sending = send_all(l, response);
        while (sending) {
            if (!o->fast) {
                // A piece goes out when the audio before it has been played.
                const auto due =
                    start + std::chrono::microseconds(
                                (long long)((double)l->audio_sent / a->bytes_per_second * 1e6));
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now());
                if (wait.count() > 0 && wait_fd(-1, 0, (int)wait.count()) != 0) break;
            }
            next_piece(l, *o, *a, &piece);
            if (piece.empty()) {
                how = "reached --bytes";
                close_orderly(l);
                break;
            }
            sending = send_all(l, piece);
            if (sending) log_sent(l);
        }
    }
    if (o->verbose)
        fprintf(stderr, "station: listener %d %s after %lld audio bytes\n", l->number, how,
                l->audio_sent);
    (void)close(l->fd);
    l->done = true;
}

//==== Listening socket ====

// open_listener: a socket listening on address:port. Stores the bound port in *bound and
// returns the socket, or -1 after saying why.
static int open_listener(const std::string &address, long port, int *bound)
{
    const int fd = station_listen_at(address.c_str(), (int)port, LISTEN_BACKLOG, bound);
    if (fd < 0)
        fprintf(stderr, "station: cannot listen on %s:%ld: %s\n", address.c_str(), port,
                strerror(errno));
    return fd;
}

// write_port_file: write "PORT\n" to `path` through a temporary file and a rename, so that a
// reader sees the whole number or nothing. Returns false after saying why.
static bool write_port_file(const std::string &path, int port)
{
    const std::string temporary = path + ".tmp";
    FILE *f = fopen(temporary.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "station: cannot write %s: %s\n", temporary.c_str(), strerror(errno));
        return false;
    }
    const bool written = fprintf(f, "%d\n", port) > 0;
    if (fclose(f) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "station: cannot write %s: %s\n", path.c_str(), strerror(errno));
        (void)unlink(temporary.c_str());
        return false;
    }
    return true;
}

//==== Main loop ====

// join_finished: join and drop the listeners whose threads have ended (all of them when
// `all`, waiting for each).
static void join_finished(std::vector<std::unique_ptr<listener>> *listeners, bool all)
{
    for (auto it = listeners->begin(); it != listeners->end();) {
        if (all || (*it)->done) {
            (*it)->thread.join();
            it = listeners->erase(it);
        } else {
            ++it;
        }
    }
}

// serve: accept listeners on `server` until SIGINT or SIGTERM, each in its own thread; then
// wake every thread, join them all and return. The signals stay blocked outside ppoll, so one
// that arrives between two waits is taken by the next wait rather than lost.
static void serve(int server, const station_options &o, const station_audio &a,
                  const sigset_t &wait_mask)
{
    std::vector<std::unique_ptr<listener>> listeners;
    int count = 0;
    while (caught_signal == 0) {
        struct pollfd fds = {server, POLLIN, 0};
        const int n = ppoll(&fds, 1, nullptr, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "station: poll: %s\n", strerror(errno));
            break;
        }
        const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        join_finished(&listeners, false);
        std::unique_ptr<listener> l(new listener());
        l->fd = fd;
        l->number = ++count;
        l->done = false;
        if (o.verbose) fprintf(stderr, "station: listener %d connected\n", l->number);
        l->thread = std::thread(serve_listener, l.get(), &o, &a);
        listeners.push_back(std::move(l));
    }
    (void)!write(wake_pipe[1], "x", 1);
    join_finished(&listeners, true);
}

// main: parse the command line, load the file, listen, serve until a signal. Exit status as
// the usage text says.
int main(int argc, char **argv)
{
    station_options o;
    const int parsed = parse_options(argc, argv, &o);
    if (parsed >= 0) return parsed;

    station_audio audio;
    if (!load_audio(o, &audio)) return 1;

    // The signals are taken only inside ppoll, and the listener threads never see them.
    sigset_t blocked;
    sigset_t wait_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        fprintf(stderr, "station: pipe: %s\n", strerror(errno));
        return 1;
    }
    int port = 0;
    const int server = open_listener(o.address, o.port, &port);
    if (server < 0) return 1;
    if (!o.port_file.empty() && !write_port_file(o.port_file, port)) return 1;
    if (!o.sent_log.empty()) {
        sent_log = fopen(o.sent_log.c_str(), "ae");
        if (sent_log == nullptr) {
            fprintf(stderr, "station: cannot write %s: %s\n", o.sent_log.c_str(), strerror(errno));
            return 1;
        }
        setvbuf(sent_log, nullptr, _IOLBF, 0);
    }
    printf("listening on %s:%d\n", o.address.c_str(), port);
    fflush(stdout);

    serve(server, o, audio, wait_mask);
    (void)close(server);
    if (!o.port_file.empty()) (void)unlink(o.port_file.c_str());
    if (sent_log != nullptr) (void)fclose(sent_log);
    if (o.verbose) fprintf(stderr, "station: stopped by signal %d\n", (int)caught_signal);
    return 0;
}
