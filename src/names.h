// names.h - a track's file name from its title, and the collision rule that never overwrites
#ifndef KESTRUNE_NAMES_H
#define KESTRUNE_NAMES_H

#include <cstddef>

// Bytes a file name may have on common file systems.
constexpr size_t NAME_BOUND = 255;

// "Title (N)" names tried before giving up.
constexpr int MOST_COPIES = 100000;

// clean_file_name: remove, in place, every "/" and every control character (below 0x20, 0x7F,
// and the C1 controls U+0080 to U+009F) from str, so that a title names one file inside the
// destination directory and no terminal control reaches a listing.
void clean_file_name(char *str);

// track_file_name: into name, size bytes, the file name of a track of title: the title
// cleaned, " (copy)" when copy is above 1, and extension (".mp3"), the title cut at a UTF-8
// character boundary so that the whole name has at most NAME_BOUND bytes. Titles longer than
// a title's room (TITLE_BYTES) are taken to that room.
void track_file_name(char *name, size_t size, const char *title, const char *extension, int copy);

// open_new_track: create the file for a track of title in the directory prefix ("" or a path
// ending in "/") under a name no file has yet: "Title.mp3", else "Title (2).mp3", "Title
// (3).mp3" and so on. An existing file is never opened, so nothing recorded earlier, in this
// run or another, is overwritten. The name chosen goes into name, NAME_BOUND + 1 bytes.
// Returns the descriptor, or -1 with errno.
int open_new_track(const char *prefix, const char *title, const char *extension, char *name);

// move_new_track: move the file at path into the directory prefix under the same collision
// rule, as one rename that never replaces a file there. The name chosen goes into name,
// NAME_BOUND + 1 bytes. Returns 0, or -1 with errno (the file stays where it was).
int move_new_track(const char *path, const char *prefix, const char *title, const char *extension,
                   char *name);

#endif
