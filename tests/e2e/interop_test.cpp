// interop_test.cpp - kestrune against real peers: icecast2 fed by ffmpeg (MP3, AAC in ADTS, Ogg),
// its mounts reached by URL and through the playlists it serves, mpg123 on its relay, and
// ffmpeg's live HLS stream (AAC and MP3 in MPEG-TS segments) served by nginx
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KESTRUNE_STATION_BIN
#define KESTRUNE_STATION_BIN ""
#endif

//==== Programs ====

// A program a test needs and the Debian package that brings it.
struct needed_program {
    const char *program;
    const char *package;
};

// find_program: the full path of the executable `name` in PATH or the usual system
// directories; "" when there is none.
static std::string find_program(const std::string &name)
{
    const char *from_environment = getenv("PATH");
    std::string dirs = from_environment != nullptr ? from_environment : "";
    dirs += ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            const std::string path = dir + "/" + name;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
        start = colon + 1;
    }
    return "";
}

// ensure_programs: make sure every program in `needed` is there. When some are missing and the
// test runs as root, installs their packages with apt-get (one test process at a time, behind a
// lock, so parallel tests do not fight over dpkg). Returns "" when all are there, else the
// reason to skip.
static std::string ensure_programs(const std::vector<needed_program> &needed)
{
    std::string programs;
    std::string packages;
    for (const needed_program &n : needed) {
        if (!find_program(n.program).empty()) continue;
        programs += std::string(programs.empty() ? "" : ", ") + n.program;
        packages += std::string(" ") + n.package;
    }
    if (programs.empty()) return "";
    if (geteuid() != 0)
        return "needs " + programs + " (Debian packages:" + packages +
               "), which are not installed; only a run as root installs them";

    const std::string install =
        "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends" + packages;
    const std::string script = "exec 9>/tmp/kestrune-interop-apt.lock && flock 9 && { " + install +
                               " || { apt-get update -q && " + install + "; }; }";
    const int install_guard_ms = 15 * 60 * 1000;
    child_t c = spawn_program("/bin/sh", {"-c", script}, "/tmp");
    const run_result r = wait_child(c, install_guard_ms);
    for (const needed_program &n : needed)
        if (find_program(n.program).empty()) {
            const std::string said = r.err.size() > 600 ? r.err.substr(r.err.size() - 600) : r.err;
            return "needs " + programs + "; apt-get install" + packages + " did not bring " +
                   n.program + " (status " + std::to_string(r.status) + "): " + said;
        }
    return "";
}

// SKIP_WITHOUT: skip the running test, with the reason, unless every program is there (or has
// just been installed).
#define SKIP_WITHOUT(...)                                                                          \
    do {                                                                                           \
        const std::string skip_reason = ensure_programs({__VA_ARGS__});                            \
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;                                     \
    } while (0)

//==== Waiting and ports ====

