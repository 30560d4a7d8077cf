// capture.cpp - run a piece of code with standard output and standard error going to temp files

#include "capture.h"

#include "console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#ifdef CAPTURE_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

// One redirected descriptor: the temp file that stands in for it and the saved original.
struct redirection {
    int target; // STDOUT_FILENO or STDERR_FILENO
    FILE *file; // the temp file
    int saved;  // duplicate of the original descriptor
};

// redirect: point rd->target at a new temp file, keeping the original in rd->saved. Returns 0,
// or the errno of the step that failed, with whatever was set up undone.
static int redirect(redirection *rd)
{
    rd->file = tmpfile();
    if (rd->file == nullptr) return errno;
    rd->saved = dup(rd->target);
    if (rd->saved < 0 || dup2(fileno(rd->file), rd->target) < 0) {
        int error = errno;
        if (rd->saved >= 0) (void)close(rd->saved);
        (void)fclose(rd->file);
        return error;
    }
    return 0;
}

// send_sanitizer_reports_to: make the sanitizer runtime write its reports to fd. Without the
// sanitizers there are no reports and nothing to do.
static void send_sanitizer_reports_to(int fd)
{
#ifdef CAPTURE_SANITIZED
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
#else
    (void)fd;
#endif
}

// restore: put the original descriptor back and return everything written to the temp file.
static std::string restore(redirection *rd)
{
    (void)dup2(rd->saved, rd->target);
    (void)close(rd->saved);
    std::string text;
    char chunk[4096];
    size_t got;
    rewind(rd->file);
    while ((got = fread(chunk, 1, sizeof chunk, rd->file)) > 0)
        text.append(chunk, got);
    (void)fclose(rd->file);
    return text;
}

captured_output capture_output(const std::function<void()> &body)
{
    captured_output result;
    redirection out = {STDOUT_FILENO, nullptr, -1};
    redirection err = {STDERR_FILENO, nullptr, -1};
    (void)fflush(stdout);
    (void)fflush(stderr);
    int error = redirect(&out);
    if (error != 0) {
        ADD_FAILURE() << "capture_output: cannot redirect stdout: " << strerror(error);
        return result;
    }
    error = redirect(&err);
    if (error != 0) {
        (void)restore(&out);
        ADD_FAILURE() << "capture_output: cannot redirect stderr: " << strerror(error);
        return result;
    }
    // The console learns anew where 1 and 2 lead, here and after the restore.
    console_forget();
    // The saved descriptor stays open until restore, so the runtime can write to it meanwhile.
    send_sanitizer_reports_to(err.saved);
    try {
        body();
    } catch (...) {
        (void)fflush(stdout);
        (void)fflush(stderr);
        send_sanitizer_reports_to(STDERR_FILENO);
        (void)restore(&err);
        (void)restore(&out);
        console_forget();
        throw;
    }
    (void)fflush(stdout);
    (void)fflush(stderr);
    send_sanitizer_reports_to(STDERR_FILENO);
    result.err = restore(&err);
    result.out = restore(&out);
    console_forget();
    return result;
}
