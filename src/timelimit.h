// timelimit.h - -T, a run bounded in time: a timer that raises SIGALRM once the seconds have
// passed, which the run then takes as it takes a stop signal
#ifndef KESTRUNE_TIMELIMIT_H
#define KESTRUNE_TIMELIMIT_H

#include "types.h"

// The longest time limit: 31 days, a month of recording.
constexpr int MOST_TIME_LIMIT_SECONDS = 31 * 24 * 60 * 60;

//==== Shared state ====
extern int time_limit_seconds; // -T, 1 to MOST_TIME_LIMIT_SECONDS, 0 for none; set_time_limit

// set_time_limit: -T, the seconds after the start at which the run ends. Returns TRUE, or FALSE
// after reporting a value that is not a whole number of seconds in range.
BOOL set_time_limit(const char *str);

// start_time_limit: with -T given, start counting now: SIGALRM is noted as a stop signal
// (note_signal) when the time limit has passed, on the clock that goes on while the machine
// is suspended. Without -T it does nothing. Returns TRUE, or FALSE after reporting.
BOOL start_time_limit();

// time_limit_reached: whether the stop signal code is the time limit's.
BOOL time_limit_reached(int code);

#endif