// sleep_ms: pause the test for `ms` milliseconds, between two looks at something awaited.
static void sleep_ms(int ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// wait_until: look at `ready` every 50 ms until it holds or `timeout_ms` passes (a hang guard,
// never a speed check). Returns whether it holds.
static bool wait_until(const std::function<bool()> &ready, int timeout_ms)
{
    const int step_ms = 50;
    for (int waited = 0; waited < timeout_ms; waited += step_ms) {
        if (ready()) return true;
        sleep_ms(step_ms);
    }
    return ready();
}

// receive_exactly: receive `size` bytes from `fd` into *out, each wait at most `timeout_ms`.
// Returns whether they all came.
static bool receive_exactly(int fd, size_t size, std::string *out, int timeout_ms)
{
    out->clear();
    while (out->size() < size) {
        struct pollfd watch = {fd, POLLIN, 0};
        if (poll(&watch, 1, timeout_ms) != 1) return false;
        char chunk[4096];
        const size_t want = std::min(sizeof chunk, size - out->size());
        const ssize_t got = recv(fd, chunk, want, 0);
        if (got <= 0) return false;
        out->append(chunk, (size_t)got);
    }
    return true;
}

// file_size_of: the size of the file at `path`, or -1 when there is none.
static long long file_size_of(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (long long)info.st_size : -1;
}

// still_running: whether the child has not ended yet (it is not reaped here).
static bool still_running(const child_t &c)
{
    if (c.pid <= 0) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, (id_t)c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// answers_or_ends: wait, at most 15 s, until the server on loopback `port` takes a connection
// or `server` has ended. Returns false when neither came.
static bool answers_or_ends(int port, const child_t &server)
{
    return wait_until(
        [&] {
            const int fd = connect_loopback(port);
            if (fd >= 0) (void)close(fd);
            return fd >= 0 || !still_running(server);
        },
        15000);
}

// shell_quote: `word` quoted for /bin/sh.
static std::string shell_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char ch : word)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

//==== MPEG Layer III frames ====

// layer3_frame_length: the length of the MPEG Layer III frame whose header is at `h` (4 bytes),
// or 0 when they are no such header. Decoded here on its own, not with the program's code,
// so that a fault there cannot hide in the check.
static int layer3_frame_length(const unsigned char *h)
{
    static const int kbps_v1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                    112, 128, 160, 192, 224, 256, 320, 0};
    static const int kbps_v2[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                    64, 80, 96, 112, 128, 144, 160, 0};
    static const int hz_v1[4] = {44100, 48000, 32000, 0};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3; /* 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved */
    const int layer = (h[1] >> 1) & 3;   /* 1 is Layer III */
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    if (version == 1 || layer != 1 || hz_v1[rate_index] == 0) return 0;
    const int kbps = version == 3 ? kbps_v1[bitrate_index] : kbps_v2[bitrate_index];
    if (kbps == 0) return 0;
    const int hz = hz_v1[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int slots = version == 3 ? 144000 : 72000;
    return slots * kbps / hz + padding;
}

//==== ADTS frames ====

// adts_frame_length: the length of the ADTS frame whose header is at `h` (7 bytes), or 0 when
// they are no such header: 12 sync bits, layer 0, a sampling index below 13 and a length of
// at least the header's. Decoded here on its own, as layer3_frame_length is.
static int adts_frame_length(const unsigned char *h)
{
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0; /* sync, layer 00 */
    if (((h[2] >> 2) & 0xF) > 12) return 0;
    const int length = (h[3] & 0x3) << 11 | h[4] << 3 | h[5] >> 5;
    const int header = (h[1] & 0x1) != 0 ? 7 : 9;
    return length >= header ? length : 0;
}

// How a file's frames are read: the header's length and the frame length it gives.
struct frame_kind {
    size_t header_length;
    int (*frame_length)(const unsigned char *h);
};
static const frame_kind layer3_frames = {4, layer3_frame_length};
static const frame_kind adts_frames = {7, adts_frame_length};

// walk_to_end: the offset of every frame of `data`, followed from offset 0, each header giving
// the next one's offset, while a whole frame follows; *end is where the walk stopped.
static std::vector<size_t> walk_to_end(const std::string &data, size_t *end, const frame_kind &kind)
{
    std::vector<size_t> starts;
    const unsigned char *bytes = (const unsigned char *)data.data();
    size_t at = 0;
    while (at + kind.header_length <= data.size()) {
        const int length = kind.frame_length(bytes + at);
        if (length == 0 || at + (size_t)length > data.size()) break;
        starts.push_back(at);
        at += (size_t)length;
    }
    *end = at;
    return starts;
}

// expect_whole_frames: `data` (named `what`) is a chain of whole frames of `kind`, Layer III
// unless said: a header at offset 0, each next header where the frame before it ends, the
// last frame ending exactly at the end. With `frame_length` not 0 every frame must have that
// length. Returns the count.
static size_t expect_whole_frames(const std::string &what, const std::string &data,
                                  int frame_length = 0, const frame_kind &kind = layer3_frames)
{
    SCOPED_TRACE(what);
    size_t end = 0;
    const std::vector<size_t> starts = walk_to_end(data, &end, kind);
    EXPECT_GE(starts.size(), 10u) << "too few frames in " << data.size() << " bytes";
    EXPECT_EQ(end, data.size()) << "the frames stop at byte " << end << " of " << data.size();
    if (frame_length != 0) {
        for (size_t i = 0; i < starts.size(); i++)
            if (starts[i] != i * (size_t)frame_length) {
                ADD_FAILURE() << "frame " << i << " starts at " << starts[i];
                break;
            }
    }
    return starts.size();
}

// expect_piece_of_the_loop: `all`, the tracks put together, is one contiguous piece of the
// source file played in a loop: no frame lost or doubled at a title change.
static void expect_piece_of_the_loop(const std::string &source, const std::string &all)
{
    const std::string round = read_file(source);
    ASSERT_FALSE(round.empty()) << "cannot read " << source;
    std::string loop;
    while (loop.size() < all.size() + 2 * round.size())
        loop += round;
    EXPECT_NE(loop.find(all), std::string::npos)
        << "the " << all.size() << " bytes of the tracks are not one piece of the looped source";
}

// expect_silent_decode: ffmpeg decodes the whole file at `path`, its last frame included,
// without a word on stderr.
static void expect_silent_decode(const std::string &path)
{
    SCOPED_TRACE(path);
    child_t decoder = spawn_program(
        find_program("ffmpeg"), {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, "/tmp");
    const run_result r = wait_child(decoder, 60000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "ffmpeg complained";
}

//==== The fixture: children and a scratch directory ====

// Every interop test runs in its own directory and stops every process it started, by id.
struct InteropFixture : ::testing::Test {
    std::string dir;             // scratch directory, removed at the end
    std::deque<child_t> running; // started children; a deque keeps references stable

    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
    }

    void TearDown() override
    {
        for (child_t &c : running)
            stop(c);
        if (!dir.empty()) remove_tree(dir);
    }

    // start: spawn_program, remembered for the tear-down. Returns the child.
    child_t &start(const std::string &binary, const std::vector<std::string> &args,
                   const std::string &cwd)
    {
        running.push_back(spawn_program(binary, args, cwd));
        return running.back();
    }

    // stop: end the child with SIGTERM (SIGKILL after ten seconds) and reap it. Returns how
    // it ended; a child already reaped gives status -1.
    run_result stop(child_t &c)
    {
        if (c.pid > 0) (void)signal_child(c, SIGTERM);
        return wait_child(c, 10000);
    }
};

// make_sine_mp3: encode `seconds` of a stereo sine at `hz` Hz, sampled at `rate`, as a CBR
// 128 kbit/s MP3 at `path` with ffmpeg's libmp3lame: audio frames only, without an ID3 tag
// or a Xing frame, so that the file is exactly the frames the source plays in a loop. Returns
// whether it worked.
static bool make_sine_mp3(const std::string &path, int rate, int hz, int seconds)
{
    const std::string source = "sine=frequency=" + std::to_string(hz) +
                               ":sample_rate=" + std::to_string(rate) +
                               ":duration=" + std::to_string(seconds);
    child_t encoder = spawn_program(
        find_program("ffmpeg"),
        {"-nostdin", "-v",          "error", "-f",         "lavfi", "-i",   source,
         "-ac",      "2",           "-c:a",  "libmp3lame", "-b:a",  "128k", "-id3v2_version",
         "0",        "-write_xing", "0",     "-f",         "mp3",   path},
        "/tmp");
    const run_result r = wait_child(encoder, 60000);
    if (r.status != 0) ADD_FAILURE() << "ffmpeg could not make " << path << ": " << r.err;
    return r.status == 0;
}

// make_sine_adts: encode `seconds` of a stereo sine at `hz` Hz, sampled at `rate`, as AAC LC
// at 128 kbit/s with ffmpeg's native encoder, written as raw ADTS frames at `path`. Returns
// whether it worked.
static bool make_sine_adts(const std::string &path, int rate, int hz, int seconds)
{
    const std::string source = "sine=frequency=" + std::to_string(hz) +
                               ":sample_rate=" + std::to_string(rate) +
                               ":duration=" + std::to_string(seconds);
    child_t encoder = spawn_program(find_program("ffmpeg"),
                                    {"-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-ac",
                                     "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", path},
                                    "/tmp");
    const run_result r = wait_child(encoder, 60000);
    if (r.status != 0) ADD_FAILURE() << "ffmpeg could not make " << path << ": " << r.err;
    return r.status == 0;
}

//==== icecast2 fed by ffmpeg ====

static const char ICECAST_SOURCE_PASSWORD[] = "kestrune-source";
static const char ICECAST_ADMIN_PASSWORD[] = "kestrune-admin";
static const char ICECAST_MOUNT[] = "/stream.mp3";
static const char ICECAST_NAME[] = "Interop Radio";

// An icecast2 server with one mount, fed by ffmpeg playing a generated MP3 in a loop.
struct InteropIcecast : InteropFixture {
    // What the source sends: a looped MP3 file, a looped file of AAC in ADTS frames, or Ogg
    // Vorbis encoded as it plays.
    enum source_kind { MP3_SOURCE, ADTS_SOURCE, OGG_SOURCE };
    source_kind kind = MP3_SOURCE; // set before start_station
    std::string source_file;       // the looped file, "" for Ogg
    int port = 0;                  // the server's port on 127.0.0.1
    child_t *server = nullptr;     // icecast2
    child_t *source = nullptr;     // ffmpeg, the source client
    std::string recorder_out;      // what kestrune -v said on standard output
    bool root_alias = true;        // "/" is an alias of the mount; set before start_station

    void SetUp() override
    {
        SKIP_WITHOUT({"icecast2", "icecast2"}, {"ffmpeg", "ffmpeg"}, {"curl", "curl"});
        InteropFixture::SetUp();
    }

    // write_config: the server's configuration, everything under `dir`, listening on
    // 127.0.0.1:port only, "/" an alias of the mount unless root_alias is off. Run as root,
    // icecast2 refuses to keep root's rights: it changes to nobody, who must be able to reach and
    // write its log.
    void write_config()
    {
        const std::string log_dir = dir + "/log";
        ASSERT_EQ(mkdir(log_dir.c_str(), 0777), 0);
        std::string security = "<chroot>0</chroot>";
        if (geteuid() == 0) {
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            ASSERT_EQ(chmod(log_dir.c_str(), 0777), 0);
            security += "<changeowner><user>nobody</user><group>nogroup</group></changeowner>";
        }
        const std::string p = std::to_string(port);
        write_file(dir + "/icecast.xml",
                   "<icecast>\n"
                   "  <location>loopback</location><admin>nobody@localhost</admin>\n"
                   "  <limits><clients>20</clients><sources>2</sources></limits>\n"
                   "  <authentication>\n"
                   "    <source-password>" +
                       std::string(ICECAST_SOURCE_PASSWORD) +
                       "</source-password>\n"
                       "    <admin-user>admin</admin-user>\n"
                       "    <admin-password>" +
                       ICECAST_ADMIN_PASSWORD +
                       "</admin-password>\n"
                       "  </authentication>\n"
                       "  <hostname>127.0.0.1</hostname>\n"
                       "  <listen-socket><port>" +
                       p +
                       "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
                       "  <paths>\n"
                       "    <basedir>" +
                       dir + "</basedir><logdir>" + log_dir +
                       "</logdir>\n"
                       "    <webroot>/usr/share/icecast2/web</webroot>\n"
                       "    <adminroot>/usr/share/icecast2/admin</adminroot>\n" +
                       (root_alias ? std::string("    <alias source=\"/\" destination=\"") +
                                         ICECAST_MOUNT + "\"/>\n"
                                   : std::string()) +
                       "  </paths>\n"
                       "  <logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog>"
                       "<loglevel>3</loglevel></logging>\n"
                       "  <security>" +
                       security +
                       "</security>\n"
                       "</icecast>\n");
    }

    // set_title: announce `title` through the admin interface. Returns whether icecast took
    // it, which it does only once the source is on the mount.
    bool set_title(const std::string &title)
    {
        std::string song;
        for (char ch : title)
            song += ch == ' ' ? std::string("%20") : std::string(1, ch);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                                "/admin/metadata?mount=" + ICECAST_MOUNT +
                                "&mode=updinfo&song=" + song;
        child_t curl = spawn_program(
            find_program("curl"),
            {"-s", "-m", "10", "-u", std::string("admin:") + ICECAST_ADMIN_PASSWORD, url}, "/tmp");
        const run_result r = wait_child(curl, 20000);
        return r.status == 0 && r.out.find("<return>1</return>") != std::string::npos;
    }

    // mount_listed: whether icecast2 lists the mount, that is, the source is on it.
    bool mount_listed()
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/admin/listmounts";
        child_t curl = spawn_program(
            find_program("curl"),
            {"-s", "-m", "10", "-u", std::string("admin:") + ICECAST_ADMIN_PASSWORD, url}, "/tmp");
        const run_result r = wait_child(curl, 20000);
        return r.status == 0 &&
               r.out.find(std::string("mount=\"") + ICECAST_MOUNT + "\"") != std::string::npos;
    }

    // source_args: ffmpeg's arguments that feed the mount at `target` with the `kind` source.
    std::vector<std::string> source_args(const std::string &target) const
    {
        const std::vector<std::string> looped = {"-nostdin",     "-v",  "error", "-re",
                                                 "-stream_loop", "-1",  "-i",    source_file,
                                                 "-c",           "copy"};
        std::vector<std::string> args;
        if (kind == MP3_SOURCE) {
            args = looped;
            args.insert(args.end(), {"-content_type", "audio/mpeg", "-ice_name", ICECAST_NAME,
                                     "-id3v2_version", "0", "-write_xing", "0", "-f", "mp3"});
        } else if (kind == ADTS_SOURCE) {
            args = looped;
            args.insert(args.end(),
                        {"-content_type", "audio/aac", "-ice_name", ICECAST_NAME, "-f", "adts"});
        } else {
            args = {"-nostdin",
                    "-v",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=44100",
                    "-c:a",
                    "libvorbis",
                    "-content_type",
                    "audio/ogg",
                    "-ice_name",
                    ICECAST_NAME,
                    "-f",
                    "ogg"};
        }
        args.push_back(target);
        return args;
    }

    // start_station: generate a `rate` Hz source file of `kind`, start icecast2 and the ffmpeg
    // source on it, and announce `first_title` once the mount is up, so a listener's first
    // metadata carries it. An Ogg mount takes no title: it is enough that it is up.
    void start_station(int rate, const std::string &first_title)
    {
        if (kind == MP3_SOURCE) {
            source_file = dir + "/source.mp3";
            ASSERT_TRUE(make_sine_mp3(source_file, rate, 440, 6));
        } else if (kind == ADTS_SOURCE) {
            source_file = dir + "/source.aac";
            ASSERT_TRUE(make_sine_adts(source_file, rate, 440, 6));
        }
        ASSERT_NO_FATAL_FAILURE(start_server());
        ASSERT_NO_FATAL_FAILURE(start_source(first_title));
    }

    // start_server: start icecast2, on a free port the first time, on the same port again after
    // a stop, and wait until it answers.
    void start_server()
    {
        if (port != 0) {
            server = &start(find_program("icecast2"), {"-c", dir + "/icecast.xml"}, dir);
            ASSERT_TRUE(answers_or_ends(port, *server));
            ASSERT_TRUE(still_running(*server)) << "icecast2 ended: " << wait_child(*server).err;
            return;
        }
        // The port stays held by a bound, never-listening socket until icecast2 listens on it
        // (beside the held one, both with SO_REUSEADDR), so no other socket can take it in
        // between and the first connect that succeeds reaches icecast2.
        const int held = bind_loopback(&port);
        ASSERT_GE(held, 0);
        write_config();
        if (HasFatalFailure()) {
            (void)close(held);
            return;
        }
        server = &start(find_program("icecast2"), {"-c", dir + "/icecast.xml"}, dir);
        const bool answered_or_ended = answers_or_ends(port, *server);
        (void)close(held);
        ASSERT_TRUE(answered_or_ended);
        ASSERT_TRUE(still_running(*server))
            << "icecast2 ended: " << wait_child(*server).err << read_file(dir + "/log/error.log");
    }

    // start_source: start ffmpeg feeding the mount with the `kind` source, and announce
    // `first_title` once the mount is up (an Ogg mount only has to be listed).
    void start_source(const std::string &first_title)
    {
        const std::string target = "icecast://source:" + std::string(ICECAST_SOURCE_PASSWORD) +
                                   "@127.0.0.1:" + std::to_string(port) + ICECAST_MOUNT;
        source = &start(find_program("ffmpeg"), source_args(target), dir);
        ASSERT_TRUE(wait_until(
            [this, &first_title] {
                const bool up = kind == OGG_SOURCE ? mount_listed() : set_title(first_title);
                return up || !still_running(*source);
            },
            20000));
        ASSERT_TRUE(still_running(*source)) << "ffmpeg ended: " << wait_child(*source).err;
    }

    // How a recording ends.
    enum ending { BY_SIGINT, BY_SERVER_CLOSE };

    // record_titles: run kestrune -c -v on the server (on `url` when given, else by -h and -p)
    // while `titles` are announced in turn:
    // the first is on the mount already, each next one is announced once the current track has
    // grown by `grow` bytes. After the last one has grown so, the recording ends `how`: SIGINT
    // (exit status 0), or the source stopped by its id, whereupon icecast2 closes the stream
    // (exit status 1, a read error reported). The tracks land in dir/tracks, whose path is
    // returned.
    std::string record_titles(const std::vector<std::string> &titles, long long grow, ending how,
                              const std::string &url = "")
    {
        const std::string tracks = dir + "/tracks";
        EXPECT_EQ(mkdir(tracks.c_str(), 0755), 0);
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
        if (!url.empty()) args = {url};
        args.insert(args.end(), {"-c", "-v"});
        child_t &recorder = start(kestrune_binary(), args, tracks);
        for (size_t i = 0; i < titles.size(); i++) {
            if (i > 0) {
                EXPECT_TRUE(set_title(titles[i])) << titles[i];
            }
            const std::string track =
                tracks + "/" + titles[i] + (kind == ADTS_SOURCE ? ".aac" : ".mp3");
            EXPECT_TRUE(wait_until(
                [&] { return file_size_of(track) >= grow || !still_running(recorder); }, 30000))
                << track << " did not grow to " << grow << " bytes";
            if (!still_running(recorder)) break;
        }
        EXPECT_TRUE(still_running(recorder)) << "kestrune ended before the end of the test";
        if (how == BY_SIGINT) {
            EXPECT_TRUE(signal_child(recorder, SIGINT));
        } else {
            (void)stop(*source);
        }
        const run_result r = wait_child(recorder, 30000);
        recorder_out = r.out;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, 0);
        if (how == BY_SIGINT) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("caught sig: 2, bailing\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("error in read"), std::string::npos) << r.err;
        }
        return tracks;
    }
};

