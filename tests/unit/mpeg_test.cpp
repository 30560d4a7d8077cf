// mpeg_test.cpp - unit tests of frame header decoding, bit rates, sampling rates and frame lengths

#include "mpeg.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

//==== Helpers ====

// The thirteen members by name, so records can be compared and varied member by member.
struct Member {
    const char *name;
    int mp3_header_t::*field;
};
const Member members[] = {
    {"lay", &mp3_header_t::lay},
    {"version", &mp3_header_t::version},
    {"error_protection", &mp3_header_t::error_protection},
    {"bitrate_index", &mp3_header_t::bitrate_index},
    {"sampling_frequency", &mp3_header_t::sampling_frequency},
    {"padding", &mp3_header_t::padding},
    {"extension", &mp3_header_t::extension},
    {"mode", &mp3_header_t::mode},
    {"mode_ext", &mp3_header_t::mode_ext},
    {"copyright", &mp3_header_t::copyright},
    {"original", &mp3_header_t::original},
    {"emphasis", &mp3_header_t::emphasis},
    {"stereo", &mp3_header_t::stereo},
};
static_assert(sizeof members / sizeof members[0] * sizeof(int) == sizeof(mp3_header_t),
              "every member of mp3_header_t is listed");

void expect_records_equal(const mp3_header_t &want, const mp3_header_t &got)
{
    for (const Member &m : members)
        EXPECT_EQ(want.*m.field, got.*m.field) << "member " << m.name;
}

// A record whose every member is a value no decode produces, to show what a call overwrote.
mp3_header_t poisoned_record()
{
    mp3_header_t mh;
    for (const Member &m : members)
        mh.*m.field = -77;
    return mh;
}

mp3_header_t decode(const unsigned char (&bytes)[4])
{
    mp3_header_t mh;
    (void)get_header(bytes, &mh);
    return mh;
}

