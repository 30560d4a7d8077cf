// names.cpp - a track's file name from its title, and the collision rule that never overwrites

#include "names.h"

#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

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

int open_new_track(const char *prefix, const char *title, const char *extension)
{
    const size_t room = strlen(prefix) + NAME_BOUND + 1;
    char *path = static_cast<char *>(malloc(room));
    if (path == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int fd = -1;
    for (int copy = 1; copy <= MOST_COPIES && fd < 0; copy++) {
        char name[NAME_BOUND + 1];
        track_file_name(name, sizeof name, title, extension, copy);
        (void)snprintf(path, room, "%s%s", prefix, name);
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    const int saved_errno = errno;
    free(path);
    errno = saved_errno;
    return fd;
}
