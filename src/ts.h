// ts.h - read an MPEG transport stream segment piece by piece: packets, PAT and PMT, and the
// PES packets of its audio and timed-ID3 streams
#ifndef KESTRUNE_TS_H
#define KESTRUNE_TS_H

#include "types.h"

#include <cstddef>

// A transport packet, its sync byte, and the packet starts in a row that end a search for sync.
constexpr int TS_PACKET = 188;
constexpr unsigned char TS_SYNC = 0x47;
constexpr int TS_SYNC_RUN = 3;

// The stream types the reader takes from the PMT.
constexpr int TS_TYPE_MPEG1_AUDIO = 0x03; // MPEG-1 audio: frames for the MPEG format
constexpr int TS_TYPE_MPEG2_AUDIO = 0x04; // MPEG-2 audio: frames for the MPEG format
constexpr int TS_TYPE_ADTS = 0x0F;        // AAC in ADTS frames
constexpr int TS_TYPE_ID3 = 0x15;         // metadata in PES packets: timed ID3 tags

// Bounds the reader keeps. Audio is never held whole: its PES payload goes out packet by
// packet as it comes. Only a timed-ID3 PES is gathered, up to TS_ID3_MOST bytes of payload; a
// longer one is dropped whole. A PES header takes at most 9 + 255 bytes, a PAT or PMT section
// at most 1024, and the reader holds at most TS_HOLD bytes that it cannot judge yet.
constexpr size_t TS_ID3_MOST = 256 * 1024;
constexpr int TS_HOLD = TS_SYNC_RUN * TS_PACKET;

// Stream types of the PMT other than the ones read, kept to name them when no audio is found.
constexpr int TS_OTHER_TYPES = 8;

// A PTS is 33 bits of a 90 kHz clock; TS_NO_PTS stands for a PES without one.
constexpr long long TS_PTS_LIMIT = 1LL << 33;
constexpr long long TS_NO_PTS = -1;

// Where the reader sends what it finds. Pointers are good only during the call.
typedef struct ts_output_st {
    // audio: the next length bytes of the audio elementary stream, in order. pes_start is TRUE
    // when data[0] is the first payload byte of a PES packet; pts is that packet's PTS, which
    // belongs to its first byte, or TS_NO_PTS when the packet carries none (its bytes follow
    // those before them like any others). Later pieces of the same packet have pes_start
    // FALSE and repeat its PTS; after a break they have TS_NO_PTS until the next packet.
    void (*audio)(const unsigned char *data, size_t length, long long pts, BOOL pes_start);
    // id3: the whole payload of a timed-ID3 PES packet (one or more ID3v2 tags), with its PTS
    // or TS_NO_PTS.
    void (*id3)(const unsigned char *data, size_t length, long long pts);
    // stream_type: the PMT names the audio stream, of type TS_TYPE_ADTS, TS_TYPE_MPEG1_AUDIO
    // or TS_TYPE_MPEG2_AUDIO; it comes before the stream's first audio bytes, and again only
    // when a changed PMT names another audio stream (after a break).
    void (*stream_type)(int type);
    // discontinuity: audio bytes were lost between the last piece handed out and the next:
    // a packet of the audio stream went missing or could not be read, or a PES packet ended
    // short of its stated length; the frames must be searched for again.
    void (*discontinuity)();
    // no_audio: at the end of a segment that named no audio stream; reason says what was
    // missing, in a short sentence without a line end.
    void (*no_audio)(const char *reason);
} ts_output_t;

// ts_start: forget everything and read the next byte fed as the first of a new segment: the
// PAT, the PMT and the continuity counters too, so that every segment stands on its own, as
// each HLS segment must (and one fetched after a gap, or from another variant, may be laid
// out otherwise). Call it too after a playlist's discontinuity. output must outlive the use.
void ts_start(const ts_output_t *output);

// ts_feed: take the next length bytes of the segment, split anywhere. A packet is read once
// the byte after it is a sync byte as well, or the segment ends after it, or no run of
// packets begins inside it: so a packet cut short (whose tail would be the next packet's
// head) is never read, and junk between whole packets costs none of them. Without sync, the
// reader skips to the next place where TS_SYNC_RUN packets in a row begin with the sync byte,
// and counts the bytes it skips. Packets it cannot read (a transport error, scrambled, a reserved
// adaptation_field_control, an adaptation field longer than the packet) are dropped before
// their continuity counter is looked at, so the audio's next packet shows the gap. A repeat
// of the last counter is a duplicate packet and is dropped; a jump that the adaptation
// field's discontinuity_indicator announces is no loss. PAT and PMT sections are read only
// with section syntax, a current table and a right CRC-32. Program 1 is read when the PAT
// lists it, else the first program; the first ADTS or MPEG audio stream and the first
// timed-ID3 stream of its PMT are read. PES packets begin at a payload_unit_start; one whose
// PES_packet_length is 0 runs to the next one. A PTS is taken only with its prefix and all
// three marker bits right.
void ts_feed(const unsigned char *data, size_t length);

// ts_end: the segment ends here: the last packet is read if it is whole (an incomplete one
// counts as skipped), a timed-ID3 PES of unbounded length is handed out, an audio PES short
// of its stated length is a break, and when no audio stream was named, no_audio is called.
void ts_end();

// ts_skipped: bytes skipped since ts_start because they were not in a readable packet: the
// search for sync, and an incomplete packet at the end.
long long ts_skipped();

#endif
