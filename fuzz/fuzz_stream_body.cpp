// fuzz_stream_body.cpp - libFuzzer target: a whole stream body with metadata recorded by
// rip_with_meta_data into a private directory; every track file must be a contiguous piece of
// the audio of one track

#include "fuzz_support.h"

#include "error.h"
#include "kestrune_lib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

static const size_t MAX_INPUT_SIZE = 32768; // fits a socket pair's buffer with room to spare
static const size_t PREAMBLE = 3;           // two bytes of interval, one of flags
static const int MAX_INTERVAL = 20000;      // intervals tried: 1..MAX_INTERVAL

// The flag bits of the preamble's third byte.
static const unsigned FLAG_QUIET = 1;   // -q: no track files
static const unsigned FLAG_RELAY = 2;   // -s: relay to standard output
static const unsigned FLAG_VERBOSE = 4; // -v
static const unsigned FLAG_COUNTER = 8; // -c: status line off
static const unsigned FLAG_SUBDIR = 16; // -d sub
static const char subdir[] = "sub";     // the destination directory of FLAG_SUBDIR

// track_audio: the audio of each track as the body lays it out for interval: the audio blocks
// after the n-th non-empty metadata block, up to the next one, are track n (track 0 is the
// audio before any title). Only whole blocks count; parsing stops where the body ends or turns
// invalid.
static std::vector<std::string> track_audio(const char *body, size_t size, size_t interval)
{
    std::vector<std::string> tracks(1);
    size_t at = 0;
    while (size - at >= interval) {
        tracks.back().append(body + at, interval);
        at += interval;
        if (at >= size) break;
        const unsigned units = static_cast<unsigned char>(body[at++]);
        if (units > 127 || size - at < units * 16) break;
        if (units > 0) tracks.emplace_back();
        at += units * 16;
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

// check_dir: every regular file in dir is a piece of one track's audio after the first title;
// subdirectories other than the destination are not expected. Returns the files seen.
static int check_dir(const char *dir, const std::vector<std::string> &tracks)
{
    DIR *listing = opendir(dir);
    if (listing == nullptr) return 0;
    int files = 0;
    struct dirent *entry;
    while ((entry = readdir(listing)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string path = std::string(dir) + "/" + entry->d_name;
        struct stat info;
        fuzz_check(lstat(path.c_str(), &info) == 0, "a listed entry exists");
        if (S_ISDIR(info.st_mode)) {
            fuzz_check(strcmp(entry->d_name, subdir) == 0, "no directory but the destination");
            continue;
        }
        fuzz_check(S_ISREG(info.st_mode), "only regular files are made");
        const std::string bytes = read_whole(path);
        bool inside = false;
        for (size_t t = 1; t < tracks.size() && !inside; t++)
            inside = tracks[t].find(bytes) != std::string::npos;
        fuzz_check(inside, "a track file is a contiguous piece of one track's audio");
        files++;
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
    (void)snprintf(header_buffer, sizeof header_buffer,
                   "ICY 200 OK\r\nicy-name:fuzz station\r\nicy-metaint:%d\r\n\r\n", interval);

    const uint8_t *body = data + PREAMBLE;
    const size_t body_size = size - PREAMBLE;
    if (!feed_socket(body, body_size)) return 0;
    fuzz_check(!rip_with_meta_data(), "the rip loop ends only by failing");
    if (current_file != nullptr) (void)fclose(current_file);
    current_file = nullptr;
    free(buffer);
    buffer = nullptr;

    const std::vector<std::string> tracks =
        track_audio(reinterpret_cast<const char *>(body), body_size, (size_t)interval);
    const int in_top = check_dir(".", tracks);
    const int in_sub = check_dir(subdir, tracks);
    if (flags & FLAG_QUIET) fuzz_check(in_top + in_sub == 0, "quiet mode makes no file");
    if (flags & FLAG_SUBDIR) fuzz_check(in_top == 0, "tracks go to the destination directory");
    if (!(flags & FLAG_SUBDIR)) fuzz_check(in_sub == 0, "no destination, no subdirectory use");
    return 0;
}
