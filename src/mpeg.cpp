// mpeg.cpp - decode, judge, compare and measure MPEG audio frame headers; the MPEG frame format
// that the frame chain follows

#include "mpeg.h"

#include "chain.h"

// Bit rates in kbit/s by [version][lay - 1][bitrate_index]. Index 0 is free format, which has
// no fixed frame length, so it looks up as 0; index 15 is invalid and has no entry.
const unsigned int bitrates[3][3][15] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 Layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 Layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 Layer III
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}, // MPEG-2 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},      // MPEG-2 Layer II
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},      // MPEG-2 Layer III
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}, // MPEG-2.5 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},      // MPEG-2.5 Layer II
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},      // MPEG-2.5 Layer III
    },
};
static_assert(sizeof bitrates / sizeof bitrates[0] == 3, "one plane per version");
static_assert(sizeof bitrates[0] / sizeof bitrates[0][0] == 3, "one row per layer");
static_assert(sizeof bitrates[0][0] / sizeof bitrates[0][0][0] == 15, "bitrate_index 0..14");

// Sampling rates in Hz by [version][sampling_frequency]. Code 3 is reserved and looks up as 0.
const unsigned int s_freq[3][4] = {
    {44100, 48000, 32000, 0}, // MPEG-1
    {22050, 24000, 16000, 0}, // MPEG-2: half the MPEG-1 rates
    {11025, 12000, 8000, 0},  // MPEG-2.5: half the MPEG-2 rates
};
static_assert(sizeof s_freq / sizeof s_freq[0] == 3, "one row per version");
static_assert(sizeof s_freq[0] / sizeof s_freq[0][0] == 4, "sampling_frequency 0..3");

// Frame length multipliers by [version][lay - 2]: samples per frame / 8 bits * 1000, so that
// kbit/s * multiplier / Hz is the frame length in bytes. Layer II carries 1152 samples in every
// version; Layer III carries 1152 in MPEG-1 but only 576 in MPEG-2 and MPEG-2.5. Layer I is
// never sane here (its slots are 4 bytes, so it would need its own rule) and has no row.
static const unsigned int frame_mult[3][2] = {
    {144000, 144000}, // MPEG-1: Layer II, Layer III
    {144000, 72000},  // MPEG-2: Layer II, Layer III
    {144000, 72000},  // MPEG-2.5: Layer II, Layer III
};
static_assert(sizeof frame_mult / sizeof frame_mult[0] == sizeof s_freq / sizeof s_freq[0],
              "one row per version");
static_assert(sizeof frame_mult[0] / sizeof frame_mult[0][0] == 2, "Layer II and Layer III");

// get_header: decode the 4 bytes at buff into mh, which is cleared first. Returns 1 when
// decoded, 0 when the 11 sync bits are not all set, -1 for the reserved version code. A decode
// that stops early leaves lay at 0, so header_sane rejects it; callers judge by header_sane.
BOOL get_header(const unsigned char *buff, mp3_header_t *mh)
{
    *mh = mp3_header_t{};
    // Bit 4 of byte 1 is not tested: it is the high version bit, clear for MPEG-2.5.
    if (buff[0] != 0xFF || (buff[1] & 0xE0) != 0xE0) return 0;

    const int version_code = (buff[1] >> 3) & 0x3; /* byte 1, bits 4-3 */
    if (version_code == 1) return -1;
    mh->version = version_code == 3 ? 0 : version_code == 2 ? 1 : 2;

    mh->lay = 4 - ((buff[1] >> 1) & 0x3);          /* byte 1, bits 2-1: layer code */
    mh->error_protection = (buff[1] & 0x1) ^ 0x1;  /* byte 1, bit 0: 0 means CRC */
    mh->bitrate_index = (buff[2] >> 4) & 0xF;      /* byte 2, bits 7-4 */
    mh->sampling_frequency = (buff[2] >> 2) & 0x3; /* byte 2, bits 3-2 */
    mh->padding = (buff[2] >> 1) & 0x1;            /* byte 2, bit 1 */
    mh->extension = buff[2] & 0x1;                 /* byte 2, bit 0: private bit */
    mh->mode = (buff[3] >> 6) & 0x3;               /* byte 3, bits 7-6 */
    mh->mode_ext = (buff[3] >> 4) & 0x3;           /* byte 3, bits 5-4 */
    mh->copyright = (buff[3] >> 3) & 0x1;          /* byte 3, bit 3 */
    mh->original = (buff[3] >> 2) & 0x1;           /* byte 3, bit 2 */
    mh->emphasis = buff[3] & 0x3;                  /* byte 3, bits 1-0 */
    mh->stereo = mh->mode == 3 ? 1 : 2;            /* single channel, else two */
    return 1;
}

