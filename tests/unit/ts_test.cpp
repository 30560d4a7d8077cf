// ts_test.cpp - unit tests of the transport stream reader: audio and timed-ID3 PES in every
// split, lost sync, continuity breaks, segments without audio, PES headers and adaptation
// fields good and hostile, the choice of program, and segments made by ffmpeg

#include "adts.h"
#include "hlskit.h"
#include "mpeg.h"
#include "reset_state.h"
#include "testkit.h"
#include "ts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace
{

//==== A recording output ====

// What the reader sent to the output during one segment.
struct events {
    std::string audio;                                  // every audio byte, in order
    std::vector<std::pair<size_t, long long>> starts;   // each PES start: audio offset, PTS
    std::vector<size_t> breaks;                         // audio offset of each discontinuity
    std::vector<std::pair<std::string, long long>> id3; // each timed-ID3 payload and its PTS
    std::vector<int> types;                             // each stream_type told
    std::vector<std::string> no_audio;                  // each reason given
    long long skipped = 0;                              // ts_skipped after the end
    bool pts_kept = true;   // every later piece of a PES repeated its PTS (none after a break)
    bool type_first = true; // no audio byte came before a stream type
    long long piece_pts = TS_NO_PTS;
};

events got;

void on_audio(const unsigned char *data, size_t length, long long pts, BOOL pes_start)
{
    EXPECT_GT(length, 0u) << "an empty audio piece";
    if (got.types.empty()) got.type_first = false;
    if (pes_start) {
        got.starts.push_back({got.audio.size(), pts});
        got.piece_pts = pts;
    } else if (pts != got.piece_pts) {
        got.pts_kept = false;
    }
    got.audio.append(reinterpret_cast<const char *>(data), length);
}

void on_id3(const unsigned char *data, size_t length, long long pts)
{
    got.id3.push_back({std::string(reinterpret_cast<const char *>(data), length), pts});
}

void on_type(int type)
{
    got.types.push_back(type);
}

void on_break()
{
    got.breaks.push_back(got.audio.size());
    got.piece_pts = TS_NO_PTS;
}

void on_no_audio(const char *reason)
{
    got.no_audio.push_back(reason);
}

const ts_output_t recorder = {on_audio, on_id3, on_type, on_break, on_no_audio};

//==== Feeding ====

// The ways a segment is cut into feeds: whole, in pieces of a fixed length (1 byte, a few,
// around a packet), or in pieces of 1 to `random` bytes from a fixed sequence.
struct split {
    const char *name;
    size_t piece;  // fixed length, 0 for random pieces
    size_t random; // the longest random piece
};
const split splits[] = {
    {"whole", 1 << 30, 0}, {"by_1", 1, 0},     {"by_7", 7, 0},         {"by_187", 187, 0},
    {"by_188", 188, 0},    {"by_189", 189, 0}, {"random_400", 0, 400}, {"random_9", 0, 9},
};

// read_segment: start the reader, feed it segment cut as s says, end it; what came out.
events read_segment(const std::string &segment, const split &s)
{
    got = events();
    ts_start(&recorder);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(segment.data());
    unsigned state = 12345;
    for (size_t at = 0; at < segment.size();) {
        state = state * 1103515245u + 12345u;
        size_t piece = s.piece != 0 ? s.piece : 1 + (state >> 8) % s.random;
        if (piece > segment.size() - at) piece = segment.size() - at;
        ts_feed(bytes + at, piece);
        at += piece;
    }
    ts_end();
    got.skipped = ts_skipped();
    return got;
}

events read_whole(const std::string &segment)
{
    return read_segment(segment, splits[0]);
}

//==== Expectations ====

// audio_of: the audio bytes of the PES list, in order.
std::string audio_of(const std::vector<ts_pes> &pes)
{
    std::string audio;
    for (const ts_pes &p : pes)
        if (!p.id3) audio += p.payload;
    return audio;
}

// starts_of: where each audio PES of the list begins in the audio, with its PTS.
std::vector<std::pair<size_t, long long>> starts_of(const std::vector<ts_pes> &pes)
{
    std::vector<std::pair<size_t, long long>> starts;
    size_t at = 0;
    for (const ts_pes &p : pes) {
        if (p.id3) continue;
        starts.push_back({at, p.pts < 0 ? TS_NO_PTS : p.pts});
        at += p.payload.size();
    }
    return starts;
}

// id3_of: the timed-ID3 payloads of the list with their PTS.
std::vector<std::pair<std::string, long long>> id3_of(const std::vector<ts_pes> &pes)
{
    std::vector<std::pair<std::string, long long>> tags;
    for (const ts_pes &p : pes)
        if (p.id3) tags.push_back({p.payload, p.pts < 0 ? TS_NO_PTS : p.pts});
    return tags;
}

// expect_clean: the events of a segment of pes with the audio type, read without a fault.
void expect_clean(const events &e, const std::vector<ts_pes> &pes, int type)
{
    EXPECT_TRUE(same_bytes(audio_of(pes), e.audio));
    EXPECT_EQ(starts_of(pes), e.starts);
    EXPECT_EQ(id3_of(pes), e.id3);
    EXPECT_EQ(std::vector<int>{type}, e.types);
    EXPECT_TRUE(e.breaks.empty()) << "a break at " << e.breaks[0];
    EXPECT_TRUE(e.no_audio.empty());
    EXPECT_EQ(0, e.skipped);
    EXPECT_TRUE(e.pts_kept);
    EXPECT_TRUE(e.type_first);
}

//==== Packets by hand ====

std::vector<std::string> packets_of(const std::string &segment)
{
    std::vector<std::string> packets;
    for (size_t at = 0; at + 188 <= segment.size(); at += 188)
        packets.push_back(segment.substr(at, 188));
    return packets;
}

std::string join(const std::vector<std::string> &packets)
{
    std::string segment;
    for (const std::string &p : packets)
        segment += p;
    return segment;
}

int pid_of(const std::string &packet)
{
    return ((packet[1] & 0x1F) << 8) | (unsigned char)packet[2];
}

bool starts_unit(const std::string &packet)
{
    return (packet[1] & 0x40) != 0;
}

// payload_of: the payload bytes of a packet, after its header and adaptation field.
std::string payload_of(const std::string &packet)
{
    const int control = (packet[3] >> 4) & 3;
    size_t at = 4;
    if (control & 2) at = 5 + (unsigned char)packet[4];
    return (control & 1) && at <= 188 ? packet.substr(at) : "";
}

// audio_packets: the indexes of the packets on pid.
std::vector<size_t> packets_on(const std::vector<std::string> &packets, int pid)
{
    std::vector<size_t> found;
    for (size_t i = 0; i < packets.size(); i++)
        if (pid_of(packets[i]) == pid) found.push_back(i);
    return found;
}

// The segment most tests take apart: 24 ADTS frames of varied length, three to a PES, starting
// at PTS 90000, with the default layout's PIDs.
const std::vector<int> varied_lengths = {100, 250, 37, 400, 180, 9,   320, 64,  200, 150, 90,  500,
                                         120, 333, 77, 260, 45,  188, 210, 300, 15,  99,  410, 130};

std::vector<ts_pes> varied_pes()
{
    return audio_pes(adts_frames(varied_lengths), &adts_format, 3, 90000);
}

std::string varied_segment(const std::vector<ts_pes> &pes, const ts_layout &layout = ts_layout())
{
    ts_counters counters;
    return ts_segment(layout, pes, &counters);
}

//==== Fixture ====

struct TsTest : ::testing::Test {
    void SetUp() override
    {
        reset_shared_state();
    }
};

//==== Audio in every split ====

struct audio_row {
    std::string name;
    std::string stream;           // whole frames
    const frame_format_t *format; // of the frames
    int type;                     // stream_type in the PMT
    int frames_per_pes;           // frames in each PES
    long long first_pts;          // of the first PES
    bool bounded;                 // PES_packet_length set
    bool with_id3;                // a timed-ID3 tag before every other PES
};

void PrintTo(const audio_row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<audio_row> audio_rows()
{
    const std::string adts = adts_frames(varied_lengths);
    const std::string mpeg1 = mpeg_frames(12, MPEG_DEFAULT_FRAME_LENGTH);
    // FF F3 14 44: MPEG-2 Layer III, 8 kbit/s, 24000 Hz: 24-byte frames.
    const std::string mpeg2 = mpeg_frames(30, 24, 0xF3, 0x14, 0x44);
    return {
        {"adts_three_per_pes", adts, &adts_format, 0x0F, 3, 90000, true, false},
        {"adts_one_per_pes_unbounded", adts, &adts_format, 0x0F, 1, 0, false, false},
        {"adts_all_in_one_pes", adts, &adts_format, 0x0F, 100, 123456789, true, true},
        {"adts_with_timed_id3", adts, &adts_format, 0x0F, 2, 3600 * 90000LL, true, true},
        {"pts_wraps_inside_the_segment", adts, &adts_format, 0x0F, 2, TS_PTS_LIMIT - 9000, true,
         true},
        {"mpeg1_type_03", mpeg1, &mpeg_format, 0x03, 2, 5000, true, false},
        {"mpeg2_type_04_unbounded", mpeg2, &mpeg_format, 0x04, 5, 77, false, true},
        {"pts_at_the_top_of_33_bits", mpeg1, &mpeg_format, 0x03, 12, TS_PTS_LIMIT - 1, true, false},
    };
}

struct TsAudio : ::testing::TestWithParam<audio_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Whatever the feeds, the audio comes out as the frames put in, each PES's PTS at its first
// byte, the type before it, and each timed-ID3 payload whole with its PTS.
TEST_P(TsAudio, ComesOutAsPutIn)
{
    const audio_row &row = GetParam();
    std::vector<ts_pes> pes = audio_pes(row.stream, row.format, row.frames_per_pes, row.first_pts);
    ASSERT_EQ(row.stream, audio_of(pes));
    if (row.with_id3) {
        std::vector<ts_pes> mixed;
        for (size_t n = 0; n < pes.size(); n++) {
            if (n % 2 == 0)
                mixed.push_back(
                    {true, title_tag("Artist", "Song " + std::to_string(n)), pes[n].pts});
            mixed.push_back(pes[n]);
        }
        pes = mixed;
    }
    ts_layout layout;
    layout.audio_type = row.type;
    layout.bounded_audio = row.bounded;
    const std::string segment = varied_segment(pes, layout);
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        expect_clean(read_segment(segment, s), pes, row.type);
    }
}

INSTANTIATE_TEST_SUITE_P(Ts, TsAudio, ::testing::ValuesIn(audio_rows()), row_name());

//==== Timed ID3 ====

// Tags come out whole, with their PTS: one in a packet, one over many packets without a
// stated length (it ends at the next unit start), and a last one that only the segment's end
// ends; the audio between them is untouched.
TEST_F(TsTest, TimedId3PesComeWhole)
{
    std::vector<ts_pes> audio = varied_pes();
    const std::string long_title(3000, 'x');
    std::vector<ts_pes> pes = {{true, title_tag("A", "One"), 90000}};
    pes.insert(pes.end(), audio.begin(), audio.begin() + 4);
    pes.push_back({true, title_tag("B", long_title, 3, ID3ENC_UTF16_BOM), 180000});
    pes.insert(pes.end(), audio.begin() + 4, audio.end());
    pes.push_back({true, title_tag("C", "Three"), TS_NO_PTS});
    ts_layout layout;
    layout.bounded_id3 = false;
    const std::string segment = varied_segment(pes, layout);
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        expect_clean(read_segment(segment, s), pes, 0x0F);
    }
}

