// capture_test.cpp - the test harness's output capture must not swallow a sanitizer report

#include "capture.h"

#include <gtest/gtest.h>

// overflow_the_heap: write one byte past a heap block, which AddressSanitizer reports.
static void overflow_the_heap()
{
    volatile int past_end = 4;
    char *bytes = new char[4];
    bytes[past_end] = 1;
    delete[] bytes;
}

// The death test reads only the real standard error, so the report is matched there only if
// capture_output sent it past the capture.
TEST(CaptureDeathTest, ReportInsideTheCaptureReachesTheRealStandardError)
{
#ifdef CAPTURE_SANITIZED
    EXPECT_DEATH(capture_output(overflow_the_heap), "heap-buffer-overflow");
#else
    GTEST_SKIP() << "built without the sanitizers";
#endif
}

// Once the capture is over, reports must go to descriptor 2 again, not to the descriptor that
// capture_output saved and has closed.
TEST(CaptureDeathTest, ReportAfterTheCaptureReachesStandardError)
{
#ifdef CAPTURE_SANITIZED
    EXPECT_DEATH(
        {
            (void)capture_output([] {});
            overflow_the_heap();
        },
        "heap-buffer-overflow");
#else
    GTEST_SKIP() << "built without the sanitizers";
#endif
}
