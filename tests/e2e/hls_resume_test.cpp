// hls_resume_test.cpp - kestrune -r reconnecting to the HLS playlist it followed: it goes on
// after the last segment it recorded, none fetched or recorded twice; segments that left the
// playlist meanwhile are a gap, said once; a playlist numbered anew begins at its live start
//
// The station answers one connection after another, as kestrune fetches one thing a
// connection. The playlist /live.m3u8 lists transport stream segments of one second (target
// duration 1 s), each 38 MPEG-1 Layer III frames of 417 bytes (FF FB 90 64) whose payload is
// seeded by the segment's name, so no two segments hold the same bytes. The first load lists
// seg10 to seg13: the live start is seg11, three target durations from the end, and seg11 to
// seg13 are recorded. The reload after it is answered by a close without a status line;
// kestrune -r connects again, and what the playlist lists then is the case.

#include "e2e_helpers.h"
#include "hlskit.h"

#include "mpeg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

constexpr int SEGMENT_FRAMES = 38;
constexpr int RESUME_GUARD_MS = 20000; // a case takes a second or two

// segment_seed: what a segment's frames are seeded with: seg<N> N, new<N> 100 + N.
static unsigned char segment_seed(const std::string &name)
{
    const bool renumbered = name.compare(0, 3, "new") == 0;
    return (unsigned char)((renumbered ? 100 : 0) + std::stoi(name.substr(3)));
}

// segment_frames: the audio of the segment `name`.
static std::string segment_frames(const std::string &name)
{
    return mpeg_frames(SEGMENT_FRAMES, MPEG_DEFAULT_FRAME_LENGTH, 0xFB, 0x90, 0x64,
                       segment_seed(name));
}

// segment_answer: the segment `name` as a server sends it: a transport stream of MPEG-1 audio
// (stream type 3), six frames to a PES, no timed-ID3 stream.
static std::string segment_answer(const std::string &name)
{
    ts_layout layout;
    layout.audio_type = 0x03;
    layout.id3_pid = 0;
    ts_counters counters;
    const std::string ts =
        ts_segment(layout, audio_pes(segment_frames(name), &mpeg_format, 6, 0), &counters);
    return playlist_answer("video/mp2t", ts, true);
}

// playlist_body: a media playlist numbered from `sequence`, its segments `names`, each of one
// second, ended when `ended`.
static std::string playlist_body(long long sequence, const std::vector<std::string> &names,
                                 bool ended)
{
    std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                       "#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(sequence) + "\n";
    for (const std::string &name : names)
        body += "#EXTINF:1.0,\n" + name + ".ts\n";
    return body + (ended ? "#EXT-X-ENDLIST\n" : "");
}

// One load of the playlist after the reconnect, and the segments kestrune fetches after it.
struct resume_load {
    long long sequence;
    std::vector<std::string> listed;
    bool ended;
    std::vector<std::string> fetched;
};

struct resume_case {
    const char *name;
    std::vector<resume_load> loads; // the last one is ended
    std::string gap;                // standard error's line of segments gone meanwhile, or ""
    int lost = 0;                   // the segments that gap lost
};

static const std::vector<resume_case> resume_cases = {
    {"goes_on_after_the_last_segment",
     {{11, {"seg11", "seg12", "seg13", "seg14"}, true, {"seg14"}}},
     ""},
    // Nothing new yet: the next reload brings seg14.
    {"waits_for_the_next_segment",
     {{11, {"seg11", "seg12", "seg13"}, false, {}},
      {11, {"seg11", "seg12", "seg13", "seg14"}, true, {"seg14"}}},
     ""},
    {"segments_gone_meanwhile_are_a_gap",
     {{16, {"seg16", "seg17"}, true, {"seg16", "seg17"}}},
     "segments 14 to 15 left the playlist before they were fetched: a gap in the recording\n",
     2},
    // The encoder began again from 0: its live start is new1, three target durations from
    // the end.
    {"numbered_anew_begins_at_the_live_start",
     {{0, {"new0", "new1", "new2", "new3"}, false, {"new1", "new2", "new3"}},
      {0, {"new0", "new1", "new2", "new3"}, true, {}}},
     ""},
};

// A station's script of one connection after another, each for one request, built in the
// order kestrune asks; the frames of the segments it serves, in order, are what the track must
// hold.
struct HlsScript : RecorderTest {
    std::vector<std::vector<station_step>> scripts;
    std::vector<std::string> targets;
    std::string audio;

    // answer: one connection that asks for `target` and gets `reply`.
    void answer(const std::string &target, const std::string &reply)
    {
        const int size = (int)url_request(target, "127.0.0.1:00000").size(); // a 5-digit port
        scripts.push_back({await_request(size), send_bytes(reply), close_connection()});
        targets.push_back(target);
    }

    // segment: one that asks for the segment `name` and gets it, its audio expected in the track.
    void segment(const std::string &name)
    {
        answer("/" + name + ".ts", segment_answer(name));
        audio += segment_frames(name);
    }

