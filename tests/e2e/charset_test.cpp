// charset_test.cpp - end-to-end tests of titles and station names in other charsets than
// UTF-8: the file names, the console and the log get their UTF-8 form, through the binary
// against the scripted station
//
// The expected bytes are worked out from the charsets' code charts: Latin-1 and Windows-1252
// E9 "é" (C3 A9), E7 "ç" (C3 A7), 80 "€" (E2 82 AC), 93 and 94 curly quotes (E2 80 9C, E2 80
// 9D), 85 "…" (E2 80 A6) where ISO-8859-1 has the C1 control U+0085; 81 undefined; CP1251
// CF F0 E8 E2 E5 F2 and KOI8-R F0 D2 C9 D7 C5 D4 "Привет" (D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82).

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

const std::string FFFD = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
const std::string PRIVET = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

// repeat: text n times over.
std::string repeat(const std::string &text, int n)
{
    std::string all;
    for (int i = 0; i < n; i++)
        all += text;
    return all;
}

// A stream of 6 blocks of 4170 bytes (ten 417-byte frames each, from 0) and 100 bytes more,
// metadata after some blocks: a title after block k begins its track with block k + 1.
struct CharsetTitlesRow {
    const char *name;
    std::vector<std::string> args;
    std::map<int, std::string> metas; // block -> the metadata text, as the station sends it
    std::vector<std::string> shown;   // the "Current Track" lines' titles, in order
    std::vector<std::pair<std::string, std::pair<int, int>>> tracks; // file, first, last block
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const CharsetTitlesRow &row, std::ostream *os)
{
    *os << row.name;
}

class CharsetTitles : public RecorderTest, public ::testing::WithParamInterface<CharsetTitlesRow>
{
};

