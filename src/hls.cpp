// hls.cpp - record an HTTP Live Streaming station into the same gapless, titled tracks
//
// A segment is fetched whole before any of it reaches the tracks: one that fails is tried
// again without its first half already recorded, and a segment's titles are all known before
// its audio goes out (its timed ID3 tags win over its #EXTINF text). Then its audio, the
// elementary stream of a transport stream or the frames of a packed-audio segment, goes to
// the tracks as one stream with the segments before it, each title at its frame:
//
//   playlist --reload--> new segments --fetch, decrypt--> segment bytes
//        --TS reader / ID3 tags--> audio, PES times, titles --frames timed--> tracks
//
// Segments that left the playlist before they were fetched, and a segment that fails twice,
// are a gap: the tracks take it as a reconnect (the frames are searched for again, the same
// title goes on, and so does the title in effect into a segment without one). A discontinuity
// only lets the frames be searched for again. A new try (-r) goes on after the last segment
// recorded, as after a gap.

#include "hls.h"

#include "adts.h"
#include "aes.h"
#include "chain.h"
#include "charset.h"
#include "error.h"
#include "http.h"
#include "id3read.h"
#include "m3u8.h"
#include "mpeg.h"
#include "net.h"
#include "text.h"
#include "trackfile.h"
#include "tracks.h"
#include "ts.h"
#include "wait.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Timed titles waiting for their frame, in a segment or across segments; more are dropped.
constexpr int HLS_WAITING_TITLES = 16;
// PES packets whose times a segment keeps, and breaks inside one; past these a segment's
// later titles and breaks fall on the nearest earlier mark.
constexpr int HLS_MOST_MARKS = 65536;
constexpr int HLS_MOST_BREAKS = 64;

// A timed ID3 title: it begins at the first frame whose time is at or after pts.
typedef struct timed_title_st {
    long long pts;          // 90 kHz clock, 33 bits
    char text[TITLE_BYTES]; // "artist - title", UTF-8
} timed_title_t;

// Where a PES packet's audio begins in the segment's audio, and its time.
typedef struct pes_mark_st {
    size_t offset;
    long long pts; // TS_NO_PTS when it has none
} pes_mark_t;

// How the fetch of a segment ended.
typedef enum {
    SEGMENT_FETCHED,    // whole and decrypted, in segment_body
    SEGMENT_FAILED,     // it or its key could not be fetched: another try may bring it
    SEGMENT_TOO_LARGE,  // over HLS_SEGMENT_MOST_BYTES: another try is vain
    SEGMENT_UNDECRYPTED // fetched, but its key did not decrypt it
} segment_fetch_t;

// Something that happens at a place in the segment's audio: a title begins, or the frames
// break.
typedef struct audio_event_st {
    size_t offset;
    int title; // index in titles_out, or -1 for a break
} audio_event_t;

//==== Shared state ====
BOOL hls_ended = FALSE;   // the playlist ended (EXT-X-ENDLIST) and every segment was recorded
BOOL hls_refused = FALSE; // the stream is of a kind kestrune cannot record; said where found

static m3u8_master_t master;              // the master playlist, when the URL named one
static m3u8_media_t media;                // the media playlist as last loaded
static stream_url_t media_url;            // its URL, after redirects: segments resolve against it
static fetched_t playlist_body;           // a reload's body
static fetched_t segment_body;            // the segment in hand, decrypted in place
static fetched_t key_body;                // the key of the segment in hand
static char key_text[URL_MOST_BYTES + 1]; // the URL of the key held; "" for none
static unsigned char key_bytes[AES_KEY_BYTES];       // that key
static long long last_sequence = -1;                 // the last segment recorded, -1 before one
static long long lost_segments = 0;                  // segments of the run not recorded: gaps
static char sequence_media[URL_MOST_BYTES + 1];      // the media playlist it is of; "" for none
static BOOL recording_began = FALSE;                 // a segment of the run went to the tracks
static BOOL titled = FALSE;                          // the run's titles rule; else the stem's track
static char stem[TITLE_BYTES];                       // the playlist's file stem: the untitled track
static const frame_format_t *audio_format = nullptr; // the segment's frames, once told
static const char *audio_type = "";                  // its Content-Type for the tracks
static const char *recorded_type = "";               // the type the tracks were told last

