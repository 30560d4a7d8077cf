// hls.h - record an HTTP Live Streaming station: its playlists followed, each segment fetched
// once in order, decrypted and read, and its audio and titles handed to the tracks
#ifndef KESTRUNE_HLS_H
#define KESTRUNE_HLS_H

#include "types.h"
#include "url.h"

#include <cstddef>

// The most bytes a segment may have, sent or announced; a larger one is a gap.
constexpr size_t HLS_SEGMENT_MOST_BYTES = 16 * 1024 * 1024;

//==== Shared state ====
extern BOOL hls_ended;   // the playlist ended (EXT-X-ENDLIST) and every segment was recorded
extern BOOL hls_refused; // the stream is of a kind kestrune cannot record: reconnecting is vain

// rip_hls: record the HLS playlist at url, whose body (length bytes) has been read: a master
// playlist's audio stream is chosen and its media playlist followed; a live one is reloaded
// as RFC 8216 says, every segment fetched once, in media-sequence order, from where a client
// should begin. Segments that left the playlist unfetched, or failed twice, are a gap, said in
// one line; a discontinuity lets the frames be searched for again. A try after the last (-r)
// that follows the same media playlist goes on after the segment recorded last, unless the
// playlist is numbered anew. Returns FALSE once a step fails (a segment that its key fails to
// decrypt twice included), the playlist stalls (no new segment for the stall time) or a
// signal is noted; sets hls_ended and returns FALSE when an ended playlist has been recorded
// whole, and hls_refused when the stream is one kestrune cannot record (fragmented MP4,
// SAMPLE-AES, a transport stream without audio), said once.
BOOL rip_hls(const stream_url_t *url, const char *body, size_t length);

#endif
