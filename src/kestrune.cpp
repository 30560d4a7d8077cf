// kestrune.cpp - program entry: the command line, the signal set-up and the exit status

#include "charset.h"
#include "console.h"
#include "error.h"
#include "http.h"
#include "net.h"
#include "relay.h"
#include "run.h"
#include "shift.h"
#include "status.h"
#include "timelimit.h"
#include "trackfile.h"
#include "types.h"
#include "url.h"
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

//==== Shared state ====
static char host[512];          // server host name, at most 511 chars; written by parse_arguments
static int port = 0;            // server port as given, no range check; written by parse_arguments
static BOOL port_given = FALSE; // -p was given; written by parse_arguments
static char *stream_url_text = nullptr; // the bare argument holding "://", or none

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION, the project's version, is given by the build"
#endif

// print_usage: the usage text on `to`: standard error after a usage error, standard output
// when asked for with --help. Never through scream, so it never reaches a log file.
static void print_usage(FILE *to)
{
    fprintf(
        to,
        "Usage: kestrune -h <host> -p <port> [-d dir]\n"
        "       kestrune http[s]://host[:port][/path][?query] [-d dir]\n"
        "Options:\n"
        "        <URL>          - the stream URL, instead of -h and -p (no -h or -p with it);\n"
        "                         redirects and .pls, .m3u, .xspf playlists are followed,\n"
        "                         https:// certificates verified\n"
        "        -h <host>      - Required: the host name\n"
        "        -p <port>      - Required: the host port, typically 8000\n"
        "        -d <dir>       - Optional: the destination directory\n"
        "        -l <logfile>   - Optional: output everything to a log file <logfile>\n"
        "        -v             - Optional: be extra verbose\n"
        "        -c             - Optional: don't display status counter\n"
        "        -q             - Optional: quiet mode, don't make mp3 files\n"
        "        -k             - Optional: write tracks in <dir>/incomplete, move whole songs\n"
        "                         out of it into <dir>\n"
        "        -s             - Optional: output stream to stdout for mpg123\n"
        "        -i             - Optional: begin each track with an ID3v2.4 tag\n"
        "        -r             - Optional: reconnect whenever the stream ends, until a signal\n"
        "        -t <seconds>   - Optional: a stream silent this long has stalled (30)\n"
        "        -o <ms>        - Optional: move every cut between tracks by this much audio,\n"
        "                         -30000 to 30000 (later when positive)\n"
        "        -T <seconds>   - Optional: end the run after this many seconds\n"
        "        -e <charset>   - Optional: the titles' charset (else UTF-8, or Windows-1252)\n"
        "        --help         - print this text and exit\n"
        "        --version      - print the version and exit\n"
        "Records MPEG audio into Title.mp3 and AAC in ADTS frames into Title.aac, from ICY\n"
        "streams and HLS playlists; Ogg, Opus, FLAC and fragmented MP4 are not recorded.\n");
}

// answer_query: --help and --version are answered on standard output, status 0, wherever they
// stand on the command line and before anything is connected. Returns otherwise.
static void answer_query(const char *arg)
{
    if (strcmp(arg, "--help") == 0) {
        print_usage(stdout);
        exit(EXIT_SUCCESS);
    }
    if (strcmp(arg, "--version") == 0) {
        printf("kestrune %s\n", KESTRUNE_VERSION);
        exit(EXIT_SUCCESS);
    }
}

// takes_value: TRUE for the option letters whose value is the next argument.
static BOOL takes_value(char letter)
{
    return letter == 'h' || letter == 'p' || letter == 'd' || letter == 'l' || letter == 't' ||
           letter == 'o' || letter == 'T' || letter == 'e';
}