// The stream that kestrune asks for: with Icy-MetaData:1, icecast2 answers with icy-name and
// icy-metaint, and puts the title on the mount into the first metadata block.
TEST_F(InteropIcecast, AnswersTheIcyRequestWithMetaintAndTitle)
{
    ASSERT_NO_FATAL_FAILURE(start_station(44100, "Title One"));
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const char request[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";
    ASSERT_EQ(send(fd, request, sizeof request - 1, MSG_NOSIGNAL), (ssize_t)(sizeof request - 1));
    std::string header;
    std::string byte;
    while (header.find("\r\n\r\n") == std::string::npos && header.size() < 4096 &&
           receive_exactly(fd, 1, &byte, 10000))
        header += byte;
    EXPECT_NE(header.find(std::string("icy-name:") + ICECAST_NAME + "\r\n"), std::string::npos)
        << header;
    const size_t key = header.find("icy-metaint:");
    ASSERT_NE(key, std::string::npos) << header;
    char *end = nullptr;
    const long interval = strtol(header.c_str() + key + sizeof "icy-metaint:" - 1, &end, 10);
    ASSERT_GT(interval, 0) << header;

    std::string audio;
    std::string length;
    std::string meta;
    ASSERT_TRUE(receive_exactly(fd, (size_t)interval, &audio, 10000));
    ASSERT_TRUE(receive_exactly(fd, 1, &length, 10000));
    ASSERT_TRUE(receive_exactly(fd, (size_t)(unsigned char)length[0] * 16, &meta, 10000));
    (void)close(fd);
    EXPECT_EQ(meta.compare(0, sizeof "StreamTitle='Title One';" - 1, "StreamTitle='Title One';"), 0)
        << meta;
}

// A recording from icecast2: the sampling rate of the source and how the recording ends.
struct icecast_case {
    const char *name;
    int rate;                   // Hz; at 44100 frames are 417 or 418 bytes, at 48000 all 384
    InteropIcecast::ending how; // SIGINT, or icecast2 closing when its source goes
};

static const icecast_case icecast_cases[] = {
    {"stopped_by_sigint_at_44100_hz", 44100, InteropIcecast::BY_SIGINT},
    {"ended_by_the_server_at_44100_hz", 44100, InteropIcecast::BY_SERVER_CLOSE},
    {"stopped_by_sigint_at_48000_hz", 48000, InteropIcecast::BY_SIGINT},
};

struct InteropIcecastRecording : InteropIcecast, ::testing::WithParamInterface<icecast_case> {
};

// Three titles announced through the admin interface give three tracks. Each one is a chain of
// whole frames from its first byte to its last, and ffmpeg decodes it, the last frame
// included, without a message, whether SIGINT or the server's close ended the run. Put
// together in order, the tracks are one gapless piece of what the source played: its frames in
// a loop, none lost or doubled at a title change.
TEST_P(InteropIcecastRecording, RecordsGaplessDecodableTracks)
{
    const icecast_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_station(c.rate, "Title One"));
    const std::vector<std::string> titles = {"Title One", "Title Two", "Title Three"};
    const std::string tracks = record_titles(titles, 48000, c.how);
    SCOPED_TRACE(recorder_out);
    EXPECT_EQ(list_files(tracks),
              (std::vector<std::string>{"Title One.mp3", "Title Three.mp3", "Title Two.mp3"}));
    for (const std::string &title : titles)
        EXPECT_NE(recorder_out.find("Current Track: " + title + "\n"), std::string::npos) << title;

    const int frame_length = c.rate == 48000 ? 384 : 0; // 144000 * 128 / 48000, never padded
    std::string all;
    for (const std::string &title : titles) {
        const std::string path = tracks + "/" + title + ".mp3";
        const std::string track = read_file(path);
        (void)expect_whole_frames(path, track, frame_length);
        expect_silent_decode(path);
        all += track;
    }
    (void)expect_whole_frames("the tracks put together", all, frame_length);

    // The source file is 6 seconds of frames; the tracks hold at least 144000 bytes, about 9
    // seconds, so they span two or three rounds of the loop.
    expect_piece_of_the_loop(source_file, all);
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropIcecastRecording, ::testing::ValuesIn(icecast_cases),
                         row_name());