// The segment's audio and what the readers found in it.
static fetched_t audio = {nullptr, 0, 0, FALSE}; // its elementary stream
static pes_mark_t marks[HLS_MOST_MARKS];         // its PES packets in order
static int mark_count = 0;
static size_t breaks[HLS_MOST_BREAKS]; // where bytes were lost in it
static int break_count = 0;
static timed_title_t waiting[HLS_WAITING_TITLES]; // timed titles not yet at their frame
static int waiting_count = 0;
static BOOL segment_has_id3 = FALSE; // the segment carried a timed ID3 title
static int stream_type = 0;          // the TS audio stream's type; 0 untold
static char no_audio_reason[128];    // the TS reader found no audio: why
static BOOL out_of_memory = FALSE;   // the audio did not fit in memory

//==== The segment's audio ====

// keep_audio: append length bytes to the segment's audio; a failure to grow is noted.
static void keep_audio(const unsigned char *data, size_t length)
{
    if (!fetched_grow(&audio, length)) {
        out_of_memory = TRUE;
        return;
    }
    memcpy(audio.data + audio.length, data, length);
    audio.length += length;
}

// wait_title: a timed title for a frame still to come. A title beyond the room drops the
// oldest waiting, which would never begin a track of its own anyway.
static void wait_title(long long pts, const char *text)
{
    if (text[0] == '\0') return;
    if (waiting_count == HLS_WAITING_TITLES) {
        memmove(waiting, waiting + 1, sizeof waiting - sizeof waiting[0]);
        waiting_count--;
    }
    waiting[waiting_count].pts = pts;
    (void)snprintf(waiting[waiting_count].text, sizeof waiting[0].text, "%s", text);
    waiting_count++;
    segment_has_id3 = TRUE;
}

// take_tag: the ID3 tags in length bytes at data, one after another, each title waiting for
// the frame of pts.
static void take_tags(const unsigned char *data, size_t length, long long pts)
{
    while (length > 0) {
        id3_tag_t tag;
        const BOOL read = id3_read(data, length, &tag);
        if (read) {
            char text[TITLE_BYTES];
            id3_title(&tag, text, sizeof text);
            wait_title(tag.has_timestamp && pts == TS_NO_PTS ? tag.timestamp : pts, text);
        }
        if (tag.length <= 0 || (size_t)tag.length > length) return;
        data += tag.length;
        length -= (size_t)tag.length;
    }
}

static void ts_audio(const unsigned char *data, size_t length, long long pts, BOOL pes_start)
{
    if (pes_start && mark_count < HLS_MOST_MARKS) marks[mark_count++] = {audio.length, pts};
    keep_audio(data, length);
}

static void ts_id3(const unsigned char *data, size_t length, long long pts)
{
    take_tags(data, length, pts);
}

static void ts_stream_type(int type)
{
    stream_type = type;
}

static void ts_break()
{
    if (break_count < HLS_MOST_BREAKS) breaks[break_count++] = audio.length;
}

static void ts_no_audio(const char *reason)
{
    (void)snprintf(no_audio_reason, sizeof no_audio_reason, "%s", reason);
}

static const ts_output_t ts_to_hls = {ts_audio, ts_id3, ts_stream_type, ts_break, ts_no_audio};

// begin_segment_audio: forget the audio of the segment before.
static void begin_segment_audio()
{
    audio.length = 0;
    mark_count = 0;
    break_count = 0;
    segment_has_id3 = FALSE;
    stream_type = 0;
    no_audio_reason[0] = '\0';
    out_of_memory = FALSE;
}

