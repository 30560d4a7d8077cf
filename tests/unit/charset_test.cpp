// charset_test.cpp - unit tests of the text from the server turned into UTF-8: the guess
// between UTF-8 and Windows-1252, -e with other charsets and with UTF-8, and the cut after
// the conversion. Every expected byte is worked out from the charsets' code charts.

#include "capture.h"
#include "charset.h"
#include "reset_state.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace
{

// U+FFFD, the replacement character, in UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";

// repeat: text n times over.
std::string repeat(const std::string &text, int n)
{
    std::string all;
    for (int i = 0; i < n; i++)
        all += text;
    return all;
}

struct charset_row {
    const char *name;
    const char *charset; // the -e value, "" for the guess
    std::string text;    // the bytes as the server sends them
    size_t size;         // of the destination, terminator included
    std::string utf8;    // what text_to_utf8 must give
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const charset_row &row, std::ostream *os)
{
    *os << row.name;
}

const size_t ROOMY = 512; // a title's room, TITLE_BYTES

// Windows-1252 (and Latin-1 from A0 on): E9 is U+00E9 "é" (C3 A9), 80 U+20AC "€" (E2 82 AC),
// 93 and 94 U+201C and U+201D (E2 80 9C, E2 80 9D), 85 U+2026 "…" (E2 80 A6), 82 U+201A (E2
// 80 9A), C3 U+00C3 (C3 83), A9 U+00A9 (C2 A9), E2 U+00E2 (C3 A2), A0 U+00A0 (C2 A0), FF U+00FF
// (C3 BF); 81, 8D, 8F, 90 and 9D are undefined. CP1251 and KOI8-R "Привет": П U+041F (D0 9F),
// р U+0440 (D1 80), и U+0438 (D0 B8), в U+0432 (D0 B2), е U+0435 (D0 B5), т U+0442 (D1 82);
// CP1251 D0 is U+0420 (D0 A0), 9F U+045F (D1 9F), 98 is undefined. ISO-8859-2 B1 is U+0105
// (C4 85); ISO-8859-1 85 is the C1 control U+0085 (C2 85); CP1258 EA is U+00EA (C3 AA).
const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

const charset_row charset_rows[] = {
    // The guess: valid UTF-8 throughout stays as it is.
    {"ascii_kept", "", "Artist - Song (Live)", ROOMY, "Artist - Song (Live)"},
    {"valid_utf8_untouched", "", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", ROOMY,
     "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
    {"utf8_c1_control_kept_for_the_callers_to_drop", "", "a\xC2\x85z", ROOMY, "a\xC2\x85z"},
    {"empty", "", "", ROOMY, ""},
    // Any other text is Windows-1252.
    {"latin1_title", "", "Beyonc\xE9 - Halo", ROOMY, "Beyonc\xC3\xA9 - Halo"},
    {"windows_1252_euro_and_curly_quotes", "",
     "\x93"
     "Caf\xE9\x94 \x80"
     "5",
     ROOMY,
     "\xE2\x80\x9C"
     "Caf\xC3\xA9\xE2\x80\x9D \xE2\x82\xAC"
     "5"},
    {"windows_1252_ellipsis_no_c1_control", "", "Wait\x85", ROOMY, "Wait\xE2\x80\xA6"},
    {"latin1_upper_half_ends", "", "\xA0\xFF", ROOMY, "\xC2\xA0\xC3\xBF"},
    {"undefined_bytes_become_fffd", "",
     "a\x81"
     "b\x8D\x8F\x90\x9D"
     "c",
     ROOMY, "a" + FFFD + "b" + FFFD + FFFD + FFFD + FFFD + "c"},
    // One stray byte makes the whole text Windows-1252, its valid UTF-8 included.
    {"mixed_is_decoded_whole", "", "Caf\xC3\xA9 \xE9", ROOMY, "Caf\xC3\x83\xC2\xA9 \xC3\xA9"},
    {"utf8_cut_short_is_windows_1252", "", "ab\xE2\x82", ROOMY, "ab\xC3\xA2\xE2\x80\x9A"},
    // A NUL ends the text, in a guess and a decode alike.
    {"nul_ends_the_text", "", std::string("a\0\xE9", 3), ROOMY, "a"},
    {"nul_ends_a_decoded_text", "CP1251", std::string("\xCF\0\xF0", 3), ROOMY, "\xD0\x9F"},

    // -e names the charset of every text, valid UTF-8 or not.
    {"cp1251", "CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2", ROOMY, privet},
    {"cp1251_even_on_valid_utf8", "CP1251", "\xD0\x9F", ROOMY, "\xD0\xA0\xD1\x9F"},
    {"cp1251_undefined_byte", "CP1251",
     "a\x98"
     "b",
     ROOMY, "a" + FFFD + "b"},
    {"koi8_r", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", ROOMY, privet},
    {"iso_8859_2", "ISO-8859-2", "\xB1", ROOMY, "\xC4\x85"},
    {"latin1_c1_control_decoded", "ISO-8859-1", "a\x85z", ROOMY, "a\xC2\x85z"},
    // CP1258 holds a letter back, for a combining mark that may follow, until the end is said.
    {"cp1258_last_letter_not_held_back", "CP1258", "Vi\xEA", ROOMY, "Vi\xC3\xAA"},
    {"windows_1252_given_keeps_fffd", "WINDOWS-1252", "\x80\x81", ROOMY, "\xE2\x82\xAC" + FFFD},

    // -e UTF-8: no guess; each maximal invalid subpart is one U+FFFD.
    {"utf8_valid_kept", "UTF-8", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5", ROOMY,
     "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
    {"utf8_latin1_byte_not_decoded", "UTF-8", "Beyonc\xE9", ROOMY, "Beyonc" + FFFD},
    {"utf8_truncated_sequence_is_one", "UTF-8",
     "\xE2\x82"
     "A",
     ROOMY, FFFD + "A"},
    {"utf8_four_byte_head_is_one", "UTF-8",
     "\xF1\x80\x80"
     "A",
     ROOMY, FFFD + "A"},
    {"utf8_truncated_at_the_end", "UTF-8", "ab\xF0\x9F\x8E", ROOMY, "ab" + FFFD},
    {"utf8_overlong_c0_80_is_two", "UTF-8", "\xC0\x80", ROOMY, FFFD + FFFD},
    {"utf8_overlong_e0_80_80_is_three", "UTF-8", "\xE0\x80\x80", ROOMY, FFFD + FFFD + FFFD},
    {"utf8_surrogate_is_three", "UTF-8", "\xED\xA0\x80", ROOMY, FFFD + FFFD + FFFD},
    {"utf8_above_u10ffff_is_four", "UTF-8", "\xF4\x90\x80\x80", ROOMY, FFFD + FFFD + FFFD + FFFD},
    {"utf8_stray_continuations", "UTF-8",
     "\x80\xBF"
     "a",
     ROOMY, FFFD + FFFD + "a"},
    {"utf8_lead_then_lead", "UTF-8", "\xC3\xC3\xA9", ROOMY, FFFD + "\xC3\xA9"},
    {"utf8_ff", "UTF-8", "a\xFF", ROOMY, "a" + FFFD},
    {"utf8_named_in_lower_case_without_dash", "utf8", "\xE9", ROOMY, FFFD},

    // The bound holds on the converted text, cut at a character boundary: 300 Latin-1 "é"
    // are 600 bytes in UTF-8, of which 255 characters (510 bytes) fit 511; 200 euro signs are
    // 600 bytes, 170 of them fit.
    {"latin1_expanded_then_cut", "", repeat("\xE9", 300), ROOMY, repeat("\xC3\xA9", 255)},
    {"euro_expanded_then_cut", "", repeat("\x80", 200), ROOMY, repeat("\xE2\x82\xAC", 170)},
    {"cp1251_expanded_then_cut", "CP1251", repeat("\xCF", 300), ROOMY, repeat("\xD0\x9F", 255)},
    {"fffd_expanded_then_cut", "UTF-8", repeat("\xFF", 200), ROOMY, repeat(FFFD, 170)},
    {"utf8_kept_then_cut", "", "a" + repeat("\xE2\x82\xAC", 200), ROOMY,
     "a" + repeat("\xE2\x82\xAC", 170)},
    {"exactly_511_kept", "", "a" + repeat("\xC3\xA9", 255), ROOMY, "a" + repeat("\xC3\xA9", 255)},
    {"fffd_that_does_not_fit_is_left_out", "", "ab\x81", 5, "ab"},
    {"fffd_that_just_fits", "", "ab\x81", 6, "ab" + FFFD},
    {"no_room_but_the_terminator", "", "\xE9", 1, ""},
};

class CharsetConversion : public ::testing::TestWithParam<charset_row>
{
  protected:
    void SetUp() override
    {
        reset_shared_state();
    }
    void TearDown() override
    {
        reset_shared_state();
    }
};

TEST_P(CharsetConversion, GivesTheUtf8Bytes)
{
    const charset_row &row = GetParam();
    if (row.charset[0] != '\0') {
        ASSERT_TRUE(set_text_charset(row.charset));
    }
    std::string dst(row.size + 8, 'Z');
    text_to_utf8(&dst[0], row.size, row.text.data(), row.text.size());
    EXPECT_TRUE(same_bytes(row.utf8, std::string(dst.c_str())));
    // Nothing is written past the destination's size.
    EXPECT_EQ(dst.substr(row.size), std::string(8, 'Z'));
}

INSTANTIATE_TEST_SUITE_P(Charset, CharsetConversion, ::testing::ValuesIn(charset_rows), row_name());

struct CharsetSetting : ::testing::Test {
    void SetUp() override
    {
        reset_shared_state();
    }
    void TearDown() override
    {
        reset_shared_state();
    }
};

// A name iconv does not know, and the empty name (iconv's own word for the locale's
// charset), are refused with one line; the reading stays as it was.
TEST_F(CharsetSetting, UnknownNameIsRefused)
{
    for (const char *name : {"KLINGON-8", ""}) {
        SCOPED_TRACE(name);
        BOOL ok = TRUE;
        captured_output got = capture_output([&] { ok = set_text_charset(name); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err,
                  std::string("unknown charset: ") + name + " (iconv -l lists the known ones)\n");
        EXPECT_EQ(charset_mode, CHARSET_GUESS);
        char dst[16];
        text_to_utf8(dst, sizeof dst, "\xE9", 1);
        EXPECT_STREQ(dst, "\xC3\xA9");
    }
}

// The last -e counts: a later charset replaces the earlier one's descriptor, UTF-8 closes it.
TEST_F(CharsetSetting, LaterCharsetReplacesTheEarlier)
{
    char dst[16];
    ASSERT_TRUE(set_text_charset("KOI8-R"));
    ASSERT_TRUE(set_text_charset("CP1251"));
    text_to_utf8(dst, sizeof dst, "\xCF", 1);
    EXPECT_STREQ(dst, "\xD0\x9F"); // CP1251's П; KOI8-R's CF would be о (D0 BE)
    ASSERT_TRUE(set_text_charset("UTF-8"));
    EXPECT_EQ(text_decoder, (iconv_t)-1);
    text_to_utf8(dst, sizeof dst, "\xCF", 1);
    EXPECT_TRUE(same_bytes(FFFD, dst));
}

// The guess opens its Windows-1252 descriptor for the first text that is no UTF-8, and keeps
// it for the texts after it.
TEST_F(CharsetSetting, GuessOpensItsDecoderOnce)
{
    char dst[16];
    text_to_utf8(dst, sizeof dst, "plain", 5);
    EXPECT_EQ(text_decoder, (iconv_t)-1);
    text_to_utf8(dst, sizeof dst, "\xE9", 1);
    const iconv_t opened = text_decoder;
    EXPECT_NE(opened, (iconv_t)-1);
    text_to_utf8(dst, sizeof dst, "\x80", 1);
    EXPECT_EQ(text_decoder, opened);
    EXPECT_STREQ(dst, "\xE2\x82\xAC");
}

// A decoder of a charset with shift states starts every text from the initial one: a text
// cut inside a shifted run, so that the end was never said, leaves nothing behind for the next.
// ISO-2022-JP: ESC $ B shifts to JIS X 0208, where 24 22 is あ (U+3042, E3 81 82).
TEST_F(CharsetSetting, ShiftStateStartsAfreshForEachText)
{
    ASSERT_TRUE(set_text_charset("ISO-2022-JP"));
    char dst[4]; // one あ fits, the second does not
    text_to_utf8(dst, sizeof dst, "\x1B$B$\"$\"", 7);
    EXPECT_STREQ(dst, "\xE3\x81\x82");
    text_to_utf8(dst, sizeof dst, "$\"", 2);
    EXPECT_STREQ(dst, "$\"");
}

} // namespace
