// fuzz_stream_body.cpp - libFuzzer target: a whole stream body with metadata recorded by
// rip_with_meta_data into a private directory; every track file must be exactly the frames
// that the title rules and the frame oracle of fuzz_support give its title

#include "fuzz_support.h"

#include "error.h"
#include "http.h"
#include "icy.h"
#include "relay.h"
#include "run.h"
#include "status.h"
#include "trackfile.h"
#include "tracks.h"
#include "readahead.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

static const size_t MAX_INPUT_SIZE = 32768; // fits a socket pair's buffer with room to spare
static const size_t PREAMBLE = 3;           // two bytes of interval, one of flags
static const int MAX_INTERVAL = 20000;      // intervals tried: 1..MAX_INTERVAL
static const size_t TITLE_BOUND = 511;      // bytes a title keeps
static const size_t NAME_BOUND = 255;       // bytes a track file name may have

// The flag bits of the preamble's third byte.
static const unsigned FLAG_QUIET = 1;   // -q: no track files
static const unsigned FLAG_RELAY = 2;   // -s: relay to standard output
static const unsigned FLAG_VERBOSE = 4; // -v
static const unsigned FLAG_COUNTER = 8; // -c: status line off
static const unsigned FLAG_SUBDIR = 16; // -d sub
static const char subdir[] = "sub";     // the destination directory of FLAG_SUBDIR

// A title change as the body lays it out: the audio byte position where its metadata block
// stands, and the title.
struct title_change {
    size_t position;
    std::string title;
};

// The body taken apart: its audio bytes, metadata removed, and the title changes in it.
struct body_layout {
    std::string audio;
    std::vector<title_change> changes;
};

// block_title: the title a metadata block gives, "" for none (oracle_title), in UTF-8 and cut
// to 511 bytes (oracle_utf8).
static std::string block_title(const char *block, size_t length)
{
    return oracle_utf8(oracle_title(block, length), TITLE_BOUND);
}

// lay_out: the body read as the stream rules say: audio blocks of interval bytes, each
// followed by a length byte and, when not 0, a block of 16 times as many bytes. A block whose
// title is not empty and differs from the latest one is a title change. The reading stops at
// the end of the body or at a length byte above 127; a short audio block still counts, a
// short metadata block gives no title.
static body_layout lay_out(const char *body, size_t size, size_t interval)
{
    body_layout layout;
    std::string latest;
    size_t at = 0;
    for (;;) {
        const size_t take = std::min(interval, size - at);
        layout.audio.append(body + at, take);
        at += take;
        if (take < interval || at >= size) break;
        const unsigned units = static_cast<unsigned char>(body[at++]);
        if (units > 127 || size - at < units * 16) break;
        if (units == 0) continue;
        const std::string title = block_title(body + at, units * 16);
        at += units * 16;
        if (title.empty() || title == latest) continue;
        latest = title;
        layout.changes.push_back(title_change{layout.audio.size(), title});
    }
    return layout;
}

// expected_tracks: the bytes of every track, in order. A frame belongs to the title in effect
// when its last byte arrives (a frame ending right at a metadata block stays with the title
// before it); the first track begins with the first frame that begins at or after the first
// title's block, and the frame straddling that block goes nowhere.
static std::vector<std::string> expected_tracks(const body_layout &layout)
{
    std::vector<std::string> tracks(layout.changes.size());
    if (tracks.empty()) return tracks;
    const unsigned char *audio = reinterpret_cast<const unsigned char *>(layout.audio.data());
    for (const oracle_frame &f : expected_frames(audio, layout.audio.size())) {
        if (f.start < layout.changes[0].position) continue;
        const size_t end = f.start + f.length;
        size_t track = 0;
        while (track + 1 < tracks.size() && layout.changes[track + 1].position < end)
            track++;
        tracks[track].append(layout.audio, f.start, f.length);
    }
    return tracks;
}

// read_whole: the bytes of the file at path.
static std::string read_whole(const std::string &path)
{
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char chunk[8192];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    (void)fclose(file);
    return bytes;
}

