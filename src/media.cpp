// media.cpp - which kind of audio a Content-Type names

#include "media.h"

#include <cstring>
#include <strings.h>

static const char *const mpeg_types[] = {"audio/mpeg",   "audio/mp3",   "audio/mpg",
                                         "audio/x-mpeg", "audio/mpeg3", "audio/x-mp3"};
static const char *const adts_types[] = {"audio/aac", "audio/aacp", "audio/x-aac", "audio/x-aacp"};
// Kinds of audio that come in no frames the chain can follow: Ogg pages, FLAC frames, WebM.
static const char *const other_types[] = {
    "audio/ogg",  "application/ogg", "audio/x-ogg",  "video/ogg",  "audio/vorbis",
    "audio/opus", "audio/flac",      "audio/x-flac", "audio/webm", "video/webm"};

// type_is: true when the Content-Type type (parameters after ";" aside) is one of the count
// types listed, in any case.
static bool type_is(const char *type, const char *const *types, size_t count)
{
    const size_t length = strcspn(type, "; \t");
    for (size_t i = 0; i < count; i++)
        if (strlen(types[i]) == length && strncasecmp(type, types[i], length) == 0) return true;
    return false;
}

media_kind_t media_of_type(const char *content_type)
{
    if (type_is(content_type, mpeg_types, sizeof mpeg_types / sizeof mpeg_types[0]))
        return MEDIA_MPEG;
    if (type_is(content_type, adts_types, sizeof adts_types / sizeof adts_types[0]))
        return MEDIA_ADTS;
    if (type_is(content_type, other_types, sizeof other_types / sizeof other_types[0]))
        return MEDIA_OTHER;
    return MEDIA_UNTOLD;
}
