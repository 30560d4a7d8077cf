// hlskit.h - builders of HLS segments for tests: ADTS frames; MPEG-TS packets, PAT, PMT and PES
// packets around audio frames and timed-ID3 tags; packed-audio segments; ID3v2 tags with
// titles in each text encoding and the transport stream timestamp
#ifndef KESTRUNE_HLSKIT_H
#define KESTRUNE_HLSKIT_H

#include "chain.h"

#include <cstdint>
#include <string>
#include <vector>

//==== ADTS frames ====

// adts_frame: one ADTS frame of `length` bytes (at least 7): AAC LC, no CRC, the given
// sampling_index (4: 44100 Hz) and channel configuration, then payload that never holds 0xFF
// and begins with `seed`, so that frames differ and no false sync appears.
std::string adts_frame(int length, int sampling_index = 4, int channels = 2,
                       unsigned char seed = 0);

// adts_frames: one adts_frame for each length, seeded by their number plus seed.
std::string adts_frames(const std::vector<int> &lengths, int sampling_index = 4, int channels = 2,
                        unsigned char seed = 0);

// split_frames: the whole frames of `stream` in format, from its first byte, up to the first
// byte that begins no sane header or a frame that runs past the end.
std::vector<std::string> split_frames(const std::string &stream, const frame_format_t *format);

// ticks_to_pts: an audio time in TICKS_PER_SECOND units on the 90 kHz clock of a PTS, rounded
// down.
long long ticks_to_pts(long long ticks);

//==== ID3v2 tags ====

// The text encoding byte of an ID3v2 text frame.
enum id3_text_encoding {
    ID3ENC_LATIN1 = 0,    // ISO-8859-1
    ID3ENC_UTF16_BOM = 1, // UTF-16 after a byte order mark (little-endian from encode_text)
    ID3ENC_UTF16BE = 2,   // UTF-16BE, no mark
    ID3ENC_UTF8 = 3,      // UTF-8
};

// encode_text: the UTF-8 text `utf8` in one of the encodings, by hand rather than by iconv so
// that the reader is checked against another conversion: ISO-8859-1 (a code point above 0xFF
// becomes '?'), UTF-16 with the mark FF FE (FE FF with big_endian), UTF-16BE, or as it is.
std::string encode_text(const std::string &utf8, int encoding, bool big_endian = false);

// syncsafe_bytes: value (below 2^28) in 4 bytes of 7 bits each.
std::string syncsafe_bytes(uint32_t value);

// unsynchronise: bytes with a 0x00 put after every 0xFF that is followed by 0x00, by a byte
// of 111xxxxx, or by nothing.
std::string unsynchronise(const std::string &bytes);

// id3_frame: a frame of the major version (3 or 4) with the 4-character id, the two flag
// bytes `flags` (first byte high) and body; its size is body's, syncsafe in v2.4.
std::string id3_frame(int version, const std::string &id, const std::string &body, int flags = 0);

// id3_text_frame: a text frame holding utf8 in encoding (encode_text), not terminated.
std::string id3_text_frame(int version, const std::string &id, const std::string &utf8,
                           int encoding);

// id3_timestamp_frame: the PRIV frame of owner com.apple.streaming.transportStreamTimestamp
// with pts as 8 big-endian bytes.
std::string id3_timestamp_frame(int version, long long pts);

// id3_tag: a tag of the major version around frames, then `padding` zero bytes. flags is the
// header's flag byte: with 0x80 in v2.3 the frames and padding are unsynchronised here (v2.4
// frames carry their own flag: build them unsynchronised); with 0x10 in v2.4 a footer ends
// the tag.
std::string id3_tag(int version, const std::string &frames, int flags = 0, size_t padding = 0);

// title_tag: a v2.4 tag (or `version`) with TPE1 artist and TIT2 title in encoding, each left
// out when empty, as a station announces a song.
std::string title_tag(const std::string &artist, const std::string &title, int version = 4,
                      int encoding = ID3ENC_UTF8);

//==== MPEG-TS ====

