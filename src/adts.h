// adts.h - ADTS frame headers of AAC audio: decode, judge, measure; the ADTS frame format
#ifndef KESTRUNE_ADTS_H
#define KESTRUNE_ADTS_H

#include "chain.h"
#include "types.h"

// One decoded ADTS header, fixed part then variable part. Every member is an int, in this order.
typedef struct adts_header_st {
    int sync;               // 1 when the 12 sync bits are all set, else 0 and nothing decoded
    int id;                 // 0 MPEG-4, 1 MPEG-2
    int layer;              // always 0 in a real header
    int protection_absent;  // 0 when a 16-bit CRC follows the 7 header bytes
    int profile;            // 0 Main, 1 LC, 2 SSR, 3 LTP: the audio object type less one
    int sampling_index;     // 0..15, index into adts_sampling_rates below 13
    int private_bit;        // free for the encoder
    int channel_config;     // 0..7; 0 means the channels are set in the raw data
    int original_copy;      // 0 or 1
    int home;               // 0 or 1
    int copyright_id_bit;   // one bit of the copyright identifier
    int copyright_id_start; // 1 on the frame that starts the identifier
    int frame_length;       // 13 bits: the whole frame, header and CRC included
    int buffer_fullness;    // 11 bits, 0x7FF for a variable bit rate
    int raw_blocks;         // raw data blocks in the frame less one, 0..3
} adts_header_t;

// sampling rates in Hz by sampling_index; indexes 13 to 15 have no rate in ADTS
extern const unsigned int adts_sampling_rates[13];

// The bytes a header takes: 7, and 2 more for the CRC.
constexpr int ADTS_HEADER_LENGTH = 7;
constexpr int ADTS_CRC_LENGTH = 2;

void adts_get_header(const unsigned char *buff, adts_header_t *ah);
BOOL adts_header_sane(const adts_header_t *ah);
BOOL adts_same_stream(const adts_header_t *first, const adts_header_t *next);
unsigned int adts_decode_freq(const adts_header_t *ah);

// AAC in ADTS frames as the frame chain reads them.
extern const frame_format_t adts_format;

#endif
