// id3_test.cpp - unit tests of the ID3v2.4 tag builder: syncsafe sizes, a whole tag, the
// artist split and the bounds, each against bytes worked out by hand

#include "id3.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

// bytes: a string of the given byte values, for expected sizes and flags.
std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int value : values)
        text += static_cast<char>(value);
    return text;
}

// build: the tag of fields, as a string; "" when it does not fit.
std::string build(const id3_fields_t &fields, size_t size = ID3_TAG_MOST)
{
    static unsigned char tag[ID3_TAG_MOST];
    const size_t length = id3_build_tag(tag, size, &fields);
    return std::string(reinterpret_cast<const char *>(tag), length);
}

// Only a title, at the epoch: every frame but TIT2, TPE1 and TDRC left out.
id3_fields_t titled(const char *title)
{
    return {title, "", "", "", 0, ""};
}

// The TDRC frame of time 0, its size worked out by hand: the encoding byte and 19 characters.
const std::string epoch_frame = "TDRC" + bytes({0, 0, 0, 20, 0, 0, 3}) + "1970-01-01T00:00:00";

// small_frame: a text frame holding text (UTF-8), for texts under 127 bytes, whose size is
// then a single byte.
std::string small_frame(const char *id, const std::string &text)
{
    EXPECT_LT(text.size(), 126u) << "small_frame is for small texts";
    return id + bytes({0, 0, 0, static_cast<int>(text.size() + 1), 0, 0, 3}) + text;
}

//==== Syncsafe integers ====

struct syncsafe_row {
    const char *name;
    size_t value;
    std::string encoded;
};

void PrintTo(const syncsafe_row &row, std::ostream *os)
{
    *os << row.name;
}

// Seven bits a byte, most significant first: 127 is the most one byte holds, 128 carries
// into the next, 16383 = 127 * 128 + 127 fills two, 16384 = 128 * 128 the third.
const syncsafe_row syncsafe_rows[] = {
    {"zero", 0, bytes({0, 0, 0, 0})},
    {"v127", 127, bytes({0, 0, 0, 0x7F})},
    {"v128", 128, bytes({0, 0, 1, 0})},
    {"v16383", 16383, bytes({0, 0, 0x7F, 0x7F})},
    {"v16384", 16384, bytes({0, 1, 0, 0})},
    {"v2097152", 2097152, bytes({1, 0, 0, 0})},
    {"most", 268435455, bytes({0x7F, 0x7F, 0x7F, 0x7F})},
};

class Id3Syncsafe : public ::testing::TestWithParam<syncsafe_row>
{
};

TEST_P(Id3Syncsafe, SevenBitsAByte)
{
    const syncsafe_row &row = GetParam();
    unsigned char out[4];
    id3_syncsafe(out, row.value);
    EXPECT_EQ(row.encoded, std::string(reinterpret_cast<const char *>(out), sizeof out));
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Syncsafe, ::testing::ValuesIn(syncsafe_rows), row_name());

//==== A whole tag ====

TEST(Id3Tag, EveryFrameInOrder)
{
    const id3_fields_t fields = {"A - B", "S", "http://h:1/", "G", 0, "k 1"};
    // The frames, each its ten-byte header (id, syncsafe size, two flag bytes 0) and its
    // content: the encoding byte 3 and the text, or for WORS the URL alone.
    const std::string frames = "TIT2" + bytes({0, 0, 0, 2, 0, 0, 3}) + "B" +         // 12 bytes
                               "TPE1" + bytes({0, 0, 0, 2, 0, 0, 3}) + "A" +         // 12
                               "TRSN" + bytes({0, 0, 0, 2, 0, 0, 3}) + "S" +         // 12
                               "WORS" + bytes({0, 0, 0, 11, 0, 0}) + "http://h:1/" + // 21
                               "TCON" + bytes({0, 0, 0, 2, 0, 0, 3}) + "G" +         // 12
                               epoch_frame +                                         // 30
                               "TSSE" + bytes({0, 0, 0, 4, 0, 0, 3}) + "k 1";        // 14
    // 113 bytes after the header: 0x71. Version 2.4.0, no flag.
    const std::string header = "ID3" + bytes({4, 0, 0, 0, 0, 0, 0x71});
    EXPECT_EQ(header + frames, build(fields));
}

