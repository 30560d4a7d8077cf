// hls_test.cpp - end-to-end tests of HLS recording: #EXTINF and timed ID3 titles cut at their
// frames, packed audio, a master's audio variant, a live playlist followed from its start
// point, gaps, lost and retried segments, discontinuities, AES-128, refused streams, a signal
// in a segment, reconnects, untitled streams and stalls
//
// The station serves each playlist, segment and key on its own connection, in the order the
// recorder must ask for them; the requests it got are compared byte for byte at the end, so a
// segment asked for twice, out of order or not at all shows. Segments carry ADTS frames of
// 1024 samples at 44100 Hz, 2089.795... PTS units each, so frame times fall between clock
// ticks; MPEG-1 Layer III frames where the format matters. Every track is compared with the
// frames the test put in.

#include "e2e_helpers.h"

#include "adts.h"
#include "certificates.h"
#include "hlskit.h"
#include "mpeg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

constexpr int GUARD_MS = 20000; // an ended playlist takes well under a second, a live one 3 s

const std::string at = "http://127.0.0.1:{port}";

//==== Audio ====

// The first PTS of segment 0; segment n follows at 10 frames a segment.
constexpr long long FIRST_PTS = 900000;

// segment_audio: the ten ADTS frames of segment n (44100 Hz, stereo, or sampling_index),
// 120 to 279 bytes long, each segment's payload its own.
std::string segment_audio(int n, int sampling_index = 4)
{
    std::vector<int> lengths;
    for (int i = 0; i < 10; i++)
        lengths.push_back(120 + (n * 13 + i * 29) % 160);
    return adts_frames(lengths, sampling_index, 2, (unsigned char)(n * 41));
}

// mpeg_audio: eight MPEG-1 Layer III frames of 417 bytes for segment n.
std::string mpeg_audio(int n)
{
    return frames_417(8, (unsigned char)(n * 23));
}

// mpeg2_audio: twelve MPEG-2 Layer III frames (24000 Hz) of 24 bytes for segment n.
std::string mpeg2_audio(int n)
{
    return frames_24(12, (unsigned char)(n * 23));
}

// adts_audio: segment_audio at 44100 Hz.
std::string adts_audio(int n)
{
    return segment_audio(n);
}

// segment_pts: the PTS of segment n's first frame: 10 * 1024 * 90000 / 44100 = 20897.959 units
// a segment, rounded down as a muxer's clock does.
long long segment_pts(int n)
{
    return FIRST_PTS + (long long)n * 10 * 1024 * 90000 / 44100;
}

// frames_of: the whole frames of audio in format.
std::vector<std::string> frames_of(const std::string &audio,
                                   const frame_format_t *format = &adts_format)
{
    return split_frames(audio, format);
}

// join: frames [from, to) of frames.
std::string join(const std::vector<std::string> &frames, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < frames.size(); i++)
        out += frames[i];
    return out;
}

// ts_of: audio as a transport stream segment of the layout, three frames to a PES, the first at
// pts; the PES in `before` (timed ID3, say) go first.
std::string ts_of(const std::string &audio, long long pts, const std::vector<ts_pes> &before = {},
                  const ts_layout &layout = ts_layout())
{
    const frame_format_t *format = layout.audio_type == 0x0F ? &adts_format : &mpeg_format;
    std::vector<ts_pes> pes = before;
    for (const ts_pes &p : audio_pes(audio, format, 3, pts))
        pes.push_back(p);
    ts_counters counters;
    return ts_segment(layout, pes, &counters);
}

// ts_segment_n: segment n's ADTS audio as a transport stream.
std::string ts_segment_n(int n)
{
    return ts_of(segment_audio(n), segment_pts(n));
}

// timed_id3: a timed-ID3 PES with the title tag of artist and title at pts.
ts_pes timed_id3(const std::string &artist, const std::string &title, long long pts)
{
    return {true, title_tag(artist, title), pts};
}

//==== Playlists and answers ====

// One segment of a media playlist.
struct entry {
    std::string uri;
    std::string title; // what follows the comma of its #EXTINF
    std::string duration = "1";
    std::string before = ""; // tag lines before its #EXTINF
};

// media_playlist: a media playlist of target duration 1 s whose first segment is numbered
// sequence; head goes after the header tags.
std::string media_playlist(long long sequence, const std::vector<entry> &entries, bool ended,
                           const std::string &head = "")
{
    std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                       "#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(sequence) + "\n" + head;
    for (const entry &e : entries)
        list += e.before + "#EXTINF:" + e.duration + "," + e.title + "\n" + e.uri + "\n";
    return list + (ended ? "#EXT-X-ENDLIST\n" : "");
}

// titled: entries s<first>.ts to s<last>.ts, all with title.
std::vector<entry> titled(int first, int last, const std::string &title)
{
    std::vector<entry> entries;
    for (int n = first; n <= last; n++)
        entries.push_back({"s" + std::to_string(n) + ".ts", title});
    return entries;
}

std::string sized_answer(const std::string &type, const std::string &body)
{
    return playlist_answer(type, body, true);
}

std::string m3u8_answer(const std::string &body)
{
    return sized_answer("application/vnd.apple.mpegurl", body);
}

std::string ts_answer(const std::string &bytes)
{
    return sized_answer("video/mp2t", bytes);
}

std::string not_found()
{
    return "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
}

//==== The station's turns ====

// One connection of a run: the target the recorder must ask for ("" for a turn that serves no
// client) and what the station does on it.
struct exchange {
    std::string target;
    std::vector<station_step> script;
};

// request_size: the bytes of the recorder's request for target on a five-digit port.
int request_size(const std::string &target)
{
    return (int)url_request(target, "127.0.0.1:00000").size();
}

// serve: answer the request for target with answer, then close.
exchange serve(const std::string &target, const std::string &answer)
{
    return {target, {await_request(request_size(target)), send_bytes(answer), close_connection()}};
}

// serve_half: the header and half the body of answer (a header of `header` bytes), then the
// event and a held connection.
exchange serve_half(const std::string &target, const std::string &answer, size_t header,
                    const std::string &event)
{
    const size_t half = header + (answer.size() - header) / 2;
    return {target,
            {await_request(request_size(target)), send_bytes(answer.substr(0, half)),
             raise_event(event), hold_open()}};
}

// cut_short: the header and half the body of answer, then an orderly close.
exchange cut_short(const std::string &target, const std::string &answer, size_t header)
{
    const size_t half = header + (answer.size() - header) / 2;
    return {target,
            {await_request(request_size(target)), send_bytes(answer.substr(0, half)),
             close_connection()}};
}

