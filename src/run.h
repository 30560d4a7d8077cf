// run.h - a recording run: the rip loops, reconnecting with its pauses, and the shutdown, the
// one place that acts on a stop signal
#ifndef KESTRUNE_RUN_H
#define KESTRUNE_RUN_H

#include "types.h"
#include "url.h"

// Exit statuses, so that a supervisor can tell a stop from a failure from a wrong command.
constexpr int EXIT_STOPPED = 0; // SIGINT, SIGTERM or the time limit (-T) ended the run
constexpr int EXIT_FAILED = 1;  // the run ended by itself: a failure, the server's close included
constexpr int EXIT_USAGE = 2;   // the command line asks for no recording that can be made

//==== Shared state ====
extern BOOL reconnecting; // a run that ends by itself connects again; keep_reconnecting

// keep_reconnecting: -r, a run that ends by itself (anything but a signal) connects again,
// after a pause that grows with each failed try.
void keep_reconnecting();

//==== Rip loops ====

// start_ripping: connect to url, exchange headers and record until a step fails; with -r
// start from url again and go on, until a signal or the time limit. The tracks end on their
// last whole frame. Returns FALSE; a signal ends the process from within, with EXIT_STOPPED.
BOOL start_ripping(const stream_url_t *url);

// rip_without_meta_data: record the stream as one track named after the station, in blocks
// of 8192 bytes. Returns FALSE when a step fails (the end of the stream included).
BOOL rip_without_meta_data();

// rip_with_meta_data: record a stream whose audio blocks of meta_interval bytes are each
// followed by a metadata length byte and, when it is not 0, a metadata block. A new title
// begins a new track. Returns FALSE when a step fails (the end of the stream included).
BOOL rip_with_meta_data();

//==== Shutdown ====

// kt_shutdown: close the track file and the connection.
void kt_shutdown();

// catch_sig: the orderly end of a run on SIGINT, SIGTERM or the time limit's SIGALRM: the
// tracks keep their whole frames, the player gets what it can take at once, everything is
// closed and the process exits with EXIT_STOPPED.
[[noreturn]] void catch_sig(int code);

#endif