// is_fragmented_mp4: the bytes begin an ISO base media box of the kinds a CMAF segment
// begins with.
static BOOL is_fragmented_mp4(const unsigned char *data, size_t length)
{
    if (length < 8) return FALSE;
    static const char *const boxes[] = {"ftyp", "styp", "moof", "sidx", "emsg", "prft"};
    for (const char *box : boxes)
        if (memcmp(data + 4, box, 4) == 0) return TRUE;
    return FALSE;
}

// is_transport_stream: the bytes begin with packets of a transport stream.
static BOOL is_transport_stream(const unsigned char *data, size_t length)
{
    if (length < (size_t)TS_PACKET || data[0] != TS_SYNC) return FALSE;
    return length < 2 * (size_t)TS_PACKET || data[TS_PACKET] == TS_SYNC;
}

// read_packed: a packed-audio segment: its ID3 tags (whose timestamp times its first frame,
// where their titles begin: one in a tag without the timestamp has no time of its own), then
// the frames.
static void read_packed(const unsigned char *data, size_t length)
{
    size_t at = 0;
    long long pts = TS_NO_PTS;
    for (;;) {
        const long long tag = id3_tag_length(data + at, length - at);
        if (tag <= 0 || (size_t)tag > length - at) break;
        id3_tag_t read;
        if (id3_read(data + at, (size_t)tag, &read)) {
            if (read.has_timestamp) pts = read.timestamp;
            char text[TITLE_BYTES];
            id3_title(&read, text, sizeof text);
            wait_title(read.has_timestamp ? read.timestamp : TS_NO_PTS, text);
        }
        at += (size_t)tag;
    }
    ts_audio(data + at, length - at, pts, TRUE);
}

// read_segment: the audio and titles of the segment in segment_body. Returns TRUE, or FALSE
// after reporting a segment that cannot be recorded: fragmented MP4, a transport stream
// without audio, memory that ran out.
static BOOL read_segment(const char *what)
{
    begin_segment_audio();
    const unsigned char *data = segment_body.data;
    const size_t length = segment_body.length;
    if (is_fragmented_mp4(data, length)) {
        scream(MSG_ERROR,
               "cannot record %s: it is fragmented MP4 (CMAF), which kestrune does "
               "not read\n",
               what);
        hls_refused = TRUE;
        return FALSE;
    }
    if (is_transport_stream(data, length)) {
        ts_start(&ts_to_hls);
        ts_feed(data, length);
        ts_end();
        if (no_audio_reason[0] != '\0') {
            scream(MSG_ERROR, "cannot record %s: %s\n", what, no_audio_reason);
            hls_refused = TRUE;
            return FALSE;
        }
    } else {
        read_packed(data, length);
    }
    if (out_of_memory) {
        scream(MSG_ERROR, "cannot record %s: out of memory\n", what);
        return FALSE;
    }
    return TRUE;
}

//==== Titles at their frames ====

// pts_difference: later - earlier on the 33-bit clock that wraps, from -2^32 to 2^32 - 1.
static long long pts_difference(long long later, long long earlier)
{
    long long difference = (later - earlier) % TS_PTS_LIMIT;
    if (difference < 0) difference += TS_PTS_LIMIT;
    return difference >= TS_PTS_LIMIT / 2 ? difference - TS_PTS_LIMIT : difference;
}

// reaches: a frame ticks after the time pes_pts is at or after pts. The times compared in
// one unit: 90 kHz clock units times TICKS_PER_SECOND, ticks times 90000.
static BOOL reaches(long long pes_pts, long long ticks, long long pts)
{
    return ticks * 90000 >= pts_difference(pts, pes_pts) * TICKS_PER_SECOND;
}

