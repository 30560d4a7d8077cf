// fuzz_mpeg_headers.cpp - libFuzzer target: every 4-byte window of a block through the frame
// header decoders, and the block through find_first_header, checked against a plain search

#include "fuzz_support.h"

#include "mpeg.h"

#include <cstdlib>
#include <cstring>

static const int MAX_RUN = 8; // run lengths tried: -1..MAX_RUN

// standard_frame_size: the frame length the standards give for a sane header: Layer II holds
// 1152 samples in every version, Layer III 1152 in MPEG-1 and 576 in MPEG-2 and MPEG-2.5.
static int standard_frame_size(const mp3_header_t *mh)
{
    const unsigned int samples = mh->lay == 3 && mh->version != 0 ? 576 : 1152;
    return (int)(samples / 8 * 1000 * decode_bitrate(mh) / decode_freq(mh)) + mh->padding;
}

// check_window: decode the 4 bytes at p and hold the record to the decoding rules.
static void check_window(const unsigned char *p)
{
    mp3_header_t mh;
    memset(&mh, 0x77, sizeof mh);
    const BOOL result = get_header(p, &mh);
    const bool sync = p[0] == 0xFF && (p[1] & 0xE0) == 0xE0;
    const bool reserved_version = ((p[1] >> 3) & 3) == 1;
    const mp3_header_t cleared{};
    if (!sync || reserved_version) {
        fuzz_check(result == (sync ? -1 : 0), "get_header's result for a stopped decode");
        fuzz_check(memcmp(&mh, &cleared, sizeof mh) == 0, "a stopped decode leaves all zero");
        fuzz_check(!header_sane(&mh), "a stopped decode is not sane");
        return;
    }
    fuzz_check(result == 1, "a synced header decodes");
    fuzz_check(mh.stereo == (mh.mode == 3 ? 1 : 2), "stereo follows mode");
    fuzz_check(sameHeader(&mh, &mh), "a record equals itself");

    const bool sane = mh.lay >= 2 && mh.lay <= 3 && mh.bitrate_index >= 1 &&
                      mh.bitrate_index <= 14 && mh.sampling_frequency <= 2;
    fuzz_check(header_sane(&mh) == (sane ? TRUE : FALSE), "header_sane judges layer, rate, freq");
    if (!sane) {
        fuzz_check(decode_bitrate(&mh) == 0 && decode_freq(&mh) == 0 && get_frame_size(&mh) == 0,
                   "an insane record looks up as 0");
        return;
    }
    fuzz_check(decode_bitrate(&mh) > 0 && decode_freq(&mh) > 0, "a sane record has rates");
    const int length = get_frame_size(&mh);
    fuzz_check(length == standard_frame_size(&mh), "the frame length is the standard's");
    fuzz_check(length >= 24 && length <= 2881, "frame lengths stay in 24..2881");

    mp3_header_t other = mh;
    other.padding ^= 1;
    fuzz_check(!sameHeader(&mh, &other) && !sameHeader(&other, &mh), "padding counts");
}

// one_stream: whether b can follow a in one stream: every member equal but padding and
// mode_ext, which an encoder changes from frame to frame.
static bool one_stream(const mp3_header_t &a, const mp3_header_t &b)
{
    return a.lay == b.lay && a.version == b.version && a.error_protection == b.error_protection &&
           a.bitrate_index == b.bitrate_index && a.sampling_frequency == b.sampling_frequency &&
           a.extension == b.extension && a.mode == b.mode && a.copyright == b.copyright &&
           a.original == b.original && a.emphasis == b.emphasis && a.stereo == b.stereo;
}

// plain_first_header: the first offset where run sane headers of one stream follow each other,
// each at the end of the frame before it (that frame's own length), each header wholly inside
// the block; -1 when there is none.
static int plain_first_header(const unsigned char *block, int size, int run)
{
    if (run < 1) return -1;
    for (int i = 0; i + 4 <= size; i++) {
        mp3_header_t first;
        (void)get_header(block + i, &first);
        if (!header_sane(&first)) continue;
        if (get_frame_size(&first) <= 20) continue;
        long at = i + get_frame_size(&first);
        int n = 1;
        while (n < run && at + 4 <= size) {
            mp3_header_t next;
            (void)get_header(block + at, &next);
            if (!header_sane(&next) || !one_stream(first, next)) break;
            at += get_frame_size(&next);
            n++;
        }
        if (n == run) return i;
    }
    return -1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const int run = data[0] % (MAX_RUN + 2) - 1;
    const int block_size = (int)size - 1;
    // An exact-size copy, so a read one byte past the block is caught.
    unsigned char *block = static_cast<unsigned char *>(malloc(size > 1 ? size - 1 : 1));
    if (block == nullptr) return 0;
    memcpy(block, data + 1, size - 1);

    for (int i = 0; i + 4 <= block_size; i++)
        check_window(block + i);

    int pos = -12345;
    mp3_header_t found;
    memset(&found, 0x66, sizeof found);
    const mp3_header_t untouched = found;
    const BOOL ok = find_first_header(block, block_size, run, &pos, &found);
    const int want = plain_first_header(block, block_size, run);
    if (want < 0) {
        fuzz_check(!ok, "no run, no first frame");
        fuzz_check(pos == -12345 && memcmp(&found, &untouched, sizeof found) == 0,
                   "a failed search leaves its outputs untouched");
    } else {
        fuzz_check(ok && pos == want, "the first frame is the first run's start");
        mp3_header_t at;
        (void)get_header(block + pos, &at);
        fuzz_check(memcmp(&found, &at, sizeof at) == 0, "the header handed back is the frame's");
    }
    free(block);
    return 0;
}