// A timed-ID3 payload of TS_ID3_MOST bytes comes out; one byte more and it is dropped whole,
// and the tag after it still comes.
TEST_F(TsTest, TimedId3PesIsBounded)
{
    std::vector<ts_pes> pes = varied_pes();
    const ts_pes most = {true, std::string(TS_ID3_MOST, 'm'), 1000};
    const ts_pes over = {true, std::string(TS_ID3_MOST + 1, 'o'), 2000};
    const ts_pes after = {true, title_tag("After", "It"), 3000};
    pes.insert(pes.begin() + 2, most);
    pes.insert(pes.begin() + 4, over);
    pes.insert(pes.begin() + 6, after);
    const events e = read_segment(varied_segment(pes), splits[6]);
    const std::vector<std::pair<std::string, long long>> want = {{most.payload, 1000},
                                                                 {after.payload, 3000}};
    EXPECT_EQ(want, e.id3);
    EXPECT_TRUE(same_bytes(audio_of(pes), e.audio));
    EXPECT_TRUE(e.breaks.empty());
}

//==== Lost sync ====

// junk_with_syncs: length bytes of filler, with the sync byte at every 188th byte from
// `first` for `runs` places, so that the search meets starts of runs too short to trust.
// (Junk in sync with the packets before it would be read as packets: one sync byte after a
// packet is all the reader asks in sync.)
std::string junk_with_syncs(size_t length, int runs, size_t first)
{
    std::string bytes = junk((int)length, 9);
    for (int k = 0; k < runs && first + (size_t)k * 188 < length; k++)
        bytes[first + (size_t)k * 188] = '\x47';
    return bytes;
}