// bytes: a string of test bytes as the unsigned bytes the decoder takes.
std::vector<unsigned char> bytes_of(const std::string &text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

//==== Header decoding ====

struct HeaderRow {
    const char *name;
    unsigned char bytes[4];
    BOOL result; // of get_header
    BOOL sane;
    // lay, version, error_protection, bitrate_index, sampling_frequency, padding, extension,
    // mode, mode_ext, copyright, original, emphasis, stereo
    mp3_header_t want;
};

const HeaderRow header_rows[] = {
    {"mpeg1_layer3_128k_44100",
     {0xFF, 0xFB, 0x90, 0x64},
     1,
     TRUE,
     {3, 0, 0, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"padded_twin", {0xFF, 0xFB, 0x92, 0x64}, 1, TRUE, {3, 0, 0, 9, 0, 1, 0, 1, 2, 0, 1, 0, 2}},
    {"mpeg2_layer3", {0xFF, 0xF3, 0x90, 0x64}, 1, TRUE, {3, 1, 0, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"mpeg25_layer3", {0xFF, 0xE3, 0x90, 0x64}, 1, TRUE, {3, 2, 0, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"reserved_version",
     {0xFF, 0xEB, 0x90, 0x64},
     -1,
     FALSE,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"crc_protected", {0xFF, 0xFA, 0x90, 0x64}, 1, TRUE, {3, 0, 1, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"layer2", {0xFF, 0xFD, 0x90, 0x64}, 1, TRUE, {2, 0, 0, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"layer1", {0xFF, 0xFF, 0x90, 0x64}, 1, FALSE, {1, 0, 0, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"reserved_layer", {0xFF, 0xF9, 0x90, 0x64}, 1, FALSE, {4, 0, 0, 9, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"free_format", {0xFF, 0xFB, 0x00, 0x64}, 1, FALSE, {3, 0, 0, 0, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"bitrate_index_15",
     {0xFF, 0xFB, 0xF0, 0x64},
     1,
     FALSE,
     {3, 0, 0, 15, 0, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"sampling_code_3",
     {0xFF, 0xFB, 0x9C, 0x64},
     1,
     FALSE,
     {3, 0, 0, 9, 3, 0, 0, 1, 2, 0, 1, 0, 2}},
    {"single_channel", {0xFF, 0xFB, 0x90, 0xC4}, 1, TRUE, {3, 0, 0, 9, 0, 0, 0, 3, 0, 0, 1, 0, 1}},
    {"dual_channel", {0xFF, 0xFB, 0x90, 0x84}, 1, TRUE, {3, 0, 0, 9, 0, 0, 0, 2, 0, 0, 1, 0, 2}},
    // Distinct values in neighbouring fields catch a shift or mask that is off by one bit.
    {"byte2_fields", {0xFF, 0xFB, 0xA9, 0x00}, 1, TRUE, {3, 0, 0, 10, 2, 0, 1, 0, 0, 0, 0, 0, 2}},
    {"byte3_fields", {0xFF, 0xFB, 0x90, 0x5A}, 1, TRUE, {3, 0, 0, 9, 0, 0, 0, 1, 1, 1, 0, 2, 2}},
    {"all_low_bits_set",
     {0xFF, 0xFB, 0x97, 0xFF},
     1,
     TRUE,
     {3, 0, 0, 9, 1, 1, 1, 3, 3, 1, 1, 3, 1}},
    {"sync_bit_missing",
     {0xFF, 0xDF, 0x90, 0x64},
     0,
     FALSE,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"first_byte_not_ff",
     {0xFE, 0xFB, 0x90, 0x64},
     0,
     FALSE,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

struct MpegHeader : ::testing::TestWithParam<HeaderRow> {
};

// Every member comes from its own bits, and a decode that stops leaves a cleared record (not
// what the caller's record held before), so header_sane rejects it.
TEST_P(MpegHeader, DecodesEveryMember)
{
    const HeaderRow &row = GetParam();
    mp3_header_t got = poisoned_record();
    EXPECT_EQ(row.result, get_header(row.bytes, &got));
    expect_records_equal(row.want, got);
    EXPECT_EQ(row.sane, header_sane(&got) ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(Patterns, MpegHeader, ::testing::ValuesIn(header_rows), row_name());

// A record that header_sane rejects, made from a sane one by one out-of-range member.
struct InsaneRow {
    const char *name;
    int mp3_header_t::*field;
    int value;
};

const InsaneRow insane_rows[] = {
    {"layer1", &mp3_header_t::lay, 1},
    {"reserved_layer", &mp3_header_t::lay, 4},
    {"stopped_decode", &mp3_header_t::lay, 0},
    {"version_3", &mp3_header_t::version, 3},
    {"version_negative", &mp3_header_t::version, -1},
    {"free_format", &mp3_header_t::bitrate_index, 0},
    {"bitrate_index_15", &mp3_header_t::bitrate_index, 15},
    {"bitrate_index_negative", &mp3_header_t::bitrate_index, -1},
    {"sampling_code_3", &mp3_header_t::sampling_frequency, 3},
    {"sampling_negative", &mp3_header_t::sampling_frequency, -1},
};

struct MpegInsaneRecord : ::testing::TestWithParam<InsaneRow> {
};

// None of the lookups may read outside its table (the sanitizer build would catch it); all
// give 0.
TEST_P(MpegInsaneRecord, LookupsGiveZero)
{
    const InsaneRow &row = GetParam();
    const unsigned char sane_bytes[4] = {0xFF, 0xFB, 0x90, 0x64};
    mp3_header_t mh = decode(sane_bytes);
    mh.*row.field = row.value;
    EXPECT_FALSE(header_sane(&mh));
    EXPECT_EQ(0u, decode_bitrate(&mh));
    EXPECT_EQ(0u, decode_freq(&mh));
    EXPECT_EQ(0, get_frame_size(&mh));
}

INSTANTIATE_TEST_SUITE_P(Members, MpegInsaneRecord, ::testing::ValuesIn(insane_rows), row_name());

TEST(MpegSameHeader, EqualRecordsAreTheSame)
{
    const unsigned char bytes[4] = {0xFF, 0xFB, 0x90, 0x64};
    const mp3_header_t base = decode(bytes);
    const mp3_header_t copy = base;
    EXPECT_TRUE(sameHeader(&base, &copy));
}

struct MpegSameHeaderMember : ::testing::TestWithParam<Member> {
};

// sameHeader looks at all thirteen members: a difference in this one, either way round, makes
// two records different.
TEST_P(MpegSameHeaderMember, DifferenceCounts)
{
    const Member &m = GetParam();
    const unsigned char bytes[4] = {0xFF, 0xFB, 0x90, 0x64};
    const mp3_header_t base = decode(bytes);
    mp3_header_t other = base;
    other.*m.field += 1;
    EXPECT_FALSE(sameHeader(&base, &other));
    EXPECT_FALSE(sameHeader(&other, &base));
}

INSTANTIATE_TEST_SUITE_P(Members, MpegSameHeaderMember, ::testing::ValuesIn(members), row_name());

//==== Frame lengths ====

struct LengthRow {
    const char *name;
    unsigned char bytes[4];
    unsigned int kbps;
    unsigned int hz;
    int length;
};

// Lengths worked out by hand from the standard, at the ends of the tables and where the two
// generations of MPEG audio part ways (Layer II keeps 1152 samples, Layer III halves them).
const LengthRow length_rows[] = {
    {"mpeg1_layer3_128k_44100", {0xFF, 0xFB, 0x90, 0x64}, 128, 44100, 417},
    {"mpeg1_layer3_128k_44100_padded", {0xFF, 0xFB, 0x92, 0x64}, 128, 44100, 418},
    {"mpeg2_layer3_8k_24000_shortest", {0xFF, 0xF3, 0x14, 0x64}, 8, 24000, 24},
    {"mpeg2_layer2_64k_22050", {0xFF, 0xF5, 0x80, 0x04}, 64, 22050, 417},
    {"mpeg25_layer3_32k_11025", {0xFF, 0xE3, 0x40, 0x64}, 32, 11025, 208},
    {"mpeg25_layer3_32k_12000", {0xFF, 0xE3, 0x44, 0x64}, 32, 12000, 192},
    {"mpeg25_layer2_160k_8000_padded_longest", {0xFF, 0xE5, 0xEA, 0x04}, 160, 8000, 2881},
    {"mpeg1_layer2_384k_32000", {0xFF, 0xFD, 0xE8, 0x04}, 384, 32000, 1728},
    {"mpeg1_layer3_320k_48000", {0xFF, 0xFB, 0xE4, 0x64}, 320, 48000, 960},
    {"mpeg1_layer3_32k_32000", {0xFF, 0xFB, 0x18, 0x64}, 32, 32000, 144},
    {"mpeg2_layer3_160k_16000", {0xFF, 0xF3, 0xE8, 0x64}, 160, 16000, 720},
};

struct MpegFrameSize : ::testing::TestWithParam<LengthRow> {
};

TEST_P(MpegFrameSize, WorkedByHand)
{
    const LengthRow &row = GetParam();
    const mp3_header_t mh = decode(row.bytes);
    ASSERT_TRUE(header_sane(&mh));
    EXPECT_EQ(row.kbps, decode_bitrate(&mh));
    EXPECT_EQ(row.hz, decode_freq(&mh));
    EXPECT_EQ(row.length, get_frame_size(&mh));
}

INSTANTIATE_TEST_SUITE_P(Examples, MpegFrameSize, ::testing::ValuesIn(length_rows), row_name());

// The bit rates and sampling rates of the MPEG audio standards, written out here from
// ISO/IEC 11172-3 (MPEG-1) and ISO/IEC 13818-3 (MPEG-2, the lower sampling rates), so that a
// wrong entry in the program's own tables shows as a difference. MPEG-2.5 extends MPEG-2 to
// still lower sampling rates and keeps its bit rates. Bit rates are in kbit/s by
// bitrate_index 1..14; index 0 (free format) and 15 (forbidden) have no rate.
const unsigned int mpeg1_layer2_kbps[14] = {32,  48,  56,  64,  80,  96,  112,
                                            128, 160, 192, 224, 256, 320, 384};
const unsigned int mpeg1_layer3_kbps[14] = {32,  40,  48,  56,  64,  80,  96,
                                            112, 128, 160, 192, 224, 256, 320};
const unsigned int lower_rates_kbps[14] = {8,  16, 24, 32,  40,  48,  56,
                                           64, 80, 96, 112, 128, 144, 160}; // Layer II and III

// One version and layer as the header bits give it, with the standard's numbers for it.
struct Kind {
    const char *name;
    int version_code;         // byte 1, bits 4-3: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer_code;           // byte 1, bits 2-1: 2 Layer II, 1 Layer III
    const unsigned int *kbps; // by bitrate_index - 1
    unsigned int hz[3];       // sampling rates by sampling_frequency 0..2
    unsigned int samples;     // per frame
};

// Layer II frames carry 1152 samples in every version, Layer III frames 1152 in MPEG-1 and
// 576 at the lower sampling rates.
const Kind kinds[] = {
    {"mpeg1_layer2", 3, 2, mpeg1_layer2_kbps, {44100, 48000, 32000}, 1152},
    {"mpeg1_layer3", 3, 1, mpeg1_layer3_kbps, {44100, 48000, 32000}, 1152},
    {"mpeg2_layer2", 2, 2, lower_rates_kbps, {22050, 24000, 16000}, 1152},
    {"mpeg2_layer3", 2, 1, lower_rates_kbps, {22050, 24000, 16000}, 576},
    {"mpeg25_layer2", 0, 2, lower_rates_kbps, {11025, 12000, 8000}, 1152},
    {"mpeg25_layer3", 0, 1, lower_rates_kbps, {11025, 12000, 8000}, 576},
};

// One sane combination of version, layer, bitrate_index and sampling_frequency, with what the
// standard makes of it; padding is tried both ways in each.
struct CombinationRow {
    std::string name; // kind, bit rate and sampling rate, e.g. mpeg1_layer3_128k_44100
    unsigned char bytes[4];
    unsigned int kbps;
    unsigned int hz;
    int length; // unpadded; the padding bit adds one byte
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const CombinationRow &row, std::ostream *os)
{
    *os << row.name;
}

// Frame length as the standard defines it: samples per frame / 8 bits, scaled by the bit rate
// over the sampling rate, truncated to whole bytes: 144000 * kbps / Hz, but 72000 * kbps / Hz
// for Layer III of MPEG-2 and MPEG-2.5.
int standard_frame_length(unsigned int samples, unsigned int kbps, unsigned int hz)
{
    return (int)(samples / 8 * kbps * 1000 / hz);
}

std::vector<CombinationRow> every_sane_combination()
{
    std::vector<CombinationRow> rows;
    for (const Kind &kind : kinds)
        for (int bitrate_index = 1; bitrate_index <= 14; bitrate_index++)
            for (int sampling = 0; sampling <= 2; sampling++) {
                CombinationRow row;
                row.kbps = kind.kbps[bitrate_index - 1];
                row.hz = kind.hz[sampling];
                row.name = std::string(kind.name) + "_" + std::to_string(row.kbps) + "k_" +
                           std::to_string(row.hz);
                row.bytes[0] = 0xFF;
                row.bytes[1] =
                    (unsigned char)(0xE1 | kind.version_code << 3 | kind.layer_code << 1);
                row.bytes[2] = (unsigned char)(bitrate_index << 4 | sampling << 2);
                row.bytes[3] = 0x00;
                row.length = standard_frame_length(kind.samples, row.kbps, row.hz);
                rows.push_back(row);
            }
    return rows;
}

struct MpegStandardRates : ::testing::TestWithParam<CombinationRow> {
};

// Every sane header, built from its bit fields, against the standard's numbers: one case per
// bit rate and sampling rate of each version and layer, so a wrong entry in the program's
// tables fails under its own name.
TEST_P(MpegStandardRates, BitRateSamplingRateAndLength)
{
    const CombinationRow &row = GetParam();
    const unsigned char padded[4] = {row.bytes[0], row.bytes[1],
                                     (unsigned char)(row.bytes[2] | 0x02), row.bytes[3]};
    mp3_header_t mh;
    ASSERT_EQ(1, get_header(row.bytes, &mh));
    ASSERT_TRUE(header_sane(&mh));
    EXPECT_EQ(row.kbps, decode_bitrate(&mh));
    EXPECT_EQ(row.hz, decode_freq(&mh));
    EXPECT_EQ(row.length, get_frame_size(&mh));

    ASSERT_EQ(1, get_header(padded, &mh));
    ASSERT_TRUE(header_sane(&mh));
    EXPECT_EQ(row.kbps, decode_bitrate(&mh));
    EXPECT_EQ(row.hz, decode_freq(&mh));
    EXPECT_EQ(row.length + 1, get_frame_size(&mh));
}

INSTANTIATE_TEST_SUITE_P(Combinations, MpegStandardRates,
                         ::testing::ValuesIn(every_sane_combination()), row_name());

//==== Real audio ====

struct AudioRow {
    const char *name;
    const char *file; // in the test data directory
    int version;      // of every frame
    int lay;
    unsigned int kbps;
    unsigned int hz;
    int frames; // in the whole file
};

// The encoders write an unpadded first frame and padded ones after it wherever the rate has a
// fraction of a byte per frame, so the walk meets both lengths.
const AudioRow audio_rows[] = {
    {"mpeg1_layer3_44100", "mpeg1_l3_128k_44100.mp3", 0, 3, 128, 44100, 40},
    {"mpeg1_layer3_48000", "mpeg1_l3_128k_48000.mp3", 0, 3, 128, 48000, 43},
    {"mpeg2_layer3_22050", "mpeg2_l3_64k_22050.mp3", 1, 3, 64, 22050, 41},
    {"mpeg25_layer3_11025", "mpeg25_l3_32k_11025.mp3", 2, 3, 32, 11025, 22},
    {"mpeg1_layer2_44100", "mpeg1_l2_192k_44100.mp2", 0, 2, 192, 44100, 39},
    {"mpeg2_layer2_22050", "mpeg2_l2_64k_22050.mp2", 1, 2, 64, 22050, 20},
};

std::vector<unsigned char> read_data_file(const char *name)
{
    return bytes_of(read_file(std::string(KESTRUNE_TEST_DATA) + "/" + name));
}

struct MpegRealAudio : ::testing::TestWithParam<AudioRow> {
};

// Stepping by each frame's own length must land on a sane header of the same kind every time
// and end exactly at the end of the file: a length wrong by a byte loses sync at once.
TEST_P(MpegRealAudio, FramesChainToTheEnd)
{
    const AudioRow &row = GetParam();
    const std::vector<unsigned char> data = read_data_file(row.file);
    ASSERT_FALSE(data.empty()) << "cannot read " << row.file;
    const int size = (int)data.size();

    int pos = 0;
    int frames = 0;
    while (pos < size) {
        ASSERT_LE(pos + 4, size) << "a partial header at " << pos;
        mp3_header_t mh;
        (void)get_header(data.data() + pos, &mh);
        ASSERT_TRUE(header_sane(&mh)) << "no frame header at " << pos;
        EXPECT_EQ(row.version, mh.version) << "at " << pos;
        EXPECT_EQ(row.lay, mh.lay) << "at " << pos;
        EXPECT_EQ(row.kbps, decode_bitrate(&mh)) << "at " << pos;
        EXPECT_EQ(row.hz, decode_freq(&mh)) << "at " << pos;
        // A frame is longer than its header; a length of 0 would never end the walk.
        const int length = get_frame_size(&mh);
        ASSERT_GT(length, 4) << "frame length at " << pos;
        pos += length;
        frames++;
    }
    EXPECT_EQ(size, pos);
    EXPECT_EQ(row.frames, frames);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MpegRealAudio, ::testing::ValuesIn(audio_rows), row_name());

} // namespace
