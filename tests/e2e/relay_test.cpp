// relay_test.cpp - end-to-end tests of relaying the recorded audio to standard output, with its
// pre-buffer, through the binary against the scripted station

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{

//==== A two-track stream ====

// Block 1 is junk followed by the title One. One's audio (417-byte frames after `lead` bytes
// of junk) fills the next `appended` blocks and one more, which the title Two follows and so
// ends One. Two's audio (100 bytes of junk, then 418-byte frames) fills `second` blocks, each
// appended whole but the first, and then the server closes.
struct relay_stream {
    int interval;
    std::string header;
    std::string body;
    std::vector<std::string> one_chunks; // what One relays, in order
    std::vector<std::string> two_chunks; // what Two relays, in order
    long one_end_size;                   // One's file_size when its end is cut
    long one_cut;                        // bytes of its last block that end One
    std::string one_file;
    std::string two_file;
};

// make_relay_stream: the stream above with its chunks and track files, by the rules: a track's
// first block relays from its first frame, later blocks whole, the block that ends a track not
// at all.
relay_stream make_relay_stream(int interval, int lead, int appended, int second)
{
    relay_stream s;
    s.interval = interval;
    s.header = icy_header("Relay Radio", interval);
    const size_t block = static_cast<size_t>(interval);
    const std::string one = audio_of(lead, frames_417((appended + 1) * interval / FRAME_417 + 1),
                                     static_cast<size_t>(appended + 1) * block);
    const std::string two = audio_of(100, frames_418(second * interval / FRAME_418 + 1, 1),
                                     static_cast<size_t>(second) * block, 1);
    s.body = icy_body(junk(interval, 9) + one + two, interval,
                      {{1, title_block("One")}, {appended + 2, title_block("Two")}});
    s.one_chunks.push_back(one.substr(static_cast<size_t>(lead), block - lead));
    for (int k = 2; k <= appended; k++)
        s.one_chunks.push_back(block_of(one, interval, k));
    s.two_chunks.push_back(two.substr(100, block - 100));
    for (int k = 2; k <= second; k++)
        s.two_chunks.push_back(block_of(two, interval, k));
    s.one_end_size = static_cast<long>(appended + 1) * interval - lead;
    s.one_cut = interval - s.one_end_size % FRAME_417;
    s.one_file = one.substr(static_cast<size_t>(lead),
                            static_cast<size_t>(s.one_end_size - s.one_end_size % FRAME_417));
    s.two_file = two.substr(100);
    return s;
}

// script_of: the whole stream in a few sends, then the orderly close.
std::vector<station_step> script_of(const relay_stream &s)
{
    return {await_request(), send_bytes(s.header + s.body, 8), close_connection()};
}

//==== When the pre-buffer is written out ====

// Nothing reaches standard output until the chunk that finds 57344 bytes or more held, or that
// does not fit the 65536 bytes; that chunk follows the held ones at once, and every later chunk
// is written as it comes. With -c and -v the messages show when each piece of audio went out,
// since both share standard output and are written in the order they arise.
struct SwitchRow {
    const char *name;
    int interval;
    int lead;      // junk before One's first frame in its first block
    int appended;  // One's blocks appended
    int second;    // Two's blocks
    int switch_at; // the relayed chunk, counted from 1 over both tracks, that switches; 0: none
};

class RelaySwitch : public RecorderTest, public ::testing::WithParamInterface<SwitchRow>
{
};

TEST_P(RelaySwitch, AudioAndMessagesInOrder)
{
    const SwitchRow &row = GetParam();
    const relay_stream s = make_relay_stream(row.interval, row.lead, row.appended, row.second);
    start_station(script_of(s));

    run_result r = run_recorder({"-s", "-c", "-v"});

    expect_clean_end(r);
    std::string out = console_start(row.interval, s.header);
    std::string held;
    int relayed = 0;
    auto relay = [&](const std::string &chunk) {
        relayed++;
        if (row.switch_at == 0 || relayed < row.switch_at)
            held += chunk;
        else if (relayed == row.switch_at)
            out += held + chunk;
        else
            out += chunk;
    };
    out += "Current Track: One\n" + first_frame_lines(row.lead, FRAME_417);
    for (const std::string &chunk : s.one_chunks)
        relay(chunk);
    out += ending_lines(s.one_cut, row.interval, s.one_end_size, FRAME_417);
    out += "Current Track: Two\n" + first_frame_lines(100, FRAME_418);
    for (const std::string &chunk : s.two_chunks)
        relay(chunk);
    EXPECT_TRUE(same_bytes(out, r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {{"One.mp3", s.one_file}, {"Two.mp3", s.two_file}});
}

// A switch at the last chunk of One shows it went out before One's end report, so no later
// switch passes; a switch at Two's first chunk shows it went out after Two's announcement, so
// no earlier one passes.
const SwitchRow switch_rows[] = {
    // Seven whole 8192-byte chunks hold 57344 bytes: the eighth switches...
    {"whole_chunks_switch_at_the_eighth", 8192, 0, 8, 1, 8},
    // ...and not the seventh.
    {"eighth_chunk_opens_the_next_track", 8192, 0, 7, 2, 8},
    // A first chunk of 8191 bytes: seven chunks hold 57343, one short of the switch, so the
    // eighth is still held (65535) and the ninth switches.
    {"one_byte_short_of_the_switch", 8192, 1, 8, 1, 9},
    // A first chunk of 8044 bytes: seven chunks hold 57196, the eighth still fits (65388), the
    // ninth switches.
    {"short_first_chunk_switch_at_the_ninth", 8192, 148, 9, 1, 9},
    // The pre-buffer outlives the track change: 5 * 8192 + 8092 + 8192 = 57244 held after
    // seven, 65436 after eight, and Two's fourth chunk switches.
    {"held_across_the_track_change", 8192, 0, 5, 4, 9},
    // 6 * 8192 + 8092 = 57244 bytes in all: below the switch, nothing is relayed.
    {"short_run_relays_nothing", 8192, 0, 6, 1, 0},
    // 16000-byte chunks: 64000 held after four (the fourth still fits), the fifth switches.
    {"chunks_of_16000", 16000, 0, 5, 1, 5},
    // 40000 bytes held leave 25536 free: the second 40000-byte chunk does not fit and switches...
    {"chunk_that_does_not_fit", 40000, 0, 2, 1, 2},
    // ...and so does Two's first, 39900 bytes, while the first chunk alone fits.
    {"next_track_chunk_that_does_not_fit", 40000, 0, 1, 2, 2},
    // A first chunk of 25536 bytes leaves exactly 40000 free: the second chunk fills the
    // pre-buffer to its last byte and is held; Two's first chunk switches.
    {"chunk_that_fills_the_pre_buffer", 40000, 14464, 2, 1, 3},
    // A 66000-byte chunk is larger than the whole pre-buffer: the first one switches.
    {"chunk_larger_than_the_pre_buffer", 66000, 0, 1, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Relay, RelaySwitch, ::testing::ValuesIn(switch_rows), row_name());

//==== The status line and quiet mode ====

using RelayOutput = RecorderTest;

// The status line ends with "pre-buffering" while audio is held and with 13 blanks before the
// first chunk and once the pre-buffer has been written out; standard output carries the
// messages and then every relayed byte once, in order.
TEST_F(RelayOutput, StatusLineShowsPreBuffering)
{
    const relay_stream s = make_relay_stream(8192, 0, 9, 1);
    start_station(script_of(s));

    run_result r = run_recorder({"-s"});

    expect_clean_end(r);
    std::string audio;
    for (const std::string &chunk : s.one_chunks)
        audio += chunk;
    for (const std::string &chunk : s.two_chunks)
        audio += chunk;
    EXPECT_TRUE(same_bytes(console_start(8192, s.header) + audio, r.out));

    std::string err = "\n" + status_line("One", 0);
    for (long count = 8192; count <= 7 * 8192; count += 8192)
        err += status_line("One", count, true);
    err += status_line("One", 8 * 8192) + status_line("One", 9 * 8192);
    err += "\n" + status_line("Two", 0) + status_line("Two", 8092);
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));
    expect_files("", {{"One.mp3", s.one_file}, {"Two.mp3", s.two_file}});
}

// Quiet mode opens no track, so nothing is relayed even with -s.
TEST_F(RelayOutput, QuietModeRelaysNothing)
{
    const relay_stream s = make_relay_stream(8192, 0, 9, 2);
    start_station(script_of(s));

    run_result r = run_recorder({"-s", "-q", "-c"});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(
        console_start(8192, s.header) + "Current Track: One\nCurrent Track: Two\n", r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {});
}

} // namespace
