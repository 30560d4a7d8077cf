// settings_test.cpp - the destination directory setter of kestrune_lib and its trailing slash

#include "kestrune_lib.h"
#include "reset_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    {"plain name gets a slash", {"music"}, "music/"},
    {"trailing slash is kept, not doubled", {"music/"}, "music/"},
    {"lone slash stays a lone slash", {"/"}, "/"},
    {"empty value gives an empty prefix, never the root", {""}, ""},
    {"nested path gets one slash", {"a/b/c"}, "a/b/c/"},
    {"doubled slash left as given", {"a//"}, "a//"},
    {"one character gets a slash", {"x"}, "x/"},
    {"blank is a name like any other", {" "}, " /"},
    {"second call replaces the first", {"first", "second"}, "second/"},
    {"empty second call replaces a name", {"music", ""}, ""},
    {"name replaces an empty value", {"", "music/"}, "music/"},
};

TEST_F(SettingsTest, DestDirectoryTable)
{
    for (const dest_directory_row &row : dest_directory_rows) {
        SCOPED_TRACE(row.name);
        reset_shared_state();
        for (const std::string &value : row.values)
            set_dest_directory(value.c_str());
        ASSERT_NE(dest_directory, nullptr);
        EXPECT_STREQ(dest_directory, row.expected);
    }
}

TEST_F(SettingsTest, DestDirectoryIsAnOwnCopy)
{
    char value[] = "music";
    set_dest_directory(value);
    ASSERT_NE(dest_directory, nullptr);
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
    {"slash appended", "music", "music/"},
    {"slash already there", "music/", "music/"},
    {"lone slash", "/", "/"},
    {"slash inside only", "a/b", "a/b/"},
};

TEST_F(SettingsTest, AddTrailingSlashTable)
{
    for (const trailing_slash_row &row : trailing_slash_rows) {
        SCOPED_TRACE(row.name);
        std::string text = row.text;
        std::vector<char> room(text.begin(), text.end());
        room.push_back('\0');
        room.push_back('\0'); // the one added character
        add_trailing_slash(room.data());
        EXPECT_STREQ(room.data(), row.expected);
    }
}
