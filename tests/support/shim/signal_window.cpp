// signal_window.cpp - LD_PRELOAD shim for the wait tests: raises a signal at the one moment a
// check before the wait can no longer see it, when the recorder starts waiting for the stream
//
// KESTRUNE_SHIM_RAISE_AFTER=N arms it. The shim adds up what recv returns and, on the first
// sigprocmask(SIG_BLOCK, ...) made once N bytes in all have been received, raises SIGTERM
// itself before passing the call on. The signal is then delivered and noted after every check
// the receive made, and before the signals are blocked for the wait. Given N = every byte the
// station sends before it falls silent, that call is the start of the wait for bytes that never
// come, however the bytes were split on the way: only a check inside the wait can end the run.
// Without the variable every call is only passed on. The recorder is single-threaded, so plain
// counters do.

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <dlfcn.h>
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

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *old_set)
{
    using sigprocmask_t = int (*)(int, const sigset_t *, sigset_t *);
    static const sigprocmask_t next = next_symbol<sigprocmask_t>("sigprocmask");
    if (how == SIG_BLOCK && raise_after >= 0 && !raised && received >= raise_after) {
        raised = true;
        int saved_errno = errno; // the caller may still look at the error of its receive
        (void)raise(SIGTERM);
        errno = saved_errno;
    }
    return next(how, set, old_set);
}
