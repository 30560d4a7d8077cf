// ticks_test.cpp - unit tests of how long a frame plays, in ticks, for each format and rate

#include "adts.h"
#include "chain.h"
#include "mpeg.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct TicksRow {
    const char *name;
    const frame_format_t *format;
    std::vector<unsigned char> header;
    long long ticks; // samples * 28224000 / rate, worked out by hand
};

class FrameTicks : public ::testing::TestWithParam<TicksRow>
{
};

TEST_P(FrameTicks, SamplesOverTheSamplingRate)
{
    const TicksRow &row = GetParam();
    EXPECT_EQ(row.ticks, row.format->frame_ticks(row.header.data()));
}

// ADTS headers: FF F1 (MPEG-4, no CRC), then the profile LC, the sampling index and two
// channels, a frame length of 371 and the raw data blocks less one in the last two bits.
INSTANTIATE_TEST_SUITE_P(
    Formats, FrameTicks,
    ::testing::Values(
        // 1152 samples at 44100 Hz: 1152 * 640.
        TicksRow{"mpeg1_layer3_44100", &mpeg_format, {0xFF, 0xFB, 0x90, 0x64}, 737280},
        // 1152 samples at 48000 Hz, 24 ms: 1152 * 588.
        TicksRow{"mpeg1_layer3_48000", &mpeg_format, {0xFF, 0xFB, 0x94, 0x64}, 677376},
        TicksRow{"mpeg1_layer2_44100", &mpeg_format, {0xFF, 0xFD, 0xA0, 0x04}, 737280},
        // MPEG-2 Layer III carries 576 samples: at 24000 Hz 576 * 1176, 24 ms too.
        TicksRow{"mpeg2_layer3_24000", &mpeg_format, {0xFF, 0xF3, 0x14, 0xC0}, 677376},
        // MPEG-2 Layer II still carries 1152: at 22050 Hz 1152 * 1280.
        TicksRow{"mpeg2_layer2_22050", &mpeg_format, {0xFF, 0xF5, 0x80, 0x04}, 1474560},
        // MPEG-2.5 Layer III, 576 samples at 11025 Hz: 576 * 2560.
        TicksRow{"mpeg25_layer3_11025", &mpeg_format, {0xFF, 0xE3, 0x80, 0x04}, 1474560},
        // 1024 samples at 44100 Hz (index 4): 1024 * 640.
        TicksRow{"adts_44100", &adts_format, {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 655360},
        // Index 3, 48000 Hz, 1024 * 588.
        TicksRow{"adts_48000", &adts_format, {0xFF, 0xF1, 0x4C, 0x80, 0x2E, 0x7F, 0xFC}, 602112},
        // Index 0, 96000 Hz, four raw data blocks: 4 * 1024 * 294.
        TicksRow{"adts_96000_four_blocks",
                 &adts_format,
                 {0xFF, 0xF1, 0x40, 0x80, 0x2E, 0x7F, 0xFF},
                 1204224},
        // Index 12, 7350 Hz: 1024 * 3840.
        TicksRow{"adts_7350", &adts_format, {0xFF, 0xF1, 0x70, 0x80, 0x2E, 0x7F, 0xFC}, 3932160}),
    row_name());

// Every rate either format can carry divides a second of ticks, so no frame's time is rounded.
TEST(FrameTicksUnit, EverySamplingRateDividesASecond)
{
    for (const auto &version : s_freq) {
        for (unsigned int rate : version) {
            if (rate != 0) {
                EXPECT_EQ(0, TICKS_PER_SECOND % rate) << rate;
            }
        }
    }
    for (unsigned int rate : adts_sampling_rates) {
        EXPECT_EQ(0, TICKS_PER_SECOND % rate) << rate;
    }
}

} // namespace
