// error.cpp - route every message to the console and, when one is set, the log file

#include "error.h"

#include "console.h"
#include "text.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

char logfile[1024];            // log file path, at most 1023 chars; written by set_log_file
BOOL logging_errors = FALSE;   // TRUE once set_log_file accepted a path
BOOL is_verbose = FALSE;       // show MSG_VERBOSE on the console; written by be_verbose
BOOL console_is_relay = FALSE; // standard output carries audio: messages go to standard error
char last_failure[256];        // latest MSG_ERROR line, line ends removed, at most 255; scream

// The longest message shown, in bytes: room for two URLs of a redirect loop and their words.
// A longer one is cut.
constexpr size_t MESSAGE_BYTES = 34 * 1024;

static BOOL log_failing = FALSE; // the latest append to the log failed, and that was said

// append_to_log: append text to logfile. The file is opened and closed for every message, so
// each one is handed to the system before scream returns and the file may be moved away
// between two messages. A log that cannot be opened is said once on standard error, until it
// can be again.
static void append_to_log(const char *text)
{
    FILE *log = fopen(logfile, "a");
    if (log == nullptr) {
        if (!log_failing) {
            char note[128];
            const int length = snprintf(note, sizeof note, "[logfile] %s\n", strerror(errno));
            if (length > 0) console_write(2, note, strlen(note), FALSE);
        }
        log_failing = TRUE;
        return;
    }
    log_failing = FALSE;
    (void)fputs(text, log);
    (void)fclose(log);
}

// remember_failure: keep a MSG_ERROR message that is a whole line of text in last_failure, so
// that a reconnect can name the reason of the end. The status line (ending in "\r") and a bare
// line end are no failures.
static void remember_failure(const char *text)
{
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n') return;
    while (length > 0 && text[length - 1] == '\n')
        length--;
    if (length == 0) return;
    length = utf8_fit(text, length, sizeof last_failure - 1);
    memcpy(last_failure, text, length);
    last_failure[length] = '\0';
}

// scream: format the message once, make it printable (text from the server, such as a URL or
// a playlist entry, may hold terminal escapes; line ends and tabs stay), and hand the same
// bytes to the log (when set, first) and to its console stream, through the console's queue
// (console.h), so that a console that does not take them never holds up the recording. While
// standard output carries the relay, nothing but audio may reach it.
void scream(int where, const char *how, ...)
{
    static char formatted[MESSAGE_BYTES];
    static char shown[MESSAGE_BYTES];
    va_list args;
    va_start(args, how);
    const int length = vsnprintf(formatted, sizeof formatted, how, args);
    va_end(args);
    if (length < 0) return;
    const size_t used = (size_t)length < sizeof formatted ? (size_t)length : sizeof formatted - 1;
    printable_bytes(shown, sizeof shown, formatted, used, TRUE);

    if (logging_errors) append_to_log(shown);
    if (where == MSG_ERROR) remember_failure(shown);
    if (where == MSG_VERBOSE && !is_verbose) return;
    // The status line is redrawn in place: it alone ends in a carriage return.
    const size_t length_shown = strlen(shown);
    const BOOL redraw = length_shown > 0 && shown[length_shown - 1] == '\r';
    console_write(where == MSG_ERROR || console_is_relay ? 2 : 1, shown, length_shown, redraw);
}

// be_verbose: show MSG_VERBOSE messages on standard output from now on (b TRUE) or not.
void be_verbose(BOOL b)
{
    is_verbose = b;
}

// set_log_file: make str the log file path. A path too long for logfile is refused with a
// message and the earlier setting stays. The file is not opened here.
void set_log_file(const char *str)
{
    if (strlen(str) >= sizeof logfile) {
        scream(MSG_ERROR, "logfile path to long\n");
        return;
    }
    (void)snprintf(logfile, sizeof logfile, "%s", str);
    logging_errors = TRUE;
    log_failing = FALSE;
}
