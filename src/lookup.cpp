// lookup.cpp - name look-ups with glibc's getaddrinfo_a, their end told on an eventfd
//
// getaddrinfo blocks until the resolver answers: a station whose DNS server has gone silent
// would hold the run, and a signal, for as long as the resolver retries. getaddrinfo_a runs the
// same look-up (the same hosts file, resolv.conf and NSS modules) in a thread of its own; its
// end is told by a notification thread that writes to an eventfd, which the one wait watches
// beside the signals. The request, and the copies of what it reads, live in one allocation
// that the look-up owns until it has ended.

#include "lookup.h"

#include "wait.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

// One look-up: the request and everything it points to.
typedef struct request_st {
    struct gaicb request;
    struct addrinfo hints;
    char name[512];
    char service[8];
} request_t;

static int ended_fd = -1; // the eventfd the notifications write to, made by the first look-up

// tell_ended: the notification of a look-up's end, in a thread of the resolver's: wake the
// wait.
static void tell_ended(union sigval value)
{
    const uint64_t one = 1;
    (void)!write(value.sival_int, &one, sizeof one);
}

// give_up: a look-up is no longer waited for: cancel it and free it, or leave it to end by
// itself when the resolver is in the middle of it (it then owns its memory for good).
static void give_up(request_t *asked)
{
    const int cancelled = gai_cancel(&asked->request);
    if (cancelled == EAI_NOTCANCELED) return;
    if (cancelled == EAI_ALLDONE && gai_error(&asked->request) == 0)
        freeaddrinfo(asked->request.ar_result);
    free(asked);
}

// start: begin the look-up of asked. Returns whether it is under way.
static BOOL start(request_t *asked)
{
    asked->request.ar_name = asked->name;
    asked->request.ar_service = asked->service;
    asked->request.ar_request = &asked->hints;
    struct sigevent notify;
    memset(&notify, 0, sizeof notify);
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = tell_ended;
    notify.sigev_value.sival_int = ended_fd;
    struct gaicb *list[1] = {&asked->request};
    return getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) == 0;
}

lookup_result_t look_up(const char *name, const char *service, const struct addrinfo *hints,
                        int limit_ms, struct addrinfo **found)
{
    // An address literal needs no resolver, nor a thread to wait for it.
    struct addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (getaddrinfo(name, service, &numeric, found) == 0) return LOOKUP_FOUND;
    if (ended_fd < 0) ended_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    request_t *asked = static_cast<request_t *>(calloc(1, sizeof *asked));
    if (ended_fd < 0 || asked == nullptr || strlen(name) >= sizeof asked->name) {
        free(asked);
        // Without the background look-up, the plain one still finds the name.
        return getaddrinfo(name, service, hints, found) == 0 ? LOOKUP_FOUND : LOOKUP_UNKNOWN;
    }
    (void)snprintf(asked->name, sizeof asked->name, "%s", name);
    (void)snprintf(asked->service, sizeof asked->service, "%s", service);
    asked->hints = *hints;
    if (!start(asked)) {
        free(asked);
        return LOOKUP_UNKNOWN;
    }
    const long long until = now_ms() + limit_ms;
    for (;;) {
        // A notification of a look-up given up earlier may be counted here too: the request's
        // own state is what tells.
        uint64_t count = 0;
        (void)!read(ended_fd, &count, sizeof count);
        const int state = gai_error(&asked->request);
        if (state != EAI_INPROGRESS) {
            struct addrinfo *result = asked->request.ar_result;
            free(asked);
            if (state == 0 && result != nullptr) {
                *found = result;
                return LOOKUP_FOUND;
            }
            if (result != nullptr) freeaddrinfo(result);
            return LOOKUP_UNKNOWN;
        }
        const long long left = until - now_ms();
        if (caught_signal || left <= 0) break;
        if (!wait_for(ended_fd, POLLIN, (int)left) && errno != EINTR && errno != ETIMEDOUT) break;
    }
    const BOOL stopped = caught_signal != 0;
    give_up(asked);
    return stopped ? LOOKUP_STOPPED : LOOKUP_TIMED_OUT;
}
