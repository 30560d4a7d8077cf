// icy.cpp - the blocks of an ICY stream, taken from the receive buffer
//
// Everything is received into the one receive buffer (readahead) and handed out from there:
// the audio block in hand is buffer, buffer_size bytes inside it, and so are the length byte
// and the metadata after it. The tracks write straight from it; the buffer flushes them (its
// hook) before it receives again, which may move or overwrite what it holds.

#include "icy.h"

#include "charset.h"
#include "error.h"
#include "net.h"
#include "readahead.h"

#include <cstring>

//==== Shared state ====
char meta_title[TITLE_BYTES]; // latest metadata block's title in UTF-8, "" for none; get_meta_data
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

// find_title: where the title begins in text (length bytes): right after StreamTitle=' at the
// text's start or right after the "';" that ends an earlier field. nullptr when there is none.
static const char *find_title(const char *text, size_t length)
{
    static const char key[] = "StreamTitle='";
    const size_t key_length = sizeof key - 1;
    const char *const end = text + length;
    for (const char *field = text;;) {
        if ((size_t)(end - field) >= key_length && memcmp(field, key, key_length) == 0)
            return field + key_length;
        const char *field_end =
            static_cast<const char *>(memmem(field, (size_t)(end - field), "';", 2));
        if (field_end == nullptr) return nullptr;
        field = field_end + 2;
    }
}

// parse_stream_title: set meta_title from the metadata text, the block's bytes up to its first
// NUL or its end (see get_meta_data), so apostrophes inside a title stay.
static void parse_stream_title(const char *block, int length)
{
    const char *nul = static_cast<const char *>(memchr(block, '\0', (size_t)length));
    const size_t text_length = nul != nullptr ? (size_t)(nul - block) : (size_t)length;

    meta_title[0] = '\0';
    const char *title = find_title(block, text_length);
    if (title == nullptr) return;
    const char *end = block + text_length;
    const char *stop = static_cast<const char *>(memmem(title, (size_t)(end - title), "';", 2));
    if (stop == nullptr) {
        stop = static_cast<const char *>(memrchr(title, '\'', (size_t)(end - title)));
        if (stop == nullptr) stop = end;
    }
    text_to_utf8(meta_title, sizeof meta_title, title, (size_t)(stop - title));
}

BOOL get_meta_data(int meta_data_size)
{
    if (meta_data_size > MAX_META_DATA_SIZE) meta_data_size = MAX_META_DATA_SIZE;
    if (!receive_held((size_t)meta_data_size, "error in read: ")) return FALSE;
    parse_stream_title(readahead_take((size_t)meta_data_size), meta_data_size);
    return TRUE;
}
