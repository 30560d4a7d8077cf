// fuzz_support.h - what the libFuzzer targets share: a fed socket, a private directory, quiet
// standard output and a clean process-wide state for every input
#ifndef KESTRUNE_FUZZ_SUPPORT_H
#define KESTRUNE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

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

#endif
