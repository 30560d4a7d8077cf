// silent_resolver.cpp - LD_PRELOAD shim for the tests of a name look-up that never ends: the
// background resolver takes every request and never answers, as when the DNS server is silent
//
// getaddrinfo_a takes the request and starts nothing; gai_error says of every request that it
// is still in progress, and gai_cancel that it was cancelled, so the recorder frees it as it
// would a real one. No notification ever comes, so only the recorder's own bound on its wait
// ends the look-up. The plain getaddrinfo is left alone: address literals still resolve, and
// no network namespace or resolver of the test's own is needed.

#include <netdb.h>

extern "C" int getaddrinfo_a(int mode, struct gaicb *list[], int count, struct sigevent *notify)
{
    (void)mode;
    (void)list;
    (void)count;
    (void)notify;
    return 0;
}

extern "C" int gai_error(struct gaicb *request)
{
    (void)request;
    return EAI_INPROGRESS;
}

extern "C" int gai_cancel(struct gaicb *request)
{
    (void)request;
    return EAI_CANCELED;
}