// How a server with no alias for "/" is reached: by the mount's URL, or through a playlist
// that icecast2 itself serves for the mount, at the mount's path with ".m3u" or ".xspf" added.
struct mount_case {
    const char *name;
    const char *suffix;   // after the mount's path
    const char *playlist; // "" for the mount itself, else the verbose line's "N entries"
};

static const mount_case mount_cases[] = {
    {"mount_url", "", ""},
    {"m3u_playlist", ".m3u", "1 entry"},
    {"xspf_playlist", ".xspf", "1 entry"},
};

struct InteropIcecastMount : InteropIcecast, ::testing::WithParamInterface<mount_case> {
};

// A server with no alias for "/", as most are: the classic request for "/" gets no stream,
// the mount's URL (or a playlist naming it) records it, two titles giving two tracks of whole
// frames that decode.
TEST_P(InteropIcecastMount, RecordsAMountByItsUrl)
{
    const mount_case &c = GetParam();
    root_alias = false;
    ASSERT_NO_FATAL_FAILURE(start_station(44100, "Title One"));
    const run_result classic =
        run_kestrune({"-h", "127.0.0.1", "-p", std::to_string(port), "-c"}, dir, 30000);
    EXPECT_EQ(classic.status, 1) << classic.err;

    const std::string mount_url = "http://127.0.0.1:" + std::to_string(port) + ICECAST_MOUNT;
    const std::string url = mount_url + c.suffix;
    if (c.playlist[0] != '\0') {
        // icecast2 lists a new mount in its XSPF a moment after the mount is up: the playlist
        // is wanted once it names the mount.
        EXPECT_TRUE(wait_until(
            [&] {
                child_t curl = spawn_program(find_program("curl"), {"-s", "-m", "10", url}, "/tmp");
                return wait_child(curl, 20000).out.find(mount_url) != std::string::npos;
            },
            20000))
            << url << " never named " << mount_url;
    }
    const std::vector<std::string> titles = {"Title One", "Title Two"};
    const std::string tracks = record_titles(titles, 48000, BY_SIGINT, url);
    SCOPED_TRACE(recorder_out);
    if (c.playlist[0] != '\0') {
        EXPECT_NE(recorder_out.find("playlist " + url + ": " + c.playlist + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(list_files(tracks), (std::vector<std::string>{"Title One.mp3", "Title Two.mp3"}));
    for (const std::string &title : titles) {
        const std::string path = tracks + "/" + title + ".mp3";
        (void)expect_whole_frames(path, read_file(path), 0);
        expect_silent_decode(path);
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropIcecastMount, ::testing::ValuesIn(mount_cases),
                         row_name());

//==== Reconnecting through icecast2 ====

// What goes away while kestrune -r records: the whole server, or only its source (icecast2 then
// drops its listeners and answers 404 until the source is back).
struct reconnect_case {
    const char *name;
    bool restart_server; // icecast2 stopped and started again, else only ffmpeg
};

static const reconnect_case reconnect_cases[] = {
    {"server_restarted", true},
    {"source_dropped_and_restarted", false},
};

struct InteropIcecastReconnect : InteropIcecast, ::testing::WithParamInterface<reconnect_case> {
    void TearDown() override
    {
        (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
        InteropIcecast::TearDown();
    }
};

// kestrune -r stays alive through the drop and goes on with the same track: the title comes
// back the same, so "Title One.mp3" is the only file, holds audio from before the drop and
// after it, is a chain of whole 384-byte frames (48 kHz) and decodes without a word. SIGINT
// ends the run with status 0.
TEST_P(InteropIcecastReconnect, RecordingSurvivesTheDrop)
{
    const reconnect_case &c = GetParam();
    ASSERT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", "100", 1)); // pauses of 0.1 s, 0.2 s ...
    ASSERT_NO_FATAL_FAILURE(start_station(48000, "Title One"));
    const std::string tracks = dir + "/tracks";
    ASSERT_EQ(mkdir(tracks.c_str(), 0755), 0);
    child_t &recorder = start(kestrune_binary(),
                              {"-h", "127.0.0.1", "-p", std::to_string(port), "-r", "-c"}, tracks);
    const std::string track = tracks + "/Title One.mp3";
    ASSERT_TRUE(wait_until([&] { return file_size_of(track) >= 24000; }, 30000))
        << read_file(recorder.err_path);

    (void)stop(*source);
    if (c.restart_server) (void)stop(*server);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(recorder.err_path).find("connection lost (") != std::string::npos; },
        30000))
        << read_file(recorder.err_path);
    const long long before = file_size_of(track);
    if (c.restart_server) {
        ASSERT_NO_FATAL_FAILURE(start_server());
    }
    ASSERT_NO_FATAL_FAILURE(start_source("Title One"));
    ASSERT_TRUE(wait_until([&] { return file_size_of(track) >= before + 24000; }, 60000))
        << read_file(recorder.err_path);
    ASSERT_TRUE(still_running(recorder));

    ASSERT_TRUE(signal_child(recorder, SIGINT));
    const run_result r = wait_child(recorder, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("caught sig: 2, bailing\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("reconnecting to 127.0.0.1:" + std::to_string(port) + ", try 1\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_files(tracks), (std::vector<std::string>{"Title One.mp3"}));
    EXPECT_EQ(r.out.find("Current Track: Title One\n"), r.out.rfind("Current Track: Title One\n"))
        << "the track was announced twice:\n"
        << r.out;
    const std::string audio = read_file(track);
    EXPECT_GE(audio.size(), (size_t)before + 24000);
    (void)expect_whole_frames(track, audio, 384);
    expect_silent_decode(track);
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropIcecastReconnect, ::testing::ValuesIn(reconnect_cases),
                         row_name());

//==== AAC and Ogg mounts ====

struct InteropIcecastAac : InteropIcecast, ::testing::WithParamInterface<icecast_case> {
};

// An AAC mount (ffmpeg's native encoder, ADTS frames, Content-Type audio/aac) recorded across
// three titles gives three .aac tracks, each a chain of whole ADTS frames that ffmpeg decodes
// without a message; put together they are one gapless piece of the looped source.
TEST_P(InteropIcecastAac, RecordsGaplessDecodableAacTracks)
{
    const icecast_case &c = GetParam();
    kind = ADTS_SOURCE;
    ASSERT_NO_FATAL_FAILURE(start_station(c.rate, "Title One"));
    const std::vector<std::string> titles = {"Title One", "Title Two", "Title Three"};
    const std::string tracks = record_titles(titles, 48000, c.how);
    SCOPED_TRACE(recorder_out);
    EXPECT_EQ(list_files(tracks),
              (std::vector<std::string>{"Title One.aac", "Title Three.aac", "Title Two.aac"}));

    std::string all;
    for (const std::string &title : titles) {
        const std::string path = tracks + "/" + title + ".aac";
        const std::string track = read_file(path);
        (void)expect_whole_frames(path, track, 0, adts_frames);
        expect_silent_decode(path);
        all += track;
    }
    (void)expect_whole_frames("the tracks put together", all, 0, adts_frames);

    expect_piece_of_the_loop(source_file, all);
}

static const icecast_case icecast_aac_cases[] = {
    {"stopped_by_sigint_at_44100_hz", 44100, InteropIcecast::BY_SIGINT},
    {"ended_by_the_server_at_48000_hz", 48000, InteropIcecast::BY_SERVER_CLOSE},
};

INSTANTIATE_TEST_SUITE_P(Interop, InteropIcecastAac, ::testing::ValuesIn(icecast_aac_cases),
                         row_name());

// An Ogg Vorbis mount is refused at once: icecast2 names it audio/ogg, and kestrune says so
// and which formats it records, ends with status 1 and makes no file, without reading the
// stream up to the junk limit.
TEST_F(InteropIcecast, RefusesAnOggMount)
{
    kind = OGG_SOURCE;
    ASSERT_NO_FATAL_FAILURE(start_station(44100, ""));
    const std::string tracks = dir + "/tracks";
    ASSERT_EQ(mkdir(tracks.c_str(), 0755), 0);
    child_t &recorder =
        start(kestrune_binary(), {"-h", "127.0.0.1", "-p", std::to_string(port), "-c"}, tracks);
    const run_result r = wait_child(recorder, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot record Content-Type audio/ogg: kestrune records MPEG audio "
                     "(audio/mpeg) and AAC in ADTS frames (audio/aac, audio/aacp)\n");
    EXPECT_TRUE(list_files(tracks).empty());
}

//==== mpg123 on the relay ====

// The 48 kHz fixture: 43 frames of 384 bytes, the first byte a header, the last frame whole.
static const int FIXTURE_FRAME_LENGTH = 384;

// mpg123 reading kestrune -s through a pipe, fed by the station tool.
struct InteropMpg123 : InteropFixture {
    int port = 0; // the station's port

    void SetUp() override
    {
        SKIP_WITHOUT({"mpg123", "mpg123"});
        InteropFixture::SetUp();
    }

    // start_station: run the station tool with `args` on the 48 kHz fixture and read its port.
    void start_station(const std::vector<std::string> &args)
    {
        const std::string port_file = dir + "/station.port";
        std::vector<std::string> all = {
            "--file", std::string(KESTRUNE_TEST_DATA) + "/mpeg1_l3_128k_48000.mp3", "--port-file",
            port_file};
        all.insert(all.end(), args.begin(), args.end());
        child_t &station = start(KESTRUNE_STATION_BIN, all, dir);
        ASSERT_TRUE(wait_until(
            [&] { return file_size_of(port_file) > 0 || !still_running(station); }, 15000));
        port = (int)strtol(read_file(port_file).c_str(), nullptr, 10);
        ASSERT_GT(port, 0) << "the station did not start: " << wait_child(station).err;
    }

    // start_pipeline: kestrune -s `recorder_args` recording into dir/tracks, its standard
    // output a pipe that `player_args` reads as mpg123's standard input. Both are exec'd by
    // /bin/sh, so each child id is the program's own. Sets *recorder and *player.
    void start_pipeline(const std::string &recorder_args, const std::string &player_args,
                        child_t **recorder, child_t **player)
    {
        const std::string pipe_path = dir + "/relay";
        ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
        ASSERT_EQ(mkdir((dir + "/tracks").c_str(), 0755), 0);
        *player = &start(
            "/bin/sh",
            {"-c", "exec " + shell_quote(find_program("mpg123")) + " " + player_args + " - <relay"},
            dir);
        *recorder =
            &start("/bin/sh",
                   {"-c", "exec " + shell_quote(kestrune_binary()) + " -h 127.0.0.1 -p " +
                              std::to_string(port) + " -d tracks -s " + recorder_args + " >relay"},
                   dir);
    }
};

// pcm_of_wav: the sample data of the RIFF WAVE file `wav` (its "data" chunk), or "".
static std::string pcm_of_wav(const std::string &wav)
{
    size_t at = 12; // "RIFF", size, "WAVE"
    while (at + 8 <= wav.size()) {
        const unsigned char *size_bytes = (const unsigned char *)wav.data() + at + 4;
        const size_t size =
            size_bytes[0] | size_bytes[1] << 8 | size_bytes[2] << 16 | (size_t)size_bytes[3] << 24;
        if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return "";
}

// mpg123 decodes everything kestrune relays through the pipe, across five title changes, with
// not even a resync note, and exactly the frames the tracks hold. kestrune runs with -v and
// -c, so every message it has (header, "meta-interval:", "Current Track:", verbose lines)
// would break the audio if it went to standard output instead of standard error.
//
// The station sends 72 blocks of 21 frames of 384 bytes (8064 bytes) and announces a title
// after blocks 0, 12, 24, 36, 48 and 60: One, Two, Three, One, Two, Three. The first track
// begins with block 1, so the tracks hold 12, 12, 12, 12, 12 and 11 blocks: 96768 bytes each
// and 88704 for the last, 1491 frames in all; the second round of titles finds its names
// taken and gets " (2)". mpg123 turns each frame into 1152 stereo 16-bit samples, 4608 bytes:
// 1491 * 4608 = 6870528 bytes of PCM. The station then closes the stream: exit status 1.
TEST_F(InteropMpg123, DecodesTheRelayFromAPipeWithoutAnError)
{
    const long block = 21 * FIXTURE_FRAME_LENGTH;
    ASSERT_NO_FATAL_FAILURE(start_station({"--metaint", std::to_string(block), "--titles",
                                           "One,Two,Three", "--title-every-blocks", "12", "--fast",
                                           "--bytes", std::to_string(block * 72)}));
    child_t *recorder = nullptr;
    child_t *player = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_pipeline("-v -c", "-w out.wav", &recorder, &player));

    const run_result recorded = wait_child(*recorder, 30000);
    EXPECT_FALSE(recorded.timed_out);
    EXPECT_EQ(recorded.status, 1) << recorded.err;
    EXPECT_NE(recorded.err.find("meta-interval: 8064\n"), std::string::npos) << recorded.err;
    EXPECT_NE(recorded.err.find("Current Track: Three\n"), std::string::npos) << recorded.err;
    const run_result played = wait_child(*player, 30000);
    EXPECT_FALSE(played.timed_out);
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err.find("rror"), std::string::npos) << played.err;
    EXPECT_EQ(played.err.find("Illegal"), std::string::npos) << played.err;
    EXPECT_EQ(played.err.find("resync"), std::string::npos) << played.err;

    const std::string pcm = pcm_of_wav(read_file(dir + "/out.wav"));
    EXPECT_EQ(pcm.size(), 6870528u) << "mpg123 decoded other frames than the tracks hold";
    EXPECT_NE(pcm.find_first_not_of('\0'), std::string::npos) << "the decoded audio is silent";
    EXPECT_EQ(list_files(dir + "/tracks"),
              (std::vector<std::string>{"One (2).mp3", "One.mp3", "Three (2).mp3", "Three.mp3",
                                        "Two (2).mp3", "Two.mp3"}));
    for (const char *name : {"One.mp3", "Two.mp3", "Three.mp3", "One (2).mp3", "Two (2).mp3"})
        EXPECT_EQ(file_size_of(dir + "/tracks/" + name), 96768) << name;
    EXPECT_EQ(file_size_of(dir + "/tracks/Three (2).mp3"), 88704);
}

// A player that quits early (mpg123 -n 50 decodes 50 frames and exits, closing the pipe) does
// not stop the recording: the track goes on growing, and SIGINT still ends kestrune with 0 and
// the track on a frame boundary. The station plays at ten times real time.
TEST_F(InteropMpg123, RecordingGoesOnAfterThePlayerQuits)
{
    ASSERT_NO_FATAL_FAILURE(start_station({"--titles", "Only Title", "--bitrate", "1280"}));
    child_t *recorder = nullptr;
    child_t *player = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_pipeline("", "-q -n 50 -w out.wav", &recorder, &player));

    const run_result played = wait_child(*player, 30000);
    EXPECT_FALSE(played.timed_out);
    EXPECT_EQ(played.status, 0) << played.err;
    const std::string track = dir + "/tracks/Only Title.mp3";
    const long long at_quit = file_size_of(track);
    ASSERT_GT(at_quit, 0);
    const long long more = 200000;
    EXPECT_TRUE(wait_until(
        [&] { return file_size_of(track) >= at_quit + more || !still_running(*recorder); }, 30000));
    EXPECT_GE(file_size_of(track), at_quit + more);
    ASSERT_TRUE(still_running(*recorder)) << "kestrune ended after the player quit";

    EXPECT_TRUE(signal_child(*recorder, SIGINT));
    const run_result recorded = wait_child(*recorder, 20000);
    EXPECT_FALSE(recorded.timed_out);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.term_signal, 0);
    (void)expect_whole_frames(track, read_file(track), FIXTURE_FRAME_LENGTH);
}

