// adts_test.cpp - unit tests of ADTS header decoding, plausibility, the same-stream rule and
// real AAC files walked frame by frame

#include "adts.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

//==== Helpers ====

// The fifteen members by name, so records can be compared and varied member by member.
struct Member {
    const char *name;
    int adts_header_t::*field;
};
const Member members[] = {
    {"sync", &adts_header_t::sync},
    {"id", &adts_header_t::id},
    {"layer", &adts_header_t::layer},
    {"protection_absent", &adts_header_t::protection_absent},
    {"profile", &adts_header_t::profile},
    {"sampling_index", &adts_header_t::sampling_index},
    {"private_bit", &adts_header_t::private_bit},
    {"channel_config", &adts_header_t::channel_config},
    {"original_copy", &adts_header_t::original_copy},
    {"home", &adts_header_t::home},
    {"copyright_id_bit", &adts_header_t::copyright_id_bit},
    {"copyright_id_start", &adts_header_t::copyright_id_start},
    {"frame_length", &adts_header_t::frame_length},
    {"buffer_fullness", &adts_header_t::buffer_fullness},
    {"raw_blocks", &adts_header_t::raw_blocks},
};
static_assert(sizeof members / sizeof members[0] * sizeof(int) == sizeof(adts_header_t),
              "every member of adts_header_t is listed");

adts_header_t decode(const unsigned char (&bytes)[7])
{
    adts_header_t ah;
    for (const Member &m : members)
        ah.*m.field = -77; // no decode gives it: shows what the call left alone
    adts_get_header(bytes, &ah);
    return ah;
}

//==== Header decoding ====

struct HeaderRow {
    const char *name;
    unsigned char bytes[7];
    BOOL sane;
    unsigned int hz; // adts_decode_freq: 0 for an insane header
    // sync, id, layer, protection_absent, profile, sampling_index, private_bit,
    // channel_config, original_copy, home, copyright_id_bit, copyright_id_start, frame_length,
    // buffer_fullness, raw_blocks
    adts_header_t want;
};