// header_sane: TRUE when mh is a plausible Layer II or Layer III header whose every table
// index is in range and whose sampling rate is known. Free format (bitrate_index 0) is refused
// too: its frames have no length that the header tells.
BOOL header_sane(const mp3_header_t *mh)
{
    if (mh->lay < 2 || mh->lay > 3) return FALSE;
    if (mh->bitrate_index < 1 || mh->bitrate_index > 14) return FALSE;
    if (mh->sampling_frequency < 0 || mh->sampling_frequency > 2) return FALSE;
    if (mh->version < 0 || mh->version > 2) return FALSE;
    return TRUE;
}

// sameHeader: TRUE when all thirteen members of mh1 and mh2 are equal.
BOOL sameHeader(const mp3_header_t *mh1, const mp3_header_t *mh2)
{
    return mh1->lay == mh2->lay && mh1->version == mh2->version &&
           mh1->error_protection == mh2->error_protection &&
           mh1->bitrate_index == mh2->bitrate_index &&
           mh1->sampling_frequency == mh2->sampling_frequency && mh1->padding == mh2->padding &&
           mh1->extension == mh2->extension && mh1->mode == mh2->mode &&
           mh1->mode_ext == mh2->mode_ext && mh1->copyright == mh2->copyright &&
           mh1->original == mh2->original && mh1->emphasis == mh2->emphasis &&
           mh1->stereo == mh2->stereo;
}

// same_stream: TRUE when mh2 can follow mh1 in one stream: every member equal but the two that
// an encoder changes from frame to frame. The padding bit evens out the bit rate (at 44100 Hz
// most rates pad some frames and not others, 96 kbit/s about every second one), and joint
// stereo switches its mode extension per frame; demanding equal bits there would find no run
// at all in many real streams.
static BOOL same_stream(const mp3_header_t *mh1, const mp3_header_t *mh2)
{
    mp3_header_t like_mh1 = *mh2;
    like_mh1.padding = mh1->padding;
    like_mh1.mode_ext = mh1->mode_ext;
    return sameHeader(mh1, &like_mh1);
}

// decode_bitrate: the bit rate of mh in kbit/s, or 0 for a record that header_sane rejects,
// so that no index outside the table is ever read.
unsigned int decode_bitrate(const mp3_header_t *mh)
{
    if (!header_sane(mh)) return 0;
    return bitrates[mh->version][mh->lay - 1][mh->bitrate_index];
}

// decode_freq: the sampling rate of mh in Hz, or 0 for a record that header_sane rejects.
unsigned int decode_freq(const mp3_header_t *mh)
{
    if (!header_sane(mh)) return 0;
    return s_freq[mh->version][mh->sampling_frequency];
}

// get_frame_size: the length in bytes of the frame that mh begins, its header included, or 0
// for a record that header_sane rejects. The largest product, 384 * 144000, fits in 32 bits;
// the division truncates and the padding bit adds the one byte that evens out the rate.
int get_frame_size(const mp3_header_t *mh)
{
    const unsigned int kbps = decode_bitrate(mh);
    if (kbps == 0) return 0;
    const unsigned int length = kbps * frame_mult[mh->version][mh->lay - 2] / decode_freq(mh);
    return (int)length + mh->padding;
}

// mpeg_frame_length: the frame chain's view of a header: the length of the frame the 4 bytes
// at header begin, or 0 when they are no sane header.
static int mpeg_frame_length(const unsigned char *header)
{
    mp3_header_t mh;
    (void)get_header(header, &mh);
    return get_frame_size(&mh);
}

// mpeg_same_stream: TRUE when the header at next can follow the one at first in one stream.
static BOOL mpeg_same_stream(const unsigned char *first, const unsigned char *next)
{
    mp3_header_t mh1;
    mp3_header_t mh2;
    (void)get_header(first, &mh1);
    (void)get_header(next, &mh2);
    return same_stream(&mh1, &mh2);
}

// mpeg_frame_ticks: how long the frame a sane header at header begins plays: Layer II frames
// carry 1152 samples, Layer III ones 1152 in MPEG-1 and 576 in MPEG-2 and 2.5.
static long long mpeg_frame_ticks(const unsigned char *header)
{
    mp3_header_t mh;
    (void)get_header(header, &mh);
    const long long samples = mh.lay == 3 && mh.version != 0 ? 576 : 1152;
    const unsigned int rate = decode_freq(&mh);
    return rate != 0 ? samples * (TICKS_PER_SECOND / rate) : 0;
}

// The longest frame: MPEG-2 Layer II at 160 kbit/s and 8000 Hz, padded.
constexpr int MPEG_LONGEST_FRAME = 144000 * 160 / 8000 + 1;
static_assert(MPEG_LONGEST_FRAME <= CHAIN_LONGEST_FRAME, "the chain holds the longest frame");

const frame_format_t mpeg_format = {4, MPEG_LONGEST_FRAME, mpeg_frame_length, mpeg_same_stream,
                                    mpeg_frame_ticks};
