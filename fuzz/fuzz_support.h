// fuzz_support.h - what the libFuzzer targets share: a fed socket, a private directory, quiet
// standard output, a clean process-wide state for every input, a title oracle and an MPEG
// frame oracle
#ifndef KESTRUNE_FUZZ_SUPPORT_H
#define KESTRUNE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// fuzz_init: run once from LLVMFuzzerInitialize. Sends standard output to /dev/null (the relay
// writes audio there; libFuzzer itself reports on standard error) and notes whether the target
// wants a private working directory.
void fuzz_init(bool private_dir);

// fuzz_begin: put every process-wide variable of the program back to its starting value.
// Closes a socket or track file and frees a buffer the previous input left behind. At the
// first input of a target that wants one, makes a fresh directory under /tmp the working
// directory (removed again at exit), so corpus, artifact and new-unit paths given to libFuzzer
// after that must be absolute; fuzz/run.sh passes them so.
void fuzz_begin();

// feed_socket: make socket_handle the non-blocking end of a fresh socket pair whose peer has
// sent all size bytes at data and then shut down, so the program reads them and then the end
// of the stream. Returns false (nothing set up) when the bytes do not fit the socket buffer;
// the targets cap their inputs well below that.
bool feed_socket(const uint8_t *data, size_t size);

// drain_socket: every byte still unread on socket_handle, up to the end of the stream.
std::string drain_socket();

// clear_private_dir: remove every entry below the working directory set up by fuzz_init, so
// the next input starts with an empty directory.
void clear_private_dir();

// fuzz_check: abort with the message when ok is false, so libFuzzer keeps the input as a crash.
void fuzz_check(bool ok, const char *what);

//==== Title oracle ====
// The title rules and the guess between UTF-8 and Windows-1252 written out on their own, from
// the code points up, so that a fault in the program's parse or conversion cannot hide in the
// check.

// oracle_title: the title a metadata block's text gives, as sent, "" for none: the text is the
// block up to its first NUL; StreamTitle=' must begin it or follow the "';" of an earlier
// field, and the title runs to the first "';" after that key, else to the text's last
// apostrophe after it, else to the end.
std::string oracle_title(const char *block, size_t length);

// oracle_utf8: raw as the guess reads it, in UTF-8: as it is when it is valid UTF-8 (no
// overlong form, surrogate or code point above U+10FFFF), else decoded as Windows-1252, its
// five undefined bytes U+FFFD; then cut to at most `most` bytes, backing off to the start of
// a character cut through.
std::string oracle_utf8(const std::string &raw, size_t most);

//==== MPEG frame oracle ====
// Frame headers read here from the standard's tables, on their own, so that a fault in the
// program's decoder or frame chain cannot hide in the check.

// A frame of a stream: where it begins and how long it is, header included.
struct oracle_frame {
    size_t start;
    size_t length;
};

// standard_frame_length: the length of the frame whose 4-byte header is at h: a Layer II or
// Layer III header with a bit rate from the table (not free format) and a known sampling rate;
// 0 for anything else.
int standard_frame_length(const unsigned char *h);

// same_stream_headers: whether the header at b can follow the one at a in one stream: every
// bit equal but padding and mode extension.
bool same_stream_headers(const unsigned char *a, const unsigned char *b);

// expected_frames: the frames that a chain following the size bytes at data hands out: from
// the start, and again from every place the chain breaks, the first offset where six headers
// of one stream follow each other at their frames' lengths begins a run; the run goes on frame
// after frame while each header is of the run's stream, and a whole frame counts once the
// header after it is of the run too, or the data ends before a whole header follows; the frame
// before a header that breaks the run is dropped.
std::vector<oracle_frame> expected_frames(const unsigned char *data, size_t size);

#endif