TEST_P(CharsetTitles, FileNamesConsoleAndLogInUtf8)
{
    const CharsetTitlesRow &row = GetParam();
    ASSERT_EQ(0, mkdir(path("logs").c_str(), 0755));
    const int interval = 4170;
    const std::string header = icy_header("Charsets", interval);
    const std::string audio = audio_of(0, frames_417(62), 6 * interval + 100);
    std::map<int, std::string> metas;
    for (const auto &meta : row.metas)
        metas[meta.first] = meta_block(meta.second);
    start_station({await_request(), send_bytes(header + icy_body(audio, interval, metas), 4),
                   close_connection()});
    std::vector<std::string> args = {"-c", "-l", path("logs/run.log")};
    args.insert(args.end(), row.args.begin(), row.args.end());

    run_result r = run_recorder(args);

    expect_failed_end(r);
    std::string announced;
    for (const std::string &title : row.shown)
        announced += "Current Track: " + title + "\n";
    EXPECT_TRUE(same_bytes(console_start(interval, header) + announced, r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    // The log, which has the verbose lines too, announces the tracks as the console does.
    const std::string log = read_file(path("logs/run.log"));
    EXPECT_NE(std::string::npos, log.find(announced)) << log;
    std::map<std::string, std::string> files;
    for (const auto &track : row.tracks) {
        const size_t first = static_cast<size_t>(track.second.first - 1) * interval;
        const size_t blocks = static_cast<size_t>(track.second.second - track.second.first + 1);
        files[track.first] = audio.substr(first, blocks * interval);
    }
    expect_files("", files);
}

// 300 Latin-1 "é" are 600 bytes in UTF-8: the title keeps 255 of them (510 bytes), the name
// 125 (250 bytes, as 251 would split one) and ".mp3".
const std::string long_latin1 = repeat("\xE9", 300);

const CharsetTitlesRow charset_titles_rows[] = {
    {"latin1_title",
     {},
     {{1, "StreamTitle='Beyonc\xE9 - Halo';"}},
     {"Beyonc\xC3\xA9 - Halo"},
     {{"Beyonc\xC3\xA9 - Halo.mp3", {2, 6}}}},
    {"windows_1252_euro_and_curly_quotes",
     {},
     {{1, "StreamTitle='\x93"
          "Caf\xE9\x94 \x80"
          "5';"}},
     {"\xE2\x80\x9C"
      "Caf\xC3\xA9\xE2\x80\x9D \xE2\x82\xAC"
      "5"},
     {{"\xE2\x80\x9C"
       "Caf\xC3\xA9\xE2\x80\x9D \xE2\x82\xAC"
       "5.mp3",
       {2, 6}}}},
    {"cp1251_with_e",
     {"-e", "CP1251"},
     {{1, "StreamTitle='\xCF\xF0\xE8\xE2\xE5\xF2';"}},
     {PRIVET},
     {{PRIVET + ".mp3", {2, 6}}}},
    {"koi8_r_with_e_in_lower_case",
     {"-e", "koi8-r"},
     {{1, "StreamTitle='\xF0\xD2\xC9\xD7\xC5\xD4';"}},
     {PRIVET},
     {{PRIVET + ".mp3", {2, 6}}}},
    {"valid_utf8_untouched",
     {},
     {{1, "StreamTitle='Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5';"}},
     {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
     {{"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5.mp3", {2, 6}}}},
    {"title_after_stream_url",
     {},
     {{1, "StreamUrl='http://example.org/';StreamTitle='Beyonc\xE9';"}},
     {"Beyonc\xC3\xA9"},
     {{"Beyonc\xC3\xA9.mp3", {2, 6}}}},
    // Titles are compared in UTF-8: the same title in Latin-1 and then in UTF-8 goes on.
    {"same_title_in_two_charsets_continues",
     {},
     {{1, "StreamTitle='Caf\xE9';"}, {3, "StreamTitle='Caf\xC3\xA9';"}},
     {"Caf\xC3\xA9"},
     {{"Caf\xC3\xA9.mp3", {2, 6}}}},
    {"undefined_byte_is_fffd",
     {},
     {{1, "StreamTitle='Track\x81';"}},
     {"Track" + FFFD},
     {{"Track" + FFFD + ".mp3", {2, 6}}}},
    // 85 is "…" in Windows-1252, but the C1 control U+0085 in ISO-8859-1: kept out of the file
    // name and shown as "?".
    {"windows_1252_ellipsis",
     {},
     {{1, "StreamTitle='Wait\x85';"}},
     {"Wait\xE2\x80\xA6"},
     {{"Wait\xE2\x80\xA6.mp3", {2, 6}}}},
    {"latin1_c1_control_with_e",
     {"-e", "ISO-8859-1"},
     {{1, "StreamTitle='Wait\x85';"}},
     {"Wait?"},
     {{"Wait.mp3", {2, 6}}}},
    // -e UTF-8: no guess, the invalid byte is U+FFFD (the guess would make C3 "Ã").
    {"invalid_utf8_with_e_utf8",
     {"-e", "UTF-8"},
     {{1, "StreamTitle='Bad\xC3(';"}},
     {"Bad" + FFFD + "("},
     {{"Bad" + FFFD + "(.mp3", {2, 6}}}},
    {"long_latin1_title_cut_after_conversion",
     {},
     {{1, "StreamTitle='" + long_latin1 + "';"}},
     {repeat("\xC3\xA9", 255)},
     {{repeat("\xC3\xA9", 125) + ".mp3", {2, 6}}}},
};

INSTANTIATE_TEST_SUITE_P(Charset, CharsetTitles, ::testing::ValuesIn(charset_titles_rows),
                         row_name());

// A stream without metadata is one track named after the station, its icy-name in UTF-8. The
// response header itself is printed as received, each byte of no UTF-8 character as "?". 300
// bytes of junk, then 417-byte frames; the server closes after 29576 bytes: the track is 300
// to 29490, and the status line is drawn after each block of 8192 with 7506, 15846 and 24186
// bytes written.
struct CharsetStationRow {
    const char *name;
    std::vector<std::string> args;
    const char *station;      // the icy-name as sent
    const char *header_shown; // the icy-name as the printed header shows it
    std::string utf8;         // the station's name in UTF-8
};

// PrintTo: a row shows in failure messages by its name.
void PrintTo(const CharsetStationRow &row, std::ostream *os)
{
    *os << row.name;
}

class CharsetStationName : public RecorderTest,
                           public ::testing::WithParamInterface<CharsetStationRow>
{
};

TEST_P(CharsetStationName, NamesItsTrackInUtf8)
{
    const CharsetStationRow &row = GetParam();
    const std::string header = icy_header(row.station, -1);
    const std::string audio = audio_of(300, frames_417(80), 3 * 8192 + 5000);
    start_station({await_request(), send_bytes(header + audio, 4), close_connection()});

    run_result r = run_recorder(row.args);

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes("**stream has no meta info rip'n as one big track\n" +
                               icy_header(row.header_shown, -1) + "ready...\n",
                           r.out));
    EXPECT_TRUE(failed_read(status_line(row.utf8, 7506) + status_line(row.utf8, 15846) +
                                status_line(row.utf8, 24186),
                            "error in read: ", r.err));
    expect_files("", {{row.utf8 + ".mp3", audio.substr(300, 29190)}});
}

const CharsetStationRow charset_station_rows[] = {
    {"latin1_name",
     {},
     "Caf\xE9 Fran\xE7"
     "ais",
     "Caf? Fran?ais",
     "Caf\xC3\xA9 Fran\xC3\xA7"
     "ais"},
    {"cp1251_name_with_e",
     {"-e", "CP1251"},
     "\xCF\xF0\xE8\xE2\xE5\xF2 FM",
     "?????? FM",
     PRIVET + " FM"},
};

INSTANTIATE_TEST_SUITE_P(Charset, CharsetStationName, ::testing::ValuesIn(charset_station_rows),
                         row_name());

} // namespace
