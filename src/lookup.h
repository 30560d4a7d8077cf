// lookup.h - a name's addresses, looked up in the background and waited for through the one
// signal-safe wait, so that a signal ends the look-up at once and a time limit bounds it
#ifndef KESTRUNE_LOOKUP_H
#define KESTRUNE_LOOKUP_H

#include "types.h"

#include <netdb.h>

// How a look-up ended.
typedef enum {
    LOOKUP_FOUND,     // *found holds the addresses; free them with freeaddrinfo
    LOOKUP_UNKNOWN,   // the resolver answered: no such name, or it failed
    LOOKUP_TIMED_OUT, // no answer within the limit
    LOOKUP_STOPPED    // a signal was noted meanwhile
} lookup_result_t;

// look_up: the addresses of name for the numeric service, as getaddrinfo gives them for hints,
// waiting at most limit_ms. A look-up given up (a signal, the limit) is cancelled; should the
// resolver not let go of it, it is left to end by itself. Writes *found on LOOKUP_FOUND.
lookup_result_t look_up(const char *name, const char *service, const struct addrinfo *hints,
                        int limit_ms, struct addrinfo **found);

#endif
