// text_test.cpp - unit tests of the text made safe to show and name files with: printable,
// utf8_fit, clean_file_name and track_file_name

#include "names.h"
#include "reset_state.h"
#include "testkit.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace
{

// Bytes of a destination before a call, to show how far the call wrote.
const char UNTOUCHED = 'Z';

// repeat: text n times over.
std::string repeat(const std::string &text, int n)
{
    std::string all;
    for (int i = 0; i < n; i++)
        all += text;
    return all;
}

//==== printable ====

struct printable_row {
    const char *name;
    std::string text;
    BOOL keep_lines;
    size_t size; // of the destination, terminator included
    std::string shown;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const printable_row &row, std::ostream *os)
{
    *os << row.name;
}

const size_t ROOMY = 64;

const printable_row printable_rows[] = {
    {"plain_text_kept", "Artist - Song (Live)", FALSE, ROOMY, "Artist - Song (Live)"},
    {"escape_sequence", "a\x1b[2Jb", FALSE, ROOMY, "a?[2Jb"},
    {"c0_ends", std::string("\x01x\x1f", 3), FALSE, ROOMY, "?x?"},
    {"del",
     "a\x7f"
     "b",
     FALSE, ROOMY, "a?b"},
    {"line_ends_shown_without_keep_lines", "a\tb\nc\rd", FALSE, ROOMY, "a?b?c?d"},
    {"line_ends_kept_with_keep_lines", "a\tb\nc\rd", TRUE, ROOMY, "a\tb\nc\rd"},
    {"keep_lines_keeps_no_other_control",
     "a\x1b\x7f\x0b"
     "b",
     TRUE, ROOMY, "a???b"},
    // C1 as U+0080 to U+009F, one "?" for each two-byte character; U+00A0 is printable.
    {"c1_first",
     "a\xc2\x80"
     "b",
     FALSE, ROOMY, "a?b"},
    {"c1_csi",
     "a\xc2\x9b"
     "2J",
     FALSE, ROOMY, "a?2J"},
    {"c1_last",
     "a\xc2\x9f"
     "b",
     FALSE, ROOMY, "a?b"},
    {"after_c1_kept",
     "a\xc2\xa0"
     "b",
     FALSE, ROOMY,
     "a\xc2\xa0"
     "b"},
    {"valid_multibyte_kept", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", FALSE, ROOMY,
     "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
    {"highest_code_point_kept", "\xf4\x8f\xbf\xbf", FALSE, ROOMY, "\xf4\x8f\xbf\xbf"},
    {"last_before_surrogates_kept", "\xed\x9f\xbf", FALSE, ROOMY, "\xed\x9f\xbf"},
    // Every byte of no valid sequence is a "?" of its own, and what follows is read afresh.
    {"stray_continuation",
     "a\x80\xbf"
     "b",
     FALSE, ROOMY, "a??b"},
    {"overlong_two_bytes", "\xc0\xaf\xc1\xbf", FALSE, ROOMY, "????"},
    {"overlong_three_bytes", "\xe0\x80\xaf", FALSE, ROOMY, "???"},
    {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", FALSE, ROOMY, "????"},
    {"surrogate", "\xed\xa0\x80", FALSE, ROOMY, "???"},
    {"above_u10ffff", "\xf4\x90\x80\x80", FALSE, ROOMY, "????"},
    {"lead_byte_f5", "\xf5\x80\x80\x80", FALSE, ROOMY, "????"},
    {"truncated_at_the_end", "ab\xe2\x82", FALSE, ROOMY, "ab??"},
    {"truncated_before_ascii",
     "\xf0\x9f\x8e"
     "x",
     FALSE, ROOMY, "???x"},
    {"lead_byte_then_lead_byte", "\xc3\xc3\xa9", FALSE, ROOMY, "?\xc3\xa9"},
    // The destination holds size - 1 bytes and the terminator; a character that does not fit
    // whole is left out with all after it.
    {"cut_to_size", "abcdef", FALSE, 4, "abc"},
    {"three_byte_character_does_not_fit", "ab\xe2\x82\xac", FALSE, 5, "ab"},
    {"three_byte_character_just_fits", "ab\xe2\x82\xac", FALSE, 6, "ab\xe2\x82\xac"},
    {"four_byte_character_does_not_fit", "a\xf0\x9f\x8e\xb5", FALSE, 5, "a"},
    {"replacements_count_one_byte", "a\x01\x02\x03\x04", FALSE, 4, "a??"},
    {"size_one_gives_empty", "abc", FALSE, 1, ""},
};

struct TextPrintable : ::testing::TestWithParam<printable_row> {
};

// The copy is what may be shown, and nothing is written past size bytes.
TEST_P(TextPrintable, ShowsWhatIsSafe)
{
    const printable_row &row = GetParam();
    char shown[ROOMY + 8];
    memset(shown, UNTOUCHED, sizeof shown);
    printable(shown, row.size, row.text.c_str(), row.keep_lines);
    ASSERT_TRUE(memchr(shown, '\0', row.size) != nullptr) << "no terminator within size";
    EXPECT_EQ(row.shown, std::string(shown));
    for (size_t i = row.size; i < sizeof shown; i++)
        ASSERT_EQ(UNTOUCHED, shown[i]) << "byte " << i << " written";
}

INSTANTIATE_TEST_SUITE_P(Text, TextPrintable, ::testing::ValuesIn(printable_rows), row_name());

// A destination of size 0 is not written at all.
TEST(TextPrintableEmpty, SizeZeroWritesNothing)
{
    char shown[4];
    memset(shown, UNTOUCHED, sizeof shown);
    printable(shown, 0, "abc", FALSE);
    EXPECT_EQ(std::string(sizeof shown, UNTOUCHED), std::string(shown, sizeof shown));
}

//==== utf8_fit ====

struct fit_row {
    const char *name;
    std::string text;
    size_t most;
    size_t fit;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const fit_row &row, std::ostream *os)
{
    *os << row.name;
}

// "a\xc3\xa9" + "b": a, é (2 bytes), b; "a\xe2\x82\xac": a, € (3 bytes); "\xf0\x9f\x8e\xb5x":
// a 4-byte character and x.
const fit_row fit_rows[] = {
    {"shorter_than_most", "abc", 10, 3},
    {"exactly_most", "abc", 3, 3},
    {"ascii_cut", "abcdef", 4, 4},
    {"cut_after_a_two_byte_character",
     "a\xc3\xa9"
     "b",
     3, 3},
    {"cut_inside_a_two_byte_character",
     "a\xc3\xa9"
     "b",
     2, 1},
    {"cut_after_the_lead_of_three",
     "a\xe2\x82\xac"
     "b",
     2, 1},
    {"cut_before_the_last_of_three",
     "a\xe2\x82\xac"
     "b",
     3, 1},
    {"cut_after_three",
     "a\xe2\x82\xac"
     "b",
     4, 4},
    {"cut_inside_four_at_1", "\xf0\x9f\x8e\xb5x", 1, 0},
    {"cut_inside_four_at_3", "\xf0\x9f\x8e\xb5x", 3, 0},
    {"cut_after_four", "\xf0\x9f\x8e\xb5x", 4, 4},
    {"most_zero", "abc", 0, 0},
    // No character has more than three continuation bytes: the cut backs off over three only.
    {"run_of_continuation_bytes", "a\x80\x80\x80\x80\x80", 5, 2},
};

struct TextFit : ::testing::TestWithParam<fit_row> {
};

TEST_P(TextFit, CutsAtACharacterBoundary)
{
    const fit_row &row = GetParam();
    EXPECT_EQ(row.fit, utf8_fit(row.text.data(), row.text.size(), row.most));
}

INSTANTIATE_TEST_SUITE_P(Text, TextFit, ::testing::ValuesIn(fit_rows), row_name());

//==== File names ====

struct clean_row {
    const char *name;
    std::string title;
    std::string clean;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const clean_row &row, std::ostream *os)
{
    *os << row.name;
}

const clean_row clean_rows[] = {
    {"slash_removed", "AC/DC - Back/In Black", "ACDC - BackIn Black"},
    {"only_slashes", "///", ""},
    {"control_characters_removed",
     std::string("a\x01"
                 "b\x1f"
                 "c\x7f"
                 "d\ne\tf"),
     "abcdef"},
    {"blanks_and_punctuation_kept", " Song: \"Live\" *? ", " Song: \"Live\" *? "},
    {"utf8_kept", "Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac"},
    // C1 controls (U+0080 to U+009F) go too, CSI U+009B among them; the characters of the
    // same lead byte after them (U+00A0 on) stay.
    {"c1_removed",
     "a\xc2\x85"
     "b\xc2\x9b"
     "31mc\xc2\x80\xc2\x9f",
     "ab31mc"},
    {"latin1_supplement_kept", "\xc2\xa0\xc2\xa9\xc3\xa9", "\xc2\xa0\xc2\xa9\xc3\xa9"},
};

struct TextCleanFileName : ::testing::TestWithParam<clean_row> {
};

TEST_P(TextCleanFileName, RemovesSlashesAndControls)
{
    const clean_row &row = GetParam();
    char name[128];
    ASSERT_LT(row.title.size(), sizeof name);
    memcpy(name, row.title.c_str(), row.title.size() + 1);
    clean_file_name(name);
    EXPECT_EQ(row.clean, std::string(name));
}

INSTANTIATE_TEST_SUITE_P(Text, TextCleanFileName, ::testing::ValuesIn(clean_rows), row_name());

struct track_name_row {
    std::string name;
    std::string title;
    int copy;
    std::string file;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const track_name_row &row, std::ostream *os)
{
    *os << row.name;
}

// A name has at most 255 bytes: the title gets 255 - 4 (".mp3") - the copy suffix.
std::vector<track_name_row> track_name_rows()
{
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    return {
        {"first_copy", "Song", 1, "Song.mp3"},
        {"second_copy", "Song", 2, "Song (2).mp3"},
        {"many_copies", "Song", 100000, "Song (100000).mp3"},
        {"cleaned", "AC/DC - T\x01NT", 1, "ACDC - TNT.mp3"},
        {"empty_title", "", 1, ".mp3"},
        // 300 ASCII bytes: 251 kept, or 246 beside " (12)".
        {"long_ascii", std::string(300, 'a'), 1, std::string(251, 'a') + ".mp3"},
        {"long_ascii_copy_12", std::string(300, 'a'), 12, std::string(246, 'a') + " (12).mp3"},
        // 200 two-byte characters (400 bytes): 251 would end inside the 126th, so 125 (250
        // bytes) stay; beside " (2)" 247 would, so 123 (246 bytes); beside " (10)" 246 bytes fit
        // exactly: 255 in all.
        {"utf8_400_bytes", repeat(e_acute, 200), 1, repeat(e_acute, 125) + ".mp3"},
        {"utf8_400_bytes_copy_2", repeat(e_acute, 200), 2, repeat(e_acute, 123) + " (2).mp3"},
        {"utf8_400_bytes_copy_10", repeat(e_acute, 200), 10, repeat(e_acute, 123) + " (10).mp3"},
        // "a" and 133 three-byte characters (400 bytes): 1 + 3 * 83 = 250 of 251 fit.
        {"utf8_three_byte_400_bytes", "a" + repeat(euro, 133), 1, "a" + repeat(euro, 83) + ".mp3"},
        // The controls go before the cut: 200 letters remain and all fit.
        {"cleaned_before_cut", std::string(100, '\x01') + std::string(200, 'b'), 1,
         std::string(200, 'b') + ".mp3"},
    };
}

struct TextTrackFileName : ::testing::TestWithParam<track_name_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// The name, within a buffer of 256 bytes, never longer than 255 bytes and never split inside a
// character.
TEST_P(TextTrackFileName, NamesTheCopy)
{
    const track_name_row &row = GetParam();
    char name[300];
    memset(name, UNTOUCHED, sizeof name);
    track_file_name(name, 256, row.title.c_str(), ".mp3", row.copy);
    EXPECT_EQ(row.file, std::string(name));
    EXPECT_LE(strlen(name), 255u);
    EXPECT_EQ(UNTOUCHED, name[256]);
}

INSTANTIATE_TEST_SUITE_P(Text, TextTrackFileName, ::testing::ValuesIn(track_name_rows()),
                         row_name());

} // namespace
