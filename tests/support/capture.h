// capture.h - run a piece of code with standard output and standard error going to temp files
#ifndef KESTRUNE_CAPTURE_H
#define KESTRUNE_CAPTURE_H

#include <functional>
#include <string>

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
captured_output capture_output(const std::function<void()> &body);

#endif
