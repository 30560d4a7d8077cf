// error.cpp - route every message to the console and, when one is set, the log file

#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

char logfile[1024];            // log file path, at most 1023 chars; written by set_log_file
BOOL logging_errors = FALSE;   // TRUE once set_log_file accepted a path
BOOL is_verbose = FALSE;       // show MSG_VERBOSE on the console; written by be_verbose
BOOL console_is_relay = FALSE; // standard output carries audio: messages go to standard error
char last_failure[256];        // latest MSG_ERROR line, line ends removed, at most 255; scream

// append_to_log: append the formatted message to logfile. The file is opened and closed for
// every message, so each one is handed to the system before scream returns and the file may
// be moved away between two messages.
__attribute__((format(printf, 1, 0))) static void append_to_log(const char *how, va_list args)
{
    FILE *log = fopen(logfile, "a");
    if (log == nullptr) {
        fprintf(stderr, "[logfile] %s", strerror(errno));
        (void)fflush(stderr);
        return;
    }
    (void)vfprintf(log, how, args);
    (void)fclose(log);
}

// remember_failure: keep a MSG_ERROR message that is a whole line of text in last_failure, so
// that a reconnect can name the reason of the end. The status line (ending in "\r") and a bare
// line end are no failures.
__attribute__((format(printf, 1, 0))) static void remember_failure(const char *how, va_list args)
{
    char text[sizeof last_failure];
    (void)vsnprintf(text, sizeof text, how, args);
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n') return;
    while (length > 0 && text[length - 1] == '\n')
        text[--length] = '\0';
    if (length > 0) memcpy(last_failure, text, length + 1);
}

// scream: format the message once for the log (when set) and once for its console stream.
// Both copies come from the same arguments, so they carry the same bytes; the log copy is
// written first. Console streams are flushed at once so text never lags relayed audio. While
// standard output carries the relay, nothing but audio may reach it.
void scream(int where, const char *how, ...)
{
    va_list args;
    va_start(args, how);
    if (logging_errors) {
        va_list log_args;
        va_copy(log_args, args);
        append_to_log(how, log_args);
        va_end(log_args);
    }
    if (where == MSG_ERROR) {
        va_list kept_args;
        va_copy(kept_args, args);
        remember_failure(how, kept_args);
        va_end(kept_args);
    }
    if (where == MSG_VERBOSE && !is_verbose) {
        va_end(args);
        return;
    }
    FILE *console = where == MSG_ERROR || console_is_relay ? stderr : stdout;
    (void)vfprintf(console, how, args);
    (void)fflush(console);
    va_end(args);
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
}