// check_walk: the track begins with a frame header and runs frame by frame, by the lengths
// its headers give, to its very end.
static void check_walk(const std::string &track)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(track.data());
    size_t at = 0;
    while (at + 4 <= track.size()) {
        const int length = standard_frame_length(bytes + at);
        fuzz_check(length > 0, "every frame of a track begins with a sane header");
        at += (size_t)length;
    }
    fuzz_check(at == track.size(), "a track ends exactly where its last frame ends");
}

// collect_dir: the contents of every regular file in dir; the names are checked on the way:
// at most 255 bytes, ".mp3" at the end, no "/" or control character. Subdirectories other
// than the destination are not expected.
static std::vector<std::string> collect_dir(const char *dir)
{
    std::vector<std::string> files;
    DIR *listing = opendir(dir);
    if (listing == nullptr) return files;
    struct dirent *entry;
    while ((entry = readdir(listing)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string name = entry->d_name;
        const std::string path = std::string(dir) + "/" + name;
        struct stat info;
        fuzz_check(lstat(path.c_str(), &info) == 0, "a listed entry exists");
        if (S_ISDIR(info.st_mode)) {
            fuzz_check(name == subdir, "no directory but the destination");
            continue;
        }
        fuzz_check(S_ISREG(info.st_mode), "only regular files are made");
        fuzz_check(name.size() <= NAME_BOUND, "a track name has at most 255 bytes");
        fuzz_check(name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0,
                   "a track name ends in .mp3");
        for (unsigned char c : name)
            fuzz_check(c >= 0x20 && c != 0x7F, "a track name has no control character");
        files.push_back(read_whole(path));
    }
    (void)closedir(listing);
    return files;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < PREAMBLE || size > MAX_INPUT_SIZE) return 0;
    fuzz_begin();
    clear_private_dir();

    const int interval = 1 + (data[0] << 8 | data[1]) % MAX_INTERVAL;
    const unsigned flags = data[2];
    if (flags & FLAG_QUIET) dont_write_tracks();
    if (flags & FLAG_RELAY) dump_to_stdout();
    be_verbose((flags & FLAG_VERBOSE) != 0 ? TRUE : FALSE);
    if (flags & FLAG_COUNTER) disable_counter();
    if (flags & FLAG_SUBDIR) {
        (void)mkdir(subdir, 0700);
        set_dest_directory(subdir);
    }
    stream_info.meta_interval = interval;
    (void)snprintf(stream_info.name, sizeof stream_info.name, "fuzz station");
    const int header =
        snprintf(header_buffer, sizeof header_buffer,
                 "ICY 200 OK\r\nicy-name:fuzz station\r\nicy-metaint:%d\r\n\r\n", interval);
    header_length = header > 0 ? (size_t)header : 0;

    const char *body = reinterpret_cast<const char *>(data + PREAMBLE);
    const size_t body_size = size - PREAMBLE;
    if (!feed_socket(data + PREAMBLE, body_size)) return 0;
    begin_tracks();
    fuzz_check(!rip_with_meta_data(), "the rip loop ends only by failing");
    end_tracks();
    if (current_file >= 0) (void)close(current_file);
    current_file = -1;
    readahead_release();
    buffer = nullptr;

    std::vector<std::string> files = collect_dir(".");
    const std::vector<std::string> in_sub = collect_dir(subdir);
    if (flags & FLAG_SUBDIR) fuzz_check(files.empty(), "tracks go to the destination directory");
    if (!(flags & FLAG_SUBDIR)) fuzz_check(in_sub.empty(), "no destination, no subdirectory use");
    files.insert(files.end(), in_sub.begin(), in_sub.end());
    if (flags & FLAG_QUIET) {
        fuzz_check(files.empty(), "quiet mode makes no file");
        return 0;
    }
    for (const std::string &file : files)
        check_walk(file);

    // Every title change has its own file (a name taken gets " (2)" and so on), holding
    // exactly that title's frames.
    std::vector<std::string> want = expected_tracks(lay_out(body, body_size, (size_t)interval));
    fuzz_check(files.size() == want.size(), "one track file per title change");
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    fuzz_check(files == want, "every track holds exactly the frames that end under its title");
    return 0;
}