// Each header decoded by hand, bit by bit from the left: 12 sync bits, then id (1), layer (2),
// protection_absent (1), profile (2), sampling_index (4), private (1), channels (3), four
// one-bit flags, frame length (13), buffer fullness (11), raw blocks (2).
const HeaderRow header_rows[] = {
    // The first header of aac_lc_96k_stereo_44100.aac: f1 = id 0, layer 0, no CRC; 50 =
    // profile 01, index 0100; 80 = channels 0|10; 20 df = length 0x20 << 3 | 6 = 262;
    // fullness 0x1F << 6 | 0x3F = 2047 (variable rate).
    {"lc_stereo_44100_from_ffmpeg",
     {0xFF, 0xF1, 0x50, 0x80, 0x20, 0xDF, 0xFC},
     TRUE,
     44100,
     {1, 0, 0, 1, 1, 4, 0, 2, 0, 0, 0, 0, 262, 2047, 0}},
    // The first header of aac_lc_64k_mono_48000.aac: 4c = profile 01, index 0011; 40 =
    // channels 0|01; 19 df = 25 << 3 | 6 = 206.
    {"lc_mono_48000_from_ffmpeg",
     {0xFF, 0xF1, 0x4C, 0x40, 0x19, 0xDF, 0xFC},
     TRUE,
     48000,
     {1, 0, 0, 1, 1, 3, 0, 1, 0, 0, 0, 0, 206, 2047, 0}},
    // f8 = id 1, CRC present; af = profile 10, index 1011, private 1, channels' high bit 1;
    // ff = channels' low bits 11, all four flags, length's high bits 11; then all ones:
    // length 3 << 11 | 255 << 3 | 7 = 8191, the longest; fullness 2047; 3 raw blocks.
    {"every_field_at_its_bits",
     {0xFF, 0xF8, 0xAF, 0xFF, 0xFF, 0xFF, 0xFF},
     TRUE,
     8000,
     {1, 1, 0, 0, 2, 11, 1, 7, 1, 1, 1, 1, 8191, 2047, 3}},
    {"sampling_index_12_is_7350",
     {0xFF, 0xF1, 0x70, 0x80, 0x20, 0xDF, 0xFC},
     TRUE,
     7350,
     {1, 0, 0, 1, 1, 12, 0, 2, 0, 0, 0, 0, 262, 2047, 0}},
    {"sampling_index_13_is_reserved",
     {0xFF, 0xF1, 0x74, 0x80, 0x20, 0xDF, 0xFC},
     FALSE,
     0,
     {1, 0, 0, 1, 1, 13, 0, 2, 0, 0, 0, 0, 262, 2047, 0}},
    {"layer_1_is_no_adts",
     {0xFF, 0xF3, 0x50, 0x80, 0x20, 0xDF, 0xFC},
     FALSE,
     0,
     {1, 0, 1, 1, 1, 4, 0, 2, 0, 0, 0, 0, 262, 2047, 0}},
    // 00 df: length 0 << 3 | 6 = 6, one byte short of the header.
    {"length_6_is_shorter_than_the_header",
     {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC},
     FALSE,
     0,
     {1, 0, 0, 1, 1, 4, 0, 2, 0, 0, 0, 0, 6, 2047, 0}},
    {"length_7_is_a_header_alone",
     {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC},
     TRUE,
     44100,
     {1, 0, 0, 1, 1, 4, 0, 2, 0, 0, 0, 0, 7, 2047, 0}},
    // With a CRC the header takes 9 bytes: 01 1f = 1 << 3 | 0 = 8 is too short, 01 3f = 9 not.
    {"length_8_with_crc_is_too_short",
     {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC},
     FALSE,
     0,
     {1, 0, 0, 0, 1, 4, 0, 2, 0, 0, 0, 0, 8, 2047, 0}},
    {"length_9_with_crc_is_whole",
     {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x3F, 0xFC},
     TRUE,
     44100,
     {1, 0, 0, 0, 1, 4, 0, 2, 0, 0, 0, 0, 9, 2047, 0}},
    // The low sync nibble unset: nothing further is decoded.
    {"eleven_sync_bits_are_not_enough",
     {0xFF, 0xE1, 0x50, 0x80, 0x20, 0xDF, 0xFC},
     FALSE,
     0,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // An MPEG-1 Layer III header has all 12 sync bits but layer code 01 where ADTS has 00.
    {"mpeg_layer3_header_is_no_adts",
     {0xFF, 0xFB, 0x90, 0x64, 0x00, 0x00, 0x00},
     FALSE,
     0,
     {1, 1, 1, 1, 2, 4, 0, 1, 1, 0, 0, 1, 0, 0, 0}},
};

void PrintTo(const HeaderRow &row, std::ostream *os)
{
    *os << row.name;
}

struct AdtsHeader : ::testing::TestWithParam<HeaderRow> {
};

TEST_P(AdtsHeader, DecodesEveryMember)
{
    const HeaderRow &row = GetParam();
    const adts_header_t got = decode(row.bytes);
    for (const Member &m : members)
        EXPECT_EQ(row.want.*m.field, got.*m.field) << "member " << m.name;
    EXPECT_EQ(row.sane, adts_header_sane(&got));
    EXPECT_EQ(row.hz, adts_decode_freq(&got));
    const int length = adts_format.frame_length(row.bytes);
    EXPECT_EQ(row.sane ? row.want.frame_length : 0, length);
}

INSTANTIATE_TEST_SUITE_P(Patterns, AdtsHeader, ::testing::ValuesIn(header_rows), row_name());

//==== One stream ====

struct SameStreamRow {
    const char *name;
    int adts_header_t::*field; // the member the next header changes
    int value;                 // to this
    BOOL same;
};

// From the stereo 44100 Hz header: the version, the object type, the rate and the channels
// tell a stream apart; what an encoder changes per frame does not.
const SameStreamRow same_stream_rows[] = {
    {"other_id", &adts_header_t::id, 1, FALSE},
    {"other_profile", &adts_header_t::profile, 0, FALSE},
    {"other_sampling_index", &adts_header_t::sampling_index, 3, FALSE},
    {"other_channels", &adts_header_t::channel_config, 1, FALSE},
    {"other_frame_length", &adts_header_t::frame_length, 310, TRUE},
    {"other_buffer_fullness", &adts_header_t::buffer_fullness, 100, TRUE},
    {"other_private_bit", &adts_header_t::private_bit, 1, TRUE},
    {"other_raw_blocks", &adts_header_t::raw_blocks, 1, TRUE},
};

void PrintTo(const SameStreamRow &row, std::ostream *os)
{
    *os << row.name;
}

struct AdtsSameStream : ::testing::TestWithParam<SameStreamRow> {
};

TEST_P(AdtsSameStream, OnlyTheStreamMembersCount)
{
    const SameStreamRow &row = GetParam();
    const unsigned char bytes[7] = {0xFF, 0xF1, 0x50, 0x80, 0x20, 0xDF, 0xFC};
    const adts_header_t first = decode(bytes);
    adts_header_t next = first;
    next.*row.field = row.value;
    EXPECT_TRUE(adts_same_stream(&first, &first));
    EXPECT_EQ(row.same, adts_same_stream(&first, &next));
}

INSTANTIATE_TEST_SUITE_P(Members, AdtsSameStream, ::testing::ValuesIn(same_stream_rows),
                         row_name());

//==== Real audio ====

struct AudioRow {
    const char *name;
    const char *file; // in the test data directory
    unsigned int hz;
    int channels;
    int frames; // in the file
    int first;  // the first frame's length
    int last;   // the last frame's length
};

// The frame counts and lengths as `ffprobe -show_packets` lists the files.
const AudioRow audio_rows[] = {
    {"lc_stereo_44100", "aac_lc_96k_stereo_44100.aac", 44100, 2, 45, 262, 14},
    {"lc_mono_44100", "aac_lc_64k_mono_44100.aac", 44100, 1, 45, 287, 12},
    {"lc_stereo_48000", "aac_lc_96k_stereo_48000.aac", 48000, 2, 48, 227, 242},
    {"lc_mono_48000", "aac_lc_64k_mono_48000.aac", 48000, 1, 48, 206, 151},
};

void PrintTo(const AudioRow &row, std::ostream *os)
{
    *os << row.name;
}

struct AdtsRealAudio : ::testing::TestWithParam<AudioRow> {
};

// Stepping by each frame's own length lands on a sane header of the same stream every time
// and ends exactly at the end of the file.
TEST_P(AdtsRealAudio, FramesChainToTheEnd)
{
    const AudioRow &row = GetParam();
    const std::string text = read_file(std::string(KESTRUNE_TEST_DATA) + "/" + row.file);
    const std::vector<unsigned char> data(text.begin(), text.end());
    ASSERT_FALSE(data.empty()) << "cannot read " << row.file;
    const int size = (int)data.size();

    adts_header_t first;
    adts_get_header(data.data(), &first);
    int pos = 0;
    int frames = 0;
    int length = 0;
    while (pos < size) {
        ASSERT_LE(pos + ADTS_HEADER_LENGTH, size) << "a partial header at " << pos;
        adts_header_t ah;
        adts_get_header(data.data() + pos, &ah);
        ASSERT_TRUE(adts_header_sane(&ah)) << "no frame header at " << pos;
        EXPECT_TRUE(adts_same_stream(&first, &ah)) << "at " << pos;
        EXPECT_EQ(1, ah.profile) << "AAC LC at " << pos;
        EXPECT_EQ(row.hz, adts_decode_freq(&ah)) << "at " << pos;
        EXPECT_EQ(row.channels, ah.channel_config) << "at " << pos;
        length = ah.frame_length;
        if (frames == 0) {
            EXPECT_EQ(row.first, length);
        }
        pos += length;
        frames++;
    }
    EXPECT_EQ(size, pos);
    EXPECT_EQ(row.frames, frames);
    EXPECT_EQ(row.last, length);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AdtsRealAudio, ::testing::ValuesIn(audio_rows), row_name());

} // namespace