// place_titles: the events of the segment's audio in order: each waiting title at the first
// frame (walked frame by frame from each PES start, its time the PES's plus the frames before
// it) whose time reaches the title's, and the breaks. A title of no time (a tag with neither a
// PES time nor a timestamp of its own) begins at the first frame it meets. A title whose frame
// is still to come waits for the next segment.
static int place_titles(audio_event_t *events, int most, timed_title_t *titles_out)
{
    int count = 0;
    int placed = 0;
    for (int m = 0; m < mark_count && waiting_count > 0 && audio_format != nullptr; m++) {
        const BOOL timed = marks[m].pts != TS_NO_PTS;
        const size_t end = m + 1 < mark_count ? marks[m + 1].offset : audio.length;
        size_t at = marks[m].offset;
        long long ticks = 0;
        while (waiting_count > 0 && at + (size_t)audio_format->header_length <= end) {
            const int length = audio_format->frame_length(audio.data + at);
            if (length <= 0) break;
            while (waiting_count > 0 && count < most &&
                   (waiting[0].pts == TS_NO_PTS ||
                    (timed && reaches(marks[m].pts, ticks, waiting[0].pts)))) {
                titles_out[placed] = waiting[0];
                events[count++] = {at, placed++};
                memmove(waiting, waiting + 1, sizeof waiting - sizeof waiting[0]);
                waiting_count--;
            }
            if (!timed) break; // the frames of a PES of no time reach no timed title
            ticks += audio_format->frame_ticks(audio.data + at);
            at += (size_t)length;
        }
    }
    for (int b = 0; b < break_count && count < most; b++)
        events[count++] = {breaks[b], -1};
    // In order of place; at one place the break first, so a title there begins after it.
    for (int i = 1; i < count; i++) {
        const audio_event_t event = events[i];
        int j = i - 1;
        for (; j >= 0 &&
               (events[j].offset > event.offset ||
                (events[j].offset == event.offset && events[j].title >= 0 && event.title < 0));
             j--)
            events[j + 1] = events[j];
        events[j + 1] = event;
    }
    return count;
}

// feed_audio: the segment's audio to the tracks, its titles and breaks at their places; the
// #EXTINF title, unless timed ID3 tags gave the segment's titles, before all of it. When the
// segment resumes the tracks (after a gap, in a new try) and brings no #EXTINF title, the title
// in effect is given again first: timed titles come only when the song changes, so the frames
// before the next one are the running track's, not frames of an unknown title to be dropped.
// Returns TRUE, or FALSE after reporting a failed track file or too much junk.
static BOOL feed_audio(const char *extinf_title, BOOL resumes)
{
    if (extinf_title[0] != '\0' && !segment_has_id3) {
        if (!take_title(extinf_title)) return FALSE;
    } else if (resumes && titled && !take_title(stream_title)) {
        return FALSE;
    }
    static audio_event_t events[HLS_WAITING_TITLES + HLS_MOST_BREAKS];
    static timed_title_t titles_out[HLS_WAITING_TITLES];
    const int count = place_titles(events, (int)(sizeof events / sizeof events[0]), titles_out);
    size_t fed = 0;
    for (int i = 0; i <= count; i++) {
        const size_t until = i < count ? events[i].offset : audio.length;
        if (until > fed &&
            !take_audio(reinterpret_cast<const char *>(audio.data + fed), (int)(until - fed)))
            return FALSE;
        fed = until > fed ? until : fed;
        if (i == count) break;
        if (events[i].title < 0)
            splice_tracks();
        else if (!take_title(titles_out[events[i].title].text))
            return FALSE;
    }
    // The tracks may point into the audio until they are flushed; the next segment overwrites.
    return write_gathered();
}

//==== Segments ====

// fetch_key: the key of segment, fetched once per key URL. Returns TRUE, or FALSE after
// reporting.
static BOOL fetch_key(const m3u8_segment_t *segment)
{
    stream_url_t url;
    if (!resolve_reference(&media_url, segment->key.uri, &url)) return FALSE;
    if (strcmp(url.text, key_text) == 0) return TRUE;
    stream_url_t final;
    if (!fetch_url(&url, AES_KEY_BYTES, &key_body, &final)) return FALSE;
    if (key_body.length != AES_KEY_BYTES) {
        scream(MSG_ERROR, "the key at %s is %zu bytes, not %zu\n", url.text, key_body.length,
               AES_KEY_BYTES);
        return FALSE;
    }
    memcpy(key_bytes, key_body.data, AES_KEY_BYTES);
    (void)snprintf(key_text, sizeof key_text, "%s", url.text);
    return TRUE;
}