struct junk_row {
    std::string name;
    size_t after; // packets before the junk
    std::string junk;
};

void PrintTo(const junk_row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<junk_row> junk_rows()
{
    return {
        {"before_the_first_packet", 0, junk(500, 1)},
        {"a_sync_byte_alone_first", 0, std::string("\x47") + junk(100, 2)},
        {"two_syncs_apart_before", 0, junk_with_syncs(400, 2, 0)},
        {"between_packets", 7, junk(1000, 3)},
        {"two_syncs_apart_between", 9, junk_with_syncs(400, 2, 5)},
        {"one_byte_between", 12, "\x01"},
        {"after_the_last_packet", 1000, junk(100, 4)},
        {"sync_then_a_short_tail", 1000, std::string("\x47") + junk(150, 5)},
    };
}

struct TsJunk : ::testing::TestWithParam<junk_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Junk outside the packets is skipped and counted, the packets around it are read, and the
// audio comes out whole: no packet was lost.
TEST_P(TsJunk, IsSkippedAndCounted)
{
    const junk_row &row = GetParam();
    const std::vector<ts_pes> pes = varied_pes();
    std::vector<std::string> packets = packets_of(varied_segment(pes));
    const size_t after = row.after < packets.size() ? row.after : packets.size();
    packets.insert(packets.begin() + (long)after, row.junk);
    const std::string segment = join(packets);
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        const events e = read_segment(segment, s);
        EXPECT_TRUE(same_bytes(audio_of(pes), e.audio));
        EXPECT_EQ(starts_of(pes), e.starts);
        EXPECT_TRUE(e.breaks.empty());
        EXPECT_EQ((long long)row.junk.size(), e.skipped);
    }
}

INSTANTIATE_TEST_SUITE_P(Ts, TsJunk, ::testing::ValuesIn(junk_rows()), row_name());

// A packet cut short, whose tail is the next packet's head, is not read: its bytes are skipped,
// the reader finds the next packet, and the audio it carried is reported lost where it was.
TEST_F(TsTest, PacketCutShortIsSkippedAndBreaksTheAudio)
{
    const std::vector<ts_pes> pes = varied_pes();
    std::vector<std::string> packets = packets_of(varied_segment(pes));
    const std::vector<size_t> audio = packets_on(packets, 0x100);
    const size_t cut = audio[5];
    ASSERT_FALSE(starts_unit(packets[cut]));
    const std::string lost = payload_of(packets[cut]);
    packets[cut] = packets[cut].substr(0, 120);
    const std::string full = audio_of(pes);
    const size_t where = full.find(lost);
    ASSERT_NE(std::string::npos, where);
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        const events e = read_segment(join(packets), s);
        EXPECT_TRUE(same_bytes(full.substr(0, where) + full.substr(where + lost.size()), e.audio));
        EXPECT_EQ(std::vector<size_t>{where}, e.breaks);
        EXPECT_EQ(120, e.skipped);
        EXPECT_TRUE(e.pts_kept);
    }
}

//==== Continuity ====

struct continuity_row {
    std::string name;
    size_t audio_packet; // which of the audio packets is changed
    void (*change)(std::vector<std::string> &packets, size_t index);
    bool lost; // its payload is lost, with a break
};

void PrintTo(const continuity_row &row, std::ostream *os)
{
    *os << row.name;
}

void drop_packet(std::vector<std::string> &packets, size_t index)
{
    packets.erase(packets.begin() + (long)index);
}

