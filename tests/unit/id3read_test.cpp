// id3read_test.cpp - unit tests of the ID3v2 reader: tags worked out byte by byte (versions,
// text encodings, unsynchronisation, extended headers, footers, frame flags, the PRIV
// timestamp, hostile lengths), the tag length, the combined title, long texts cut, and tags
// written by python3-mutagen

#include "hlskit.h"
#include "id3read.h"
#include "reset_state.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace std::string_literals;

namespace
{

// read_tag: id3_read over an exact-size copy of bytes, so that a read past them is caught.
BOOL read_tag(const std::string &bytes, id3_tag_t *tag)
{
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    return id3_read(copy.data(), copy.size(), tag);
}

//==== Tags worked out by hand ====

// A TIT2 frame of v2.4 with "Song" in UTF-8: ID, size 5, no flags, encoding 3, the text.
const std::string tit2_song = "TIT2"
                              "\x00\x00\x00\x05"
                              "\x00\x00"
                              "\x03"
                              "Song"s;

struct tag_row {
    std::string name;
    std::string bytes;
    bool read; // id3_read's result
    int version;
    long long length;
    std::string title;
    std::string artist;
    bool has_timestamp;
    long long timestamp;
};

void PrintTo(const tag_row &row, std::ostream *os)
{
    *os << row.name;
}

// The owner of the timestamp and its terminator: 44 + 1 bytes.
const std::string owner = "com.apple.streaming.transportStreamTimestamp\0"s;

// Each tag is written out byte by byte; its sizes are counted in the comments. Literals are cut
// after a hex escape that a hex digit would follow.
std::vector<tag_row> tag_rows()
{
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string y_a = "\xC3\xBF\xC3\xA0"; // "ÿà", from Latin-1 FF E0
    std::vector<tag_row> rows = {
        // 15 + 16 = 31 bytes of frames.
        {"v24_utf8",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x1F"s +
             tit2_song +
             "TPE1"
             "\x00\x00\x00\x06"
             "\x00\x00"
             "\x03"
             "Band"
             "\x00"s,
         true, 4, 41, "Song", "Band", false, 0},
        // E9 is é in Latin-1, C3 A9 in UTF-8.
        {"v23_latin1",
         "ID3\x03\x00\x00"
         "\x00\x00\x00\x0F"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x00"
         "Caf\xE9"s,
         true, 3, 25, "Caf\xC3\xA9", "", false, 0},
        // UTF-16 after FF FE, little-endian: A, é, U+1F3B5 as the pair D83C DFB5: 1 + 2 + 2 + 2 +
        // 4 = 11 bytes.
        {"v23_utf16_little_endian_mark",
         "ID3\x03\x00\x00"
         "\x00\x00\x00\x15"
         "TPE1"
         "\x00\x00\x00\x0B"
         "\x00\x00"
         "\x01"
         "\xFF\xFE"
         "A\x00"
         "\xE9\x00"
         "\x3C\xD8\xB5\xDF"s,
         true, 3, 31, "", "A\xC3\xA9\xF0\x9F\x8E\xB5", false, 0},
        // FE FF, then O and U+20AC big-endian: 1 + 2 + 2 + 2 bytes.
        {"v24_utf16_big_endian_mark",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x11"
         "TIT2"
         "\x00\x00\x00\x07"
         "\x00\x00"
         "\x01"
         "\xFE\xFF"
         "\x00"
         "O"
         "\x20\xAC"s,
         true, 4, 27, "O\xE2\x82\xAC", "", false, 0},
        {"v24_utf16be_surrogate_pair",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x11"
         "TIT2"
         "\x00\x00\x00\x07"
         "\x00\x00"
         "\x02"
         "\x00"
         "K"
         "\xD8\x3C\xDF\xB5"s,
         true, 4, 27, "K\xF0\x9F\x8E\xB5", "", false, 0},
        {"utf16_without_mark_is_big_endian",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0F"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x01"
         "\x00"
         "H"
         "\x00"
         "i"s,
         true, 4, 25, "Hi", "", false, 0},
        {"utf8_mark_skipped",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x11"
         "TIT2"
         "\x00\x00\x00\x07"
         "\x00\x00"
         "\x03"
         "\xEF\xBB\xBF"
         "abc"s,
         true, 4, 27, "abc", "", false, 0},
        // a, a stray FF, b, and E2 82 cut short by the end: one U+FFFD each.
        {"invalid_utf8",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x10"
         "TIT2"
         "\x00\x00\x00\x06"
         "\x00\x00"
         "\x03"
         "a\xFF"
         "b"
         "\xE2\x82"s,
         true, 4, 26, "a" + fffd + "b" + fffd, "", false, 0},
        // E2 82 before "c" is one maximal invalid subpart, one U+FFFD; so is E0 80's E0 alone
        // (E0 takes A0 to BF), and 80 after it another.
        {"utf8_maximal_subparts",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x11"
         "TIT2"
         "\x00\x00\x00\x07"
         "\x00\x00"
         "\x03"
         "\xE2\x82"
         "c"
         "\xE0\x80"
         "d"s,
         true, 4, 27, fffd + "c" + fffd + fffd + "d", "", false, 0},
        // U+10FFFF + 1 in four bytes, F4 90 80 80: no character, four U+FFFD.
        {"utf8_beyond_u10ffff",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x10"
         "TIT2"
         "\x00\x00\x00\x06"
         "\x00\x00"
         "\x03"
         "\xF4\x90\x80\x80"
         "z"s,
         true, 4, 26, fffd + fffd + fffd + fffd + "z", "", false, 0},
        {"utf16_lone_surrogate",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0F"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x02"
         "\xD8\x00"
         "\x00"
         "A"s,
         true, 4, 25, fffd + "A", "", false, 0},
        {"utf16_odd_byte_at_the_end",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0E"
         "TIT2"
         "\x00\x00\x00\x04"
         "\x00\x00"
         "\x02"
         "\x00"
         "A"
         "\x00"s,
         true, 4, 24, "A" + fffd, "", false, 0},
        {"first_of_several_values",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x12"
         "TIT2"
         "\x00\x00\x00\x08"
         "\x00\x00"
         "\x03"
         "One\x00"
         "Two"s,
         true, 4, 28, "One", "", false, 0},
        // PRIV: the owner (45 bytes) and 8 bytes: 53 = 0x35; 63 = 0x3F with the header.
        {"timestamp_at_the_top_of_33_bits",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x3F"
         "PRIV"
         "\x00\x00\x00\x35"
         "\x00\x00"s +
             owner + "\x00\x00\x00\x01\xFF\xFF\xFF\xFF"s,
         true, 4, 73, "", "", true, 8589934591LL},
        // 0x15F90 = 90000: one second of the 90 kHz clock.
        {"timestamp_of_one_second",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x3F"
         "PRIV"
         "\x00\x00\x00\x35"
         "\x00\x00"s +
             owner + "\x00\x00\x00\x00\x00\x01\x5F\x90"s,
         true, 4, 73, "", "", true, 90000},
        {"timestamp_upper_bits_set",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x3F"
         "PRIV"
         "\x00\x00\x00\x35"
         "\x00\x00"s +
             owner + "\x00\x00\x00\x02\x00\x00\x00\x00"s,
         true, 4, 73, "", "", false, 0},
        {"timestamp_of_seven_bytes",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x3E"
         "PRIV"
         "\x00\x00\x00\x34"
         "\x00\x00"s +
             owner + "\x00\x00\x00\x00\x01\x5F\x90"s,
         true, 4, 72, "", "", false, 0},
        // "org.example" and its NUL, 8 bytes: 20 = 0x14.
        {"priv_of_another_owner",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x1E"
         "PRIV"
         "\x00\x00\x00\x14"
         "\x00\x00"
         "org.example\x00"
         "\x00\x00\x00\x00\x00\x01\x5F\x90"s,
         true, 4, 40, "", "", false, 0},
        // v2.3 unsynchronises the whole tag: the frame's 00 FF E0 is stored as 00 FF 00 E0, and
        // its size, 3, counts the bytes as they are once read back; the tag's, 14, as stored.
        {"v23_tag_unsynchronised",
         "ID3\x03\x00\x80"
         "\x00\x00\x00\x0E"
         "TIT2"
         "\x00\x00\x00\x03"
         "\x00\x00"
         "\x00"
         "\xFF\x00"
         "\xE0"s,
         true, 3, 24, y_a, "", false, 0},
        // v2.4 unsynchronises frame by frame, and the size counts the bytes as stored: 4.
        {"v24_frame_unsynchronised",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0E"
         "TIT2"
         "\x00\x00\x00\x04"
         "\x00\x02"
         "\x00"
         "\xFF\x00"
         "\xE0"s,
         true, 4, 24, y_a, "", false, 0},
        {"v24_tag_flag_unsynchronises_every_frame",
         "ID3\x04\x00\x80"
         "\x00\x00\x00\x0E"
         "TIT2"
         "\x00\x00\x00\x04"
         "\x00\x00"
         "\x00"
         "\xFF\x00"
         "\xE0"s,
         true, 4, 24, y_a, "", false, 0},
        // Without a flag the 00 after FF is text: the terminator.
        {"v24_not_unsynchronised",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0E"
         "TIT2"
         "\x00\x00\x00\x04"
         "\x00\x00"
         "\x00"
         "\xFF\x00"
         "\xE0"s,
         true, 4, 24, "\xC3\xBF", "", false, 0},
        // v2.3 extended header: its size (6) leaves the 4 size bytes out; 10 + 15 = 25.
        {"v23_extended_header",
         "ID3\x03\x00\x40"
         "\x00\x00\x00\x19"
         "\x00\x00\x00\x06"
         "\x00\x00"
         "\x00\x00\x00\x00"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x00"
         "Song"s,
         true, 3, 35, "Song", "", false, 0},
        // v2.4 extended header: a syncsafe size of the whole (6), one flag byte, no flags.
        {"v24_extended_header",
         "ID3\x04\x00\x40"
         "\x00\x00\x00\x15"
         "\x00\x00\x00\x06"
         "\x01"
         "\x00"s +
             tit2_song,
         true, 4, 31, "Song", "", false, 0},
        {"v24_footer",
         "ID3\x04\x00\x10"
         "\x00\x00\x00\x0F"s +
             tit2_song +
             "3DI\x04\x00\x10"
             "\x00\x00\x00\x0F"s,
         true, 4, 35, "Song", "", false, 0},
        {"v22_refused",
         "ID3\x02\x00\x00"
         "\x00\x00\x00\x0A"
         "TT2"
         "\x00\x00\x04"
         "\x00"
         "Old"s,
         false, 2, 20, "", "", false, 0},
        {"cut_short",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x64"s +
             tit2_song,
         false, 4, 110, "", "", false, 0},
        {"not_a_tag",
         "TAG"
         "Song title and more"s,
         false, 0, 0, "", "", false, 0},
        {"frame_past_the_tag",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0F"
         "TIT2"
         "\x00\x00\x00\x7F"
         "\x00\x00"
         "\x03"
         "Song"s,
         true, 4, 25, "", "", false, 0},
        // A frame after the padding is not read: 15 + 5 + 16 = 36.
        {"padding_ends_the_frames",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x24"s +
             tit2_song +
             "\x00\x00\x00\x00\x00"
             "TPE1"
             "\x00\x00\x00\x06"
             "\x00\x00"
             "\x03"
             "Band"
             "\x00"s,
         true, 4, 46, "Song", "", false, 0},
        // A compressed TIT2 (format flag 08) cannot be read; the next one is: 14 + 15.
        {"compressed_frame_passed_over",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x1D"
         "TIT2"
         "\x00\x00\x00\x04"
         "\x00\x08"
         "\x03"
         "Zip"s +
             tit2_song,
         true, 4, 39, "Song", "", false, 0},
        {"encrypted_frame_passed_over",
         "ID3\x03\x00\x00"
         "\x00\x00\x00\x1D"
         "TIT2"
         "\x00\x00\x00\x04"
         "\x00\x40"
         "\x00"
         "Key"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x00"
         "Song"s,
         true, 3, 39, "Song", "", false, 0},
        // v2.3 grouping (flag 20): a group byte before the data.
        {"v23_group_byte",
         "ID3\x03\x00\x00"
         "\x00\x00\x00\x10"
         "TIT2"
         "\x00\x00\x00\x06"
         "\x00\x20"
         "\x07"
         "\x00"
         "Song"s,
         true, 3, 26, "Song", "", false, 0},
        // v2.4 data length indicator (flag 01): four syncsafe bytes before the data.
        {"v24_data_length_indicator",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x13"
         "TIT2"
         "\x00\x00\x00\x09"
         "\x00\x01"
         "\x00\x00\x00\x05"
         "\x03"
         "Song"s,
         true, 4, 29, "Song", "", false, 0},
        {"v24_group_byte_and_data_length",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x14"
         "TIT2"
         "\x00\x00\x00\x0A"
         "\x00\x41"
         "\x01"
         "\x00\x00\x00\x05"
         "\x03"
         "Song"s,
         true, 4, 30, "Song", "", false, 0},
        // Unsynchronised after the data length indicator: 4 + 1 + FF 00 E0.
        {"v24_data_length_then_unsynchronised",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x12"
         "TIT2"
         "\x00\x00\x00\x08"
         "\x00\x03"
         "\x00\x00\x00\x03"
         "\x00"
         "\xFF\x00"
         "\xE0"s,
         true, 4, 28, y_a, "", false, 0},
        {"lowercase_frame_id_ends_the_frames",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0F"
         "tit2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x03"
         "Song"s,
         true, 4, 25, "", "", false, 0},
        // Encoding 4 is none: that frame is passed over and the next TIT2 read.
        {"unknown_encoding_passed_over",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x1E"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x04"
         "Song"
         "TIT2"
         "\x00\x00\x00\x05"
         "\x00\x00"
         "\x03"
         "Next"s,
         true, 4, 40, "Next", "", false, 0},
        {"v24_frame_size_not_syncsafe",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0F"
         "TIT2"
         "\x00\x00\x00\x85"
         "\x00\x00"
         "\x03"
         "Song"s,
         true, 4, 25, "", "", false, 0},
        {"empty_frame",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x0A"
         "TIT2"
         "\x00\x00\x00\x00"
         "\x00\x00"s,
         true, 4, 20, "", "", false, 0},
        {"empty_tag",
         "ID3\x04\x00\x00"
         "\x00\x00\x00\x00"s,
         true, 4, 10, "", "", false, 0},
        // 00 00 02 01 is 2 * 128 + 1 = 257.
        {"syncsafe_tag_size",
         "ID3\x04\x00\x00"
         "\x00\x00\x02\x01"s +
             std::string(257, '\0'),
         true, 4, 267, "", "", false, 0},
    };
    // v2.3 sizes are plain: 0x80 is 128 bytes, where v2.4 would refuse the byte. 10 + 128 =
    // 138 = 1 * 128 + 10.
    rows.push_back({"v23_plain_frame_size",
                    "ID3\x03\x00\x00"
                    "\x00\x00\x01\x0A"
                    "TIT2"
                    "\x00\x00\x00\x80"
                    "\x00\x00"
                    "\x00"s +
                        std::string(127, 'a'),
                    true, 3, 148, std::string(127, 'a'), "", false, 0});
    // Texts past 511 bytes of UTF-8 are cut before the character that would not fit: 400 é
    // (two bytes each) keep 255; 600 a keep 511; 200 U+1F3B5 (four bytes) keep 127. Sizes: 401
    // = 3 * 128 + 17 and 411 = 3 * 128 + 27; 601 = 4 * 128 + 89, 611 = 4 * 128 + 99; 801 = 6 *
    // 128 + 33, 811 = 6 * 128 + 43.
    std::string e_acute;
    std::string note;
    for (int i = 0; i < 255; i++)
        e_acute += "\xC3\xA9";
    for (int i = 0; i < 127; i++)
        note += "\xF0\x9F\x8E\xB5";
    std::string pairs;
    for (int i = 0; i < 200; i++)
        pairs += "\xD8\x3C\xDF\xB5";
    rows.push_back({"long_latin1_cut_between_characters",
                    "ID3\x04\x00\x00"
                    "\x00\x00\x03\x1B"
                    "TIT2"
                    "\x00\x00\x03\x11"
                    "\x00\x00"
                    "\x00"s +
                        std::string(400, '\xE9'),
                    true, 4, 421, e_acute, "", false, 0});
    rows.push_back({"long_utf8_cut_at_511",
                    "ID3\x04\x00\x00"
                    "\x00\x00\x04\x63"
                    "TPE1"
                    "\x00\x00\x04\x59"
                    "\x00\x00"
                    "\x03"s +
                        std::string(600, 'a'),
                    true, 4, 621, "", std::string(511, 'a'), false, 0});
    rows.push_back({"long_utf16_cut_between_characters",
                    "ID3\x04\x00\x00"
                    "\x00\x00\x06\x2B"
                    "TIT2"
                    "\x00\x00\x06\x21"
                    "\x00\x00"
                    "\x02"s +
                        pairs,
                    true, 4, 821, note, "", false, 0});
    return rows;
}

struct Id3Tag : ::testing::TestWithParam<tag_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(Id3Tag, ReadsAsWorkedOut)
{
    const tag_row &row = GetParam();
    id3_tag_t tag;
    memset(&tag, 0x5A, sizeof tag);
    EXPECT_EQ(row.read, read_tag(row.bytes, &tag) != FALSE);
    EXPECT_EQ(row.version, tag.version);
    EXPECT_EQ(row.length, tag.length);
    EXPECT_EQ(row.title, tag.title);
    EXPECT_EQ(row.artist, tag.artist);
    EXPECT_EQ(row.has_timestamp, tag.has_timestamp != FALSE);
    EXPECT_EQ(row.timestamp, tag.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Tag, ::testing::ValuesIn(tag_rows()), row_name());

//==== Tag length ====

struct length_row {
    std::string name;
    std::string bytes;
    long long length;
};

void PrintTo(const length_row &row, std::ostream *os)
{
    *os << row.name;
}

const length_row length_rows[] = {
    {"nothing", "", ID3_NEED_MORE},
    {"one_letter", "I", ID3_NEED_MORE},
    {"header_begun", "ID3\x04\x00"s, ID3_NEED_MORE},
    {"header_but_one_byte",
     "ID3\x04\x00\x00"
     "\x00\x00\x7F"s,
     ID3_NEED_MORE},
    {"other_letters", "IDx", ID3_NO_TAG},
    {"an_id3v1_tag", "TAG", ID3_NO_TAG},
    {"audio", "\xFF\xF1\x50\x80"s, ID3_NO_TAG},
    {"version_ff", "ID3\xFF"s, ID3_NO_TAG},
    {"revision_ff", "ID3\x04\xFF"s, ID3_NO_TAG},
    {"size_not_syncsafe_early",
     "ID3\x04\x00\x00"
     "\x00\x80"s,
     ID3_NO_TAG},
    {"size_not_syncsafe",
     "ID3\x04\x00\x00"
     "\x00\x00\x00\x80"s,
     ID3_NO_TAG},
    {"v24",
     "ID3\x04\x00\x00"
     "\x00\x00\x00\x0F"s,
     25},
    {"v24_with_footer",
     "ID3\x04\x00\x10"
     "\x00\x00\x00\x0F"s,
     35},
    {"v23_has_no_footer",
     "ID3\x03\x00\x10"
     "\x00\x00\x00\x0F"s,
     25},
    {"unknown_version_is_skipped",
     "ID3\x05\x00\x10"
     "\x00\x00\x00\x0F"s,
     25},
    // 7F 7F 7F 7F: 2^28 - 1.
    {"largest",
     "ID3\x04\x00\x00"
     "\x7F\x7F\x7F\x7F"s,
     10 + 268435455LL},
    {"more_bytes_after_the_header",
     "ID3\x03\x00\x00"
     "\x00\x00\x01\x00"
     "audio"s,
     138},
};

struct Id3Length : ::testing::TestWithParam<length_row> {
};

TEST_P(Id3Length, IsTheWholeTag)
{
    const length_row &row = GetParam();
    std::vector<unsigned char> copy(row.bytes.begin(), row.bytes.end());
    EXPECT_EQ(row.length, id3_tag_length(copy.data(), copy.size()));
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Length, ::testing::ValuesIn(length_rows), row_name());

//==== The title to show ====

struct title_row {
    std::string name;
    std::string artist;
    std::string title;
    size_t size;
    std::string shown;
};

void PrintTo(const title_row &row, std::ostream *os)
{
    *os << row.name;
}

const title_row title_rows[] = {
    {"artist_and_title", "Band", "Song", TITLE_BYTES, "Band - Song"},
    {"title_alone", "", "Song", TITLE_BYTES, "Song"},
    {"artist_alone", "Band", "", TITLE_BYTES, "Band"},
    {"neither", "", "", TITLE_BYTES, ""},
    // "Aé - Bé" takes 9 bytes; 8 would cut the last é: it goes whole.
    {"cut_between_characters", "A\xC3\xA9", "B\xC3\xA9", 9, "A\xC3\xA9 - B"},
    {"fits_exactly", "A\xC3\xA9", "B\xC3\xA9", 10, "A\xC3\xA9 - B\xC3\xA9"},
    {"room_for_the_terminator_only", "Band", "Song", 1, ""},
    {"both_at_their_longest", std::string(511, 'a'), std::string(511, 'b'), TITLE_BYTES,
     std::string(511, 'a')},
};

struct Id3ReadTitle : ::testing::TestWithParam<title_row> {
};

TEST_P(Id3ReadTitle, JoinsArtistAndTitle)
{
    const title_row &row = GetParam();
    id3_tag_t tag{};
    (void)snprintf(tag.artist, sizeof tag.artist, "%s", row.artist.c_str());
    (void)snprintf(tag.title, sizeof tag.title, "%s", row.title.c_str());
    std::vector<char> shown(row.size + 1, 'X');
    id3_title(&tag, shown.data(), row.size);
    EXPECT_EQ(row.shown, shown.data());
    EXPECT_EQ('X', shown[row.size]) << "wrote past the size";
}

INSTANTIATE_TEST_SUITE_P(Id3Read, Id3ReadTitle, ::testing::ValuesIn(title_rows), row_name());

//==== Tags of the test builders ====

// hlskit's tags read back as built, in every encoding, so the end-to-end tests can trust them.
TEST(Id3Builders, TagsReadBack)
{
    const std::string text = "\xC3\x9Cn\xC3\xAF \xE2\x80\x93 \xF0\x9F\x8E\xB5"; // "Ünï – 🎵"
    const std::string latin = "Caf\xC3\xA9 \xC3\x97";                           // "Café ×"
    for (int version : {3, 4}) {
        for (int encoding : {0, 1, 2, 3}) {
            SCOPED_TRACE("v2." + std::to_string(version) + " encoding " + std::to_string(encoding));
            const std::string said = encoding == 0 ? latin : text;
            std::string frames = id3_text_frame(version, "TPE1", said, encoding) +
                                 id3_text_frame(version, "TIT2", "T " + said, encoding) +
                                 id3_timestamp_frame(version, 123456789);
            const int flags = version == 3 ? 0x80 : 0x10; // unsynchronised, or with a footer
            const std::string bytes = id3_tag(version, frames, flags, 7);
            id3_tag_t tag;
            EXPECT_TRUE(read_tag(bytes, &tag));
            EXPECT_EQ((long long)bytes.size(), tag.length);
            EXPECT_EQ(said, tag.artist);
            EXPECT_EQ("T " + said, tag.title);
            EXPECT_TRUE(tag.has_timestamp);
            EXPECT_EQ(123456789, tag.timestamp);
        }
    }
    id3_tag_t tag;
    const std::string packed = packed_audio_segment(4500, "\xFF\xF1rest"s, title_tag("A", "B"));
    const unsigned char *at = reinterpret_cast<const unsigned char *>(packed.data());
    const long long first = id3_tag_length(at, packed.size());
    ASSERT_GT(first, 0);
    EXPECT_TRUE(read_tag(packed.substr(0, (size_t)first), &tag));
    EXPECT_EQ(4500, tag.timestamp);
    const long long second = id3_tag_length(at + first, packed.size() - (size_t)first);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(read_tag(packed.substr((size_t)first), &tag));
    EXPECT_EQ(std::string("A"), tag.artist);
    EXPECT_EQ(ID3_NO_TAG, id3_tag_length(at + first + second, packed.size() - first - second));
    EXPECT_EQ("\xFF\xF1rest"s, packed.substr((size_t)(first + second)));
}

//==== Tags written by mutagen ====

// The script that writes a tag with python3-mutagen: TPE1 and TIT2 in an encoding, the
// timestamp in PRIV, and a picture before them to be passed over. The texts come hex-coded,
// so the locale cannot change them.
const char mutagen_script[] = R"(
import struct, sys
from mutagen.id3 import ID3, APIC, PRIV, TIT2, TPE1
path, version, encoding, title, artist, pts = sys.argv[1:7]
tags = ID3()
tags.add(APIC(encoding=0, mime="image/png", type=3, desc="", data=b"\x89PNG" + bytes(20000)))
tags.add(TPE1(encoding=int(encoding), text=[bytes.fromhex(artist).decode()]))
tags.add(TIT2(encoding=int(encoding), text=[bytes.fromhex(title).decode()]))
tags.add(PRIV(owner="com.apple.streaming.transportStreamTimestamp",
              data=struct.pack(">Q", int(pts))))
tags.save(path, v2_version=int(version))
)";

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

struct mutagen_row {
    std::string name;
    int version;
    int encoding; // mutagen writes UTF-8 and UTF-16BE of v2.3 as UTF-16 with a mark
    std::string title;
    std::string artist;
    long long pts;
};

void PrintTo(const mutagen_row &row, std::ostream *os)
{
    *os << row.name;
}

const std::string wide_text = "\xC3\x9Cn\xC3\xAF \xE2\x80\x93 \xF0\x9F\x8E\xB5 \xE4\xB8\xAD";
const mutagen_row mutagen_rows[] = {
    {"v23_latin1", 3, 0, "Caf\xC3\xA9 M\xC3\xBCller", "\xC3\x97 Band", 0},
    {"v23_utf16", 3, 1, wide_text, "Band " + wide_text, 90000},
    {"v24_latin1", 4, 0, "Caf\xC3\xA9", "\xC3\x97", 8589934591LL},
    {"v24_utf16", 4, 1, wide_text, "A", 1},
    {"v24_utf16be", 4, 2, wide_text, wide_text, 126000},
    {"v24_utf8", 4, 3, wide_text, "\xF0\x9F\x8E\xB5", 7},
    {"v24_long_title", 4, 3, std::string(700, 'x'), "B", 2},
};

struct Id3Mutagen : ::testing::TestWithParam<mutagen_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Debian's own python3 is named: it is the one that python3-mutagen installs for.
TEST_P(Id3Mutagen, TagIsRead)
{
    const mutagen_row &row = GetParam();
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "needs python3 (Debian package)";
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    child_t probe = spawn_program(python, {"-c", "import mutagen"}, dir);
    if (wait_child(probe).status != 0) {
        remove_tree(dir);
        GTEST_SKIP() << "needs python3-mutagen (Debian package python3-mutagen)";
    }
    child_t writer = spawn_program(python,
                                   {"-c", mutagen_script, dir + "/tag.id3",
                                    std::to_string(row.version), std::to_string(row.encoding),
                                    hex(row.title), hex(row.artist), std::to_string(row.pts)},
                                   dir);
    const run_result r = wait_child(writer);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string bytes = read_file(dir + "/tag.id3");
    remove_tree(dir);

    id3_tag_t tag;
    ASSERT_TRUE(read_tag(bytes, &tag));
    EXPECT_EQ(row.version, tag.version);
    EXPECT_EQ((long long)bytes.size(), tag.length) << "the file is the tag and its padding";
    EXPECT_EQ(row.title.substr(0, TITLE_BYTES - 1), tag.title);
    EXPECT_EQ(row.artist, tag.artist);
    EXPECT_TRUE(tag.has_timestamp);
    EXPECT_EQ(row.pts, tag.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Mutagen, ::testing::ValuesIn(mutagen_rows), row_name());

} // namespace
