// status.h - what the console shows of the recording: the status line and the response header
#ifndef KESTRUNE_STATUS_H
#define KESTRUNE_STATUS_H

#include "types.h"

#include <cstddef>

//==== Shared state ====
extern BOOL counter_disabled; // status line off; disable_counter (-c, -l)

// disable_counter: the status line goes off for the rest of the run.
void disable_counter();

// print_status: redraw the status line on standard error for the track shown_title (in its
// printable form), file_size bytes long so far, or with the counter off announce a new track
// (file_size 0) once on standard output. pre_buffering says the relay still holds back.
void print_status(const char *shown_title, long file_size, BOOL pre_buffering);

// print_header: the response header's length bytes as received, its control characters (a NUL
// among them) but line ends shown as "?", then "ready...".
void print_header(const char *header, size_t length);

#endif