//==== HLS: ffmpeg's live playlist served by nginx ====

// The live stream ffmpeg's HLS muxer makes: a sine sampled at HLS_RATE, segments of
// HLS_TARGET_SECONDS, the playlist listing the last HLS_LIST_SIZE; the recording's time limit.
static const int HLS_RATE = 44100;
static const int HLS_TARGET_SECONDS = 2;
static const int HLS_LIST_SIZE = 6;
static const int HLS_RECORD_SECONDS = 20;

// Transport stream segments of one encoding: the encoder that fills them, and how the copy of
// the same encoded audio that ffmpeg keeps whole beside them is written.
struct hls_encoding {
    const char *codec;      // ffmpeg's encoder
    const char *reference;  // the muxer and options of the whole copy
    const char *extension;  // of the track and of the whole copy
    const frame_kind *kind; // how their frames are read
    int samples_per_frame;  // AAC LC 1024, MPEG-1 Layer III 1152
};

static const hls_encoding hls_aac = {"aac", "f=adts", ".aac", &adts_frames, 1024};
static const hls_encoding hls_mp3 = {"libmp3lame", "f=mp3:id3v2_version=0:write_xing=0", ".mp3",
                                     &layer3_frames, 1152};

// A recording of ffmpeg's stream. It ends at its time limit (-T HLS_RECORD_SECONDS), or when
// ffmpeg stops and ends its playlist (EXT-X-ENDLIST) once the track holds HLS_ENDED_SECONDS of
// audio (at 64 kbit/s, 8000 bytes a second). ffmpeg 5.1 encrypts the segments with AES-128 when
// told hls_enc: it takes the 16 characters of hls_enc_key as the key's bytes, writes them to
// live.m3u8.key and names that file, with an IV, in EXT-X-KEY. With master_pl_name it writes
// a master playlist naming live.m3u8 as the one stream. With restart, kestrune runs with -r
// and nginx is stopped and started again on its port while it records.
static const int HLS_ENDED_SECONDS = 16;
struct hls_case {
    const char *name;
    const hls_encoding *encoding;
    bool to_the_end;      // ended by the playlist, else by the time limit
    const char *options;  // more options of the HLS muxer, each after a ':'
    const char *playlist; // the URI kestrune is given
    const char *once;     // what else it fetches, exactly once; "" for nothing
    bool restart;         // nginx goes away and comes back; only to the playlist's end
};

