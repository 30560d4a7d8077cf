// icy.h - the blocks of an ICY stream, taken from the receive buffer: audio blocks, the
// metadata length byte, the metadata block and the title in it
#ifndef KESTRUNE_ICY_H
#define KESTRUNE_ICY_H

#include "text.h"
#include "types.h"

// The longest metadata block a length byte can give.
constexpr int MAX_META_DATA_SIZE = 127 * 16;

//==== Shared state ====
extern char meta_title[TITLE_BYTES]; // latest metadata block's title in UTF-8, "" for none
extern char *buffer;                 // the audio block in hand, inside readahead; buffer_data
extern int buffer_size;              // its bytes that arrived; buffer_data

// buffer_data: hand out the next audio block of size bytes from the receive buffer, as buffer
// and buffer_size, which counts the bytes that arrived, also when the read fails; once a
// signal is noted, the bytes that have arrived without a wait are taken in first. The block
// stays where it is until audio_taken and a receive after it, or the next buffer_data; the
// receive buffer's flush hook runs before it moves (readahead). Returns TRUE, or FALSE after
// reporting the end
// ("error in read: ...", quietly when it was said where it was noticed).
BOOL buffer_data(int size);

// audio_taken: the block in hand was handed on: a later receive may overwrite it.
void audio_taken();

// get_meta_data_size: take the metadata length byte into *meta_data_size, in 16-byte units,
// 0 to 127. Returns TRUE, or FALSE after reporting.
BOOL get_meta_data_size(int *meta_data_size);

// get_meta_data: take a metadata block of meta_data_size bytes (at most MAX_META_DATA_SIZE are
// read), and set meta_title from it. Its text ends at its first NUL; the title follows
// StreamTitle=' at the text's start or right after the "';" of an earlier field
// (StreamUrl='x';StreamTitle='A'; gives "A"), and runs to the first "';" after the key, else to
// the last apostrophe, else to the end. It is converted to UTF-8 (text_to_utf8: as it is when
// valid UTF-8, else from Windows-1252 or the -e charset) and cut to fit at a UTF-8 character
// boundary. A text without the key, or an empty title, gives "". Returns TRUE, or FALSE after
// reporting; meta_title keeps its value on FALSE.
BOOL get_meta_data(int meta_data_size);

#endif
