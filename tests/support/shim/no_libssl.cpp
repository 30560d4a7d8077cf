// no_libssl.cpp - LD_PRELOAD shim for the tests of a machine without OpenSSL: dlopen of
// libssl.so.3 fails as it does where the library is not installed
//
// The system's libssl cannot be hidden by the search path (the loader finds it in its default
// directories), so the shim turns a dlopen of that name into a dlopen of a file in a directory
// that does not exist. The loader then fails in its own way and dlerror() gives its own words:
// "/nonexistent/libssl.so.3: cannot open shared object file: No such file or directory".
// Every other dlopen is only passed on.

#include <cstring>

#include <dlfcn.h>

namespace
{

// The soname the recorder loads, and the path that stands in for it.
const char HIDDEN[] = "libssl.so.3";
const char MISSING[] = "/nonexistent/libssl.so.3";

} // namespace

extern "C" void *dlopen(const char *file, int mode)
{
    using dlopen_t = void *(*)(const char *, int);
    static const dlopen_t next = reinterpret_cast<dlopen_t>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && strcmp(file, HIDDEN) == 0) file = MISSING;
    return next(file, mode);
}