static const hls_case hls_cases[] = {
    {"aac_to_the_time_limit", &hls_aac, false, "", "/live.m3u8", "", false},
    {"mp3_to_the_time_limit", &hls_mp3, false, "", "/live.m3u8", "", false},
    {"aac_to_the_playlist_end", &hls_aac, true, "", "/live.m3u8", "", false},
    {"mp3_to_the_playlist_end", &hls_mp3, true, "", "/live.m3u8", "", false},
    {"aac_encrypted_to_the_playlist_end", &hls_aac, true, ":hls_enc=1:hls_enc_key=kestrune-rig-key",
     "/live.m3u8", "/live.m3u8.key", false},
    {"aac_from_a_master_playlist_to_the_playlist_end", &hls_aac, true,
     ":master_pl_name=master.m3u8", "/master.m3u8", "/master.m3u8", false},
    {"aac_across_a_server_restart_to_the_playlist_end", &hls_aac, true, "", "/live.m3u8", "", true},
};

// One request of nginx's access log, in the rig's format ("$msec $status $request_uri").
struct served_request {
    long long ms; // when nginx finished it, in milliseconds
    int status;
    std::string uri;
};

// read_access_log: the requests of the access log at `path`, in order; a line that does not
// read is a failure.
static std::vector<served_request> read_access_log(const std::string &path)
{
    std::vector<served_request> log;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double seconds = 0;
        served_request request = {0, 0, ""};
        if (!(fields >> seconds >> request.status >> request.uri)) {
            ADD_FAILURE() << "an access log line that does not read: " << line;
            continue;
        }
        request.ms = std::llround(seconds * 1000);
        log.push_back(request);
    }
    return log;
}

