// mpeg.cpp - decode and compare MPEG audio frame headers; find a track's first frame

#include "mpeg.h"

#include "error.h"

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

// Shortest frame length a candidate may have. No sane header gives less than 24 bytes, so this
// rejects none of them; it keeps a length near 0 from letting the chain check find a "run" of
// one header compared with itself.
static const int MIN_CANDIDATE_FRAME = 21;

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

// find_first_header: find the first offset in pbuff[0..size) where min_good_frames sane
// headers of one stream begin, each at the end of the frame before it (its own length, padding
// included), all wholly inside the block. On success stores the offset in *header_pos, the
// first header in *mp3_header, and returns TRUE; otherwise returns FALSE and leaves both
// untouched. Reports each sane candidate and its frame length as MSG_VERBOSE. A stream cut
// anywhere can hold bytes that look like one header, hardly a run of them, so a failed
// candidate costs one byte, not a frame.
BOOL find_first_header(const unsigned char *pbuff, int size, int min_good_frames, int *header_pos,
                       mp3_header_t *mp3_header)
{
    mp3_header_t mh1;
    mp3_header_t mh2;

    for (int i = 0; i <= size - 4; i++) {
        if (pbuff[i] != 0xFF) continue;
        (void)get_header(pbuff + i, &mh1);
        if (!header_sane(&mh1)) continue;
        scream(MSG_VERBOSE, "header is sane at: %d\n", i);

        const int frame_len = get_frame_size(&mh1);
        if (frame_len < MIN_CANDIDATE_FRAME) continue;
        scream(MSG_VERBOSE, "frame size ok with: %d\n", frame_len);

        // remaining counts the bytes from the next header to the end of the block; the next
        // header's offset is derived from it, so no offset past the block is ever formed.
        int remaining = size - i - frame_len;
        int n = 1;
        while (n < min_good_frames && remaining > 3) {
            (void)get_header(pbuff + (size - remaining), &mh2);
            if (!header_sane(&mh2)) break;
            if (!same_stream(&mh1, &mh2)) break;
            remaining -= get_frame_size(&mh2);
            n++;
        }
        if (n == min_good_frames) {
            *mp3_header = mh1;
            *header_pos = i;
            return TRUE;
        }
    }
    return FALSE;
}
