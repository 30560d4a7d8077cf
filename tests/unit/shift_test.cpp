// shift_test.cpp - unit tests of the cut shift at its bounds: more cuts than it keeps, more
// frames and more bytes than it holds, and the flush before the held bytes move
//
// The output here keeps the pointers it is handed until flush, as the track file does, and
// only then copies the bytes: a hold that moved its bytes without the flush first would show
// as frames that changed.

#include "reset_state.h"
#include "shift.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct handed {
    const unsigned char *data;
    size_t length;
    int track;
};

std::vector<handed> unflushed;      // frames handed out since the last flush
std::vector<std::string> tracks(1); // the bytes of each track, by the order its cut came
std::vector<int> cut_tags;          // the tags of the cuts reached, in order
std::string relayed;                // what the relay got, in order
bool relayed_twice = false;         // a frame handed out relayed came unrelayed

void take_frame(const unsigned char *data, size_t length, BOOL was_relayed)
{
    if (shift_ms < 0 && !was_relayed) relayed_twice = true;
    unflushed.push_back({data, length, (int)tracks.size() - 1});
}

void take_cut(int tag)
{
    cut_tags.push_back(tag);
    tracks.emplace_back();
}

void take_relay(const unsigned char *data, size_t length)
{
    relayed.append(reinterpret_cast<const char *>(data), length);
}

void take_flush()
{
    for (const handed &frame : unflushed)
        tracks[frame.track].append(reinterpret_cast<const char *>(frame.data), frame.length);
    unflushed.clear();
}

const shift_output_t output = {take_frame, take_cut, take_relay, take_flush};

// frame_bytes: frame n's bytes, length long, each telling n, so a frame overwritten or out of
// order shows.
std::string frame_bytes(int n, size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>((n * 131 + (int)i) & 0xFF);
    return bytes;
}

class ShiftBounds : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_shared_state();
        unflushed.clear();
        tracks.assign(1, "");
        cut_tags.clear();
        relayed.clear();
        relayed_twice = false;
        shift_start(&output);
    }

    // feed: frames first..last-1 of length bytes and ticks each, from a buffer of the caller's
    // that is overwritten after each frame, as the chain's bytes are once flushed. Returns what
    // was fed.
    std::string feed(int first, int last, size_t length, long long ticks)
    {
        std::string fed;
        for (int n = first; n < last; n++) {
            take_flush(); // the caller's bytes are used before they go
            std::string bytes = frame_bytes(n, length);
            scratch.assign(bytes.begin(), bytes.end());
            shift_frame(scratch.data(), scratch.size(), ticks);
            fed += bytes;
        }
        take_flush();
        return fed;
    }

    std::string joined()
    {
        std::string all;
        for (const std::string &track : tracks)
            all += track;
        return all;
    }

    std::vector<unsigned char> scratch;
};

// More cuts within the offset than the shift keeps: the oldest are reached early, every cut
// is reached once and in order, and the tracks still join into the frames fed.
TEST_F(ShiftBounds, LaterCutsBeyondTheRoomAreReachedInOrder)
{
    shift_ms = 30000;
    std::string fed;
    const int cuts = SHIFT_CUTS + 8;
    for (int tag = 0; tag < cuts; tag++) {
        fed += feed(tag * 10, tag * 10 + 10, 100, 1000);
        shift_cut(tag);
    }
    fed += feed(cuts * 10, cuts * 10 + 10, 100, 1000);
    shift_end();
    take_flush();

    std::vector<int> expected;
    for (int tag = 0; tag < cuts; tag++)
        expected.push_back(tag);
    EXPECT_EQ(expected, cut_tags);
    EXPECT_EQ(fed, joined());
    // The first 8 had to be reached when the 17th to the 24th came, the rest at the end.
    for (int tag = 0; tag < 8; tag++)
        EXPECT_EQ(10u * 100, tracks[tag + 1].size()) << "track of cut " << tag;
}

// More frames than the hold has entries for (the shortest frames), then more bytes than it may
// take (the longest): the oldest frames leave early, every frame leaves once and unchanged, in
// order, and the relay had each as it came.
struct HoldRow {
    const char *name;
    int frames;
    size_t length;
};

class ShiftHold : public ShiftBounds, public ::testing::WithParamInterface<HoldRow>
{
};

TEST_P(ShiftHold, OldestFramesLeaveEarlyAndNothingIsLostOrChanged)
{
    const HoldRow &row = GetParam();
    shift_ms = -30000;
    const long long tick = 1; // far less than 30 s however many frames are held
    std::string fed = feed(0, row.frames / 2, row.length, tick);
    shift_cut(7);
    fed += feed(row.frames / 2, row.frames, row.length, tick);
    EXPECT_EQ(fed, relayed);
    EXPECT_LT(joined().size(), fed.size()); // the hold holds some back, and the rest is out
    shift_end();
    take_flush();

    EXPECT_EQ(fed, joined());
    EXPECT_EQ(std::vector<int>{7}, cut_tags);
    EXPECT_FALSE(relayed_twice);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ShiftHold,
                         ::testing::Values(HoldRow{"entries", 10000, 13},
                                           HoldRow{"bytes", 3000, 8000}),
                         row_name());

} // namespace