// close_unanswered: take the request for target and close without a word.
exchange close_unanswered(const std::string &target)
{
    return {target, {await_request(request_size(target)), close_connection()}};
}

// refuse_turn: connects refused for ms.
exchange refuse_turn(int ms)
{
    return {"", {refuse_for(ms)}};
}

// header_size: the bytes of sized_answer's header for a body of body_size bytes.
size_t header_size(const std::string &type, size_t body_size)
{
    return sized_answer(type, std::string(body_size, 'x')).size() - body_size;
}

struct HlsTest : RecorderTest {
    // start: the station that plays the exchanges in order.
    void start(const std::vector<exchange> &exchanges)
    {
        served = exchanges;
        std::vector<std::vector<station_step>> scripts;
        for (const exchange &e : exchanges)
            scripts.push_back(e.script);
        station = station_start_on(false, scripts);
        ASSERT_NE(station, nullptr);
        port = station_port(station);
        ASSERT_EQ(std::to_string(port).size(), 5u) << "the request sizes assume a 5-digit port";
    }

    // url: target on the station.
    std::string url(const std::string &target) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    // requests: what the recorder must have asked for, in order: the first `count` exchanges
    // with a client (all of them for -1).
    std::string requests(int count = -1) const
    {
        std::string all;
        for (const exchange &e : served) {
            if (count-- == 0) break;
            if (!e.target.empty())
                all += url_request(e.target, "127.0.0.1:" + std::to_string(port));
        }
        return all;
    }