TEST(Id3Tag, TooSmallABufferGivesNoTag)
{
    const id3_fields_t fields = {"A - B", "S", "http://h:1/", "G", 0, "k 1"};
    EXPECT_EQ("", build(fields, 122)); // the whole tag is 123 bytes
    EXPECT_EQ(123u, build(fields, 123).size());
}

//==== Sizes at the syncsafe edges ====

// A tag of WORS and TDRC alone, the URL `url_length` bytes of "u": the frame's size is the
// URL's length, the tag's its 10-byte header, the URL and TDRC's 30 bytes.
struct size_row {
    const char *name;
    size_t url_length;
    std::string frame_size;
    std::string tag_size;
};

void PrintTo(const size_row &row, std::ostream *os)
{
    *os << row.name;
}

const size_row size_rows[] = {
    // 127 + 40 = 167 = 1 * 128 + 39.
    {"frame_127", 127, bytes({0, 0, 0, 0x7F}), bytes({0, 0, 1, 39})},
    {"frame_128", 128, bytes({0, 0, 1, 0}), bytes({0, 0, 1, 40})},
    // 87 = 0x57, 87 + 40 = 127.
    {"tag_127", 87, bytes({0, 0, 0, 0x57}), bytes({0, 0, 0, 0x7F})},
    {"tag_128", 88, bytes({0, 0, 0, 0x58}), bytes({0, 0, 1, 0})},
    // 16383 + 40 = 16423 = 1 * 16384 + 39.
    {"frame_16383", 16383, bytes({0, 0, 0x7F, 0x7F}), bytes({0, 1, 0, 39})},
    {"frame_16384", 16384, bytes({0, 1, 0, 0}), bytes({0, 1, 0, 40})},
    // 16343 = 127 * 128 + 87, 16343 + 40 = 16383.
    {"tag_16383", 16343, bytes({0, 0, 0x7F, 0x57}), bytes({0, 0, 0x7F, 0x7F})},
    {"tag_16384", 16344, bytes({0, 0, 0x7F, 0x58}), bytes({0, 1, 0, 0})},
};

class Id3Sizes : public ::testing::TestWithParam<size_row>
{
};

TEST_P(Id3Sizes, AreSyncsafe)
{
    const size_row &row = GetParam();
    const std::string url(row.url_length, 'u');
    const std::string tag = build({"", "", url.c_str(), "", 0, ""});
    ASSERT_EQ(ID3_HEADER_BYTES + ID3_HEADER_BYTES + row.url_length + epoch_frame.size(),
              tag.size());
    EXPECT_EQ("ID3" + bytes({4, 0, 0}) + row.tag_size, tag.substr(0, 10));
    EXPECT_EQ("WORS" + row.frame_size + bytes({0, 0}), tag.substr(10, 10));
    EXPECT_EQ(url, tag.substr(20, row.url_length));
    EXPECT_EQ(epoch_frame, tag.substr(20 + row.url_length));
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Sizes, ::testing::ValuesIn(size_rows), row_name());

//==== The title and the texts ====

// One title and the frames it gives: TIT2's text, and TPE1's ("" for no TPE1, and a "" title
// for no TIT2 either).
struct title_row {
    const char *name;
    std::string title;
    std::string tit2;
    std::string tpe1;
};

void PrintTo(const title_row &row, std::ostream *os)
{
    *os << row.name;
}

