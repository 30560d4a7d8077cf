// icy.cpp - the blocks of an ICY stream, taken from the receive buffer
//
// Everything is received into the one receive buffer (readahead) and handed out from there:
// the audio block in hand is buffer, buffer_size bytes inside it, and so are the length byte
// and the metadata after it. The tracks write straight from it; the buffer flushes them (its
// hook) before it receives again, which may move or overwrite what it holds.

#include "icy.h"

#include "error.h"
#include "net.h"
#include "readahead.h"

#include <cstring>

//==== Shared state ====
char meta_title[TITLE_BYTES]; // title of the latest metadata block, "" for none; get_meta_data
char *buffer = nullptr;       // the audio block in hand, inside readahead; buffer_data
int buffer_size = 0;          // its bytes that arrived; buffer_data

// receive_held: have `wanted` bytes held in the receive buffer. Returns TRUE, or FALSE after
// reporting the connection's end with `failure` and the reason; quietly when it was said
// already, for a signal, and when the tracks' flush failed (said there).
static BOOL receive_held(size_t wanted, const char *failure)
{
    if (readahead_held() >= wanted || readahead_fill(wanted)) return TRUE;
    report_connection_end(failure);
    return FALSE;
}

BOOL buffer_data(int size)
{
    readahead_done();
    const BOOL whole = receive_held((size_t)size, "error in read: ");
    if (!whole && connection_end.how == CONNECTION_STOPPED) readahead_take_arrived();
    const size_t held = readahead_held();
    buffer_size = whole || held >= (size_t)size ? size : (int)held;
    buffer = const_cast<char *>(readahead_take((size_t)buffer_size));
    return whole;
}

void audio_taken()
{
    readahead_done();
}

BOOL get_meta_data_size(int *meta_data_size)
{
    if (!receive_held(1, "error in reading meta data size: ")) return FALSE;
    const unsigned char length_byte = static_cast<unsigned char>(*readahead_take(1));
    if (length_byte > 127) {
        scream(MSG_ERROR, "invalid meta data size\n");
        return FALSE;
    }
    *meta_data_size = length_byte;
    return TRUE;
}

// parse_stream_title: set meta_title from the metadata text, the block's bytes up to its first
// NUL or its end (see get_meta_data), so apostrophes inside a title stay.
static void parse_stream_title(const char *block, int length)
{
    static const char key[] = "StreamTitle='";
    const size_t key_length = sizeof key - 1;
    const char *nul = static_cast<const char *>(memchr(block, '\0', (size_t)length));
    const size_t text_length = nul != nullptr ? (size_t)(nul - block) : (size_t)length;

    meta_title[0] = '\0';
    if (text_length < key_length || memcmp(block, key, key_length) != 0) return;
    const char *title = block + key_length;
    const char *end = title + (text_length - key_length);
    const char *stop = end;
    for (const char *at = title; at + 1 < end; at++) {
        if (at[0] == '\'' && at[1] == ';') {
            stop = at;
            break;
        }
    }
    if (stop == end) {
        const char *last = static_cast<const char *>(memrchr(title, '\'', (size_t)(end - title)));
        if (last != nullptr) stop = last;
    }
    const size_t title_length = utf8_fit(title, (size_t)(stop - title), sizeof meta_title - 1);
    memcpy(meta_title, title, title_length);
    meta_title[title_length] = '\0';
}

BOOL get_meta_data(int meta_data_size)
{
    if (meta_data_size > MAX_META_DATA_SIZE) meta_data_size = MAX_META_DATA_SIZE;
    if (!receive_held((size_t)meta_data_size, "error in read: ")) return FALSE;
    parse_stream_title(readahead_take((size_t)meta_data_size), meta_data_size);
    return TRUE;
}
