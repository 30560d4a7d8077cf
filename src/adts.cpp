// adts.cpp - decode, judge and measure ADTS frame headers of AAC audio; the ADTS frame format
// that the frame chain follows
//
// An ADTS header is 7 bytes, 9 with its CRC, and tells its frame's whole length in 13 bits,
// so a stream of them chains the way MPEG audio does: each header lies where the previous
// frame ends.

#include "adts.h"

#include "chain.h"

// Sampling rates in Hz by sampling_index, as the MPEG-4 audio standard lists them.
const unsigned int adts_sampling_rates[13] = {
    96000, // 0
    88200, // 1
    64000, // 2
    48000, // 3
    44100, // 4
    32000, // 5
    24000, // 6
    22050, // 7
    16000, // 8
    12000, // 9
    11025, // 10
    8000,  // 11
    7350,  // 12
};
static_assert(sizeof adts_sampling_rates / sizeof adts_sampling_rates[0] == 13,
              "sampling_index 0..12; 13 and 14 are reserved, 15 is explicit and not in ADTS");

// adts_get_header: decode the 7 bytes at buff into ah, which is cleared first. Without the 12
// sync bits nothing else is decoded and sync stays 0, so adts_header_sane rejects the record.
void adts_get_header(const unsigned char *buff, adts_header_t *ah)
{
    *ah = adts_header_t{};
    if (buff[0] != 0xFF || (buff[1] & 0xF0) != 0xF0) return;
    ah->sync = 1;
    ah->id = (buff[1] >> 3) & 0x1;             /* byte 1, bit 3 */
    ah->layer = (buff[1] >> 1) & 0x3;          /* byte 1, bits 2-1 */
    ah->protection_absent = buff[1] & 0x1;     /* byte 1, bit 0 */
    ah->profile = (buff[2] >> 6) & 0x3;        /* byte 2, bits 7-6 */
    ah->sampling_index = (buff[2] >> 2) & 0xF; /* byte 2, bits 5-2 */
    ah->private_bit = (buff[2] >> 1) & 0x1;    /* byte 2, bit 1 */
    ah->channel_config =
        ((buff[2] & 0x1) << 2) | (buff[3] >> 6);   /* byte 2 bit 0, byte 3 bits 7-6 */
    ah->original_copy = (buff[3] >> 5) & 0x1;      /* byte 3, bit 5 */
    ah->home = (buff[3] >> 4) & 0x1;               /* byte 3, bit 4 */
    ah->copyright_id_bit = (buff[3] >> 3) & 0x1;   /* byte 3, bit 3 */
    ah->copyright_id_start = (buff[3] >> 2) & 0x1; /* byte 3, bit 2 */
    ah->frame_length = ((buff[3] & 0x3) << 11) | (buff[4] << 3) | (buff[5] >> 5); /* 3-5 */
    ah->buffer_fullness = ((buff[5] & 0x1F) << 6) | (buff[6] >> 2); /* byte 5 bits 4-0, byte 6 */
    ah->raw_blocks = buff[6] & 0x3;                                 /* byte 6, bits 1-0 */
}

// adts_header_sane: TRUE when ah is a plausible header: synced, layer 0, a sampling rate that
// ADTS can name, and a frame at least as long as its own header (and CRC).
BOOL adts_header_sane(const adts_header_t *ah)
{
    if (ah->sync != 1 || ah->layer != 0) return FALSE;
    if (ah->sampling_index < 0 || ah->sampling_index > 12) return FALSE;
    const int header = ADTS_HEADER_LENGTH + (ah->protection_absent ? 0 : ADTS_CRC_LENGTH);
    return ah->frame_length >= header;
}

// adts_same_stream: TRUE when next can follow first in one stream: the same MPEG version, audio
// object type, sampling rate and channels. The rest (buffer fullness above all) changes from
// frame to frame.
BOOL adts_same_stream(const adts_header_t *first, const adts_header_t *next)
{
    return first->id == next->id && first->profile == next->profile &&
           first->sampling_index == next->sampling_index &&
           first->channel_config == next->channel_config;
}

// adts_decode_freq: the sampling rate of ah in Hz, or 0 for a record adts_header_sane rejects.
unsigned int adts_decode_freq(const adts_header_t *ah)
{
    if (!adts_header_sane(ah)) return 0;
    return adts_sampling_rates[ah->sampling_index];
}

// adts_frame_length: the frame chain's view of a header: the length of the frame the 7 bytes
// at header begin, or 0 when they are no sane header.
static int adts_frame_length(const unsigned char *header)
{
    adts_header_t ah;
    adts_get_header(header, &ah);
    return adts_header_sane(&ah) ? ah.frame_length : 0;
}

// adts_chain_same_stream: TRUE when the header at next can follow the one at first.
static BOOL adts_chain_same_stream(const unsigned char *first, const unsigned char *next)
{
    adts_header_t ah1;
    adts_header_t ah2;
    adts_get_header(first, &ah1);
    adts_get_header(next, &ah2);
    return adts_same_stream(&ah1, &ah2);
}

// adts_frame_ticks: how long the frame a sane header at header begins plays: 1024 samples in
// each of its raw data blocks.
static long long adts_frame_ticks(const unsigned char *header)
{
    adts_header_t ah;
    adts_get_header(header, &ah);
    const unsigned int rate = adts_decode_freq(&ah);
    return rate != 0 ? 1024LL * (ah.raw_blocks + 1) * (TICKS_PER_SECOND / rate) : 0;
}

// The longest frame the 13 length bits can announce.
constexpr int ADTS_LONGEST_FRAME = (1 << 13) - 1;
static_assert(ADTS_LONGEST_FRAME <= CHAIN_LONGEST_FRAME, "the chain holds the longest frame");
static_assert(ADTS_HEADER_LENGTH <= CHAIN_LONGEST_HEADER, "the chain reads the whole header");

const frame_format_t adts_format = {ADTS_HEADER_LENGTH, ADTS_LONGEST_FRAME, adts_frame_length,
                                    adts_chain_same_stream, adts_frame_ticks};