    // run: the recorder on target with -c and extra, to its end.
    run_result run(const std::string &target, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {url(target), "-c"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_kestrune(args, dir, GUARD_MS);
    }

    // expect_ended: the run ended with the playlist, status 0, `lost` segments lost in its
    // gaps, and asked for what the station plays, in order.
    void expect_ended(const run_result &r, int lost = 0)
    {
        expect_clean_end(r);
        const std::string ended =
            lost == 0 ? "HLS: the playlist has ended, every segment is recorded\n"
                      : "HLS: the playlist has ended, every segment is recorded but " +
                            std::to_string(lost) + " lost in gaps\n";
        EXPECT_NE(r.out.find(ended), std::string::npos) << r.out;
        EXPECT_TRUE(same_bytes(requests(), station_request(station)));
    }

    std::vector<exchange> served; // the exchanges the station plays
    int port = 0;
};

//==== #EXTINF titles ====

// How a case's segments carry their audio.
struct audio_kind {
    const char *name;
    const char *extension;
    int ts_type;                 // the TS stream type; 0: packed audio
    std::string (*audio)(int n); // the frames of segment n
};

const audio_kind kinds[] = {
    {"ts_adts", ".aac", 0x0F, adts_audio},
    {"ts_mpeg1_audio", ".mp3", 0x03, mpeg_audio},
    {"ts_mpeg2_audio", ".mp3", 0x04, mpeg2_audio},
    {"packed_adts", ".aac", 0, adts_audio},
};

// kind_audio, kind_segment: the audio of segment n in the kind, and the segment around it.
std::string kind_audio(const audio_kind &kind, int n)
{
    return kind.audio(n);
}

std::string kind_segment(const audio_kind &kind, int n)
{
    if (kind.ts_type == 0) return packed_audio_segment(segment_pts(n), kind_audio(kind, n));
    ts_layout layout;
    layout.audio_type = kind.ts_type;
    return ts_of(kind_audio(kind, n), segment_pts(n), {}, layout);
}

struct HlsExtinf : HlsTest, ::testing::WithParamInterface<audio_kind> {
};

// Two segments titled "Artist - Title", two as attributes title="T",artist="A": two tracks, the
// second beginning with the third segment's first frame; the end of the playlist ends the run.
TEST_P(HlsExtinf, TitlesBeginTracksAtTheirSegments)
{
    const audio_kind &kind = GetParam();
    const std::string suffix = kind.ts_type == 0 ? ".aac" : ".ts";
    std::vector<entry> entries;
    for (int n = 0; n < 4; n++)
        entries.push_back({"s" + std::to_string(n) + suffix,
                           n < 2 ? "Artist - Title" : "title=\"T\",artist=\"A\""});
    std::vector<exchange> plan = {
        serve("/live.m3u8", m3u8_answer(media_playlist(0, entries, true)))};
    for (int n = 0; n < 4; n++)
        plan.push_back(serve(
            "/s" + std::to_string(n) + suffix,
            sized_answer(kind.ts_type == 0 ? "audio/aac" : "video/mp2t", kind_segment(kind, n))));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("HLS: " + url("/live.m3u8") + ", segments of 1 s\n"), std::string::npos)
        << r.out;
    expect_files(
        "", {{std::string("Artist - Title") + kind.extension,
              kind_audio(kind, 0) + kind_audio(kind, 1)},
             {std::string("A - T") + kind.extension, kind_audio(kind, 2) + kind_audio(kind, 3)}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsExtinf, ::testing::ValuesIn(kinds), row_name());

//==== Timed ID3 titles ====

// Segment 0 is titled "One" by its #EXTINF; segment 1 carries a timed ID3 tag "A - Two" and the
// #EXTINF text "Ignored", which the tag overrides; segment 2 has no title. The cut is at the
// first frame whose time (its PES's PTS and the frames before it in that PES) reaches the tag's.
//
// Segment 1 begins at PTS 920897, its PES at frames 0, 3, 6, 9 with PTS 920897, 927166 (3
// frames: 6269.39 units, rounded down), 933435 and 939705. Frame 4 is at 927166 + 2089.796 =
// 929255.796, frame 5 at 931345.59. Segment 2 begins at 941795: its frame 1 at 943884.796,
// frame 2 at 945974.59.
struct id3_case {
    const char *name;
    long long tag_pts;
    int segment; // where the tag's track begins: segment and frame
    int frame;
};

const id3_case id3_cases[] = {
    {"at_a_pes_start", 927166, 1, 3},
    {"on_a_frame_inside_a_pes", 929255, 1, 4}, // frame 4's time is 929255.796: at or after
    {"a_unit_after_a_frame", 929256, 1, 5},    // frame 4 is 0.2 units early: frame 5
    {"before_the_segment", 915897, 1, 0},
    {"the_last_frame", 939705, 1, 9},
    {"in_the_next_segment", 945000, 2, 2},
};

struct HlsTimedId3 : HlsTest, ::testing::WithParamInterface<id3_case> {
};

TEST_P(HlsTimedId3, CutsAtTheFrameOfTheTag)
{
    const id3_case &row = GetParam();
    const std::vector<entry> entries = {{"s0.ts", "One"}, {"s1.ts", "Ignored"}, {"s2.ts", ""}};
    ASSERT_NO_FATAL_FAILURE(
        start({serve("/live.m3u8", m3u8_answer(media_playlist(0, entries, true))),
               serve("/s0.ts", ts_answer(ts_segment_n(0))),
               serve("/s1.ts", ts_answer(ts_of(segment_audio(1), segment_pts(1),
                                               {timed_id3("A", "Two", row.tag_pts)}))),
               serve("/s2.ts", ts_answer(ts_segment_n(2)))}));
    ASSERT_EQ(segment_pts(1), 920897);
    ASSERT_EQ(segment_pts(2), 941795);
    run_result r = run("/live.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> s1 = frames_of(segment_audio(1));
    const std::vector<std::string> s2 = frames_of(segment_audio(2));
    std::string one = segment_audio(0);
    std::string two;
    if (row.segment == 1) {
        one += join(s1, 0, (size_t)row.frame);
        two = join(s1, (size_t)row.frame, s1.size()) + segment_audio(2);
    } else {
        one += segment_audio(1) + join(s2, 0, (size_t)row.frame);
        two = join(s2, (size_t)row.frame, s2.size());
    }
    expect_files("", {{"One.aac", one}, {"A - Two.aac", two}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsTimedId3, ::testing::ValuesIn(id3_cases), row_name());

// A timed-ID3 stream titles only the segments where a song begins. After a gap, a lost segment
// or a new try that finds segment 1 gone, the untitled segment 2 goes on with the title in
// effect, and so do segment 3's frames before its tag's, at frame 4: a reconnect's rule of
// holding frames until a title tells whose they are would drop them all.
struct resumed_case {
    const char *name;
    bool reconnect; // a new try (-r) after the reload fails, else segment 1 fails twice
    std::string err;
};

const resumed_case resumed_cases[] = {
    {"after_a_lost_segment", false,
     "the server refused " + at + "/s1.ts: HTTP/1.0 404 Not Found\nthe server refused " + at +
         "/s1.ts: HTTP/1.0 404 Not Found\nsegment 1 is lost: a gap in the recording\n"},
    {"after_a_reconnect", true,
     "segment 1 left the playlist before it was fetched: a gap in the recording\n"},
};

struct HlsTimedResumed : HlsTest, ::testing::WithParamInterface<resumed_case> {
};

TEST_P(HlsTimedResumed, TitleInEffectGoesOn)
{
    const resumed_case &row = GetParam();
    const std::string s0 =
        ts_answer(ts_of(segment_audio(0), segment_pts(0), {timed_id3("A", "One", segment_pts(0))}));
    const std::vector<std::string> s3 = frames_of(segment_audio(3));
    // Frame 4 of segment 3: its PES of frames 3 to 5 begins at the PTS of segment 3 and 3
    // frames (6269.39 units, rounded down), and one frame (2089.796) later is frame 4.
    const long long frame4 = segment_pts(3) + 6269 + 2089;
    const std::string s3_answer =
        ts_answer(ts_of(segment_audio(3), segment_pts(3), {timed_id3("B", "Two", frame4)}));
    const std::vector<entry> untitled = {
        {"s0.ts", ""}, {"s1.ts", ""}, {"s2.ts", ""}, {"s3.ts", ""}};
    std::vector<exchange> plan;
    if (row.reconnect) {
        const std::vector<entry> first(untitled.begin(), untitled.begin() + 1);
        const std::vector<entry> later(untitled.begin() + 2, untitled.end());
        plan = {serve("/live.m3u8", m3u8_answer(media_playlist(0, first, false))),
                serve("/s0.ts", s0), close_unanswered("/live.m3u8"),
                serve("/live.m3u8", m3u8_answer(media_playlist(2, later, true)))};
    } else {
        plan = {serve("/live.m3u8", m3u8_answer(media_playlist(0, untitled, true))),
                serve("/s0.ts", s0), serve("/s1.ts", not_found()), serve("/s1.ts", not_found())};
    }
    plan.push_back(serve("/s2.ts", ts_answer(ts_segment_n(2))));
    plan.push_back(serve("/s3.ts", s3_answer));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    ASSERT_NO_FATAL_FAILURE(spawn_retrying({url("/live.m3u8"), "-c", "-r"}));
    run_result r = finish_recorder();

    expect_ended(r, 1); // segment 1
    if (row.reconnect)
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err, expand(row.err, port));
    expect_files("", {{"A - One.aac", segment_audio(0) + segment_audio(2) + join(s3, 0, 4)},
                      {"B - Two.aac", join(s3, 4, s3.size())}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsTimedResumed, ::testing::ValuesIn(resumed_cases), row_name());

//==== Packed audio ====

// Packed-audio segments: ADTS after ID3 tags. Segment 0's tags title it "A - One" (its #EXTINF
// "Ignored" gives way), segment 1 has only the timestamp and no #EXTINF title, segment 2's tags
// title it "B - Two": each title begins at its segment's first frame.
struct packed_case {
    const char *name;
    long long first_pts;
    bool one_tag; // the timestamp and the titles in one tag, else a tag each
};

const packed_case packed_cases[] = {
    {"timestamp_and_title_in_one_tag", FIRST_PTS, true},
    // A clock past half its range, the titles in tags of their own.
    {"title_tag_after_the_timestamp_tag", (1LL << 32) + 12345, false},
};

// packed_segment: a packed-audio segment of audio at pts, titled artist - title unless both are
// empty.
std::string packed_segment(const packed_case &row, const std::string &audio, long long pts,
                           const std::string &artist, const std::string &title)
{
    if (artist.empty() && title.empty()) return packed_audio_segment(pts, audio);
    if (!row.one_tag) return packed_audio_segment(pts, audio, title_tag(artist, title));
    return id3_tag(4, id3_timestamp_frame(4, pts) + id3_text_frame(4, "TPE1", artist, ID3ENC_UTF8) +
                          id3_text_frame(4, "TIT2", title, ID3ENC_UTF8)) +
           audio;
}

struct HlsPacked : HlsTest, ::testing::WithParamInterface<packed_case> {
};

TEST_P(HlsPacked, TagsTitleTheirSegments)
{
    const packed_case &row = GetParam();
    const long long step = segment_pts(1) - segment_pts(0);
    const std::vector<entry> entries = {
        {"s0.aac", "Ignored"}, {"s1.aac", ""}, {"s2.aac", "Ignored"}};
    ASSERT_NO_FATAL_FAILURE(start(
        {serve("/live.m3u8", m3u8_answer(media_playlist(0, entries, true))),
         serve("/s0.aac", sized_answer("audio/aac", packed_segment(row, segment_audio(0),
                                                                   row.first_pts, "A", "One"))),
         serve("/s1.aac", sized_answer("audio/aac", packed_segment(row, segment_audio(1),
                                                                   row.first_pts + step, "", ""))),
         serve("/s2.aac",
               sized_answer("audio/aac", packed_segment(row, segment_audio(2),
                                                        row.first_pts + 2 * step, "B", "Two")))}));
    run_result r = run("/live.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    expect_files("", {{"A - One.aac", segment_audio(0) + segment_audio(1)},
                      {"B - Two.aac", segment_audio(2)}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsPacked, ::testing::ValuesIn(packed_cases), row_name());

//==== A master playlist ====

// Of a video variant and three audio-only ones, the audio-only one of the highest BANDWIDTH is
// fetched, though it is neither first nor last; it redirects, and its segments resolve against
// the URL it was found at.
TEST_F(HlsTest, MasterChoosesTheWidestAudioOnlyVariant)
{
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
        "video/800.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\n"
        "audio/64.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\n"
        "audio/128.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\n"
        "audio/96.m3u8\n";
    ASSERT_NO_FATAL_FAILURE(start(
        {serve("/radio/index.m3u8", m3u8_answer(master)),
         serve("/radio/audio/128.m3u8",
               "HTTP/1.0 302 Found\r\nLocation: /cdn/128/list.m3u8\r\n\r\n"),
         serve("/cdn/128/list.m3u8", m3u8_answer(media_playlist(0, titled(0, 1, "A - T"), true))),
         serve("/cdn/128/s0.ts", ts_answer(ts_segment_n(0))),
         serve("/cdn/128/s1.ts", ts_answer(ts_segment_n(1)))}));
    run_result r = run("/radio/index.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("HLS: " + url("/cdn/128/list.m3u8") + ", segments of 1 s\n"),
              std::string::npos)
        << r.out;
    expect_files("", {{"A - T.aac", segment_audio(0) + segment_audio(1)}});
}

//==== A live playlist ====

// Six segments numbered from 10, of 1, 1, 0.5, 1, 1 and 0.6 s: from the end 0.6, 1.6, 2.6 and
// 3.1 s, so segment 12 is the last that starts at least three target durations (3 s) before
// the end, and the recording begins there. The first reload brings nothing new; the second
// drops segments 10 and 11 and adds 16 and 17; the third adds 18 and ends the playlist. Each
// segment is fetched once, in order.
TEST_F(HlsTest, LivePlaylistIsFollowedFromItsStartPoint)
{
    std::vector<entry> first = titled(10, 15, "A - T");
    first[2].duration = "0.500";
    first[5].duration = "0.6";
    std::vector<entry> second(first.begin() + 2, first.end());
    for (const entry &e : titled(16, 17, "A - T"))
        second.push_back(e);
    std::vector<entry> third(second.begin() + 2, second.end());
    third.push_back(titled(18, 18, "A - T")[0]);
    const std::string list = m3u8_answer(media_playlist(10, first, false));
    std::vector<exchange> plan = {serve("/live.m3u8", list)};
    for (int n = 12; n <= 15; n++)
        plan.push_back(serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_segment_n(n))));
    plan.push_back(serve("/live.m3u8", list));
    plan.push_back(serve("/live.m3u8", m3u8_answer(media_playlist(12, second, false))));
    for (int n = 16; n <= 17; n++)
        plan.push_back(serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_segment_n(n))));
    plan.push_back(serve("/live.m3u8", m3u8_answer(media_playlist(14, third, true))));
    plan.push_back(serve("/s18.ts", ts_answer(ts_segment_n(18))));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    std::string track;
    for (int n = 12; n <= 18; n++)
        track += segment_audio(n);
    expect_files("", {{"A - T.aac", track}});
}

//==== Gaps ====

// Segments 1 to 3 are recorded (the start point of four 1 s segments); the reload lists 7 and
// 8 only: 4 to 6 are a gap, said once, and the tracks take it as a reconnect.
struct gap_case {
    const char *name;
    std::string after; // the title after the gap
    std::map<std::string, std::vector<int>> tracks;
};

const gap_case gap_cases[] = {
    {"same_title_goes_on", "A - T", {{"A - T.aac", {1, 2, 3, 7, 8}}}},
    {"new_title_begins_a_track", "B - U", {{"A - T.aac", {1, 2, 3}}, {"B - U.aac", {7, 8}}}},
};

// segments_audio: the audio of the segments numbered in list, in order.
std::string segments_audio(const std::vector<int> &list)
{
    std::string audio;
    for (int n : list)
        audio += segment_audio(n);
    return audio;
}

struct HlsGap : HlsTest, ::testing::WithParamInterface<gap_case> {
};

TEST_P(HlsGap, SegmentsThatLeftThePlaylistAreAGap)
{
    const gap_case &row = GetParam();
    std::vector<exchange> plan = {
        serve("/live.m3u8", m3u8_answer(media_playlist(0, titled(0, 3, "A - T"), false)))};
    for (int n = 1; n <= 3; n++)
        plan.push_back(serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_segment_n(n))));
    plan.push_back(
        serve("/live.m3u8", m3u8_answer(media_playlist(7, titled(7, 8, row.after), true))));
    for (int n = 7; n <= 8; n++)
        plan.push_back(serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_segment_n(n))));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8");

    expect_ended(r, 3); // 4 to 6
    EXPECT_EQ(
        r.err,
        "segments 4 to 6 left the playlist before they were fetched: a gap in the recording\n");
    std::map<std::string, std::string> files;
    for (const auto &track : row.tracks)
        files[track.first] = segments_audio(track.second);
    expect_files("", files);
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsGap, ::testing::ValuesIn(gap_cases), row_name());