// segment_number: N of the segment URI "/liveN.ts", or -1 for any other URI.
static long long segment_number(const std::string &uri)
{
    const std::string prefix = "/live";
    const std::string suffix = ".ts";
    if (uri.size() <= prefix.size() + suffix.size() || uri.compare(0, prefix.size(), prefix) != 0 ||
        uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string digits =
        uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(digits);
}

// ffmpeg writing a live HLS stream into dir/www, which nginx serves on 127.0.0.1:port.
struct InteropHls : InteropFixture, ::testing::WithParamInterface<hls_case> {
    std::string www;            // ffmpeg's playlist, segments and whole copy; nginx's root
    std::string prefix;         // nginx's configuration, logs and temporary files
    int port = 0;               // nginx's port on 127.0.0.1
    child_t *encoder = nullptr; // ffmpeg
    child_t *server = nullptr;  // nginx

    void SetUp() override
    {
        SKIP_WITHOUT({"ffmpeg", "ffmpeg"}, {"nginx", "nginx"});
        InteropFixture::SetUp();
        www = dir + "/www";
        prefix = dir + "/nginx";
        ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
    }

    // start_encoder: ffmpeg encodes a sine as it plays (-re) with the encoder of `c` at 64
    // kbit/s, and its tee hands the one encoded stream to two muxers: the HLS muxer, writing
    // live.m3u8 and its segments as `ffmpeg -f hls` does (each written under a temporary name
    // and renamed, the old ones deleted), and the whole copy, the reference of what was
    // encoded. The muxing delay is the 0.7 s that ffmpeg gives the outputs it opens itself
    // (-muxdelay): without it the tee's HLS output would put every frame in a PES of its own.
    void start_encoder(const hls_encoding &c, const std::string &options)
    {
        const std::string hls = "[f=hls:max_delay=700000:hls_segment_type=mpegts:hls_time=" +
                                std::to_string(HLS_TARGET_SECONDS) +
                                ":hls_list_size=" + std::to_string(HLS_LIST_SIZE) +
                                ":hls_flags=delete_segments+temp_file" + options + "]live.m3u8";
        const std::string whole = std::string("[") + c.reference + "]whole" + c.extension;
        encoder =
            &start(find_program("ffmpeg"),
                   {"-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=" + std::to_string(HLS_RATE), "-ac", "2",
                    "-c:a", c.codec, "-b:a", "64k", "-map", "0:a", "-f", "tee", hls + "|" + whole},
                   www);
    }

    // write_config: nginx's configuration: one worker, in the foreground, serving www on
    // 127.0.0.1:port with the HLS types, its pid, logs and temporary files under prefix (the
    // built-in paths are the system's, which only root may write). Run as root, nginx's worker
    // would change to nobody, who cannot enter the test's directory: it stays root.
    void write_config()
    {
        std::ostringstream config;
        if (geteuid() == 0) config << "user root;\n";
        config << "worker_processes 1;\n"
               << "pid \"" << prefix << "/nginx.pid\";\n"
               << "error_log \"" << prefix << "/error.log\" warn;\n"
               << "events { worker_connections 64; }\n"
               << "http {\n"
               << "    types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
               << "    default_type application/octet-stream;\n"
               << "    log_format rig '$msec $status $request_uri';\n"
               << "    access_log \"" << prefix << "/access.log\" rig;\n";
        for (const char *temporary : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            config << "    " << temporary << "_temp_path \"" << prefix << "/" << temporary
                   << "\";\n";
        config << "    server {\n"
               << "        listen 127.0.0.1:" << port << ";\n"
               << "        root \"" << www << "\";\n"
               << "    }\n"
               << "}\n";
        write_file(prefix + "/nginx.conf", config.str());
    }

    // start_server: nginx on a free loopback port the first time, held until nginx listens on
    // it (as for icecast2: nginx sets SO_REUSEADDR too), on the same port again after a stop;
    // waited for until it answers.
    void start_server()
    {
        int held = -1;
        if (port == 0) {
            held = bind_loopback(&port);
            ASSERT_GE(held, 0);
            write_config();
        }
        server = &start(find_program("nginx"),
                        {"-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e",
                         prefix + "/error.log", "-g", "daemon off;"},
                        dir);
        const bool answered_or_ended = answers_or_ends(port, *server);
        if (held >= 0) (void)close(held);
        ASSERT_TRUE(answered_or_ended);
        ASSERT_TRUE(still_running(*server))
            << "nginx ended: " << wait_child(*server).err << read_file(prefix + "/error.log");
    }

    // listed_segments: how many segments ffmpeg's playlist lists now (it is renamed into place
    // whole).
    int listed_segments() const
    {
        const std::string playlist = read_file(www + "/live.m3u8");
        int count = 0;
        for (size_t at = playlist.find("#EXTINF:"); at != std::string::npos;
             at = playlist.find("#EXTINF:", at + 1))
            count++;
        return count;
    }

    // wait_for_track: wait until the track at `path` holds `bytes`, or kestrune has ended.
    void wait_for_track(const std::string &path, long long bytes, const child_t &recorder)
    {
        EXPECT_TRUE(wait_until(
            [&] { return file_size_of(path) >= bytes || !still_running(recorder); }, 60000))
            << path << " did not grow to " << bytes << " bytes";
    }

    // record: kestrune -c recording `url` into dir/tracks until the case's end, the track at
    // `path`: the time limit, after which ffmpeg is stopped, or ffmpeg stopped once the track
    // holds HLS_ENDED_SECONDS. For a restart, nginx is stopped once the track holds half of
    // that, started again once kestrune has lost the connection, and the track must grow by a
    // quarter of it before ffmpeg stops. Returns how kestrune ended.
    run_result record(const hls_case &c, const std::string &url, const std::string &path)
    {
        std::vector<std::string> args = {url, "-c", "-d", "tracks"};
        if (!c.to_the_end) args.insert(args.end(), {"-T", std::to_string(HLS_RECORD_SECONDS)});
        if (c.restart) {
            args.push_back("-r");
            EXPECT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", "100", 1)); // pauses of 0.1 s, 0.2 s ...
        }
        child_t &recorder = start(kestrune_binary(), args, dir);
        if (!c.to_the_end) {
            const run_result r = wait_child(recorder, 120000);
            EXPECT_EQ(stop(*encoder).err, "") << "ffmpeg complained";
            return r;
        }
        const long long ended_bytes = 8000LL * HLS_ENDED_SECONDS;
        if (c.restart) {
            wait_for_track(path, ended_bytes / 2, recorder);
            (void)stop(*server);
            EXPECT_TRUE(wait_until(
                [&] {
                    return read_file(recorder.err_path).find("connection lost (") !=
                           std::string::npos;
                },
                30000))
                << read_file(recorder.err_path);
            const long long before = file_size_of(path);
            start_server();
            wait_for_track(path, std::max(before + ended_bytes / 4, ended_bytes), recorder);
        } else {
            wait_for_track(path, ended_bytes, recorder);
        }
        // Stopped, ffmpeg writes its last segment, ends the playlist and the whole copy.
        EXPECT_EQ(stop(*encoder).err, "") << "ffmpeg complained";
        return wait_child(recorder, 60000);
    }

    // expect_requests: nginx's logs, for the case: no error; every request answered with 200;
    // the segments fetched in order, once each, none skipped; c.once fetched once; the first
    // request for c.playlist; the media playlist reloaded at least once every two target
    // durations on the average, and never sooner than a target duration after a load that
    // brought new segments, or half of one after a load that did not.
    void expect_requests(const hls_case &c)
    {
        const std::string errors = read_file(prefix + "/error.log");
        for (const char *level : {"[error]", "[crit]", "[alert]", "[emerg]"})
            EXPECT_EQ(errors.find(level), std::string::npos) << errors;
        const std::vector<served_request> log = read_access_log(prefix + "/access.log");
        SCOPED_TRACE(read_file(prefix + "/access.log"));
        std::vector<long long> segments;
        std::vector<long long> loads; // when each load of the media playlist ended
        std::vector<bool> brought;    // whether a segment was fetched after it, before the next
        int others = 0;               // fetches of c.once
        for (const served_request &request : log) {
            EXPECT_EQ(request.status, 200) << request.uri;
            if (request.uri == c.once) {
                others++;
                continue;
            }
            if (request.uri == "/live.m3u8") {
                loads.push_back(request.ms);
                brought.push_back(false);
                continue;
            }
            const long long number = segment_number(request.uri);
            EXPECT_GE(number, 0) << "not a segment: " << request.uri;
            if (!segments.empty()) {
                EXPECT_EQ(number, segments.back() + 1) << "after segment " << segments.back();
            }
            segments.push_back(number);
            if (!brought.empty()) brought.back() = true;
        }
        EXPECT_EQ(others, c.once[0] != '\0' ? 1 : 0) << c.once;
        ASSERT_FALSE(loads.empty());
        EXPECT_EQ(log.front().uri, c.playlist);
        const long long span_ms = log.back().ms - log.front().ms;
        EXPECT_GE((long long)loads.size(), span_ms / (2000 * HLS_TARGET_SECONDS));
        // A wait counts from the start of a load; nginx logs each load at its end, and 50 ms
        // allow for a load's own time.
        for (size_t i = 1; i < loads.size(); i++) {
            const long long least = (brought[i - 1] ? 1000 : 500) * HLS_TARGET_SECONDS - 50;
            EXPECT_GE(loads[i] - loads[i - 1], least) << "playlist load " << i;
        }
    }

    void TearDown() override
    {
        (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
        InteropFixture::TearDown();
    }
};

// kestrune records ffmpeg's live HLS stream through nginx, plain or encrypted, reached by its
// media playlist or a master playlist, with nginx there throughout or restarted. Ended by its
// time limit, it says so and ends with status 0; ended by the playlist once ffmpeg stops, it
// says that and ends with status 0 too. Nothing is said on standard error but, across the
// restart, the lost connection and the reconnect; nothing by ffmpeg. ffmpeg writes no titles,
// so there is one track, named after the media playlist. It is a chain of whole frames that
// ffmpeg decodes without a message; it is one piece of the whole copy, so no frame was lost or
// doubled between segments, not even across the restart, and it holds no more than ffmpeg
// encoded. Run to the time limit, it is at least 18 s long: begun three target durations (6 s)
// behind the live edge and following it through the 20 s of the run, it holds some 24 s or
// more, less the segment still being written at the end, and 18 s leave room for a slow
// start. Run to the playlist's end, it ends where ffmpeg's encoding ended, its last short
// segment included. nginx's logs are as expect_requests says.
TEST_P(InteropHls, RecordsTheLiveStreamThroughNginx)
{
    const hls_case &c = GetParam();
    const hls_encoding &e = *c.encoding;
    start_encoder(e, c.options);
    ASSERT_NO_FATAL_FAILURE(start_server());
    // Started once four segments (about 8 s) are listed, the recording can begin three target
    // durations behind the live edge at once.
    ASSERT_TRUE(
        wait_until([&] { return listed_segments() >= 4 || !still_running(*encoder); }, 60000))
        << "ffmpeg listed " << listed_segments() << " segments";
    ASSERT_TRUE(still_running(*encoder)) << "ffmpeg ended: " << wait_child(*encoder).err;

    ASSERT_EQ(mkdir((dir + "/tracks").c_str(), 0755), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + c.playlist;
    const std::string name = std::string("live") + e.extension;
    const std::string path = dir + "/tracks/" + name;
    const run_result r = record(c, url, path);
    (void)stop(*server);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    const std::string begun = "HLS: http://127.0.0.1:" + std::to_string(port) +
                              "/live.m3u8, segments of " + std::to_string(HLS_TARGET_SECONDS) +
                              " s\n";
    const std::string ending =
        c.to_the_end ? "HLS: the playlist has ended, every segment is recorded\n"
                     : "\ntime limit reached: " + std::to_string(HLS_RECORD_SECONDS) + " s\n";
    EXPECT_EQ(r.out, begun + (c.restart ? begun : "") + ending);
    if (c.restart) {
        EXPECT_NE(r.err.find("connection lost ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("reconnecting to " + url + ", try 1\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("gap"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }

    ASSERT_EQ(list_files(dir + "/tracks"), (std::vector<std::string>{name}));
    const std::string track = read_file(path);
    const size_t frames = expect_whole_frames(path, track, 0, *e.kind);
    expect_silent_decode(path);
    if (c.to_the_end) {
        EXPECT_GE(track.size(), (size_t)(8000 * HLS_ENDED_SECONDS)); // as waited for
    } else {
        EXPECT_GE((double)frames * e.samples_per_frame / HLS_RATE, 18.0) << frames << " frames";
    }
    const std::string whole = read_file(www + "/whole" + e.extension);
    const size_t at = whole.find(track);
    EXPECT_NE(at, std::string::npos)
        << "the " << track.size() << " bytes of the track are not one piece of the " << whole.size()
        << " bytes ffmpeg encoded";
    if (c.to_the_end && at != std::string::npos) {
        EXPECT_EQ(at + track.size(), whole.size()) << "the track does not end with the encoding";
    }
    expect_requests(c);
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropHls, ::testing::ValuesIn(hls_cases), row_name());
