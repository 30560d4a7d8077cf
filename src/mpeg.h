// mpeg.h - MPEG audio frame headers: decode, judge, compare, measure; the MPEG frame format
#ifndef KESTRUNE_MPEG_H
#define KESTRUNE_MPEG_H

#include "chain.h"
#include "types.h"

// One decoded frame header. Every member is an int, in this order.
typedef struct mp3_header_st {
    int lay;                // 1..3 Layer I..III, 4 reserved layer code, 0 when the decode stopped
    int version;            // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int error_protection;   // 1 when a 16-bit CRC follows the header
    int bitrate_index;      // 0..15, index into bitrates
    int sampling_frequency; // 0..3, index into s_freq
    int padding;            // 1 when the frame carries one extra byte
    int extension;          // private bit
    int mode;               // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int mode_ext;           // 0..3
    int copyright;          // 0 or 1
    int original;           // 0 or 1
    int emphasis;           // 0..3
    int stereo;             // channels: 1 for single channel, else 2
} mp3_header_t;

// bit rates in kbit/s by [version][lay - 1][bitrate_index]; sampling rates in Hz by
// [version][sampling_frequency]
extern const unsigned int bitrates[3][3][15];
extern const unsigned int s_freq[3][4];

BOOL get_header(const unsigned char *buff, mp3_header_t *mh);
BOOL header_sane(const mp3_header_t *mh);
BOOL sameHeader(const mp3_header_t *mh1, const mp3_header_t *mh2);
int get_frame_size(const mp3_header_t *mh);
unsigned int decode_bitrate(const mp3_header_t *mh);
unsigned int decode_freq(const mp3_header_t *mh);

// MPEG audio Layers II and III as the frame chain reads them.
extern const frame_format_t mpeg_format;

#endif