// fetch_segment: segment fetched whole into segment_body and decrypted, from *url, its URL
// resolved against the media playlist's. A key that does not decrypt it is forgotten, so that
// another try fetches it again. Returns SEGMENT_FETCHED, or how it failed after reporting.
static segment_fetch_t fetch_segment(const m3u8_segment_t *segment, stream_url_t *url)
{
    if (!resolve_reference(&media_url, segment->uri, url)) return SEGMENT_FAILED;
    stream_url_t final;
    if (!fetch_url(url, HLS_SEGMENT_MOST_BYTES, &segment_body, &final))
        return segment_body.too_large ? SEGMENT_TOO_LARGE : SEGMENT_FAILED;
    if (segment->key.method != M3U8_KEY_AES_128) return SEGMENT_FETCHED;
    if (!fetch_key(segment)) return SEGMENT_FAILED;
    unsigned char iv[AES_IV_BYTES];
    if (segment->key.has_iv)
        memcpy(iv, segment->key.iv, sizeof iv);
    else
        aes_iv_of_sequence((unsigned long long)segment->sequence, iv);
    if (aes_decrypt(segment_body.data, &segment_body.length, key_bytes, iv, url->text))
        return SEGMENT_FETCHED;
    key_text[0] = '\0';
    return SEGMENT_UNDECRYPTED;
}

// refuse_segments: a media playlist whose segments kestrune cannot record is said once:
// fragmented MP4, SAMPLE-AES, a method or key format it does not know, byte ranges. Returns
// TRUE when it is refused.
static BOOL refuse_segments(const char *source)
{
    const char *why = nullptr;
    if (media.has_map) why = "its segments are fragmented MP4 (CMAF, EXT-X-MAP)";
    for (int i = 0; i < media.count && why == nullptr; i++) {
        const m3u8_segment_t *segment = &media.segments[i];
        if (segment->key.method == M3U8_KEY_SAMPLE_AES ||
            segment->key.method == M3U8_KEY_SAMPLE_AES_CTR)
            why = "its segments are encrypted with SAMPLE-AES";
        else if (segment->key.method == M3U8_KEY_OTHER)
            why = "its segments are encrypted with a METHOD other than AES-128";
        else if (segment->key.method == M3U8_KEY_AES_128 && !segment->key.identity)
            why = "its keys are for a DRM system (KEYFORMAT), not a key file";
        else if (segment->has_range)
            why = "its segments are byte ranges (EXT-X-BYTERANGE)";
    }
    if (why == nullptr) return FALSE;
    scream(MSG_ERROR, "cannot record %s: %s, which kestrune does not read\n", source, why);
    hls_refused = TRUE;
    return TRUE;
}

// tell_audio: the segment's frame format, from its transport stream's type or, for packed
// audio, from the frames themselves (the tracks tell an untold one).
static void tell_audio()
{
    if (stream_type == TS_TYPE_ADTS) {
        audio_format = &adts_format;
        audio_type = "audio/aac";
    } else if (stream_type == TS_TYPE_MPEG1_AUDIO || stream_type == TS_TYPE_MPEG2_AUDIO) {
        audio_format = &mpeg_format;
        audio_type = "audio/mpeg";
    } else if (audio.length >= 2 && audio.data[0] == 0xFF && (audio.data[1] & 0xF6) == 0xF0) {
        audio_format = &adts_format; // the ADTS sync word, layer 00
        audio_type = "audio/aac";
    } else {
        audio_format = &mpeg_format;
        audio_type = "audio/mpeg";
    }
}

// begin_recording: the tracks take up a new stretch of audio: the run's start, a new try, or
// after a gap, the audio's format told. The run's first segment decides whether titles rule:
// with one, audio before the first title is not recorded; without, one track named after the
// stem, until a title comes. Returns TRUE, or FALSE after reporting.
static BOOL begin_recording(BOOL has_title)
{
    if (!recording_began) titled = has_title;
    recording_began = TRUE;
    if (!choose_track_format(audio_type)) return FALSE;
    recorded_type = audio_type;
    resume_tracks(titled);
    return titled || take_station_name(stem);
}