    // playlist: one that asks for /live.m3u8 and gets it, numbered from `sequence`.
    void playlist(long long sequence, const std::vector<std::string> &names, bool ended)
    {
        answer("/live.m3u8", playlist_answer("application/vnd.apple.mpegurl",
                                             playlist_body(sequence, names, ended), true));
    }

    // failed_reload: one that asks for /live.m3u8 and is closed before any status line.
    void failed_reload()
    {
        scripts.push_back({await_request((int)url_request("/live.m3u8", "127.0.0.1:00000").size()),
                           close_connection()});
        targets.push_back("/live.m3u8");
    }

    // run_retrying: the station plays the script; kestrune -r records its playlist until the
    // playlist ends. Sets *url to the playlist's URL.
    run_result run_retrying(std::string *url)
    {
        station = station_start_sequence(scripts);
        EXPECT_NE(station, nullptr);
        if (station == nullptr) return run_result{};
        const std::string port = std::to_string(station_port(station));
        EXPECT_EQ(port.size(), 5u) << "the request sizes assume a 5-digit port";
        *url = "http://127.0.0.1:" + port + "/live.m3u8";
        spawn_retrying({*url, "-c", "-r"});
        return wait_child(child, RESUME_GUARD_MS);
    }

    // expect_requests: the station got exactly the script's requests, one each, in order.
    void expect_requests()
    {
        const std::string authority = "127.0.0.1:" + std::to_string(station_port(station));
        std::string requests;
        for (const std::string &target : targets)
            requests += url_request(target, authority);
        EXPECT_TRUE(same_bytes(requests, station_request(station)));
    }

    // the lines of a lost connection to `url` and the reconnect, after `pause`.
    static std::string lost_and_again(const std::string &url, const std::string &pause)
    {
        return "the server refused " + url + ": (no status line)\n" +
               "connection lost (the server closed the connection), reconnecting in " + pause +
               "\n" + "reconnecting to " + url + ", try 1\n";
    }
};

struct HlsResume : HlsScript, ::testing::WithParamInterface<resume_case> {
};

// The reconnect goes on where the recording was: the station gets exactly the requests the
// case lists, one each, and live.mp3 holds seg11 to seg13 and then exactly what was fetched,
// in order, every frame whole. The ended playlist ends the run with status 0; standard error
// has the lost connection, the reconnect and, for segments gone, the gap.
TEST_P(HlsResume, GoesOnWhereTheRecordingWas)
{
    const resume_case &c = GetParam();
    playlist(10, {"seg10", "seg11", "seg12", "seg13"}, false);
    for (const char *name : {"seg11", "seg12", "seg13"})
        segment(name);
    failed_reload();
    for (const resume_load &load : c.loads) {
        playlist(load.sequence, load.listed, load.ended);
        for (const std::string &name : load.fetched)
            segment(name);
    }
    std::string url;
    const run_result r = run_retrying(&url);
    ASSERT_FALSE(url.empty());

    expect_clean_end(r);
    const std::string begun = "HLS: " + url + ", segments of 1 s\n";
    const std::string lost = c.lost == 0 ? "" : " but " + std::to_string(c.lost) + " lost in gaps";
    EXPECT_EQ(r.out, begun + begun + "HLS: the playlist has ended, every segment is recorded" +
                         lost + "\n");
    EXPECT_EQ(r.err, lost_and_again(url, "10 ms") + c.gap);
    expect_requests();
    expect_files("", {{"live.mp3", audio}});
}

INSTANTIATE_TEST_SUITE_P(Hls, HlsResume, ::testing::ValuesIn(resume_cases), row_name());

// A try that recorded for a minute (60 pause units: 600 ms, and each try here records for the
// target duration, 1 s, before its reload fails) starts the pauses again from the first, as
// an ICY connection does: both failures are followed by the first pause, 10 ms, not the
// second by 20 ms.
TEST_F(HlsScript, AMinuteOfAudioStartsThePausesAgain)
{
    playlist(10, {"seg10", "seg11", "seg12", "seg13"}, false);
    for (const char *name : {"seg11", "seg12", "seg13"})
        segment(name);
    failed_reload();
    playlist(11, {"seg11", "seg12", "seg13", "seg14"}, false);
    segment("seg14");
    failed_reload();
    playlist(11, {"seg11", "seg12", "seg13", "seg14"}, true);
    std::string url;
    const run_result r = run_retrying(&url);
    ASSERT_FALSE(url.empty());

    expect_clean_end(r);
    const std::string begun = "HLS: " + url + ", segments of 1 s\n";
    EXPECT_EQ(r.out,
              begun + begun + begun + "HLS: the playlist has ended, every segment is recorded\n");
    EXPECT_EQ(r.err, lost_and_again(url, "10 ms") + lost_and_again(url, "10 ms"));
    expect_requests();
    expect_files("", {{"live.mp3", audio}});
}
