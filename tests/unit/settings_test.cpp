// settings_test.cpp - the destination directory setter of the track files and its trailing slash

#include "trackfile.h"
#include "reset_state.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks how a destination directory becomes a path prefix: set_dest_directory leaves its result
// in the shared dest_directory, while add_trailing_slash edits the caller's buffer in place. Two
// tables drive the parameterized tests, one run per row, and a separate test covers ownership of
// the stored text. The shared state is reset on both sides of each test, so no directory carries
// over into the next.
struct SettingsTest : ::testing::Test {
    void SetUp() override
    {
        reset_shared_state();
    }
    void TearDown() override
    {
        reset_shared_state();
    }
};

// One row: the values handed to set_dest_directory in turn and the prefix that must result.
struct dest_directory_row {
    const char *name;
    std::vector<std::string> values;
    const char *expected;
};

static const dest_directory_row dest_directory_rows[] = {
    {"plain_name_gets_a_slash", {"music"}, "music/"},
    {"trailing_slash_is_kept_not_doubled", {"music/"}, "music/"},
    {"lone_slash_stays_a_lone_slash", {"/"}, "/"},
    {"empty_value_gives_an_empty_prefix_never_the_root", {""}, ""},
    {"nested_path_gets_one_slash", {"a/b/c"}, "a/b/c/"},
    {"doubled_slash_left_as_given", {"a//"}, "a//"},
    {"one_character_gets_a_slash", {"x"}, "x/"},
    {"blank_is_a_name_like_any_other", {" "}, " /"},
    {"second_call_replaces_the_first", {"first", "second"}, "second/"},
    {"empty_second_call_replaces_a_name", {"music", ""}, ""},
    {"name_replaces_an_empty_value", {"", "music/"}, "music/"},
};

// SettingsTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct SettingsDestDirectory : SettingsTest, ::testing::WithParamInterface<dest_directory_row> {
};

TEST_P(SettingsDestDirectory, PrefixAfterTheCalls)
{
    const dest_directory_row &row = GetParam();
    // Only the state after the last call is checked: {"music", ""} must end as "", with nothing
    // left of "music/".
    for (const std::string &value : row.values)
        set_dest_directory(value.c_str());
    // An empty value must still give a string, "", not a null pointer.
    ASSERT_NE(dest_directory, nullptr);
    EXPECT_STREQ(dest_directory, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsDestDirectory, ::testing::ValuesIn(dest_directory_rows),
                         row_name());

TEST_F(SettingsTest, DestDirectoryIsAnOwnCopy)
{
    char value[] = "music";
    set_dest_directory(value);
    ASSERT_NE(dest_directory, nullptr);
    // On char pointers EXPECT_NE compares addresses, not text.
    EXPECT_NE(dest_directory, value);
    value[0] = 'X';
    EXPECT_STREQ(dest_directory, "music/");
}

// One row: the text handed to add_trailing_slash, in a buffer with room for one more character.
struct trailing_slash_row {
    const char *name;
    const char *text;
    const char *expected;
};

static const trailing_slash_row trailing_slash_rows[] = {
    {"slash_appended", "music", "music/"},
    {"slash_already_there", "music/", "music/"},
    {"lone_slash", "/", "/"},
    {"slash_inside_only", "a/b", "a/b/"},
};

struct SettingsTrailingSlash : SettingsTest, ::testing::WithParamInterface<trailing_slash_row> {
};

TEST_P(SettingsTrailingSlash, TextAfterTheCall)
{
    const trailing_slash_row &row = GetParam();
    std::string text = row.text;
    std::vector<char> room(text.begin(), text.end());
    // This NUL ends the text. For "music" the buffer is 7 bytes: the slash replaces the NUL at
    // index 5, and index 6 ends the result.
    room.push_back('\0');
    room.push_back('\0'); // the one added character
    add_trailing_slash(room.data());
    EXPECT_STREQ(room.data(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, SettingsTrailingSlash, ::testing::ValuesIn(trailing_slash_rows),
                         row_name());