// record_segment: fetch, read and record segment i of the playlist; *gap_before tells that
// the audio before it is not its predecessor's, *first that it is the first of this try. A
// segment that fails is tried once more, then it is a gap; one that its key fails to decrypt
// twice ends the run, as every segment under that key would fail alike. Returns TRUE (a gap
// included), or FALSE after reporting what ends the run.
static BOOL record_segment(int i, BOOL *gap_before, BOOL *first)
{
    const m3u8_segment_t *segment = &media.segments[i];
    stream_url_t url;
    segment_fetch_t fetched = fetch_segment(segment, &url);
    if ((fetched == SEGMENT_FAILED || fetched == SEGMENT_UNDECRYPTED) && !caught_signal) {
        scream(MSG_VERBOSE, "trying segment %lld again\n", segment->sequence);
        fetched = fetch_segment(segment, &url);
    }
    if (caught_signal || fetched == SEGMENT_UNDECRYPTED) return FALSE;
    last_sequence = segment->sequence;
    if (fetched != SEGMENT_FETCHED) {
        scream(MSG_ERROR, "segment %lld is lost: a gap in the recording\n", segment->sequence);
        lost_segments++;
        *gap_before = TRUE;
        return TRUE;
    }
    if (!read_segment(url.text)) return FALSE;
    char extinf[TITLE_BYTES];
    text_to_utf8(extinf, sizeof extinf, segment->title, strlen(segment->title));
    tell_audio();
    // Audio of another format after a discontinuity begins as after a gap.
    const BOOL gap = *gap_before || *first || strcmp(audio_type, recorded_type) != 0;
    const BOOL has_title = extinf[0] != '\0' || segment_has_id3;
    if (gap) {
        if (!*first) break_tracks();
        if (!begin_recording(has_title)) return FALSE;
    } else if (segment->discontinuity) {
        splice_tracks();
    }
    if (has_title) titled = TRUE;
    *first = FALSE;
    *gap_before = FALSE;
    return feed_audio(extinf, gap);
}

//==== Playlists ====

// load_media: the media playlist from body (length bytes) read from url, a master's chosen
// stream followed first. Sets media and media_url. Returns TRUE, or FALSE after reporting.
static BOOL load_media(const stream_url_t *url, const char *body, size_t length)
{
    m3u8_kind_t kind;
    if (!m3u8_kind_of(body, length, url->text, &kind)) return FALSE;
    media_url = *url;
    if (kind == M3U8_MASTER) {
        m3u8_choice_t choice;
        if (!parse_m3u8_master(body, length, url->text, &master)) return FALSE;
        if (!choose_m3u8_audio(&master, url->text, &choice)) return FALSE;
        stream_url_t chosen;
        if (!resolve_reference(url, choice.uri, &chosen)) return FALSE;
        scream(MSG_VERBOSE, "HLS: the master playlist %s chooses %s\n", url->text, chosen.text);
        if (!fetch_url(&chosen, M3U8_MOST_BYTES, &playlist_body, &media_url)) return FALSE;
        if (!m3u8_kind_of(reinterpret_cast<char *>(playlist_body.data), playlist_body.length,
                          media_url.text, &kind))
            return FALSE;
        if (kind != M3U8_MEDIA) {
            scream(MSG_ERROR, "cannot record %s: a master playlist that lists another\n",
                   media_url.text);
            return FALSE;
        }
        body = reinterpret_cast<char *>(playlist_body.data);
        length = playlist_body.length;
    }
    return parse_m3u8_media(body, length, media_url.text, &media);
}

// reload_media: the media playlist fetched and read again. Returns TRUE, or FALSE after
// reporting.
static BOOL reload_media()
{
    const stream_url_t url = media_url;
    if (!fetch_url(&url, M3U8_MOST_BYTES, &playlist_body, &media_url)) return FALSE;
    return parse_m3u8_media(reinterpret_cast<char *>(playlist_body.data), playlist_body.length,
                            media_url.text, &media);
}

