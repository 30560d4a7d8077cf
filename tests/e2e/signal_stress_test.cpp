// signal_stress_test.cpp - end-to-end stress of the orderly end: SIGINT or SIGTERM at random
// points of a stream that trickles in; every run must end at once with status 0, and every
// track file must be an unbroken piece of its track's audio, starting at its first frame

#include "e2e_helpers.h"
#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const int RUNS = 200;            // runs per test; each is short
const int STRESS_INTERVAL = 200; // not a multiple of the 24-byte frame: titles fall inside frames
const int HANG_GUARD_MS = 15000; // far beyond the few milliseconds an orderly end takes
const char SEED_VARIABLE[] = "KESTRUNE_STRESS_SEED";

// The station's stream: 75 frames of 24 bytes from audio byte 0, in 9 blocks of 200; the
// titles follow blocks 1, 4 and 7, so they fall at audio bytes 200, 800 and 1400.
//   One:   the first frame to begin after 200 is frame 9 at 216; it ends with the frame that
//          ends at 792, the one 792..816 being the first to end after 800: 216..792, 576 bytes
//   Two:   792..1392 (frame 1392..1416 straddles 1400), 600 bytes
//   Three: 1392 to the end of the stream at 1800, 408 bytes
struct stress_stream {
    std::string bytes;              // response header and body
    std::vector<std::string> names; // the track files in the order they begin
    std::vector<std::string> audio; // each one's whole audio
    std::string console;            // standard output of a run that gets through it all (-c)
};

// stress_title: a metadata block for `title` with a long second field, so that a good share
// of the signals falls while a metadata block is being read.
std::string stress_title(const std::string &title)
{
    return meta_block("StreamTitle='" + title + "';StreamUrl='" + std::string(160, 'u') + "';");
}

// make_stream: the stream every run plays, only cut into pieces differently.
stress_stream make_stream()
{
    const std::string audio = frames_24(75);
    const std::string header = icy_header("Stress", STRESS_INTERVAL);
    stress_stream s;
    s.bytes =
        header +
        icy_body(audio, STRESS_INTERVAL,
                 {{1, stress_title("One")}, {4, stress_title("Two")}, {7, stress_title("Three")}});
    s.names = {"One.mp3", "Two.mp3", "Three.mp3"};
    s.audio = {audio.substr(216, 576), audio.substr(792, 600), audio.substr(1392, 408)};
    s.console = console_start(STRESS_INTERVAL, header);
    return s;
}

// One run's plan, drawn from its seed: the pieces, the gap after each, the event to signal at
// and the signal.
struct plan {
    std::vector<station_step> script;
    std::string event;
    int sig;
};

// make_plan: cut the stream into pieces of 1 to 64 bytes with gaps of 0 to 2 ms, raising an
// event before the first piece and after each one; the signal falls at one of those events.
plan make_plan(const stress_stream &s, unsigned seed)
{
    std::mt19937 rng(seed);
    plan p;
    p.script.push_back(await_request());
    p.script.push_back(raise_event("e0"));
    int events = 1;
    for (size_t at = 0; at < s.bytes.size();) {
        size_t piece = std::uniform_int_distribution<size_t>(1, 64)(rng);
        piece = std::min(piece, s.bytes.size() - at);
        p.script.push_back(send_bytes(s.bytes.substr(at, piece)));
        at += piece;
        int gap = std::uniform_int_distribution<int>(0, 2)(rng);
        if (gap > 0) p.script.push_back(pause_for(gap));
        p.script.push_back(raise_event("e" + std::to_string(events++)));
    }
    // The stream never ends by itself: only the signal ends the run.
    p.script.push_back(hold_open());
    p.event = "e" + std::to_string(std::uniform_int_distribution<int>(0, events - 1)(rng));
    p.sig = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? SIGINT : SIGTERM;
    return p;
}