void repeat_packet(std::vector<std::string> &packets, size_t index)
{
    packets.insert(packets.begin() + (long)index, packets[index]);
}

void flag_transport_error(std::vector<std::string> &packets, size_t index)
{
    packets[index][1] = (char)(packets[index][1] | 0x80);
}

void flag_scrambled(std::vector<std::string> &packets, size_t index)
{
    packets[index][3] = (char)(packets[index][3] | 0x80);
}

// reserve_control: set adaptation_field_control to the reserved 00.
void reserve_control(std::vector<std::string> &packets, size_t index)
{
    packets[index][3] = (char)(packets[index][3] & 0xCF);
}

const continuity_row continuity_rows[] = {
    {"dropped_inside_a_pes", 5, drop_packet, true},
    {"dropped_unit_start", 6, drop_packet, true},
    {"transport_error", 5, flag_transport_error, true},
    {"scrambled", 9, flag_scrambled, true},
    {"reserved_adaptation_control", 9, reserve_control, true},
    {"duplicate", 5, repeat_packet, false},
    {"duplicate_unit_start", 6, repeat_packet, false},
};

struct TsContinuity : ::testing::TestWithParam<continuity_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// A lost audio packet is reported where its bytes would have been and the rest comes out; a
// duplicate is dropped without a word. The PES whose start was lost comes without its PTS.
TEST_P(TsContinuity, LossIsReportedWhereItHappened)
{
    const continuity_row &row = GetParam();
    const std::vector<ts_pes> pes = varied_pes();
    std::vector<std::string> packets = packets_of(varied_segment(pes));
    const size_t index = packets_on(packets, 0x100)[row.audio_packet];
    const bool unit_start = starts_unit(packets[index]);
    // The packet's audio: all of its payload, or after the PES header of 14 bytes.
    const std::string lost = payload_of(packets[index]).substr(unit_start ? 14 : 0);
    row.change(packets, index);

    const std::string full = audio_of(pes);
    const size_t where = full.find(lost);
    ASSERT_NE(std::string::npos, where);
    std::string want_audio = full;
    std::vector<std::pair<size_t, long long>> want_starts = starts_of(pes);
    std::vector<size_t> want_breaks;
    if (row.lost) {
        want_audio.erase(where, lost.size());
        want_breaks.push_back(where);
        for (auto &start : want_starts)
            if (start.first > where) start.first -= lost.size();
        if (unit_start)
            for (size_t i = 0; i < want_starts.size(); i++)
                if (want_starts[i].first == where) want_starts.erase(want_starts.begin() + (long)i);
    }
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        const events e = read_segment(join(packets), s);
        EXPECT_TRUE(same_bytes(want_audio, e.audio));
        EXPECT_EQ(want_breaks, e.breaks);
        EXPECT_EQ(want_starts, e.starts);
        EXPECT_TRUE(e.pts_kept);
        EXPECT_EQ(0, e.skipped);
    }
}

INSTANTIATE_TEST_SUITE_P(Ts, TsContinuity, ::testing::ValuesIn(continuity_rows), row_name());

// A counter jump that the discontinuity_indicator announces loses nothing.
TEST_F(TsTest, AnnouncedCounterJumpIsNoLoss)
{
    const std::vector<ts_pes> pes = varied_pes();
    ts_counters counters;
    std::string segment = ts_segment(ts_layout(), {pes[0], pes[1]}, &counters);
    int jumped = counters.audio + 7;
    segment += pes_packets(0x100, pes_packet(0xC0, pes[2].payload, pes[2].pts), &jumped, "\x80");
    const events e = read_whole(segment);
    EXPECT_TRUE(same_bytes(pes[0].payload + pes[1].payload + pes[2].payload, e.audio));
    EXPECT_TRUE(e.breaks.empty());
    EXPECT_EQ(starts_of({pes[0], pes[1], pes[2]}), e.starts);
}

//==== Segments without audio ====

// fix_crc: a section whose bytes were changed, with its CRC_32 made right again.
std::string fix_crc(const std::string &section)
{
    const std::string body = section.substr(0, section.size() - 4);
    const uint32_t crc = mpeg_crc32(body);
    return body + std::string{(char)(crc >> 24), (char)(crc >> 16), (char)(crc >> 8), (char)crc};
}

// pat_packets, pmt_packets: a PAT or PMT section in its packets, from counter 0.
std::string pat_packets(const std::string &section)
{
    int counter = 0;
    return section_packets(0, section, &counter);
}

std::string pmt_packets(const std::string &section)
{
    int counter = 0;
    return section_packets(0x1000, section, &counter);
}

// audio_packets: the varied frames as PES on PID 0x100, as a segment would carry them.
std::string audio_packets()
{
    int counter = 0;
    std::string packets;
    for (const ts_pes &p : varied_pes())
        packets += pes_packets(0x100, pes_packet(0xC0, p.payload, p.pts), &counter);
    return packets;
}

const std::string good_pat = pat_section({{1, 0x1000}});
const std::string good_pmt = pmt_section(1, 0x100, {{0x0F, 0x100, ""}});

// with_byte: section with byte `at` set to value.
std::string with_byte(std::string section, size_t at, int value)
{
    section[at] = (char)value;
    return section;
}

struct no_audio_row {
    std::string name;
    std::string segment;
    std::string reason;
    long long skipped;
};