// take_stem: the file stem of the media playlist's path: ".../live.m3u8" gives "live".
static void take_stem()
{
    const char *path = media_url.target;
    const char *query = strchr(path, '?');
    const size_t length = query != nullptr ? (size_t)(query - path) : strlen(path);
    const char *slash = static_cast<const char *>(memrchr(path, '/', length));
    const char *name = slash != nullptr ? slash + 1 : path;
    size_t name_length = length - (size_t)(name - path);
    const char *dot = static_cast<const char *>(memrchr(name, '.', name_length));
    if (dot != nullptr && dot != name) name_length = (size_t)(dot - name);
    text_to_utf8(stem, sizeof stem, name, name_length);
    if (stem[0] == '\0') (void)snprintf(stem, sizeof stem, "%s", media_url.host);
}

// report_left: segments first to last left the playlist before they were fetched.
static void report_left(long long first, long long last)
{
    lost_segments += last - first + 1;
    if (first == last)
        scream(MSG_ERROR,
               "segment %lld left the playlist before it was fetched: a gap in the "
               "recording\n",
               first);
    else
        scream(MSG_ERROR,
               "segments %lld to %lld left the playlist before they were fetched: a gap in "
               "the recording\n",
               first, last);
}

BOOL rip_hls(const stream_url_t *url, const char *body, size_t length)
{
    hls_ended = FALSE;
    recorded_type = "";
    if (!load_media(url, body, length)) return FALSE;
    if (refuse_segments(media_url.text)) return FALSE;
    take_stem();
    scream(MSG_NORMAL, "HLS: %s, segments of %lld s\n", media_url.text, media.target_seconds);
    BOOL first = TRUE;
    BOOL gap = FALSE;
    // A new try (-r) of the media playlist of the last goes on after the segment recorded last,
    // so that none is recorded twice; one of another playlist, or numbered anew, begins where a
    // client should.
    const BOOL goes_on = last_sequence >= 0 && strcmp(media_url.text, sequence_media) == 0 &&
                         !m3u8_news(&media, last_sequence).older;
    if (!goes_on) last_sequence = -1;
    (void)snprintf(sequence_media, sizeof sequence_media, "%s", media_url.text);
    waiting_count = 0;
    long long last_new_ms = now_ms();
    for (BOOL loaded_first = TRUE;; loaded_first = FALSE) {
        const long long began = now_ms();
        int from = 0;
        if (loaded_first && !goes_on) {
            from = m3u8_live_start(&media);
        } else {
            const m3u8_news_t news = m3u8_news(&media, last_sequence);
            from = news.first;
            if (news.missed && from < media.count) {
                report_left(last_sequence + 1, media.segments[from].sequence - 1);
                gap = TRUE;
            }
        }
        const BOOL changed = from < media.count;
        for (int i = from; i < media.count; i++) {
            if (!record_segment(i, &gap, &first)) return FALSE;
            last_new_ms = now_ms();
            show_progress();
        }
        if (media.endlist) {
            if (lost_segments == 0)
                scream(MSG_NORMAL, "HLS: the playlist has ended, every segment is recorded\n");
            else
                scream(MSG_NORMAL,
                       "HLS: the playlist has ended, every segment is recorded but %lld lost in "
                       "gaps\n",
                       lost_segments);
            hls_ended = TRUE;
            return FALSE;
        }
        if (now_ms() - last_new_ms >= (long long)stall_seconds * 1000) {
            scream(MSG_ERROR, "no new segment in %s for %d s\n", media_url.text, stall_seconds);
            return FALSE;
        }
        const long long wait_ms = m3u8_reload_ms(&media, changed || loaded_first);
        if (!pause_for(began + wait_ms - now_ms())) return FALSE;
        if (!reload_media()) return FALSE;
        if (refuse_segments(media_url.text)) return FALSE;
    }
}