// mpeg_crc32: the CRC-32 of MPEG-2 sections over bytes (polynomial 0x04C11DB7, all ones at the
// start, no reflection).
uint32_t mpeg_crc32(const std::string &bytes);

// ts_packet: one 188-byte packet on pid with the continuity counter (taken modulo 16) and
// payload. adaptation is the adaptation field after its length byte (flags first), when the
// packet is to have one. Room that payload leaves is filled with stuffing bytes in the
// adaptation field, made for it when there is none; a packet without payload carries the
// adaptation field alone. The payload must fit.
std::string ts_packet(int pid, bool unit_start, int counter, const std::string &payload,
                      const std::string &adaptation = "");

// pat_section: a PAT section with the (program_number, PMT PID) pairs, CRC_32 included.
std::string pat_section(const std::vector<std::pair<int, int>> &programs, int version = 0);

// A stream of a PMT.
struct pmt_stream {
    int type;                // stream_type
    int pid;                 // elementary_PID
    std::string descriptors; // its ES_info
};

// pmt_section: a PMT section of program with its streams, CRC_32 included; the PCR is on
// pcr_pid.
std::string pmt_section(int program, int pcr_pid, const std::vector<pmt_stream> &streams,
                        int version = 0);

// section_packets: a PSI section on pid from counter on: a pointer_field of 0 in the first
// packet, the last one filled with 0xFF. Advances *counter by the packets made.
std::string section_packets(int pid, const std::string &section, int *counter);

// pes_packet: a PES packet of stream_id around payload, with pts in its header unless pts is
// negative; PES_packet_length is set when bounded (and the packet is short enough), else 0.
std::string pes_packet(int stream_id, const std::string &payload, long long pts,
                       bool bounded = true);

// pes_packets: the PES packet `pes` carried on pid from counter on: the first packet with
// payload_unit_start and the adaptation field first_field (after its length byte: flags,
// then a PCR or the like) when that is not empty, the last one filled by adaptation-field
// stuffing. Advances *counter.
std::string pes_packets(int pid, const std::string &pes, int *counter,
                        const std::string &first_field = "");

// How a segment is laid out.
struct ts_layout {
    int program = 1;            // its program_number in the PAT
    int pmt_pid = 0x1000;       // the PMT's PID
    int audio_pid = 0x100;      // the audio stream's PID, which carries the PCR too
    int audio_type = 0x0F;      // its stream_type: 0x0F ADTS, 0x03 or 0x04 MPEG audio
    int audio_stream_id = 0xC0; // its PES stream_id
    int id3_pid = 0x102;        // the timed-ID3 stream's PID; 0: the PMT names none
    int id3_stream_id = 0xBD;   // its PES stream_id (private_stream_1)
    bool bounded_audio = true;  // audio PES carry their length, else PES_packet_length 0
    bool bounded_id3 = true;    // so do the timed-ID3 PES
};

// The continuity counters a station carries from one segment to the next.
struct ts_counters {
    int pat = 0;
    int pmt = 0;
    int audio = 0;
    int id3 = 0;
};

// One PES of a segment: audio bytes (whole frames, as a muxer puts them) or a whole timed-ID3
// payload, with its PTS (negative: none).
struct ts_pes {
    bool id3;
    std::string payload;
    long long pts;
};

// ts_segment: a segment of the layout: PAT, PMT, then each PES in order on its stream's PID,
// counters taken from and left in *counters.
std::string ts_segment(const ts_layout &layout, const std::vector<ts_pes> &pes,
                       ts_counters *counters);

// audio_pes: the frames of `stream` (whole frames in format) as audio PES of frames_per_pes
// frames each, the first with first_pts and each next one's PTS later by the time of the
// frames before it, modulo 2^33 as the clock wraps.
std::vector<ts_pes> audio_pes(const std::string &stream, const frame_format_t *format,
                              int frames_per_pes, long long first_pts);

//==== Packed audio ====

// packed_audio_segment: a packed-audio segment: a v2.4 tag with the timestamp pts, the tags
// in more_tags, then the frames.
std::string packed_audio_segment(long long pts, const std::string &frames,
                                 const std::string &more_tags = "");

#endif