void PrintTo(const no_audio_row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<no_audio_row> no_audio_rows()
{
    const std::string page = "<html><body><h1>404 Not Found</h1></body></html>\n";
    const std::string no_pmt = "no program map table (PMT) for program 1";
    const std::string no_pat = "no program association table (PAT)";
    const std::string pat = pat_packets(good_pat);
    const std::string audio = audio_packets();
    // A packet on PID 0 whose section claims 1022 bytes: more than a section may take.
    std::string too_long = pat_packets(good_pat);
    too_long[6] = (char)0xB3;
    too_long[7] = (char)0xFE;
    // A packet on PID 0 whose pointer_field points past its payload.
    std::string far_pointer = pat_packets(good_pat);
    far_pointer[4] = (char)184;
    const std::vector<pmt_stream> other_streams = {
        {0x1B, 0x100, ""}, {0x81, 0x101, ""}, {0x15, 0x102, ""}, {0x1B, 0x103, ""}};
    return {
        {"empty", "", "no transport stream packet in the segment", 0},
        {"an_error_page", page + page + page + page + page + page,
         "no transport stream packet in the segment", (long long)page.size() * 6},
        {"pat_only", pat + audio, no_pmt, 0},
        {"pmt_without_audio", pat + pmt_packets(pmt_section(1, 0x100, other_streams)) + audio,
         "program 1 has no AAC (ADTS) or MPEG audio stream (stream types 0x1b, 0x81)", 0},
        {"pmt_with_no_stream", pat + pmt_packets(pmt_section(1, 0x100, {})) + audio,
         "program 1 has no AAC (ADTS) or MPEG audio stream", 0},
        {"pat_with_a_wrong_crc",
         pat_packets(with_byte(good_pat, good_pat.size() - 1, good_pat.back() ^ 1)) +
             pmt_packets(good_pmt) + audio,
         no_pat, 0},
        {"pat_without_section_syntax",
         pat_packets(fix_crc(with_byte(good_pat, 1, good_pat[1] & 0x7F))) + pmt_packets(good_pmt) +
             audio,
         no_pat, 0},
        {"pat_lists_only_the_network_pid", pat_packets(pat_section({{0, 0x10}})) + audio,
         "the program association table lists no program", 0},
        {"section_too_long", too_long + pmt_packets(good_pmt) + audio, no_pat, 0},
        {"pointer_past_the_payload", far_pointer + pmt_packets(good_pmt) + audio, no_pat, 0},
        {"pmt_with_a_wrong_crc",
         pat + pmt_packets(with_byte(good_pmt, 12, good_pmt[12] ^ 0x40)) + audio, no_pmt, 0},
        {"pmt_not_yet_current", pat + pmt_packets(fix_crc(with_byte(good_pmt, 5, 0xC0))) + audio,
         no_pmt, 0},
        {"pmt_of_another_program", pat + pmt_packets(pmt_section(2, 0x100, {{0x0F, 0x100, ""}})),
         no_pmt, 0},
        {"pmt_stream_loop_past_the_section",
         pat + pmt_packets(fix_crc(with_byte(good_pmt, 16, 0xFF))) + audio,
         "program 1 has no AAC (ADTS) or MPEG audio stream", 0},
        {"audio_pid_reserved", pat + pmt_packets(pmt_section(1, 0x100, {{0x0F, 0x000F, ""}})),
         "program 1 has no AAC (ADTS) or MPEG audio stream", 0},
    };
}

struct TsNoAudio : ::testing::TestWithParam<no_audio_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// A segment that names no audio stream says what it lacked, once, at its end; nothing of its
// other packets comes out as audio.
TEST_P(TsNoAudio, IsReportedAtTheEnd)
{
    const no_audio_row &row = GetParam();
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        const events e = read_segment(row.segment, s);
        EXPECT_EQ(std::vector<std::string>{row.reason}, e.no_audio);
        EXPECT_TRUE(e.types.empty());
        EXPECT_EQ("", e.audio);
        EXPECT_EQ(row.skipped, e.skipped);
    }
}

INSTANTIATE_TEST_SUITE_P(Ts, TsNoAudio, ::testing::ValuesIn(no_audio_rows()), row_name());

//==== PES headers ====

// pes_header: a PES header for stream_id with the bytes after PES_header_data_length
// (`optional`), the two flag bytes, and a PES_packet_length that counts `payload` more bytes,
// or `length` when that is not negative.
std::string pes_header(int stream_id, int flags, const std::string &optional, size_t payload,
                       long length = -1)
{
    const size_t stated = length >= 0 ? (size_t)length : 3 + optional.size() + payload;
    return std::string{'\0',
                       '\0',
                       '\1',
                       (char)stream_id,
                       (char)(stated >> 8),
                       (char)stated,
                       (char)(flags >> 8),
                       (char)flags,
                       (char)optional.size()} +
           optional;
}

// The five bytes of PTS 0x123456789, worked out by hand. Its 33 bits are 100 | 010001101 |
// 000101 0 | 11001111 | 0001001 when cut as the header cuts them: bits 32-30, 29-22, 21-15,
// 14-7, 6-0. With the prefix '0010' and a marker bit after each group of the three:
// 0010 100 1 | 10001101 | 0001010 1 | 11001111 | 0001001 1 = 29 8D 15 CF 13.
const std::string pts_0x123456789 = "\x29\x8D\x15\xCF\x13";
const long long pts_value = 0x123456789LL;

struct pes_row {
    std::string name;
    std::string header; // of the PES under test, whose payload is the varied frames' fourth PES
    bool taken;         // its payload comes out
    long long pts;      // with this PTS
    bool lost;          // a break where its payload would have been
    size_t kept;        // bytes of the payload that come out, when not all
};