// apply_option: apply one option letter, with its value for the letters that take one.
// Returns TRUE, or FALSE after reporting a value that cannot be used.
static BOOL apply_option(char letter, const char *value)
{
    switch (letter) {
    case 'h':
        (void)snprintf(host, sizeof host, "%s", value); // a longer name is cut to fit
        break;
    case 'p':
        port = (int)strtol(value, nullptr, 10); // no digits give 0; range is not checked here
        port_given = TRUE;
        break;
    case 'd':
        set_dest_directory(value);
        break;
    case 'l':
        disable_counter(); // the status line's redraws would clutter the log
        set_log_file(value);
        break;
    case 'v':
        be_verbose(TRUE);
        break;
    case 'c':
        disable_counter();
        break;
    case 'q':
        dont_write_tracks();
        break;
    case 'k':
        keep_complete_tracks();
        break;
    case 's':
        dump_to_stdout();
        break;
    case 'i':
        tag_tracks();
        break;
    case 'r':
        keep_reconnecting();
        break;
    case 't':
        return set_stall_time(value);
    case 'o':
        return set_cut_offset(value);
    case 'T':
        return set_time_limit(value);
    case 'e':
        return set_text_charset(value);
    default:
        break; // unknown letters are ignored without a word
    }
    return TRUE;
}

// parse_arguments: walk the command line into the settings. --help and --version end the
// program where they stand; otherwise only the second character of an option counts. A value
// is always the next argument and may not begin with '-', but -o's, which may be negative.
// Returns FALSE after reporting an option without its value or with one that cannot be used.
static BOOL parse_arguments(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            // Other bare arguments stay ignored; the last URL given counts.
            if (strstr(arg, "://") != nullptr) stream_url_text = argv[i];
            continue;
        }
        answer_query(arg);
        char letter = arg[1];
        const char *value = nullptr;
        if (takes_value(letter)) {
            if (i + 1 >= argc || (argv[i + 1][0] == '-' && letter != 'o')) {
                scream(MSG_ERROR, "option %s requires an argument\n", arg);
                return FALSE;
            }
            value = argv[++i];
        }
        if (!apply_option(letter, value)) return FALSE;
    }
    return TRUE;
}

// install_signal_handlers: SIGINT and SIGTERM only record their number (no SA_RESTART); the
// shutdown itself runs in the main flow. From here on they are blocked but inside the waits for
// the network, which take one held meanwhile at once (block_stop_signals), and so is SIGALRM,
// whose handler start_time_limit installs with -T. SIGPIPE is ignored: a player that quits
// must not end the recording. Nothing is executed later, so no program inherits the mask.
static void install_signal_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        fprintf(stderr, "cannot install signal handlers: %s\n", strerror(errno));
        exit(1);
    }
    action.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &action, nullptr);
    // A file-size limit (ulimit -f, LimitFSIZE=) then fails the write with EFBIG, which ends
    // the track at its last whole frame like a full disk, instead of killing the run mid-frame.
    (void)sigaction(SIGXFSZ, &action, nullptr);
    block_stop_signals();
}

// open_standard_descriptors: give a closed standard input, output or error /dev/null, so that
// neither the socket nor a track file can take descriptor 1 or 2 and receive the messages or
// the relayed audio meant for the console. open takes the lowest free descriptor: fd itself.
static void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)open("/dev/null", O_RDWR);
    }
}

// usage_error: the usage text and status 2, before any connection is made.
[[noreturn]] static void usage_error()
{
    print_usage(stderr);
    exit(EXIT_USAGE);
}

int main(int argc, char **argv)
{
    open_standard_descriptors();
    console_start(); // its thread blocks every signal, before the handlers are there
    install_signal_handlers();
    if (argc <= 1 || !parse_arguments(argc, argv)) usage_error();
    stream_url_t url;
    if (stream_url_text != nullptr) {
        if (host[0] != '\0' || port_given) {
            scream(MSG_ERROR, "a stream URL and -h or -p cannot be given together\n");
            usage_error();
        }
        if (!parse_stream_url(stream_url_text, &url)) usage_error();
    } else {
        if (host[0] == '\0' || !port_given) usage_error();
        classic_url(host, port, &url);
    }
    (void)snprintf(user_agent, sizeof user_agent, "kestrune/%s", KESTRUNE_VERSION);
    set_tag_source(&url, "kestrune " KESTRUNE_VERSION); // as --version says it
    if (!start_time_limit()) exit(EXIT_FAILED);
    (void)start_ripping(&url);
    exit(EXIT_FAILED); // a run that ends by itself has failed; a signal exits from catch_sig
}