// check_run: what is wrong with one run's end and files, or "" when nothing is. Standard
// output holds what was printed up to some point of the stream (nothing, the start, then one
// "Current Track:" line per track begun) and the caught line; the files are the tracks begun,
// each a whole-frame piece of its audio from its first frame, all but the last one complete.
std::string check_run(const stress_stream &s, const plan &p, const run_result &r,
                      const std::map<std::string, std::string> &files)
{
    std::ostringstream wrong;
    if (r.timed_out) wrong << "hung: killed by the hang guard; ";
    if (r.term_signal != 0) wrong << "ended by signal " << r.term_signal << "; ";
    if (r.status != 0) wrong << "exit status " << r.status << "; ";
    if (!r.err.empty()) wrong << "standard error: \"" << r.err << "\"; ";

    const size_t begun = files.size();
    std::string printed;
    if (begun > 0 || r.out.compare(0, s.console.size(), s.console) == 0) printed = s.console;
    for (size_t t = 0; t < begun && t < s.names.size(); t++)
        printed += "Current Track: " + s.names[t].substr(0, s.names[t].size() - 4) + "\n";
    if (r.out != printed + caught_line(p.sig))
        wrong << "standard output with " << begun << " track files: \"" << r.out << "\"; ";

    for (size_t t = 0; t < s.names.size(); t++) {
        auto f = files.find(s.names[t]);
        if (f == files.end()) {
            if (t < begun) wrong << s.names[t] << " missing; ";
            continue;
        }
        const std::string &want = s.audio[t];
        const std::string &got = f->second;
        if (got.size() % FRAME_24 != 0)
            wrong << s.names[t] << " holds " << got.size() << " bytes, not whole frames; ";
        if (got.size() > want.size() || want.compare(0, got.size(), got) != 0)
            wrong << s.names[t] << " is not the start of its track's audio: "
                  << same_bytes(want.substr(0, got.size()), got).message() << "; ";
        else if (t + 1 < begun && got != want)
            wrong << s.names[t] << " was ended by the next title with " << got.size() << " of "
                  << want.size() << " bytes; ";
    }
    for (const auto &f : files)
        if (std::find(s.names.begin(), s.names.end(), f.first) == s.names.end())
            wrong << "unexpected file " << f.first << "; ";
    return wrong.str();
}

// stress_seed: the base seed, from the environment when set, else a fresh one.
unsigned stress_seed()
{
    const char *given = getenv(SEED_VARIABLE);
    if (given != nullptr && given[0] != '\0')
        return static_cast<unsigned>(strtoul(given, nullptr, 0));
    return std::random_device{}();
}

TEST(SignalStress, SignalAtRandomEventsEndsCleanlyWithWholeFrames)
{
    const stress_stream s = make_stream();
    const unsigned seed = stress_seed();
    std::mutex lock;
    std::vector<std::string> failures;

    for_each_parallel(RUNS, [&](int run) {
        const plan p = make_plan(s, seed + static_cast<unsigned>(run));
        std::string wrong;
        station_t *station = station_start(p.script);
        std::string dir = make_temp_dir();
        if (station == nullptr || dir.empty()) {
            wrong = "could not set up the station or the directory";
        } else {
            child_t child = spawn_kestrune(
                {"-h", "127.0.0.1", "-p", std::to_string(station_port(station)), "-c"}, dir);
            if (!station_wait_event(station, p.event, HANG_GUARD_MS))
                wrong = "the station never raised " + p.event;
            else if (!signal_child(child, p.sig))
                wrong = "could not signal the recorder";
            run_result r = wait_child(child, HANG_GUARD_MS);
            std::map<std::string, std::string> files;
            for (const std::string &name : list_files(dir))
                files[name] = read_file(dir + "/" + name);
            if (wrong.empty()) wrong = check_run(s, p, r, files);
        }
        station_stop(station);
        if (!dir.empty()) remove_tree(dir);
        if (!wrong.empty()) {
            std::lock_guard<std::mutex> hold(lock);
            failures.push_back("run " + std::to_string(run) + " (signal " + std::to_string(p.sig) +
                               " at " + p.event + "): " + wrong);
        }
    });

    for (const std::string &failure : failures)
        ADD_FAILURE() << failure;
    if (!failures.empty())
        ADD_FAILURE() << failures.size() << " of " << RUNS << " runs failed; rerun with "
                      << SEED_VARIABLE << "=" << seed;
}

} // namespace
