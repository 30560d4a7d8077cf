// chain_test.cpp - unit tests of the frame chain: the search for a trusted run, whole frames in
// every split of the stream, breaks and resumes after junk, the junk count, cuts between frames,
// AAC in ADTS frames, the format test

#include "adts.h"
#include "chain.h"
#include "error.h"
#include "mpeg.h"
#include "reset_state.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace
{

//==== A recording output ====

// A frame handed out and not yet flushed: where it lies, and its bytes as they were then.
struct handed_frame {
    const unsigned char *data;
    size_t length;
    long long position;
    std::string bytes;
};

// What the chain sent to the output, in order.
struct recording {
    std::string trace;                 // "POSITION+LENGTH" per frame, "cutTAG" per cut
    std::string audio;                 // the frames' bytes, taken at the flush
    std::vector<handed_frame> pending; // handed out since the last flush
    std::vector<long long> positions;  // of every frame, in order
};

// The one recording of the test under way. Every test checks the chain's validity contract
// through it: a frame's bytes are copied when it is handed out and compared when they are
// used, at the chain's flush or, for frames in the bytes fed, before feed() lets them go.
recording record;

// add_word: append one word to the trace.
void add_word(const std::string &word)
{
    if (!record.trace.empty()) record.trace += ' ';
    record.trace += word;
}

// record_frames: the output's frames: note the frame and keep a copy to compare at the flush.
void record_frames(const unsigned char *data, size_t length, long long position)
{
    add_word(std::to_string(position) + "+" + std::to_string(length));
    record.pending.push_back({data, length, position, std::string((const char *)data, length)});
    record.positions.push_back(position);
}

// record_cut: the output's cut: note it between the frames.
void record_cut(int tag)
{
    add_word("cut" + std::to_string(tag));
}

// record_flush: take the bytes handed out; they must still be what they were when handed out,
// or the chain overwrote them before telling the output to use them.
void record_flush()
{
    for (const handed_frame &frame : record.pending) {
        const std::string now((const char *)frame.data, frame.length);
        EXPECT_TRUE(same_bytes(frame.bytes, now))
            << "frame at " << frame.position << " changed before the flush";
        record.audio += now;
    }
    record.pending.clear();
}

const chain_output_t recorder = {record_frames, record_cut, record_flush};

//==== Feeding ====

// feed: hand bytes to the chain from a buffer of their own, which is scribbled over and freed
// once chain_feed returns and the frames are used, as the recorder does before its receive
// buffer takes new bytes: the chain itself must have copied what it keeps.
void feed(const std::string &bytes)
{
    std::vector<unsigned char> block(bytes.begin(), bytes.end());
    chain_feed(block.data(), block.size());
    record_flush();
    for (unsigned char &byte : block)
        byte = 0xEE;
}

// feed_in_pieces: feed bytes as a first piece of `first` bytes (none when 0) and then pieces of
// `size` bytes, the last one shorter.
void feed_in_pieces(const std::string &bytes, size_t first, size_t size)
{
    size_t at = 0;
    if (first > 0 && first < bytes.size()) {
        feed(bytes.substr(0, first));
        at = first;
    }
    while (at < bytes.size()) {
        const size_t piece = bytes.size() - at < size ? bytes.size() - at : size;
        feed(bytes.substr(at, piece));
        at += piece;
    }
}

// traced_audio: the bytes of stream at the frames of the trace, in its order.
std::string traced_audio(const std::string &stream)
{
    std::string audio;
    size_t at = 0;
    while (at < record.trace.size()) {
        size_t end = record.trace.find(' ', at);
        if (end == std::string::npos) end = record.trace.size();
        const std::string word = record.trace.substr(at, end - at);
        const size_t plus = word.find('+');
        if (plus != std::string::npos)
            audio +=
                stream.substr(std::stoul(word.substr(0, plus)), std::stoul(word.substr(plus + 1)));
        at = end + 1;
    }
    return audio;
}

//==== Streams ====

// A stream built frame by frame, with the lengths it was built from.
struct built_stream {
    std::string bytes;
    std::vector<int> lengths;
};

// add_frame: one frame of length bytes with the header FF b1 b2 b3; seed makes it differ from
// its neighbours.
void add_frame(built_stream &stream, int length, unsigned char b1, unsigned char b2,
               unsigned char b3, int seed)
{
    stream.bytes += mpeg_frames(1, length, b1, b2, b3, (unsigned char)(seed % 251));
    stream.lengths.push_back(length);
}

// frames_trace: the trace of whole frames of the given lengths laid end to end from first.
std::string frames_trace(long long first, const std::vector<int> &lengths)
{
    std::string trace;
    for (int length : lengths) {
        if (!trace.empty()) trace += ' ';
        trace += std::to_string(first) + "+" + std::to_string(length);
        first += length;
    }
    return trace;
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz: 144 * 128000 / 44100 = 417.96 bytes a frame, so an
// encoder pads 24 frames in 25 (FF FB 92 .. = 418 bytes) and leaves one short (FF FB 90 .. =
// 417). Joint stereo switches its mode extension from frame to frame (64: 2, 44: 0).
built_stream padded_44100(int count)
{
    built_stream stream;
    for (int i = 0; i < count; i++) {
        const bool padded = i % 25 != 0;
        add_frame(stream, padded ? 418 : 417, 0xFB, padded ? 0x92 : 0x90, i % 3 == 1 ? 0x44 : 0x64,
                  i);
    }
    return stream;
}

// MPEG-2 Layer III, 64 kbit/s (index 8), 22050 Hz: 72 * 64000 / 22050 = 208.98 bytes, so all
// but about one frame in fifty are padded: FF F3 82 .. = 209 bytes, FF F3 80 .. = 208.
built_stream mpeg2_layer3_22050(int count)
{
    built_stream stream;
    for (int i = 0; i < count; i++) {
        const bool padded = i % 50 != 7;
        add_frame(stream, padded ? 209 : 208, 0xF3, padded ? 0x82 : 0x80, 0x64, i);
    }
    return stream;
}

// MPEG-1 Layer II, 192 kbit/s (index 10), 44100 Hz, stereo: 144 * 192000 / 44100 = 626.94
// bytes: FF FD A2 04 = 627 bytes padded, FF FD A0 04 = 626 every sixteenth frame.
built_stream layer2_44100(int count)
{
    built_stream stream;
    for (int i = 0; i < count; i++) {
        const bool padded = i % 16 != 0;
        add_frame(stream, padded ? 627 : 626, 0xFD, padded ? 0xA2 : 0xA0, 0x04, i);
    }
    return stream;
}

// The default frames: FF FB 90 64, 417 bytes each, never padded.
built_stream constant_417(int count)
{
    built_stream stream;
    for (int i = 0; i < count; i++)
        add_frame(stream, 417, 0xFB, 0x90, 0x64, i);
    return stream;
}

// Eight default frames (seed 0 or 1); they begin at 0, 417, 834, 1251, 1668, 2085, 2502, 2919
// and end at 3336.
std::string eight_frames(unsigned char seed = 0)
{
    return mpeg_frames(8, 417, 0xFB, 0x90, 0x64, seed);
}

// The verbose lines of one sane candidate.
std::string sane(long long position, int length)
{
    return "header is sane at: " + std::to_string(position) +
           "\nframe size ok with: " + std::to_string(length) + "\n";
}

//==== Fixture ====

// Every test starts the chain on the recorder, with the verbose lines going to a log file.
template <typename Base> struct chain_fixture : Base {
    std::string dir;

    void SetUp() override
    {
        reset_shared_state();
        record = recording();
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        (void)snprintf(logfile, sizeof logfile, "%s/verbose.log", dir.c_str());
        logging_errors = TRUE;
        chain_start(&mpeg_format, &recorder);
    }

    void TearDown() override
    {
        chain_end();
        EXPECT_TRUE(record.pending.empty()) << "frames left without a flush";
        reset_shared_state();
        remove_tree(dir);
    }

    std::string log_text() const
    {
        return read_file(dir + "/verbose.log");
    }
};

struct ChainTest : chain_fixture<::testing::Test> {
};

//==== Whole streams in every split ====

struct stream_row {
    std::string name;
    built_stream stream; // begins with its first frame at 0
    size_t first;        // the first piece, 0 for none
    size_t piece;        // then pieces of this many bytes
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const stream_row &row, std::ostream *os)
{
    *os << row.name;
}

// stream_rows: four kinds of stream, each fed whole, a byte at a time, in pieces around its
// frame length L (the unpadded one), split two bytes into every header of a constant stream
// (first piece L + 2, then L), and in blocks as stations send them.
std::vector<stream_row> stream_rows()
{
    struct kind {
        const char *name;
        built_stream stream;
        size_t length;
    };
    const kind kinds[] = {
        {"padded_44100", padded_44100(60), 417},
        {"constant_417", constant_417(40), 417},
        {"mpeg2_layer3_22050", mpeg2_layer3_22050(80), 208},
        {"layer2_44100", layer2_44100(40), 626},
    };
    std::vector<stream_row> rows;
    for (const kind &k : kinds) {
        const std::string name = k.name;
        rows.push_back({name + "_whole", k.stream, 0, k.stream.bytes.size()});
        rows.push_back({name + "_by_1", k.stream, 0, 1});
        rows.push_back({name + "_by_3", k.stream, 0, 3});
        rows.push_back({name + "_by_frame_less_1", k.stream, 0, k.length - 1});
        rows.push_back({name + "_by_frame", k.stream, 0, k.length});
        rows.push_back({name + "_by_frame_and_1", k.stream, 0, k.length + 1});
        rows.push_back({name + "_split_in_headers", k.stream, k.length + 2, k.length});
        rows.push_back({name + "_by_8192", k.stream, 0, 8192});
    }
    return rows;
}

struct ChainStream : chain_fixture<::testing::TestWithParam<stream_row>> {
};

// The stream comes out as its own frames, each whole, in order, from position 0; the first 200
// bytes of one more frame of the stream after them go nowhere.
TEST_P(ChainStream, HandsOutEveryFrameWhole)
{
    const stream_row &row = GetParam();
    const std::string tail = row.stream.bytes.substr(0, 200);
    feed_in_pieces(row.stream.bytes + tail, row.first, row.piece);
    chain_end();

    EXPECT_EQ(frames_trace(0, row.stream.lengths), record.trace);
    EXPECT_TRUE(same_bytes(row.stream.bytes, record.audio));
}

INSTANTIATE_TEST_SUITE_P(Splits, ChainStream, ::testing::ValuesIn(stream_rows()), row_name());

//==== Real audio ====

struct audio_row {
    const char *name;
    const char *file; // in the test data directory
    int frames;       // in the file
    size_t first;     // the first piece
    size_t piece;     // the pieces after it
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const audio_row &row, std::ostream *os)
{
    *os << row.name;
}

// Frame counts as tests/data/README.md's files have them; the pieces are chosen to end inside
// headers and frames of every file at changing offsets.
const audio_row audio_rows[] = {
    {"mpeg1_layer3_44100", "mpeg1_l3_128k_44100.mp3", 40, 102, 333},
    {"mpeg1_layer3_48000", "mpeg1_l3_128k_48000.mp3", 43, 1, 385},
    {"mpeg2_layer3_22050", "mpeg2_l3_64k_22050.mp3", 41, 7, 1000},
    {"mpeg25_layer3_11025", "mpeg25_l3_32k_11025.mp3", 22, 3, 4},
    {"mpeg1_layer2_44100", "mpeg1_l2_192k_44100.mp2", 39, 0, 4096},
    {"mpeg2_layer2_22050", "mpeg2_l2_64k_22050.mp2", 20, 0, 1},
};

struct ChainRealAudio : chain_fixture<::testing::TestWithParam<audio_row>> {
};

// After 100 bytes of junk, an encoder's file comes out byte for byte, its first frame at
// position 100, however it is split; three bytes of a header after it go nowhere.
TEST_P(ChainRealAudio, ComesOutWhole)
{
    const audio_row &row = GetParam();
    const std::string file = read_file(std::string(KESTRUNE_TEST_DATA) + "/" + row.file);
    ASSERT_FALSE(file.empty()) << "cannot read " << row.file;
    feed_in_pieces(junk(100) + file + "\xFF\xFB\x90", row.first, row.piece);
    chain_end();

    EXPECT_TRUE(same_bytes(file, record.audio));
    ASSERT_FALSE(record.positions.empty());
    EXPECT_EQ(100, record.positions.front());
    EXPECT_EQ((size_t)row.frames, record.positions.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChainRealAudio, ::testing::ValuesIn(audio_rows), row_name());

//==== False starts ====

// headers_at_417: six default frames, the one numbered `odd` (0 to 5) with header bytes b1 b2
// b3 instead, still 417 bytes long.
std::string headers_at_417(int odd, unsigned char b1, unsigned char b2, unsigned char b3)
{
    std::string bytes;
    for (int i = 0; i < 6; i++)
        bytes += i == odd ? mpeg_frames(1, 417, b1, b2, b3, 9)
                          : mpeg_frames(1, 417, 0xFB, 0x90, 0x64, 9);
    return bytes;
}

struct false_start_row {
    const char *name;
    std::string before; // what comes before the stream: no trusted run
    std::string log;    // the verbose lines, the stream's own candidate last
    long long first;    // where the stream's first frame lies
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const false_start_row &row, std::ostream *os)
{
    *os << row.name;
}

// Each prefix ends in 1000 bytes of junk, so that nothing in it can chain into the stream.
std::vector<false_start_row> false_start_rows()
{
    const std::string gap = junk(1000, 3);
    // Six headers at 0 to 2085, the stream after the gap at 2502 + 1000 = 3502. The headers of
    // the default stream are each judged in turn and fail where the odd one is met.
    const std::string six_judged = sane(0, 417) + sane(417, 417) + sane(834, 417) +
                                   sane(1251, 417) + sane(1668, 417) + sane(2085, 417);
    // Five frames and a junk byte before the sixth header (at 2086): every candidate from 0 to
    // 1668 finds junk at 2085, the one at 2086 finds the gap at 2503. Stream at 2503 + 1000.
    const std::string shifted = mpeg_frames(5, 417, 0xFB, 0x90, 0x64, 9) + "\x01" +
                                mpeg_frames(1, 417, 0xFB, 0x90, 0x64, 9);
    return {
        {"junk", gap, sane(1000, 417), 1000},
        // Five frames end at 2085; the stream begins at 2085 + 1000.
        {"five_frames", mpeg_frames(5, 417, 0xFB, 0x90, 0x64, 9) + gap,
         sane(0, 417) + sane(417, 417) + sane(834, 417) + sane(1251, 417) + sane(1668, 417) +
             sane(3085, 417),
         3085},
        {"sixth_header_a_byte_late", shifted + gap,
         sane(0, 417) + sane(417, 417) + sane(834, 417) + sane(1251, 417) + sane(1668, 417) +
             sane(2086, 417) + sane(3503, 417),
         3503},
        // The fourth header (at 1251) differs in a field that does not change the length.
        {"crc_in_one_header", headers_at_417(3, 0xFA, 0x90, 0x64) + gap,
         six_judged + sane(3502, 417), 3502},
        {"mode_in_one_header", headers_at_417(3, 0xFB, 0x90, 0x24) + gap,
         six_judged + sane(3502, 417), 3502},
        {"private_bit_in_one_header", headers_at_417(3, 0xFB, 0x91, 0x64) + gap,
         six_judged + sane(3502, 417), 3502},
        {"copyright_in_one_header", headers_at_417(5, 0xFB, 0x90, 0x6C) + gap,
         six_judged + sane(3502, 417), 3502},
    };
}

struct ChainFalseStart : chain_fixture<::testing::TestWithParam<false_start_row>> {
};

// No frame of a false candidate is handed out, fed in pieces of 100 or whole; the stream's own
// frames all are, and the first start is no resume.
TEST_P(ChainFalseStart, StartsAtTheStream)
{
    const false_start_row &row = GetParam();
    const std::string stream = eight_frames();
    feed_in_pieces(row.before + stream, 0, 100);
    chain_end();

    EXPECT_EQ(frames_trace(row.first, std::vector<int>(8, 417)), record.trace);
    EXPECT_TRUE(same_bytes(stream, record.audio));
    EXPECT_EQ(row.log, log_text());
}

INSTANTIATE_TEST_SUITE_P(Chain, ChainFalseStart, ::testing::ValuesIn(false_start_rows()),
                         row_name());

//==== Breaks and resumes ====

struct break_row {
    const char *name;
    std::string between; // what comes between two runs of eight frames
    std::string after;   // the second run
    size_t piece;        // fed in pieces of this many bytes
    std::string trace;
    std::string log;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const break_row &row, std::ostream *os)
{
    *os << row.name;
}

// The first run is eight_frames() at 0 to 3336, so every break is at audio byte 3336 but one.
// A frame goes out only once the header after it confirms it: at a break, the frame before it
// is taken for damaged and dropped, and counts as skipped. So the first run gives frames 0 to
// 6, up to 2919, and the second run comes out whole, its last frame confirmed by the end.
std::vector<break_row> break_rows()
{
    const std::string first_run = "0+417 417+417 834+417 1251+417 1668+417 2085+417 2502+417";
    const std::string broken = "frame chain broken at audio byte 3336, 1 damaged frame dropped\n";
    // The second run of 417-byte frames at 3636 (after 300 bytes of junk).
    const std::string after_300 = " 3636+417 4053+417 4470+417 4887+417 5304+417 5721+417 "
                                  "6138+417 6555+417";
    const std::string junk_log = sane(0, 417) + broken + sane(3636, 417) +
                                 "frame chain resumed at audio byte 3636, 717 bytes skipped\n";
    // A frame whose header lost its sync byte: 417 + 417 bytes skipped, the run resumes at 3753.
    std::string damaged = mpeg_frames(1, 417, 0xFB, 0x90, 0x64, 5);
    damaged[0] = 0x00;
    // FF FB 94 64 is 128 kbit/s at 48000 Hz: 144 * 128000 / 48000 = 384 bytes, of another
    // stream; it is a candidate of its own, broken by the 44100 Hz header at 3336 + 384 = 3720.
    const std::string foreign = mpeg_frames(1, 384, 0xFB, 0x94, 0x64, 5);
    // The station goes on in MPEG-2 Layer III (FF F3 80 64, 208 bytes) without a gap.
    const std::string mpeg2 = mpeg_frames(8, 208, 0xF3, 0x80, 0x64, 1);
    return {
        {"junk_between", junk(300, 4), eight_frames(1), 100, first_run + after_300, junk_log},
        // Fed whole, the run is found in the search's hold and breaks while walking it; a byte
        // at a time, the break is found in a header completed across feeds.
        {"junk_between_fed_whole", junk(300, 4), eight_frames(1), 100000, first_run + after_300,
         junk_log},
        {"junk_between_fed_by_the_byte", junk(300, 4), eight_frames(1), 1, first_run + after_300,
         junk_log},
        {"damaged_header", damaged, eight_frames(1), 100,
         first_run + " 3753+417 4170+417 4587+417 5004+417 5421+417 5838+417 6255+417 6672+417",
         sane(0, 417) + broken + sane(3753, 417) +
             "frame chain resumed at audio byte 3753, 834 bytes skipped\n"},
        {"foreign_frame", foreign, eight_frames(1), 100,
         first_run + " 3720+417 4137+417 4554+417 4971+417 5388+417 5805+417 6222+417 6639+417",
         sane(0, 417) + broken + sane(3336, 384) + sane(3720, 417) +
             "frame chain resumed at audio byte 3720, 801 bytes skipped\n"},
        // Fed whole, 70000 bytes of junk overflow the 65536-byte hold after its first run was
        // handed out from it: the hold must be flushed before it is compacted, or those frames
        // change under the output.
        {"junk_past_the_hold_fed_whole", junk(70000, 4), eight_frames(1), 100000,
         first_run + " " + frames_trace(73336, std::vector<int>(8, 417)),
         sane(0, 417) + broken + sane(73336, 417) +
             "frame chain resumed at audio byte 73336, 70417 bytes skipped\n"},
        {"other_stream_follows", "", mpeg2, 100,
         first_run + " 3336+208 3544+208 3752+208 3960+208 4168+208 4376+208 4584+208 4792+208",
         sane(0, 417) + broken + sane(3336, 208) +
             "frame chain resumed at audio byte 3336, 417 bytes skipped\n"},
    };
}

struct ChainBreak : chain_fixture<::testing::TestWithParam<break_row>> {
};

// What lies between the runs goes nowhere, with the frame before the break; the rest of both
// runs comes out whole.
TEST_P(ChainBreak, ResumesAfterTheBreak)
{
    const break_row &row = GetParam();
    const std::string first = eight_frames();
    feed_in_pieces(first + row.between + row.after, 0, row.piece);
    chain_end();

    EXPECT_EQ(row.trace, record.trace);
    EXPECT_TRUE(same_bytes(first.substr(0, 2919) + row.after, record.audio));
    EXPECT_EQ(row.log, log_text());
}

// A trusted run may show more header forms than the chain remembers (four): joint stereo with
// each of its four mode extensions (byte 3: 44, 54, 64, 74), padded or not (byte 2: 90, 92),
// eight forms of one stream, 417 bytes and 418 padded, cycling. Every frame comes out, in
// order, each a form the chain met again after it was forgotten.
TEST_F(ChainTest, RunOfMoreHeaderFormsThanRememberedGoesOn)
{
    std::string stream;
    std::vector<int> lengths;
    for (int i = 0; i < 24; i++) {
        const bool padded = i % 2 == 1;
        const unsigned char mode = (unsigned char)(0x44 + 0x10 * ((i / 2) % 4));
        stream +=
            mpeg_frames(1, padded ? 418 : 417, 0xFB, padded ? 0x92 : 0x90, mode, (unsigned char)i);
        lengths.push_back(padded ? 418 : 417);
    }
    feed_in_pieces(stream, 0, 100);
    chain_end();
    EXPECT_EQ(frames_trace(0, lengths), record.trace);
    EXPECT_TRUE(same_bytes(stream, record.audio));
}

// Bytes missing inside a frame, as from a server that drops data for a slow listener: frame 8
// at 3336 lost its bytes 100 to 199, so the next frames follow it at 3653 and the header
// expected at 3753 is frame 9's byte 100. Frame 8, which holds frame 9's first 100 bytes in its
// tail, is dropped as damaged; the search resumes at frame 10, 3653 + 417 = 4070, and frames
// 10 to 16 come out. Frames 0 to 7 are all confirmed, frame 7 by frame 8's header.
TEST_F(ChainTest, FrameThatLostBytesIsDropped)
{
    const std::string first = eight_frames();
    std::string cut = mpeg_frames(1, 417, 0xFB, 0x90, 0x64, 3);
    cut.erase(100, 100);
    const std::string rest = eight_frames(1);
    for (size_t piece : {(size_t)1, (size_t)100, (size_t)100000}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        record = recording();
        write_file(dir + "/verbose.log", "");
        chain_start(&mpeg_format, &recorder);
        feed_in_pieces(first + cut + rest, 0, piece);
        chain_end();
        EXPECT_EQ(frames_trace(0, std::vector<int>(8, 417)) + " " +
                      frames_trace(4070, std::vector<int>(7, 417)),
                  record.trace);
        EXPECT_TRUE(same_bytes(first + rest.substr(417), record.audio));
        EXPECT_EQ(
            sane(0, 417) + "frame chain broken at audio byte 3753, 1 damaged frame dropped\n" +
                sane(4070, 417) + "frame chain resumed at audio byte 4070, 734 bytes skipped\n",
            log_text());
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, ChainBreak, ::testing::ValuesIn(break_rows()), row_name());

//==== Junk count ====

struct junk_row {
    const char *name;
    std::string stream;
    size_t piece;
    long long junk; // chain_junk() once it is all fed
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const junk_row &row, std::ostream *os)
{
    *os << row.name;
}

// 262145 bytes is one past the recorder's limit of 256 KiB; the search holds 64 KiB at a time,
// so the count must survive dropping what the search left behind.
std::vector<junk_row> junk_rows()
{
    return {
        {"junk_only", junk(1000), 100, 1000},
        {"junk_past_the_limit", junk(262145), 8192, 262145},
        // Five frames are no run yet: all 5 * 417 bytes count.
        {"five_frames_undecided", mpeg_frames(5, 417), 100, 2085},
        {"run_holds", eight_frames(), 100, 0},
        {"run_holds_in_a_split_header", eight_frames() + "\xFF\xFB", 100, 0},
        // The break drops the frame before the junk, unconfirmed: its 417 bytes count too.
        {"junk_after_a_run", eight_frames() + junk(300), 100, 717},
        {"junk_after_a_run_past_the_limit", eight_frames() + junk(262145), 4096, 262562},
        // The three frames after the junk are no run yet: 417 + 300 + 3 * 417 since the last
        // frame handed out.
        {"undecided_resume", eight_frames() + junk(300) + mpeg_frames(3, 417, 0xFB, 0x90, 0x64, 1),
         100, 1968},
        {"resumed", eight_frames() + junk(300) + eight_frames(1), 100, 0},
    };
}

struct ChainJunk : chain_fixture<::testing::TestWithParam<junk_row>> {
};

TEST_P(ChainJunk, CountsSinceTheLastWholeFrame)
{
    const junk_row &row = GetParam();
    feed_in_pieces(row.stream, 0, row.piece);
    EXPECT_EQ(row.junk, chain_junk());
}

INSTANTIATE_TEST_SUITE_P(Chain, ChainJunk, ::testing::ValuesIn(junk_rows()), row_name());

//==== Cuts ====

enum op_kind { FEED, CUT, CUT_DROPPING, END };

// One step: feed the next `count` bytes of the stream, cut with tag `count`, or end.
struct op {
    op_kind kind;
    size_t count;
};

struct cut_row {
    std::string name;
    std::string stream;
    std::vector<op> ops; // the rest of the stream is fed after them, then the chain ended
    std::string trace;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const cut_row &row, std::ostream *os)
{
    *os << row.name;
}

// cut_rows: eight_frames() unless said otherwise: frames at 0, 417, 834, 1251, 1668, 2085,
// 2502, 2919, ending at 417, ..., 3336. Holding starts once the sixth header (at 2085) is in;
// before that a cut waits for the search.
std::vector<cut_row> cut_rows()
{
    const std::string eight = eight_frames();
    const std::string to_2085 = "0+417 417+417 834+417 1251+417 1668+417";
    std::vector<op> many = {{FEED, 1000}, {CUT, 0}};
    for (size_t tag = 1; tag <= 16; tag++) {
        many.push_back({FEED, 1});
        many.push_back({CUT, tag});
    }
    return {
        // The frame 2502..2919 ends at the cut: it stays before it.
        {"at_a_frame_end",
         eight,
         {{FEED, 2919}, {CUT, 1}},
         to_2085 + " 2085+417 2502+417 cut1 2919+417"},
        {"at_a_frame_end_dropping",
         eight,
         {{FEED, 2919}, {CUT_DROPPING, 1}},
         to_2085 + " 2085+417 2502+417 cut1 2919+417"},
        // One byte earlier the frame 2502..2919 straddles the cut: after it, or nowhere.
        {"a_byte_before_a_frame_end",
         eight,
         {{FEED, 2918}, {CUT, 1}},
         to_2085 + " 2085+417 cut1 2502+417 2919+417"},
        {"a_byte_before_a_frame_end_dropping",
         eight,
         {{FEED, 2918}, {CUT_DROPPING, 1}},
         to_2085 + " 2085+417 cut1 2919+417"},
        // Two bytes into the header at 2919: that frame straddles the cut.
        {"inside_a_header",
         eight,
         {{FEED, 2921}, {CUT, 1}},
         to_2085 + " 2085+417 2502+417 cut1 2919+417"},
        {"inside_a_header_dropping",
         eight,
         {{FEED, 2921}, {CUT_DROPPING, 1}},
         to_2085 + " 2085+417 2502+417 cut1"},
        // At 834 the run is not confirmed yet: the cut waits, and the frame ending there stays
        // before it.
        {"while_searching_at_a_frame_end",
         eight,
         {{FEED, 834}, {CUT, 1}},
         "0+417 417+417 cut1 834+417 1251+417 1668+417 2085+417 2502+417 2919+417"},
        {"while_searching_at_a_frame_end_dropping",
         eight,
         {{FEED, 834}, {CUT_DROPPING, 1}},
         "0+417 417+417 cut1 834+417 1251+417 1668+417 2085+417 2502+417 2919+417"},
        // At 1000 the run is not confirmed yet; the frames ending at 417 and 834 still come
        // before the cut once it is, the one at 834..1251 after it (or nowhere).
        {"while_searching",
         eight,
         {{FEED, 1000}, {CUT, 1}},
         "0+417 417+417 cut1 834+417 1251+417 1668+417 2085+417 2502+417 2919+417"},
        {"while_searching_dropping",
         eight,
         {{FEED, 1000}, {CUT_DROPPING, 1}},
         "0+417 417+417 cut1 1251+417 1668+417 2085+417 2502+417 2919+417"},
        // 500 bytes of junk first: the cut at 200 lies before every frame.
        {"in_junk_before_the_run",
         junk(500) + eight,
         {{FEED, 200}, {CUT_DROPPING, 1}},
         "cut1 500+417 917+417 1334+417 1751+417 2168+417 2585+417 3002+417 3419+417"},
        // After a break at 3336, which drops the frame 2919..3336 before it, and 300 bytes of
        // junk the run resumes at 3636; the cut at 3500 comes before all of it.
        {"in_junk_after_a_break",
         eight + junk(300) + eight_frames(1),
         {{FEED, 3500}, {CUT, 1}},
         to_2085 + " 2085+417 2502+417 cut1 3636+417 4053+417 4470+417 4887+417 " +
             "5304+417 5721+417 6138+417 6555+417"},
        // Cuts at 300, 1000 and 1500, all while searching: before the frame 0..417, between
        // 417..834 and 834..1251, and through 1251..1668, which goes nowhere.
        {"queued",
         eight,
         {{FEED, 300}, {CUT, 1}, {FEED, 700}, {CUT, 2}, {FEED, 500}, {CUT_DROPPING, 3}},
         "cut1 0+417 417+417 cut2 834+417 cut3 1668+417 2085+417 2502+417 2919+417"},
        // Two titles in a row: both cuts at 1000, in order.
        {"two_at_one_position",
         eight,
         {{FEED, 1000}, {CUT, 1}, {CUT, 2}},
         "0+417 417+417 cut1 cut2 834+417 1251+417 1668+417 2085+417 2502+417 2919+417"},
        // Cuts 0 at 1000 and 1 to 16 at 1001 to 1016, all while searching: the seventeenth
        // finds the queue full and settles cut 0 at once, before any frame.
        {"more_than_the_queue_holds", eight, many,
         "cut0 0+417 417+417 cut1 cut2 cut3 cut4 cut5 cut6 cut7 cut8 cut9 cut10 cut11 cut12 "
         "cut13 cut14 cut15 cut16 834+417 1251+417 1668+417 2085+417 2502+417 2919+417"},
        // The end drops the incomplete frame at 2919, also with only two bytes of its header.
        {"end_inside_a_frame", eight, {{FEED, 3000}, {END, 0}}, to_2085 + " 2085+417 2502+417"},
        {"end_inside_a_header", eight, {{FEED, 2921}, {END, 0}}, to_2085 + " 2085+417 2502+417"},
        // Five frames never make a run: the end still reaches the cut waiting at 1000.
        {"end_reaches_a_waiting_cut",
         mpeg_frames(5, 417),
         {{FEED, 1000}, {CUT, 1}, {END, 0}},
         "cut1"},
    };
}

struct ChainCut : chain_fixture<::testing::TestWithParam<cut_row>> {
};

TEST_P(ChainCut, FramesFallOnTheirSide)
{
    const cut_row &row = GetParam();
    size_t at = 0;
    bool ended = false;
    for (const op &step : row.ops) {
        if (step.kind == FEED) {
            feed(row.stream.substr(at, step.count));
            at += step.count;
        } else if (step.kind == END) {
            chain_end();
            ended = true;
        } else {
            chain_cut((int)step.count, step.kind == CUT_DROPPING ? TRUE : FALSE);
        }
    }
    if (!ended) {
        feed(row.stream.substr(at));
        chain_end();
    }
    EXPECT_EQ(row.trace, record.trace);
    EXPECT_TRUE(same_bytes(traced_audio(row.stream), record.audio));
}

INSTANTIATE_TEST_SUITE_P(Chain, ChainCut, ::testing::ValuesIn(cut_rows()), row_name());

//==== Frames of many feeds used at once ====

// The recorder keeps the bytes of every block in its receive buffer and writes the frames of
// many feeds at once. 200 frames of 417 (0 to 83400) fed in kept pieces of 1000 bytes: 83 of
// them straddle a piece's end and are completed in the chain's own copies, 34611 bytes in all,
// more than one area of copies holds. Each must stay as handed out until the chain flushes;
// nothing is used before the end, and then the frames are the whole stream.
TEST_F(ChainTest, CopiedFramesLastUntilTheFlush)
{
    const std::string stream = constant_417(200).bytes;
    std::vector<std::vector<unsigned char>> kept;
    for (size_t at = 0; at < stream.size(); at += 1000) {
        const std::string piece = stream.substr(at, 1000);
        kept.emplace_back(piece.begin(), piece.end());
        chain_feed(kept.back().data(), kept.back().size());
    }
    chain_end();
    EXPECT_TRUE(record.pending.empty());
    EXPECT_TRUE(same_bytes(stream, record.audio));
}

//==== AAC in ADTS frames ====

std::string data_file(const char *name)
{
    return read_file(std::string(KESTRUNE_TEST_DATA) + "/" + name);
}

// Frame counts as tests/data/README.md's AAC files have them; the pieces end inside headers
// (7 bytes) and frames at changing offsets.
const audio_row adts_audio_rows[] = {
    {"lc_stereo_44100", "aac_lc_96k_stereo_44100.aac", 45, 3, 250},
    {"lc_mono_44100", "aac_lc_64k_mono_44100.aac", 45, 0, 1},
    {"lc_stereo_48000", "aac_lc_96k_stereo_48000.aac", 48, 5, 7},
    {"lc_mono_48000", "aac_lc_64k_mono_48000.aac", 48, 0, 8192},
};

struct ChainAdtsAudio : chain_fixture<::testing::TestWithParam<audio_row>> {
};

// The chain follows ADTS frames as it does MPEG audio: after 100 bytes of junk the file comes
// out byte for byte from position 100, and three bytes of one more header go nowhere.
TEST_P(ChainAdtsAudio, ComesOutWhole)
{
    const audio_row &row = GetParam();
    const std::string file = data_file(row.file);
    ASSERT_FALSE(file.empty()) << "cannot read " << row.file;
    chain_start(&adts_format, &recorder);
    feed_in_pieces(junk(100) + file + "\xFF\xF1\x50", row.first, row.piece);
    chain_end();

    EXPECT_TRUE(same_bytes(file, record.audio));
    ASSERT_FALSE(record.positions.empty());
    EXPECT_EQ(100, record.positions.front());
    EXPECT_EQ((size_t)row.frames, record.positions.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChainAdtsAudio, ::testing::ValuesIn(adts_audio_rows),
                         row_name());

struct adts_switch_row {
    const char *name;
    const char *first;  // file at position 100, after 100 bytes of junk
    size_t last_frame;  // the length of its last frame
    int gap;            // bytes of junk after it
    const char *second; // file after the gap
    const char *log;    // the chain's verbose lines from the break on
};

// Another channel configuration or rate is another stream: its first header breaks the chain,
// and the search trusts it again at once; its first frame is 262, 227 and 206 bytes
// (ffprobe -show_packets). Positions: 100 + 8757 = 8857; 100 + 12614 = 12714;
// 100 + 12620 = 12720, and 50 bytes of junk later 12770. The first file's last frame, which no
// header of its stream confirms, is dropped: 12, 14 and 242 bytes (ffprobe again).
const adts_switch_row adts_switch_rows[] = {
    {"mono_to_stereo", "aac_lc_64k_mono_44100.aac", 12, 0, "aac_lc_96k_stereo_44100.aac",
     "frame chain broken at audio byte 8857, 1 damaged frame dropped\nheader is sane at: 8857\n"
     "frame size ok with: 262\nframe chain resumed at audio byte 8857, 12 bytes skipped\n"},
    {"44100_to_48000", "aac_lc_96k_stereo_44100.aac", 14, 0, "aac_lc_96k_stereo_48000.aac",
     "frame chain broken at audio byte 12714, 1 damaged frame dropped\nheader is sane at: 12714\n"
     "frame size ok with: 227\nframe chain resumed at audio byte 12714, 14 bytes skipped\n"},
    {"junk_between", "aac_lc_96k_stereo_48000.aac", 242, 50, "aac_lc_64k_mono_48000.aac",
     "frame chain broken at audio byte 12720, 1 damaged frame dropped\nheader is sane at: 12770\n"
     "frame size ok with: 206\nframe chain resumed at audio byte 12770, 292 bytes skipped\n"},
};

void PrintTo(const adts_switch_row &row, std::ostream *os)
{
    *os << row.name;
}

struct ChainAdtsSwitch : chain_fixture<::testing::TestWithParam<adts_switch_row>> {
};

TEST_P(ChainAdtsSwitch, ResumesWithTheNewStream)
{
    const adts_switch_row &row = GetParam();
    const std::string first = data_file(row.first);
    const std::string second = data_file(row.second);
    ASSERT_FALSE(first.empty() || second.empty());
    be_verbose(TRUE);
    chain_start(&adts_format, &recorder);
    feed_in_pieces(junk(100) + first + junk(row.gap, 1) + second, 0, 1000);
    chain_end();

    EXPECT_TRUE(same_bytes(first.substr(0, first.size() - row.last_frame) + second, record.audio));
    const std::string log = log_text();
    const size_t broken = log.find("frame chain broken");
    ASSERT_NE(std::string::npos, broken) << log;
    EXPECT_EQ(row.log, log.substr(broken));
}

INSTANTIATE_TEST_SUITE_P(Adts, ChainAdtsSwitch, ::testing::ValuesIn(adts_switch_rows), row_name());

//==== The format test ====

struct has_run_row {
    const char *name;
    const char *file;             // in the test data directory
    size_t length;                // of its first bytes tested, 0 for all
    const frame_format_t *format; // the format asked about
    BOOL has_run;
};

// The first six frames of aac_lc_96k_stereo_44100.aac begin at 0, 262, 572, 815, 1128 and
// 1408 (ffprobe -show_packets): 1415 bytes hold the sixth header whole, 1414 do not.
const has_run_row has_run_rows[] = {
    {"mpeg_as_mpeg", "mpeg1_l3_128k_48000.mp3", 0, &mpeg_format, TRUE},
    {"mpeg_as_adts", "mpeg1_l3_128k_48000.mp3", 0, &adts_format, FALSE},
    {"adts_as_adts", "aac_lc_96k_stereo_44100.aac", 0, &adts_format, TRUE},
    {"adts_as_mpeg", "aac_lc_96k_stereo_44100.aac", 0, &mpeg_format, FALSE},
    {"sixth_header_whole", "aac_lc_96k_stereo_44100.aac", 1415, &adts_format, TRUE},
    {"sixth_header_short_a_byte", "aac_lc_96k_stereo_44100.aac", 1414, &adts_format, FALSE},
};

void PrintTo(const has_run_row &row, std::ostream *os)
{
    *os << row.name;
}

struct ChainHasRun : chain_fixture<::testing::TestWithParam<has_run_row>> {
};

// The test leaves the chain alone: the frames fed after it still come out.
TEST_P(ChainHasRun, TellsTheFormat)
{
    const has_run_row &row = GetParam();
    std::string bytes = junk(300) + data_file(row.file);
    if (row.length > 0) bytes.resize(300 + row.length);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    EXPECT_EQ(row.has_run, chain_has_run(row.format, data, bytes.size()));
    feed(eight_frames());
    chain_end();
    EXPECT_EQ(frames_trace(0, std::vector<int>(8, 417)), record.trace);
}

INSTANTIATE_TEST_SUITE_P(Formats, ChainHasRun, ::testing::ValuesIn(has_run_rows), row_name());

} // namespace