const title_row title_rows[] = {
    {"artist_and_title", "Artist - Title", "Title", "Artist"},
    {"no_dash", "Solo", "Solo", ""},
    // Split at the first " - ": the rest is the title, dashes and all.
    {"two_dashes", "A - B - C", "B - C", "A"},
    {"hyphen_without_blanks", "Jay-Z", "Jay-Z", ""},
    {"dash_at_the_end", "A - ", "A -", ""},
    {"dash_at_the_start", " - B", "- B", ""},
    {"dash_alone", " - ", "-", ""},
    {"blanks_around_both_sides", "  A  -  B  ", "B", "A"},
    {"utf8_kept", "Bj\xC3\xB6rk - J\xC3\xB3ga", "J\xC3\xB3ga", "Bj\xC3\xB6rk"},
    // Control characters and bytes of no UTF-8 sequence would make the frame invalid.
    {"controls_and_stray_bytes", "A\x01 - B\xFF", "B?", "A?"},
    {"empty", "", "", ""},
    {"blanks_only", "   ", "", ""},
};

class Id3Title : public ::testing::TestWithParam<title_row>
{
};

TEST_P(Id3Title, SplitsAtTheFirstDash)
{
    const title_row &row = GetParam();
    std::string frames;
    if (!row.tit2.empty()) frames += small_frame("TIT2", row.tit2);
    if (!row.tpe1.empty()) frames += small_frame("TPE1", row.tpe1);
    frames += epoch_frame;
    const std::string tag = build(titled(row.title.c_str()));
    ASSERT_GE(tag.size(), 10u);
    EXPECT_EQ(frames, tag.substr(10));
    EXPECT_EQ(bytes({0, 0, 0, static_cast<int>(frames.size())}), tag.substr(6, 4));
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Title, ::testing::ValuesIn(title_rows), row_name());

// The other texts: blanks around them cut (a header value keeps the blank after its colon),
// none left gives no frame, and the URL written in ASCII.
TEST(Id3Tag, TextsAreCutOfBlanksAndLeftOutWhenEmpty)
{
    const std::string tag = build({"T", " Night Owl ", "", " ", 0, " "});
    EXPECT_EQ(small_frame("TIT2", "T") + small_frame("TRSN", "Night Owl") + epoch_frame,
              tag.substr(10));
}

TEST(Id3Tag, UrlBytesBeyondAsciiArePercentEncoded)
{
    const std::string tag = build({"", "", "http://h/\xC3\xA9 x?a=%41", "", 0, ""});
    const std::string url = "http://h/%C3%A9%20x?a=%41";
    EXPECT_EQ("WORS" + bytes({0, 0, 0, static_cast<int>(url.size()), 0, 0}) + url + epoch_frame,
              tag.substr(10));
}

// began: times before, at and after a leap day, and one before 1970.
TEST(Id3Tag, TimeIsUtcInFull)
{
    const std::vector<std::pair<time_t, std::string>> times = {
        {951782400, "2000-02-29T00:00:00"},
        {1700000000, "2023-11-14T22:13:20"},
        {-1, "1969-12-31T23:59:59"},
    };
    for (const auto &row : times) {
        SCOPED_TRACE(row.second);
        const std::string tag = build({"", "", "", "", row.first, ""});
        EXPECT_EQ(small_frame("TDRC", row.second), tag.substr(10));
    }
}

//==== Bounds ====

// A text keeps at most 511 bytes, cut where a character ends: a frame of 512 (0x400) or
// fewer bytes.
TEST(Id3Tag, TextsAreCutAtACharacterBoundary)
{
    const std::string long_title(600, 'x');
    std::string tag = build(titled(long_title.c_str()));
    EXPECT_EQ("TIT2" + bytes({0, 0, 4, 0, 0, 0, 3}) + std::string(511, 'x') + epoch_frame,
              tag.substr(10));
    // 510 bytes and a 2-byte character: the character does not fit in 511 and goes whole.
    const std::string cut_title = std::string(510, 'x') + "\xC3\xA9";
    tag = build(titled(cut_title.c_str()));
    EXPECT_EQ("TIT2" + bytes({0, 0, 3, 0x7F, 0, 0, 3}) + std::string(510, 'x') + epoch_frame,
              tag.substr(10));
}

} // namespace