void PrintTo(const pes_row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<pes_row> pes_rows()
{
    const size_t n = varied_pes()[3].payload.size();
    std::string cleared_marker = pts_0x123456789;
    cleared_marker[2] = (char)(cleared_marker[2] & 0xFE);
    std::string wrong_prefix = pts_0x123456789;
    wrong_prefix[0] = (char)(wrong_prefix[0] | 0x10); // '0011' without a DTS
    // With a DTS the PTS has the prefix '0011'; the DTS '0001'.
    const std::string pts_then_dts = std::string("\x39\x8D\x15\xCF\x13") + "\x19\x8D\x15\xCF\x13";
    const std::string stuffed = pts_0x123456789 + std::string(250, '\xFF');
    return {
        {"pts", pes_header(0xC0, 0x8080, pts_0x123456789, n), true, pts_value, false, n},
        {"no_pts", pes_header(0xC0, 0x8000, "", n), true, TS_NO_PTS, false, n},
        {"pts_and_dts", pes_header(0xC0, 0x80C0, pts_then_dts, n), true, pts_value, false, n},
        {"pts_marker_bit_cleared", pes_header(0xC0, 0x8080, cleared_marker, n), true, TS_NO_PTS,
         false, n},
        {"pts_prefix_wrong", pes_header(0xC0, 0x8080, wrong_prefix, n), true, TS_NO_PTS, false, n},
        {"pts_dts_flags_forbidden", pes_header(0xC0, 0x8040, pts_0x123456789, n), true, TS_NO_PTS,
         false, n},
        {"header_too_short_for_its_pts",
         pes_header(0xC0, 0x8080, std::string("\x21\x00\x01", 3), n), true, TS_NO_PTS, false, n},
        {"header_over_two_packets", pes_header(0xC0, 0x8080, stuffed, n), true, pts_value, false,
         n},
        {"private_stream_1", pes_header(0xBD, 0x8080, pts_0x123456789, n), true, pts_value, false,
         n},
        {"unbounded", pes_header(0xC0, 0x8080, pts_0x123456789, n, 0), true, pts_value, false, n},
        {"bytes_past_the_stated_length_go_nowhere",
         pes_header(0xC0, 0x8080, pts_0x123456789, n, (long)(8 + n / 2)), true, pts_value, false,
         n / 2},
        {"stated_length_past_the_data", pes_header(0xC0, 0x8080, pts_0x123456789, n, 8 + n + 10),
         true, pts_value, true, n},
        {"padding_stream", pes_header(0xBE, 0xFFFF, "", n), false, TS_NO_PTS, false, 0},
        {"wrong_start_code", with_byte(pes_header(0xC0, 0x8080, pts_0x123456789, n), 2, 2), false,
         TS_NO_PTS, true, 0},
        {"marker_bits_01", pes_header(0xC0, 0x4080, pts_0x123456789, n), false, TS_NO_PTS, true, 0},
        {"length_shorter_than_the_header", pes_header(0xC0, 0x8080, pts_0x123456789, n, 7), false,
         TS_NO_PTS, true, 0},
    };
}

struct TsPesHeader : ::testing::TestWithParam<pes_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Between two good PES, the one under test gives its payload with the PTS its header holds,
// or is refused: lost to the audio (a break) when it claimed to be audio, passed over when it
// is of no audio stream.
TEST_P(TsPesHeader, IsReadOrRefused)
{
    const pes_row &row = GetParam();
    const std::vector<ts_pes> pes = varied_pes();
    ts_counters counters;
    std::string segment = ts_segment(ts_layout(), {pes[0], pes[1], pes[2]}, &counters);
    segment += pes_packets(0x100, row.header + pes[3].payload, &counters.audio);
    int after = counters.audio;
    segment += pes_packets(0x100, pes_packet(0xC0, pes[4].payload, pes[4].pts), &after);

    const std::string before = pes[0].payload + pes[1].payload + pes[2].payload;
    std::vector<std::pair<size_t, long long>> starts = starts_of({pes[0], pes[1], pes[2]});
    std::string audio = before;
    if (row.taken) {
        starts.push_back({before.size(), row.pts});
        audio += pes[3].payload.substr(0, row.kept);
    }
    std::vector<size_t> breaks;
    if (row.lost) breaks.push_back(audio.size());
    starts.push_back({audio.size(), pes[4].pts});
    audio += pes[4].payload;
    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        const events e = read_segment(segment, s);
        EXPECT_TRUE(same_bytes(audio, e.audio));
        EXPECT_EQ(starts, e.starts);
        EXPECT_EQ(breaks, e.breaks);
        EXPECT_TRUE(e.pts_kept);
    }
}

INSTANTIATE_TEST_SUITE_P(Ts, TsPesHeader, ::testing::ValuesIn(pes_rows()), row_name());

//==== Adaptation fields ====

// Adaptation fields are stepped over: a PCR in a PES's first packet, stuffing in its last, a
// packet that carries the field alone; a field longer than its packet loses the packet.
TEST_F(TsTest, AdaptationFieldsAreSteppedOver)
{
    const std::vector<ts_pes> pes = varied_pes();
    ts_counters counters;
    std::string segment = ts_segment(ts_layout(), {}, &counters);
    const std::string pcr("\x10\x00\x00\x7E\x90\x7E\x00", 7); // PCR_flag, then the PCR
    for (size_t i = 0; i < 4; i++) {
        segment +=
            pes_packets(0x100, pes_packet(0xC0, pes[i].payload, pes[i].pts), &counters.audio, pcr);
        // The field alone, its counter that of the packet before, as no payload follows.
        segment += ts_packet(0x100, false, counters.audio - 1, "");
    }
    const std::string audio = pes[0].payload + pes[1].payload + pes[2].payload + pes[3].payload;

    // A field that claims 183 bytes before a payload, and one of 184 bytes alone, at the end.
    std::string long_field = ts_packet(0x100, false, counters.audio, std::string(100, 'a'));
    long_field[4] = (char)183;
    std::string longer_field = ts_packet(0x100, false, counters.audio, "");
    longer_field[4] = (char)184;
    int next = counters.audio + 1;
    const std::string last =
        pes_packets(0x100, pes_packet(0xC0, pes[4].payload, pes[4].pts), &next);

    for (const split &s : splits) {
        SCOPED_TRACE(s.name);
        events e = read_segment(segment, s);
        EXPECT_TRUE(same_bytes(audio, e.audio));
        EXPECT_EQ(starts_of({pes[0], pes[1], pes[2], pes[3]}), e.starts);
        EXPECT_TRUE(e.breaks.empty());

        e = read_segment(segment + longer_field + long_field + last, s);
        EXPECT_TRUE(same_bytes(audio + pes[4].payload, e.audio));
        EXPECT_EQ(std::vector<size_t>{audio.size()}, e.breaks);
    }
}

