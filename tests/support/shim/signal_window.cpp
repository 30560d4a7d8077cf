// signal_window.cpp - LD_PRELOAD shim for the wait tests: raises a signal at the one moment a
// check before the wait can no longer see it, when the recorder starts waiting for the stream
//
// KESTRUNE_SHIM_RAISE_AFTER=N arms it. The shim adds up what recv returns and, on the first
// ppoll that watches a descriptor once N bytes in all have been received, raises SIGTERM itself
// before passing the call on. The signal then comes after every check the receive and the wait
// made of the note, as late as it can come before the wait. The recorder keeps SIGINT and
// SIGTERM blocked outside its waits, so the signal is held until ppoll's mask lets it in and
// the wait ends at once; were it not blocked there, the handler would note it before the wait
// began and the wait would sleep on. Given N = every byte the station sends before it falls
// silent, that ppoll is the wait for bytes that never come, however the bytes were split on
// the way: only the wait itself can end the run. Without the variable every call is only
// passed on. The recorder is single-threaded, so plain counters do.

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace
{

long long raise_after = -1; // bytes to receive before the signal is due; -1 when not armed
long long received = 0;     // bytes recv has returned so far
bool raised = false;        // the signal has been raised (it is raised once)

// arm: read KESTRUNE_SHIM_RAISE_AFTER when the library is loaded.
__attribute__((constructor)) void arm()
{
    const char *text = getenv("KESTRUNE_SHIM_RAISE_AFTER");
    if (text == nullptr || text[0] == '\0') return;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (*end == '\0' && value >= 0) raise_after = value;
}

// next_symbol: the definition of `name` that this library stands in front of.
template <typename Function> Function next_symbol(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t recv(int fd, void *data, size_t length, int flags)
{
    using recv_t = ssize_t (*)(int, void *, size_t, int);
    static const recv_t next = next_symbol<recv_t>("recv");
    ssize_t got = next(fd, data, length, flags);
    if (got > 0) received += got;
    return got;
}

extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *limit,
                     const sigset_t *mask)
{
    using ppoll_t = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static const ppoll_t next = next_symbol<ppoll_t>("ppoll");
    const bool watches = count > 0 && fds[0].fd >= 0;
    if (watches && raise_after >= 0 && !raised && received >= raise_after) {
        raised = true;
        int saved_errno = errno;
        (void)raise(SIGTERM);
        errno = saved_errno;
    }
    return next(fds, count, limit, mask);
}
