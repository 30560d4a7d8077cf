// media.h - which kind of audio a Content-Type names; pure, it keeps no state
#ifndef KESTRUNE_MEDIA_H
#define KESTRUNE_MEDIA_H

#include <cstddef>

// The room of a Content-Type value as kept: at most 127 bytes and the terminator.
constexpr size_t CONTENT_TYPE_BYTES = 128;

// What a Content-Type says of the stream's frames.
typedef enum {
    MEDIA_UNTOLD, // no type, or one that names no kind of audio: the audio itself tells
    MEDIA_MPEG,   // MPEG audio, Layers II and III: .mp3
    MEDIA_ADTS,   // AAC or HE-AAC in ADTS frames: .aac
    MEDIA_OTHER   // audio in frames no chain follows (Ogg, Opus, FLAC, WebM): refused
} media_kind_t;

// media_of_type: the kind the Content-Type value names, its type matched in any case and its
// parameters after ";" ignored.
media_kind_t media_of_type(const char *content_type);

#endif