//==== A segment that fails ====

// Segment 2 of four fails; it is asked for once more. What its two tries bring decides whether it
// is recorded or lost, a gap across which the title goes on.
struct failure_case {
    const char *name;
    int tries;       // 2: both fail; 1: the second try brings it whole
    bool cut;        // the failed tries send half the segment, else 404
    std::string err; // "{port}" the station's
    std::vector<int> track;
};

const std::string refused_s2 = "the server refused " + at + "/s2.ts: HTTP/1.0 404 Not Found\n";

const failure_case failure_cases[] = {
    {"lost_after_two_tries",
     2,
     false,
     refused_s2 + refused_s2 + "segment 2 is lost: a gap in the recording\n",
     {0, 1, 3}},
    {"second_try_brings_it", 1, false, refused_s2, {0, 1, 2, 3}},
    // The half that came first is not recorded: the segment goes out once, whole.
    {"cut_short_then_whole", 1, true, "", {0, 1, 2, 3}},
};

struct HlsFailedSegment : HlsTest, ::testing::WithParamInterface<failure_case> {
};

TEST_P(HlsFailedSegment, IsTriedOnceMore)
{
    const failure_case &row = GetParam();
    const std::string s2 = ts_answer(ts_segment_n(2));
    const size_t header = header_size("video/mp2t", ts_segment_n(2).size());
    std::vector<exchange> plan = {
        serve("/live.m3u8", m3u8_answer(media_playlist(0, titled(0, 3, "A - T"), true))),
        serve("/s0.ts", ts_answer(ts_segment_n(0))), serve("/s1.ts", ts_answer(ts_segment_n(1)))};
    for (int t = 0; t < row.tries; t++)
        plan.push_back(row.cut ? cut_short("/s2.ts", s2, header) : serve("/s2.ts", not_found()));
    if (row.tries == 1) plan.push_back(serve("/s2.ts", s2));
    plan.push_back(serve("/s3.ts", ts_answer(ts_segment_n(3))));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8");

    expect_ended(r, row.tries == 2 ? 1 : 0);
    std::string err = expand(row.err, port);
    if (row.cut)
        err = "failed to read " + url("/s2.ts") + ": the server closed the connection after " +
              std::to_string((ts_segment_n(2).size()) / 2) + " of " +
              std::to_string(ts_segment_n(2).size()) + " bytes\n";
    EXPECT_EQ(r.err, err);
    expect_files("", {{"A - T.aac", segments_audio(row.track)}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsFailedSegment, ::testing::ValuesIn(failure_cases), row_name());

// A segment announced larger than 16 MiB is a gap at once: it is not asked for again.
TEST_F(HlsTest, SegmentOverTheBoundIsAGapNotTriedAgain)
{
    const std::vector<exchange> plan = {
        serve("/live.m3u8", m3u8_answer(media_playlist(0, titled(0, 3, "A - T"), true))),
        serve("/s0.ts", ts_answer(ts_segment_n(0))), serve("/s1.ts", ts_answer(ts_segment_n(1))),
        serve("/s2.ts", "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: "
                        "16777217\r\n\r\n"),
        serve("/s3.ts", ts_answer(ts_segment_n(3)))};
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8");

    expect_ended(r, 1);
    EXPECT_EQ(r.err, url("/s2.ts") + " is too large: 16777217 bytes, more than 16777216\n"
                                     "segment 2 is lost: a gap in the recording\n");
    expect_files("", {{"A - T.aac", segments_audio({0, 1, 3})}});
}

// #EXTINF text follows the title charset rules: Latin-1 is read as Windows-1252, and -e names
// another charset.
TEST_F(HlsTest, ExtinfTitleFollowsTheCharsetRules)
{
    for (const bool cp1251 : {false, true}) {
        const std::string title = cp1251 ? "\xd0\xee\xea" : "Beyonc\xe9 - Halo";
        const std::string name =
            cp1251 ? "\xd0\xa0\xd0\xbe\xd0\xba.aac" : "Beyonc\xc3\xa9 - Halo.aac";
        const std::vector<exchange> plan = {
            serve("/live.m3u8", m3u8_answer(media_playlist(0, titled(0, 1, title), true))),
            serve("/s0.ts", ts_answer(ts_segment_n(0))),
            serve("/s1.ts", ts_answer(ts_segment_n(1)))};
        ASSERT_NO_FATAL_FAILURE(start(plan));
        const std::string sub = cp1251 ? "cp1251" : "latin1";
        ASSERT_EQ(0, mkdir(path(sub).c_str(), 0777));
        std::vector<std::string> extra = {"-d", sub};
        if (cp1251) extra.insert(extra.end(), {"-e", "CP1251"});
        run_result r = run("/live.m3u8", extra);

        expect_ended(r);
        expect_files(sub, {{name, segments_audio({0, 1})}});
        station_stop(station);
        station = nullptr;
    }
}

//==== Discontinuities ====

// Segments 0 and 1, then #EXT-X-DISCONTINUITY and segments 2 and 3, all titled "A - T".
struct discontinuity_case {
    const char *name;
    const char *after; // what follows: "split" (segment 1 ends in the head of a frame), "rate"
                       // (48000 Hz), "mpeg" (MPEG audio)
};

const discontinuity_case discontinuity_cases[] = {
    // The head of a frame whose length reaches exactly over segment 2's first frame: read on,
    // it would swallow that frame into one whose next header looks right.
    {"incomplete_frame_before_it_dropped", "split"},
    // A header of another sampling rate breaks no chain across a splice: segment 1's last
    // frame is kept.
    {"another_sampling_rate", "rate"},
    // Another format begins a track of its own, with the same title.
    {"mpeg_audio_after_adts", "mpeg"},
};

struct HlsDiscontinuity : HlsTest, ::testing::WithParamInterface<discontinuity_case> {
};

TEST_P(HlsDiscontinuity, FramesAreFoundAgain)
{
    const discontinuity_case &row = GetParam();
    const std::string kind = row.after;
    std::string after[2];
    std::string segments[2];
    ts_layout mpeg_layout;
    mpeg_layout.audio_type = 0x03;
    for (int i = 0; i < 2; i++) {
        const int n = 2 + i;
        if (kind == "rate") {
            after[i] = segment_audio(n, 3);
            segments[i] = ts_of(after[i], segment_pts(n));
        } else if (kind == "mpeg") {
            after[i] = mpeg_audio(n);
            segments[i] = ts_of(after[i], segment_pts(n), {}, mpeg_layout);
        } else {
            after[i] = segment_audio(n);
            segments[i] = ts_segment_n(n);
        }
    }
    std::string s1 = ts_segment_n(1);
    if (kind == "split") {
        const int first_of_s2 = (int)frames_of(after[0])[0].size();
        const std::string head = adts_frame(120 + first_of_s2, 4, 2, 99).substr(0, 120);
        std::vector<ts_pes> pes = audio_pes(segment_audio(1), &adts_format, 3, segment_pts(1));
        pes.back().payload += head;
        ts_counters counters;
        s1 = ts_segment(ts_layout(), pes, &counters);
    }
    std::vector<entry> entries = titled(0, 3, "A - T");
    entries[2].before = "#EXT-X-DISCONTINUITY\n";
    ASSERT_NO_FATAL_FAILURE(
        start({serve("/live.m3u8", m3u8_answer(media_playlist(0, entries, true))),
               serve("/s0.ts", ts_answer(ts_segment_n(0))), serve("/s1.ts", ts_answer(s1)),
               serve("/s2.ts", ts_answer(segments[0])), serve("/s3.ts", ts_answer(segments[1]))}));
    run_result r = run("/live.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    const std::string before = segment_audio(0) + segment_audio(1);
    if (kind == "mpeg")
        expect_files("", {{"A - T.aac", before}, {"A - T.mp3", after[0] + after[1]}});
    else
        expect_files("", {{"A - T.aac", before + after[0] + after[1]}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsDiscontinuity, ::testing::ValuesIn(discontinuity_cases),
                         row_name());

//==== AES-128 ====

// hex: bytes as lowercase hexadecimal digits.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// sequence_iv: the IV of a segment without one of its own: its number, 128 bits big-endian.
std::string sequence_iv(int sequence)
{
    std::string iv(16, '\0');
    iv[15] = (char)sequence;
    return iv;
}

const std::string key1("\x10\x21\x32\x43\x54\x65\x76\x87\x98\xa9\xba\xcb\xdc\xed\xfe\x0f", 16);
const std::string key2("\xf0\xe1\xd2\xc3\xb4\xa5\x96\x87\x78\x69\x5a\x4b\x3c\x2d\x1e\x0f", 16);
const std::string given_iv("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

struct HlsAes : HlsTest {
    void SetUp() override
    {
        HlsTest::SetUp();
        openssl = program_path("openssl");
        if (openssl.empty()) GTEST_SKIP() << "needs openssl (Debian package openssl)";
    }

    // encrypt: plain encrypted by the openssl command, AES-128-CBC with PKCS#7 padding.
    std::string encrypt(const std::string &plain, const std::string &key, const std::string &iv)
    {
        const std::string work = make_temp_dir();
        EXPECT_FALSE(work.empty());
        write_file(work + "/plain", plain);
        child_t c = spawn_program(openssl,
                                  {"enc", "-aes-128-cbc", "-K", hex(key), "-iv", hex(iv), "-in",
                                   "plain", "-out", "cipher"},
                                  work);
        run_result r = wait_child(c, GUARD_MS);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string cipher = read_file(work + "/cipher");
        remove_tree(work);
        EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
        return cipher;
    }

    std::string openssl;
};

std::string key_answer(const std::string &key)
{
    return sized_answer("application/octet-stream", key);
}

// Segments 7 and 8 under key1 with an IV given, 9 and 10 under key2 with the IV of their
// numbers: each key is fetched once, after the first segment that needs it.
TEST_F(HlsAes, SegmentsAreDecrypted)
{
    std::vector<entry> entries = titled(7, 10, "A - T");
    entries[0].before = "#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\",IV=0x" + hex(given_iv) + "\n";
    entries[2].before = "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/2\"\n";
    ASSERT_NO_FATAL_FAILURE(
        start({serve("/live.m3u8", m3u8_answer(media_playlist(7, entries, true))),
               serve("/s7.ts", ts_answer(encrypt(ts_segment_n(7), key1, given_iv))),
               serve("/key1.bin", key_answer(key1)),
               serve("/s8.ts", ts_answer(encrypt(ts_segment_n(8), key1, given_iv))),
               serve("/s9.ts", ts_answer(encrypt(ts_segment_n(9), key2, sequence_iv(9)))),
               serve("/keys/2", key_answer(key2)),
               serve("/s10.ts", ts_answer(encrypt(ts_segment_n(10), key2, sequence_iv(10))))}));
    run_result r = run("/live.m3u8");

    expect_ended(r);
    EXPECT_EQ(r.err, "");
    expect_files("", {{"A - T.aac", segments_audio({7, 8, 9, 10})}});
}

// A key that does not decrypt the segment is fetched again with it. Wrong twice, the run fails
// and records nothing; right the second time, the segment is recorded.
struct wrong_key_case {
    const char *name;
    bool right_on_the_retry;
};

const wrong_key_case wrong_key_cases[] = {
    {"wrong_twice", false},
    {"right_on_the_retry", true},
};

struct HlsWrongKey : HlsAes, ::testing::WithParamInterface<wrong_key_case> {
};

TEST_P(HlsWrongKey, FailsClearly)
{
    const wrong_key_case &row = GetParam();
    std::vector<entry> entries = titled(0, 1, "A - T");
    entries[0].before = "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
    const std::string s0 = ts_answer(encrypt(ts_segment_n(0), key1, sequence_iv(0)));
    std::vector<exchange> plan = {
        serve("/live.m3u8", m3u8_answer(media_playlist(0, entries, true))), serve("/s0.ts", s0),
        serve("/key.bin", key_answer(key2)), serve("/s0.ts", s0),
        serve("/key.bin", key_answer(row.right_on_the_retry ? key1 : key2))};
    if (row.right_on_the_retry)
        plan.push_back(serve("/s1.ts", ts_answer(encrypt(ts_segment_n(1), key1, sequence_iv(1)))));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8");

    const std::string failed =
        "cannot decrypt " + url("/s0.ts") + ": no valid padding at its end (a wrong key?)\n";
    if (row.right_on_the_retry) {
        expect_ended(r);
        EXPECT_EQ(r.err, failed);
        expect_files("", {{"A - T.aac", segments_audio({0, 1})}});
        return;
    }
    expect_failed_end(r);
    EXPECT_EQ(r.err, failed + failed);
    EXPECT_TRUE(same_bytes(requests(), station_request(station)));
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsWrongKey, ::testing::ValuesIn(wrong_key_cases), row_name());

//==== Streams kestrune cannot record ====

// Each is said once, in words that name what the stream uses, status 1; with -r the run ends
// there all the same, without a second try.
struct refusal_case {
    const char *name;
    std::string list;           // the media playlist at /live.m3u8
    std::string segment_target; // its segment's, "" when the playlist is refused before it
    std::string segment;        // the segment as answered
    std::string err;            // "{port}" the station's
};

std::string fmp4_box(const char *type)
{
    return std::string("\0\0\0\x18", 4) + type + "iso6" + std::string(4, '\0') + "iso6cmfc";
}

std::string ts_with_stream_type(int type)
{
    ts_layout layout;
    layout.audio_type = type;
    layout.id3_pid = 0;
    return ts_answer(ts_of(segment_audio(0), segment_pts(0), {}, layout));
}

const std::string not_read = ", which kestrune does not read\n";

const refusal_case refusal_cases[] = {
    {"fmp4_with_map",
     media_playlist(0, {{"s0.m4s", "A - T"}}, false, "#EXT-X-MAP:URI=\"init.mp4\"\n"), "", "",
     "cannot record " + at + "/live.m3u8: its segments are fragmented MP4 (CMAF, EXT-X-MAP)" +
         not_read},
    {"ftyp_segment_without_map", media_playlist(0, {{"s0.mp4", "A - T"}}, false), "/s0.mp4",
     sized_answer("video/mp4", fmp4_box("ftyp") + std::string(600, '\0')),
     "cannot record " + at + "/s0.mp4: it is fragmented MP4 (CMAF)" + not_read},
    {"styp_segment_without_map", media_playlist(0, {{"s0.m4s", "A - T"}}, false), "/s0.m4s",
     sized_answer("video/iso.segment", fmp4_box("styp") + std::string(600, '\0')),
     "cannot record " + at + "/s0.m4s: it is fragmented MP4 (CMAF)" + not_read},
    {"sample_aes",
     media_playlist(0, {{"s0.ts", "A - T"}}, false,
                    "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\",IV=0x" + hex(given_iv) + "\n"),
     "", "",
     "cannot record " + at + "/live.m3u8: its segments are encrypted with SAMPLE-AES" + not_read},
    {"ts_of_video_only", media_playlist(0, {{"s0.ts", "A - T"}}, false), "/s0.ts",
     ts_with_stream_type(0x1B),
     "cannot record " + at +
         "/s0.ts: program 1 has no AAC (ADTS) or MPEG audio stream (stream types 0x1b)\n"},
    {"ts_of_ac3_audio", media_playlist(0, {{"s0.ts", "A - T"}}, false), "/s0.ts",
     ts_with_stream_type(0x81),
     "cannot record " + at +
         "/s0.ts: program 1 has no AAC (ADTS) or MPEG audio stream (stream types 0x81)\n"},
};

struct HlsRefusal : HlsTest, ::testing::WithParamInterface<refusal_case> {
};

TEST_P(HlsRefusal, EndsTheRunEvenWithReconnects)
{
    const refusal_case &row = GetParam();
    std::vector<exchange> plan = {serve("/live.m3u8", m3u8_answer(row.list))};
    if (!row.segment_target.empty()) plan.push_back(serve(row.segment_target, row.segment));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    ASSERT_NO_FATAL_FAILURE(spawn_retrying({url("/live.m3u8"), "-c", "-r"}));
    run_result r = finish_recorder();

    expect_failed_end(r);
    EXPECT_EQ(r.err, expand(row.err, port));
    EXPECT_TRUE(same_bytes(requests(), station_request(station)));
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsRefusal, ::testing::ValuesIn(refusal_cases), row_name());

//==== A signal in a segment ====

// Segment 3 comes half and then nothing: SIGINT ends the run at once, status 0, with segments 1
// and 2 recorded whole and nothing of segment 3.
TEST_F(HlsTest, SignalInASegmentKeepsTheSegmentsBefore)
{
    const std::string s3 = ts_segment_n(3);
    std::vector<exchange> plan = {
        serve("/live.m3u8", m3u8_answer(media_playlist(0, titled(0, 3, "A - T"), false))),
        serve("/s1.ts", ts_answer(ts_segment_n(1))), serve("/s2.ts", ts_answer(ts_segment_n(2))),
        serve_half("/s3.ts", ts_answer(s3), header_size("video/mp2t", s3.size()), "half")};
    ASSERT_NO_FATAL_FAILURE(start(plan));
    child = spawn_kestrune({url("/live.m3u8"), "-c"}, dir);
    ASSERT_GT(child.pid, 0);
    run_result r = interrupt_at("half");

    expect_clean_end(r);
    EXPECT_NE(r.out.find(caught_line(SIGINT)), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(requests(), station_request(station)));
    expect_files("", {{"A - T.aac", segments_audio({1, 2})}});
}

//==== Reconnecting ====

// -r, the URL a master playlist: segments 1 to 3 of /live.m3u8 are recorded, then the server
// dies at the reload: it closes the connection unanswered or resets it, or closes it and then
// refuses connections for a while. The next try starts from the master again and goes on after
// segment 3: none is fetched twice, and what left the playlist meanwhile is a gap. A playlist
// numbered anew (its newest segment below the last recorded) is followed from its start point.
typedef enum { DIES_CLOSING, DIES_RESETTING, DIES_REFUSING } death_t;

struct reconnect_case {
    const char *name;
    death_t death;
    long long sequence;     // the first number of the playlist after the reconnect
    int count;              // its segments, s<sequence>.ts on
    std::vector<int> fetch; // the segments fetched after the reconnect
    std::string err_gap;    // the gap line, if one
};

const reconnect_case reconnect_cases[] = {
    {"closed_goes_on_after_the_last", DIES_CLOSING, 1, 5, {4, 5}, ""},
    {"reset_goes_on_after_the_last", DIES_RESETTING, 2, 4, {4, 5}, ""},
    {"refused_goes_on_after_the_last", DIES_REFUSING, 3, 2, {4}, ""},
    {"moved_on_is_a_gap",
     DIES_CLOSING,
     7,
     3,
     {7, 8, 9},
     "segments 4 to 6 left the playlist before they were fetched: a gap in the recording\n"},
    // The station began again: its segments 0 to 2 carry new audio.
    {"numbered_anew_starts_over", DIES_CLOSING, 0, 3, {0, 1, 2}, ""},
};

struct HlsReconnect : HlsTest, ::testing::WithParamInterface<reconnect_case> {
};

// after_reconnect_audio: the audio of segment n after the reconnect: a new numbering carries
// other audio than the old segments of the same numbers.
std::string after_reconnect_audio(const reconnect_case &row, int n)
{
    return row.sequence < 1 ? segment_audio(n + 40) : segment_audio(n);
}

TEST_P(HlsReconnect, StartsAgainFromTheUrlGiven)
{
    const reconnect_case &row = GetParam();
    const std::string master = m3u8_answer("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,"
                                           "CODECS=\"mp4a.40.2\"\nlive.m3u8\n");
    std::vector<exchange> plan = {
        serve("/index.m3u8", master),
        serve("/live.m3u8", m3u8_answer(media_playlist(0, titled(0, 3, "A - T"), false)))};
    for (int n = 1; n <= 3; n++)
        plan.push_back(serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_segment_n(n))));
    if (row.death == DIES_RESETTING)
        plan.push_back(
            {"/live.m3u8", {await_request(request_size("/live.m3u8")), reset_connection()}});
    else
        plan.push_back(close_unanswered("/live.m3u8"));
    if (row.death == DIES_REFUSING) plan.push_back(refuse_turn(200));
    plan.push_back(serve("/index.m3u8", master));
    const int last = (int)row.sequence + row.count - 1;
    plan.push_back(serve(
        "/live.m3u8",
        m3u8_answer(media_playlist(row.sequence, titled((int)row.sequence, last, "A - T"), true))));
    std::string recorded = segments_audio({1, 2, 3});
    for (int n : row.fetch) {
        const std::string audio = after_reconnect_audio(row, n);
        plan.push_back(
            serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_of(audio, segment_pts(n)))));
        recorded += audio;
    }
    ASSERT_NO_FATAL_FAILURE(start(plan));
    ASSERT_NO_FATAL_FAILURE(spawn_retrying({url("/index.m3u8"), "-c", "-r"}));
    run_result r = finish_recorder();

    expect_ended(r, row.err_gap.empty() ? 0 : 3); // 4 to 6, the one gap a row has
    EXPECT_NE(r.err.find("reconnecting to " + url("/index.m3u8") + ", try 1\n"), std::string::npos)
        << r.err;
    if (!row.err_gap.empty())
        EXPECT_NE(r.err.find(row.err_gap), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err.find("gap"), std::string::npos) << r.err;
    expect_files("", {{"A - T.aac", recorded}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsReconnect, ::testing::ValuesIn(reconnect_cases), row_name());

//==== A stream without titles ====

// Untitled segments make one track named after the playlist's file stem; a title that comes
// later begins a track of its own, which goes on across a lost segment as any title does.
struct stem_case {
    const char *name;
    std::string target;              // the playlist's
    std::vector<std::string> titles; // of segments 0 to 3; "lost" for one that fails twice
    std::map<std::string, std::vector<int>> tracks;
};

const stem_case stem_cases[] = {
    {"untitled", "/live.m3u8", {"", "", "", ""}, {{"live.aac", {0, 1, 2, 3}}}},
    {"untitled_with_a_query",
     "/radio/live.m3u8?sid=7",
     {"", "", "", ""},
     {{"live.aac", {0, 1, 2, 3}}}},
    {"title_later",
     "/live.m3u8",
     {"", "", "A - T", "A - T"},
     {{"live.aac", {0, 1}}, {"A - T.aac", {2, 3}}}},
    {"title_later_then_a_gap",
     "/live.m3u8",
     {"", "A - T", "lost", "A - T"},
     {{"live.aac", {0}}, {"A - T.aac", {1, 3}}}},
};

struct HlsStem : HlsTest, ::testing::WithParamInterface<stem_case> {
};

TEST_P(HlsStem, UntitledStreamIsNamedAfterThePlaylist)
{
    const stem_case &row = GetParam();
    const std::string base = row.target.substr(0, row.target.rfind('/') + 1);
    std::vector<entry> entries;
    for (int n = 0; n < 4; n++)
        entries.push_back(
            {"s" + std::to_string(n) + ".ts", row.titles[n] == "lost" ? "A - T" : row.titles[n]});
    std::vector<exchange> plan = {serve(row.target, m3u8_answer(media_playlist(0, entries, true)))};
    std::string err;
    for (int n = 0; n < 4; n++) {
        const std::string target = base + "s" + std::to_string(n) + ".ts";
        if (row.titles[n] != "lost") {
            plan.push_back(serve(target, ts_answer(ts_segment_n(n))));
            continue;
        }
        plan.push_back(serve(target, not_found()));
        plan.push_back(serve(target, not_found()));
        const std::string refused =
            "the server refused " + at + target + ": HTTP/1.0 404 Not Found\n";
        err = refused + refused + "segment " + std::to_string(n) +
              " is lost: a gap in the recording\n";
    }
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run(row.target);

    expect_ended(r, err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, expand(err, port));
    std::map<std::string, std::string> files;
    for (const auto &track : row.tracks)
        files[track.first] = segments_audio(track.second);
    expect_files("", files);
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsStem, ::testing::ValuesIn(stem_cases), row_name());

//==== A stalled playlist ====

// With -t 1, a live playlist whose reloads bring nothing new for a second ends the run, status
// 1, with what it brought recorded. The station has more unchanged reloads in hand than the
// recorder needs; it asks for nothing else.
TEST_F(HlsTest, PlaylistWithoutNewSegmentsStalls)
{
    const std::string list = m3u8_answer(media_playlist(0, titled(0, 3, "A - T"), false));
    std::vector<exchange> plan = {serve("/live.m3u8", list)};
    for (int n = 1; n <= 3; n++)
        plan.push_back(serve("/s" + std::to_string(n) + ".ts", ts_answer(ts_segment_n(n))));
    const int before_reloads = (int)plan.size();
    for (int i = 0; i < 6; i++)
        plan.push_back(serve("/live.m3u8", list));
    ASSERT_NO_FATAL_FAILURE(start(plan));
    run_result r = run("/live.m3u8", {"-t", "1"});

    expect_failed_end(r);
    EXPECT_EQ(r.err, "no new segment in " + url("/live.m3u8") + " for 1 s\n");
    const std::string asked = station_request(station);
    const std::string first = requests(before_reloads);
    ASSERT_EQ(asked.rfind(first, 0), 0u) << asked;
    const std::string reload = url_request("/live.m3u8", "127.0.0.1:" + std::to_string(port));
    const std::string reloads = asked.substr(first.size());
    EXPECT_FALSE(reloads.empty());
    for (size_t i = 0; i < reloads.size(); i += reload.size())
        EXPECT_EQ(reloads.substr(i, reload.size()), reload);
    expect_files("", {{"A - T.aac", segments_audio({1, 2, 3})}});
}

} // namespace
