// names.cpp - a track's file name from its title, and the collision rule that never overwrites

#include "names.h"

#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void clean_file_name(char *str)
{
    size_t kept = 0;
    for (size_t i = 0; str[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        const unsigned char next = static_cast<unsigned char>(str[i + 1]);
        // A C1 control is U+0080 to U+009F, C2 80 to C2 9F in UTF-8: both bytes go.
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            i++;
            continue;
        }
        if (c != '/' && c >= 0x20 && c != 0x7F) str[kept++] = str[i];
    }
    str[kept] = '\0';
}

void track_file_name(char *name, size_t size, const char *title, const char *extension, int copy)
{
    char clean[TITLE_BYTES];
    (void)snprintf(clean, sizeof clean, "%s", title);
    clean_file_name(clean);
    char suffix[32] = "";
    if (copy > 1) (void)snprintf(suffix, sizeof suffix, " (%d)", copy);
    const size_t tail = strlen(suffix) + strlen(extension);
    const size_t kept = utf8_fit(clean, strlen(clean), NAME_BOUND - tail);
    (void)snprintf(name, size, "%.*s%s%s", (int)kept, clean, suffix, extension);
}

// place_fn: put a track at path: create it, or move the file at from there. Returns a
// descriptor or 0, or -1 with errno, EEXIST when path is taken.
typedef int (*place_fn)(const char *path, const char *from);

// place_under_free_name: try place with each name of the collision rule in prefix, until one
// is not taken or another failure comes. Returns place's result; name holds the name tried.
static int place_under_free_name(const char *prefix, const char *title, const char *extension,
                                 char *name, place_fn place, const char *from)
{
    const size_t room = strlen(prefix) + NAME_BOUND + 1;
    char *path = static_cast<char *>(malloc(room));
    if (path == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int result = -1;
    for (int copy = 1; copy <= MOST_COPIES && result < 0; copy++) {
        track_file_name(name, NAME_BOUND + 1, title, extension, copy);
        (void)snprintf(path, room, "%s%s", prefix, name);
        result = place(path, from);
        if (result < 0 && errno != EEXIST) break;
    }
    const int saved_errno = errno;
    free(path);
    errno = saved_errno;
    return result;
}

// create_track: a new file at path, never one that exists.
static int create_track(const char *path, const char *from)
{
    (void)from;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// move_track: the file at from moved to path, never over one that exists. A file system
// without RENAME_NOREPLACE gets a link and an unlink, which cannot replace a file either.
static int move_track(const char *path, const char *from)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    if (link(from, path) != 0) return -1;
    (void)unlink(from);
    return 0;
}

int open_new_track(const char *prefix, const char *title, const char *extension, char *name)
{
    return place_under_free_name(prefix, title, extension, name, create_track, nullptr);
}

int move_new_track(const char *path, const char *prefix, const char *title, const char *extension,
                   char *name)
{
    return place_under_free_name(prefix, title, extension, name, move_track, path);
}
