// error.h - the one message routine, its classes, the verbose switch and the log file
#ifndef KESTRUNE_ERROR_H
#define KESTRUNE_ERROR_H

#include "types.h"

// Message classes, the first argument of scream. Any other value acts as MSG_NORMAL.
constexpr int MSG_NORMAL = 0;  // standard output (standard error while it carries the relay)
constexpr int MSG_ERROR = 1;   // standard error
constexpr int MSG_VERBOSE = 2; // as MSG_NORMAL, only while verbose is on

extern char logfile[1024];     // log file path, at most 1023 chars; written by set_log_file
extern BOOL logging_errors;    // TRUE once set_log_file accepted a path
extern BOOL is_verbose;        // show MSG_VERBOSE on the console; written by be_verbose
extern BOOL console_is_relay;  // standard output carries audio: messages go to standard error
extern char last_failure[256]; // latest MSG_ERROR line, line ends removed, at most 255; scream

void scream(int where, const char *how, ...) __attribute__((format(printf, 2, 3)));
void be_verbose(BOOL b);
void set_log_file(const char *str);

#endif
