// capture.h - run a piece of code with standard output and standard error going to temp files
#ifndef KESTRUNE_CAPTURE_H
#define KESTRUNE_CAPTURE_H

#include <functional>
#include <string>

// CAPTURE_SANITIZED: defined when this build carries AddressSanitizer (and with it the sanitizer
// runtime's report interface); gcc and clang announce it differently.
#if defined(__SANITIZE_ADDRESS__)
#define CAPTURE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPTURE_SANITIZED 1
#endif
#endif

// What the code wrote to each of the two descriptors while it ran.
struct captured_output {
    std::string out; // bytes written to descriptor 1
    std::string err; // bytes written to descriptor 2
};

// capture_output: run body with descriptors 1 and 2 redirected to two fresh temporary files and
// return what was written to each. stdout and stderr are flushed before the redirection and
// again before it is undone, so buffered text lands on the side it was written on. The
// descriptors are restored also when body throws. Failed assertions inside body would print
// into the capture: assert on the result instead. A failure to set up the redirection is
// reported as a test failure and body is not run.
// In a sanitizer build, a report raised inside body goes to the original standard error, not
// into the capture, so a memory or undefined-behaviour error in the code under test is never
// lost with the captured text; afterwards reports go to descriptor 2 again. This assumes they
// went there before, which is the default (a log_path in ASAN_OPTIONS would be overridden).
captured_output capture_output(const std::function<void()> &body);

#endif
