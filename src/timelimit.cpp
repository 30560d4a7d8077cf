// timelimit.cpp - -T, a run bounded in time: a POSIX timer on CLOCK_BOOTTIME that raises SIGALRM
//
// The timer's signal is one more stop signal: its handler notes it as SIGINT and SIGTERM are
// noted, it is blocked with them outside the waits and let in by each wait's ppoll, so the
// limit ends a wait at once wherever the run waits, and the run ends in the one orderly way,
// the tracks on their last whole frame. The kernel keeps the time, so a wait costs no clock
// reading more than before. CLOCK_BOOTTIME goes on while the machine is suspended and is not
// moved when the clock is set: the limit is the time that passed since the start, and a run
// whose limit passed while the machine slept ends as it wakes. A SIGALRM that another process
// sends is not the limit's and is passed over.

#include "timelimit.h"

#include "error.h"
#include "text.h"
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <time.h>

//==== Shared state ====
int time_limit_seconds = 0; // -T, 1 to MOST_TIME_LIMIT_SECONDS, 0 for none; set_time_limit

//==== The option ====

BOOL set_time_limit(const char *str)
{
    long seconds = 0;
    if (!whole_number(str, 1, MOST_TIME_LIMIT_SECONDS, &seconds)) {
        scream(MSG_ERROR, "invalid time limit: %s (whole seconds, 1 to %d)\n", str,
               MOST_TIME_LIMIT_SECONDS);
        return FALSE;
    }
    time_limit_seconds = (int)seconds;
    return TRUE;
}

//==== The timer ====

// note_time_up: the SIGALRM handler: the timer's expiry is noted as a stop signal.
static void note_time_up(int code, siginfo_t *info, void *context)
{
    (void)context;
    if (info->si_code == SI_TIMER) note_signal(code);
}

BOOL start_time_limit()
{
    if (time_limit_seconds == 0) return TRUE;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = note_time_up;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO; // no SA_RESTART, as for the other stop signals
    struct sigevent expiry;
    memset(&expiry, 0, sizeof expiry);
    expiry.sigev_notify = SIGEV_SIGNAL;
    expiry.sigev_signo = SIGALRM;
    timer_t timer;
    struct itimerspec once;
    memset(&once, 0, sizeof once);
    once.it_value.tv_sec = time_limit_seconds;
    if (sigaction(SIGALRM, &action, nullptr) != 0 ||
        timer_create(CLOCK_BOOTTIME, &expiry, &timer) != 0 ||
        timer_settime(timer, 0, &once, nullptr) != 0) {
        scream(MSG_ERROR, "cannot set the time limit: %s\n", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL time_limit_reached(int code)
{
    return code == SIGALRM && time_limit_seconds != 0;
}