//==== Programs and PMT changes ====

struct program_row {
    std::string name;
    std::vector<std::pair<int, int>> programs; // the PAT: program_number, PMT PID
    int read;                                  // the program whose PMT is on 0x1000
};

void PrintTo(const program_row &row, std::ostream *os)
{
    *os << row.name;
}

const program_row program_rows[] = {
    {"program_1_among_others", {{0, 0x10}, {2, 0x1001}, {1, 0x1000}}, 1},
    {"the_first_without_program_1", {{3, 0x1000}, {2, 0x1001}}, 3},
};

struct TsProgram : ::testing::TestWithParam<program_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Of several programs the reader takes program 1, else the first one listed; the audio of
// the other goes nowhere.
TEST_P(TsProgram, OneIsRead)
{
    const program_row &row = GetParam();
    const int other = 2;
    int pat = 0, pmt = 0, pmt2 = 0, audio = 0, audio2 = 0;
    std::string segment = section_packets(0, pat_section(row.programs), &pat);
    segment += section_packets(0x1000, pmt_section(row.read, 0x100, {{0x0F, 0x100, ""}}), &pmt);
    segment += section_packets(0x1001, pmt_section(other, 0x200, {{0x03, 0x200, ""}}), &pmt2);
    const std::vector<ts_pes> pes = varied_pes();
    const std::string mpeg = mpeg_frames(4, MPEG_DEFAULT_FRAME_LENGTH);
    for (const ts_pes &p : pes) {
        segment += pes_packets(0x200, pes_packet(0xC0, mpeg, p.pts), &audio2);
        segment += pes_packets(0x100, pes_packet(0xC0, p.payload, p.pts), &audio);
    }
    const events e = read_segment(segment, splits[6]);
    expect_clean(e, pes, 0x0F);
}

INSTANTIATE_TEST_SUITE_P(Ts, TsProgram, ::testing::ValuesIn(program_rows), row_name());

// A PMT that names another audio stream ends the one under way with a break and tells the new
// stream's type; the old stream's packets go nowhere after it.
TEST_F(TsTest, ChangedPmtSwitchesTheAudio)
{
    const std::vector<ts_pes> pes = varied_pes();
    ts_counters counters;
    std::string segment = ts_segment(ts_layout(), {pes[0], pes[1]}, &counters);
    segment +=
        section_packets(0x1000, pmt_section(1, 0x101, {{0x03, 0x101, ""}}, 1), &counters.pmt);
    const std::string mpeg = mpeg_frames(3, MPEG_DEFAULT_FRAME_LENGTH);
    int mpeg_counter = 0;
    segment += pes_packets(0x101, pes_packet(0xC0, mpeg, 500), &mpeg_counter);
    segment += pes_packets(0x100, pes_packet(0xC0, pes[2].payload, pes[2].pts), &counters.audio);
    const events e = read_segment(segment, splits[7]);
    EXPECT_EQ((std::vector<int>{0x0F, 0x03}), e.types);
    EXPECT_TRUE(same_bytes(pes[0].payload + pes[1].payload + mpeg, e.audio));
    const size_t switched = pes[0].payload.size() + pes[1].payload.size();
    EXPECT_EQ(std::vector<size_t>{switched}, e.breaks);
    ASSERT_EQ(3u, e.starts.size());
    EXPECT_EQ(std::make_pair(switched, 500LL), e.starts[2]);
}

// ts_start forgets a segment given up halfway, a packet cut in two included: the next one
// reads as it would alone.
TEST_F(TsTest, StartForgetsTheSegmentBefore)
{
    const std::vector<ts_pes> pes = varied_pes();
    ts_layout other;
    other.audio_pid = 0x300;
    other.audio_type = 0x04;
    const std::string first = varied_segment(pes, other);
    ts_start(&recorder);
    ts_feed(reinterpret_cast<const unsigned char *>(first.data()), first.size() / 2 + 33);
    const events e = read_whole(varied_segment(pes));
    expect_clean(e, pes, 0x0F);
}

//==== Segments made by ffmpeg ====

// The segments in tests/data (see its README): the audio the reader takes out must be what
// ffmpeg itself takes out of them with -c copy.
struct ffmpeg_row {
    const char *name;
    const char *segment; // in tests/data
    const char *audio;   // ffmpeg's own extraction of its audio
    int type;            // the stream type ffmpeg wrote
    long long first_pts; // of the first audio PES, as ffprobe shows it
};

void PrintTo(const ffmpeg_row &row, std::ostream *os)
{
    *os << row.name;
}

const ffmpeg_row ffmpeg_rows[] = {
    {"aac", "ts_aac_32k_mono_44100.ts", "ts_aac_32k_mono_44100.aac", 0x0F, 126000},
    {"mp3", "ts_mp3_32k_mono_44100.ts", "ts_mp3_32k_mono_44100.mp3", 0x03, 126000},
    {"mp2_22050", "ts_mp2_32k_mono_22050.ts", "ts_mp2_32k_mono_22050.mp2", 0x04, 126000},
    {"hls_first", "hls_aac_32k_mono_44100_0.ts", "hls_aac_32k_mono_44100_0.aac", 0x0F, 126000},
    {"hls_second", "hls_aac_32k_mono_44100_1.ts", "hls_aac_32k_mono_44100_1.aac", 0x0F, 217951},
};

struct TsFfmpeg : ::testing::TestWithParam<ffmpeg_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(TsFfmpeg, AudioIsWhatFfmpegTakesOut)
{
    const ffmpeg_row &row = GetParam();
    const std::string segment = read_file(std::string(KESTRUNE_TEST_DATA) + "/" + row.segment);
    const std::string audio = read_file(std::string(KESTRUNE_TEST_DATA) + "/" + row.audio);
    ASSERT_FALSE(segment.empty());
    ASSERT_FALSE(audio.empty());
    for (const split &s : {splits[0], splits[1], splits[6]}) {
        SCOPED_TRACE(s.name);
        const events e = read_segment(segment, s);
        EXPECT_TRUE(same_bytes(audio, e.audio));
        EXPECT_EQ(std::vector<int>{row.type}, e.types);
        EXPECT_TRUE(e.breaks.empty());
        EXPECT_TRUE(e.no_audio.empty());
        EXPECT_EQ(0, e.skipped);
        ASSERT_FALSE(e.starts.empty());
        EXPECT_EQ(std::make_pair((size_t)0, row.first_pts), e.starts[0]);
        for (size_t i = 1; i < e.starts.size(); i++)
            EXPECT_GT(e.starts[i].second, e.starts[i - 1].second) << "PES " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ts, TsFfmpeg, ::testing::ValuesIn(ffmpeg_rows), row_name());

// run_ffmpeg_tool: run /usr/bin/ffmpeg or /usr/bin/ffprobe (`tool`) with args in dir and
// return its standard output; a failure is recorded.
std::string run_ffmpeg_tool(const std::string &tool, const std::vector<std::string> &args,
                            const std::string &dir)
{
    child_t c = spawn_program("/usr/bin/" + tool, args, dir);
    const run_result r = wait_child(c, 60000);
    EXPECT_EQ(0, r.status) << tool << " failed: " << r.err;
    return r.out;
}

// ffmpeg as the muxer of a timed-ID3 stream: a segment of ours with two title tags goes
// through ffmpeg's demuxer and muxer (-c copy), and the reader takes out of ffmpeg's segment
// exactly the ID3 payloads ffmpeg put in, with the PTS ffprobe shows, and the audio whole.
// (ffmpeg 5.1's demuxer takes the first 5 bytes of each payload of stream type 0x15 for a
// metadata access unit header, so what it muxes again is shorter than what we gave it; the
// payloads to compare are the ones its demuxer hands on, which -f data writes out.)
TEST_F(TsTest, TimedId3MuxedByFfmpegIsRead)
{
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
        GTEST_SKIP() << "needs ffmpeg and ffprobe (Debian package ffmpeg)";
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string aac =
        read_file(std::string(KESTRUNE_TEST_DATA) + "/aac_lc_96k_stereo_44100.aac");
    const std::vector<ts_pes> audio = audio_pes(aac, &adts_format, 4, 900000);
    ASSERT_GT(audio.size(), 8u);
    std::vector<ts_pes> pes = {{true, title_tag("Artist One", "Song One"), audio[0].pts}};
    for (size_t i = 0; i < audio.size(); i++) {
        pes.push_back(audio[i]);
        if (i == 6)
            pes.push_back(
                {true, title_tag("Artist Two", "Song Two", 3, ID3ENC_UTF16_BOM), audio[i].pts});
    }
    write_file(dir + "/ours.ts", varied_segment(pes));
    const std::vector<std::string> quiet = {"-nostdin", "-v", "error", "-i", "ours.ts", "-map"};
    std::vector<std::string> remux = quiet;
    remux.insert(remux.end(), {"0", "-c", "copy", "-f", "mpegts", "remux.ts"});
    (void)run_ffmpeg_tool("ffmpeg", remux, dir);
    std::vector<std::string> data = quiet;
    data.insert(data.end(), {"0:d", "-c", "copy", "-f", "data", "id3.bin"});
    (void)run_ffmpeg_tool("ffmpeg", data, dir);
    const std::string probed =
        run_ffmpeg_tool("ffprobe",
                        {"-v", "error", "-select_streams", "d", "-show_entries", "packet=pts",
                         "-of", "default=noprint_wrappers=1:nokey=1", "remux.ts"},
                        dir);

    const events e = read_segment(read_file(dir + "/remux.ts"), splits[6]);
    EXPECT_TRUE(same_bytes(aac, e.audio));
    EXPECT_EQ(std::vector<int>{0x0F}, e.types);
    EXPECT_TRUE(e.breaks.empty());
    ASSERT_EQ(2u, e.id3.size());
    std::string payloads;
    std::string pts_lines;
    for (const auto &tag : e.id3) {
        payloads += tag.first;
        pts_lines += std::to_string(tag.second) + "\n";
    }
    EXPECT_TRUE(same_bytes(read_file(dir + "/id3.bin"), payloads));
    EXPECT_EQ(probed, pts_lines);
    remove_tree(dir);
}

} // namespace
