// ts.cpp - read an MPEG transport stream segment piece by piece: packets, PAT and PMT, and the
// PES packets of its audio and timed-ID3 streams
//
// A segment is a run of 188-byte packets, each of one PID. The PAT on PID 0 names the PID of
// each program's PMT; the PMT names the PIDs and types of the program's streams. The audio
// stream's PES packets carry ADTS or MPEG audio frames, each PES with a PTS for its first
// byte; the timed-ID3 stream's carry ID3v2 tags. The audio goes on packet by packet as it
// comes, so the reader holds little: the bytes of a packet it cannot judge yet, one PSI
// section per table, one PES header per stream, and the timed-ID3 PES under way.

#include "ts.h"

#include <cstdio>
#include <cstring>

enum { PACKET_READ, PACKET_READ_LAST, PACKET_WAIT, PACKET_SKIP };
enum { RUN_YES, RUN_NO, RUN_UNKNOWN };
enum { COUNTER_NEXT, COUNTER_DUPLICATE, COUNTER_BREAK };
enum { PES_IDLE, PES_HEADER, PES_PAYLOAD };

// The continuity of one PID: its counter goes up by one, modulo 16, on each packet with payload.
typedef struct continuity_st {
    int last;      // counter of the last packet with payload, -1 before the first
    BOOL repeated; // that packet was a duplicate of the one before it
} continuity_t;

// A PSI section gathered from the packets of one PID.
typedef struct section_reader_st {
    int pid;                  // -1 while not known
    continuity_t counter;     // of pid
    unsigned char data[1024]; // the section from table_id to CRC_32: section_length <= 1021
    size_t length;            // bytes in data, 0 while no section is under way
} section_reader_t;

// A PES packet read from the packets of one PID.
typedef struct pes_reader_st {
    int pid;                     // -1 while not known
    continuity_t counter;        // of pid
    int state;                   // PES_IDLE: payload goes nowhere until the next unit start
    unsigned char head[9 + 255]; // the PES header as it comes: 9 bytes and header_data_length
    size_t head_length;          // bytes in head
    long long pts;               // of the PES under way, or TS_NO_PTS
    long long left;              // its payload bytes still due, -1 when unbounded
    BOOL first;                  // the next payload byte is its first
} pes_reader_t;

//==== Shared state ====

static const ts_output_t *output = nullptr; // where the streams go; ts_start
static unsigned char hold[TS_HOLD];         // bytes fed that cannot be judged yet
static size_t hold_length = 0;              // bytes in hold
static BOOL synced = FALSE;                 // the last packet read was followed by a sync byte
static long long skipped = 0;               // bytes in no readable packet; ts_skipped
static long long packets_read = 0;          // packets taken since ts_start

static section_reader_t pat;            // PID 0
static section_reader_t pmt;            // the chosen program's PMT
static BOOL pat_seen = FALSE;           // a whole, right PAT section was read
static int program = -1;                // the program read, -1 while none is chosen
static BOOL pmt_seen = FALSE;           // a whole, right PMT section of program was read
static int audio_type = 0;              // the audio stream's type, 0 while none is named
static BOOL audio_named = FALSE;        // a PMT named an audio stream since ts_start
static int other_types[TS_OTHER_TYPES]; // the latest PMT's streams of other types
static int other_count = 0;             // entries in other_types

static pes_reader_t audio;                     // the audio stream
static pes_reader_t id3;                       // the timed-ID3 stream
static unsigned char id3_payload[TS_ID3_MOST]; // the timed-ID3 PES under way
static size_t id3_length = 0;                  // bytes in id3_payload
static BOOL id3_too_long = FALSE;              // the PES under way outgrew id3_payload

//==== Continuity ====

// follow_counter: how a packet with payload and the given counter follows the last one of its
// PID: as the next, as a duplicate of it (dropped; only once in a row), or after a gap. A
// jump that the packet's discontinuity_indicator announces counts as the next.
static int follow_counter(continuity_t *c, int counter, BOOL announced)
{
    const int last = c->last;
    const BOOL repeated = c->repeated;
    c->last = counter;
    c->repeated = FALSE;
    if (last < 0 || announced || counter == ((last + 1) & 0xF)) return COUNTER_NEXT;
    if (counter == last && !repeated) {
        c->repeated = TRUE;
        return COUNTER_DUPLICATE;
    }
    return COUNTER_BREAK;
}

// forget_counter: the next packet with payload starts c over, whatever its counter.
static void forget_counter(continuity_t *c)
{
    c->last = -1;
    c->repeated = FALSE;
}

//==== PES packets ====

// has_optional_header: TRUE unless the stream_id is one of those whose PES carries no
// optional header (program_stream_map, padding, private_stream_2, ECM, EMM, the program
// stream directory, DSMCC, H.222.1 type E): no audio or ID3 comes in those.
static BOOL has_optional_header(int stream_id)
{
    return stream_id != 0xBC && stream_id != 0xBE && stream_id != 0xBF && stream_id != 0xF0 &&
           stream_id != 0xF1 && stream_id != 0xFF && stream_id != 0xF2 && stream_id != 0xF8;
}

// header_needed: the bytes of the PES header that the length bytes in head show it needs: 6
// to see the stream_id, 9 to see PES_header_data_length, then 9 and that length.
static size_t header_needed(const unsigned char *head, size_t length)
{
    if (length < 6) return 6;
    if (head[0] != 0 || head[1] != 0 || head[2] != 1 || !has_optional_header(head[3])) return 6;
    if (length < 9) return 9;
    return 9 + (size_t)head[8];
}

// read_pts: the PTS in the 5 bytes at b, or TS_NO_PTS when its 4-bit prefix ('0010' alone,
// '0011' before a DTS) or one of its three marker bits is wrong.
static long long read_pts(const unsigned char *b, int pts_dts_flags)
{
    const int prefix = b[0] >> 4; /* byte 0, bits 7-4 */
    if (prefix != (pts_dts_flags == 3 ? 0x3 : 0x2)) return TS_NO_PTS;
    if ((b[0] & 1) == 0 || (b[2] & 1) == 0 || (b[4] & 1) == 0) return TS_NO_PTS;
    return ((long long)((b[0] >> 1) & 0x7) << 30) | /* byte 0, bits 3-1: PTS 32..30 */
           ((long long)b[1] << 22) |                /* byte 1: PTS 29..22 */
           ((long long)(b[2] >> 1) << 15) |         /* byte 2, bits 7-1: PTS 21..15 */
           ((long long)b[3] << 7) |                 /* byte 3: PTS 14..7 */
           (long long)(b[4] >> 1);                  /* byte 4, bits 7-1: PTS 6..0 */
}

// audio_break: audio bytes were lost. The output is told; the PES under way goes on without
// its PTS and without a bound, as the bytes after the gap still belong to the stream, and a
// header cut through is given up.
static void audio_break()
{
    output->discontinuity();
    if (audio.state == PES_HEADER) {
        audio.state = PES_IDLE;
        return;
    }
    audio.state = PES_PAYLOAD;
    audio.pts = TS_NO_PTS;
    audio.left = -1;
    audio.first = FALSE;
}

// finish_pes: the PES under way on r ends here. A timed-ID3 PES that came whole and fit goes
// out; an audio PES short of its stated length lost bytes.
static void finish_pes(pes_reader_t *r)
{
    const BOOL short_of_length = r->state == PES_PAYLOAD && r->left > 0;
    const BOOL was_payload = r->state == PES_PAYLOAD;
    r->state = PES_IDLE;
    if (r == &audio) {
        if (short_of_length) output->discontinuity();
        return;
    }
    if (was_payload && !short_of_length && !id3_too_long && id3_length > 0)
        output->id3(id3_payload, id3_length, r->pts);
    id3_length = 0;
}

// open_pes: the header in r->head is whole: check it and begin the payload. A header that is
// no PES header, or too long for its PES, loses the PES (a break on the audio stream); a PES
// without the optional header carries neither audio nor ID3 and is passed over.
static void open_pes(pes_reader_t *r)
{
    const unsigned char *h = r->head;
    r->state = PES_IDLE;
    if (h[0] != 0 || h[1] != 0 || h[2] != 1) {
        if (r == &audio) output->discontinuity();
        return;
    }
    if (!has_optional_header(h[3])) return;             /* stream_id */
    const long long packet_length = (h[4] << 8) | h[5]; /* PES_packet_length */
    const int marker = h[6] >> 6;                       /* byte 6, bits 7-6: '10' */
    const int pts_dts_flags = h[7] >> 6;                /* byte 7, bits 7-6 */
    const int data_length = h[8];                       /* PES_header_data_length */
    if (marker != 0x2 || (packet_length != 0 && packet_length < 3 + data_length)) {
        if (r == &audio) output->discontinuity();
        return;
    }
    r->pts = TS_NO_PTS;
    if ((pts_dts_flags == 2 && data_length >= 5) || (pts_dts_flags == 3 && data_length >= 10))
        r->pts = read_pts(h + 9, pts_dts_flags);
    r->left = packet_length == 0 ? -1 : packet_length - 3 - data_length;
    r->first = TRUE;
    if (r == &id3) {
        id3_length = 0;
        id3_too_long = FALSE;
    }
    r->state = r->left == 0 ? PES_IDLE : PES_PAYLOAD;
}

// gather_header: add the PES header's bytes from the length at data to r->head, and open the
// PES once it is whole. Returns the bytes used.
static size_t gather_header(pes_reader_t *r, const unsigned char *data, size_t length)
{
    size_t used = 0;
    for (;;) {
        const size_t needed = header_needed(r->head, r->head_length);
        if (r->head_length >= needed) break;
        size_t step = needed - r->head_length;
        if (step > length - used) step = length - used;
        if (step == 0) return used;
        memcpy(r->head + r->head_length, data + used, step);
        r->head_length += step;
        used += step;
    }
    open_pes(r);
    return used;
}

// take_payload: the next length bytes of the PES under way on r. Bytes past the end of a
// bounded PES belong to none and go nowhere.
static void take_payload(pes_reader_t *r, const unsigned char *data, size_t length)
{
    if (r->left >= 0 && (long long)length > r->left) length = (size_t)r->left;
    if (r == &audio) {
        if (length > 0) output->audio(data, length, r->pts, r->first);
    } else if (id3_too_long || length > sizeof id3_payload - id3_length) {
        id3_too_long = TRUE;
    } else {
        memcpy(id3_payload + id3_length, data, length);
        id3_length += length;
    }
    if (length > 0) r->first = FALSE;
    if (r->left < 0) return;
    r->left -= (long long)length;
    if (r->left == 0) finish_pes(r);
}

// read_pes_packet: the payload of a packet on r's PID.
static void read_pes_packet(pes_reader_t *r, int counter, BOOL announced, BOOL unit_start,
                            const unsigned char *data, size_t length)
{
    const int follows = follow_counter(&r->counter, counter, announced);
    if (follows == COUNTER_DUPLICATE) return;
    if (follows == COUNTER_BREAK) {
        if (r == &audio) {
            audio_break();
        } else {
            r->state = PES_IDLE;
            id3_length = 0;
        }
    }
    if (unit_start) {
        finish_pes(r);
        r->state = PES_HEADER;
        r->head_length = 0;
    }
    size_t used = 0;
    if (r->state == PES_HEADER) used = gather_header(r, data, length);
    if (r->state == PES_PAYLOAD && used < length) take_payload(r, data + used, length - used);
}

// forget_pes: make r read pid (-1: none) from its next unit start, with no PES under way.
static void forget_pes(pes_reader_t *r, int pid)
{
    r->pid = pid;
    forget_counter(&r->counter);
    r->state = PES_IDLE;
    r->head_length = 0;
    r->pts = TS_NO_PTS;
    r->left = -1;
    r->first = FALSE;
}

//==== PAT and PMT ====

// crc32_mpeg: the CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, all ones at the start, no
// reflection) over length bytes; 0 over a whole section whose CRC_32 is right.
static unsigned long crc32_mpeg(const unsigned char *data, size_t length)
{
    unsigned long crc = 0xFFFFFFFFUL;
    for (size_t i = 0; i < length; i++) {
        crc ^= (unsigned long)data[i] << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x80000000UL) ? ((crc << 1) ^ 0x04C11DB7UL) : (crc << 1);
        crc &= 0xFFFFFFFFUL;
    }
    return crc;
}

// usable_pid: TRUE for a PID that may carry a program's table or stream: not one of the 16
// the standard reserves, not the null packets' 0x1FFF, and not the PMT's own.
static BOOL usable_pid(int pid)
{
    return pid >= 0x10 && pid < 0x1FFF && pid != pmt.pid;
}

// read_pat: a whole, right PAT section of length bytes: choose program 1 when it is listed,
// else stay with the program read when it is still listed, else take the first one.
static void read_pat(const unsigned char *d, size_t length)
{
    if (d[0] != 0x00) return; /* table_id: program_association_section */
    pat_seen = TRUE;
    int chosen = -1;
    int chosen_pid = -1;
    for (size_t at = 8; at + 4 <= length - 4; at += 4) {
        const int number = (d[at] << 8) | d[at + 1];              /* program_number */
        const int pid = ((d[at + 2] & 0x1F) << 8) | d[at + 3];    /* program_map_PID */
        if (number == 0 || pid < 0x10 || pid >= 0x1FFF) continue; // 0: the network PID
        if (chosen < 0 || number == 1 || (number == program && chosen != 1)) {
            chosen = number;
            chosen_pid = pid;
        }
    }
    if (chosen < 0 || (chosen == program && chosen_pid == pmt.pid)) return;
    program = chosen;
    pmt.pid = chosen_pid;
    forget_counter(&pmt.counter);
    pmt.length = 0;
    pmt_seen = FALSE;
}

// note_other: keep a stream type the reader does not read, once, to name it later.
static void note_other(int type)
{
    for (int i = 0; i < other_count; i++)
        if (other_types[i] == type) return;
    if (other_count < TS_OTHER_TYPES) other_types[other_count++] = type;
}

// use_streams: a PMT names these audio and timed-ID3 streams (pid -1 for none). A change of
// the audio stream ends the one under way with a break, and the new one's type is told.
static void use_streams(int audio_pid, int type, int id3_pid)
{
    if (id3_pid != id3.pid) {
        forget_pes(&id3, id3_pid);
        id3_length = 0;
    }
    if (audio_pid == audio.pid && type == audio_type) return;
    if (audio_type != 0) output->discontinuity();
    forget_pes(&audio, audio_pid);
    audio_type = type;
    if (type == 0) return;
    audio_named = TRUE;
    output->stream_type(type);
}

// read_pmt: a whole, right PMT section of length bytes: if it is the chosen program's, take
// its first audio stream and its first timed-ID3 stream, and note the types of the others.
static void read_pmt(const unsigned char *d, size_t length)
{
    if (d[0] != 0x02) return;                          /* table_id: TS_program_map_section */
    if (((d[3] << 8) | d[4]) != program) return;       /* program_number */
    const size_t info = ((d[10] & 0x0F) << 8) | d[11]; /* program_info_length */
    const size_t end = length - 4;                     // the CRC_32 follows the streams
    if (12 + info > end) return;
    pmt_seen = TRUE;
    other_count = 0;
    int audio_pid = -1;
    int type = 0;
    int id3_pid = -1;
    for (size_t at = 12 + info; at + 5 <= end;) {
        const int stream_type = d[at];                                /* stream_type */
        const int pid = ((d[at + 1] & 0x1F) << 8) | d[at + 2];        /* elementary_PID */
        const size_t es_info = ((d[at + 3] & 0x0F) << 8) | d[at + 4]; /* ES_info_length */
        at += 5 + es_info;
        if (at > end) break; // its descriptors run past the section
        const BOOL is_audio = stream_type == TS_TYPE_ADTS || stream_type == TS_TYPE_MPEG1_AUDIO ||
                              stream_type == TS_TYPE_MPEG2_AUDIO;
        if (is_audio && audio_pid < 0 && usable_pid(pid) && pid != id3_pid) {
            audio_pid = pid;
            type = stream_type;
        } else if (stream_type == TS_TYPE_ID3 && id3_pid < 0 && usable_pid(pid) &&
                   pid != audio_pid) {
            id3_pid = pid;
        } else if (!is_audio && stream_type != TS_TYPE_ID3) {
            note_other(stream_type);
        }
    }
    use_streams(audio_pid, type, id3_pid);
}

// finish_section: a section of r is whole: read it if it has section syntax, is the current
// table and its CRC_32 is right.
static void finish_section(section_reader_t *r)
{
    const unsigned char *d = r->data;
    const size_t length = r->length;
    if (length < 12) return;       // 8 header bytes, the CRC_32, and room for no entry
    if ((d[1] >> 7) == 0) return;  /* section_syntax_indicator */
    if ((d[5] & 0x1) == 0) return; /* current_next_indicator: a table yet to come */
    if (crc32_mpeg(d, length) != 0) return;
    if (r == &pat)
        read_pat(d, length);
    else
        read_pmt(d, length);
}

// section_whole: the bytes r's section under way takes: 3 until table_id and section_length
// are in, then those 3 and section_length more.
static size_t section_whole(const section_reader_t *r)
{
    if (r->length < 3) return 3;
    return 3 + (((size_t)(r->data[1] & 0x0F) << 8) | r->data[2]); /* section_length */
}

// gather_section: add length bytes to r's section under way. With may_begin, bytes after a
// whole section begin another one unless they are stuffing (0xFF); without, they are stuffing.
// A section longer than r->data is broken and given up.
static void gather_section(section_reader_t *r, const unsigned char *bytes, size_t length,
                           BOOL may_begin)
{
    while (length > 0) {
        if (r->length == 0 && (!may_begin || bytes[0] == 0xFF)) return;
        size_t step = section_whole(r) - r->length;
        if (step > length) step = length;
        memcpy(r->data + r->length, bytes, step);
        r->length += step;
        bytes += step;
        length -= step;
        const size_t whole = section_whole(r);
        if (whole > sizeof r->data) {
            r->length = 0;
            return;
        }
        if (r->length == whole) {
            finish_section(r);
            r->length = 0;
        }
    }
}

// read_section_packet: the payload of a packet on a PAT or PMT PID. A unit start's
// pointer_field tells where the next section begins; the bytes before it end the one under way.
static void read_section_packet(section_reader_t *r, int counter, BOOL announced, BOOL unit_start,
                                const unsigned char *data, size_t length)
{
    const int follows = follow_counter(&r->counter, counter, announced);
    if (follows == COUNTER_DUPLICATE) return;
    if (follows == COUNTER_BREAK) r->length = 0;
    if (!unit_start) {
        gather_section(r, data, length, FALSE);
        return;
    }
    if (length == 0 || (size_t)data[0] + 1 > length) {
        r->length = 0;
        return;
    }
    const size_t pointer = data[0]; /* pointer_field */
    if (r->length > 0) gather_section(r, data + 1, pointer, FALSE);
    r->length = 0; // a section not whole where the next one begins is broken
    gather_section(r, data + 1 + pointer, length - 1 - pointer, TRUE);
}

//==== Packets and sync ====

// read_packet: one packet of TS_PACKET bytes that begins with the sync byte.
static void read_packet(const unsigned char *p)
{
    packets_read++;
    const int transport_error = p[1] >> 7;            /* byte 1, bit 7 */
    const int unit_start = (p[1] >> 6) & 0x1;         /* byte 1, bit 6 */
    const int pid = ((p[1] & 0x1F) << 8) | p[2];      /* byte 1 bits 4-0, byte 2 */
    const int scrambling = p[3] >> 6;                 /* byte 3, bits 7-6 */
    const int adaptation_control = (p[3] >> 4) & 0x3; /* byte 3, bits 5-4 */
    const int counter = p[3] & 0xF;                   /* byte 3, bits 3-0 */
    if (transport_error != 0 || scrambling != 0 || adaptation_control == 0) return;
    int at = 4;
    BOOL announced = FALSE;
    if (adaptation_control & 0x2) {
        const int field = p[4]; /* adaptation_field_length */
        // Alone it may take the rest of the packet, 183 bytes; before a payload, 182 at most.
        if (field > (adaptation_control == 0x3 ? 182 : 183)) return;
        if (field > 0) announced = p[5] >> 7; /* discontinuity_indicator */
        at = 5 + field;
    }
    if ((adaptation_control & 0x1) == 0) return; // no payload: the counter stays
    const unsigned char *data = p + at;
    const size_t length = (size_t)(TS_PACKET - at);
    if (pid == 0)
        read_section_packet(&pat, counter, announced, unit_start, data, length);
    else if (pid == pmt.pid)
        read_section_packet(&pmt, counter, announced, unit_start, data, length);
    else if (pid == audio.pid)
        read_pes_packet(&audio, counter, announced, unit_start, data, length);
    else if (pid == id3.pid)
        read_pes_packet(&id3, counter, announced, unit_start, data, length);
}

// sync_run: whether `count` packet starts in a row from data on hold the sync byte, as far as
// the have bytes there tell: RUN_YES, RUN_NO, or RUN_UNKNOWN until more bytes come. At the end
// of the segment the starts past its end count as right, but the first packet must be whole.
static int sync_run(const unsigned char *data, size_t have, int count, BOOL at_end)
{
    if (data[0] != TS_SYNC) return RUN_NO;
    for (int k = 1; k < count && (size_t)k * TS_PACKET < have; k++)
        if (data[(size_t)k * TS_PACKET] != TS_SYNC) return RUN_NO;
    if (have > (size_t)(count - 1) * TS_PACKET) return RUN_YES;
    if (!at_end) return RUN_UNKNOWN;
    return have >= (size_t)TS_PACKET ? RUN_YES : RUN_NO;
}

// judge: what to do with the have bytes at data: read the packet there, read it as the last
// before lost sync, wait for more bytes, or skip *skip bytes. In sync, a packet is read when
// the next one begins with the sync byte too; searching, when TS_SYNC_RUN packets in a row
// do. A packet in sync that no sync byte follows was cut short if a run of packets begins
// inside it: then the bytes before that run are skipped; else junk came after it and it is
// read.
static int judge(const unsigned char *data, size_t have, BOOL at_end, size_t *skip)
{
    *skip = 0;
    const int run = sync_run(data, have, synced ? 2 : TS_SYNC_RUN, at_end);
    if (run == RUN_YES) return PACKET_READ;
    if (run == RUN_UNKNOWN) return PACKET_WAIT;
    if (synced && data[0] == TS_SYNC && have >= (size_t)TS_PACKET) {
        for (size_t q = 1; q < (size_t)TS_PACKET; q++) {
            if (data[q] != TS_SYNC) continue;
            const int inside = sync_run(data + q, have - q, TS_SYNC_RUN, at_end);
            if (inside == RUN_UNKNOWN) return PACKET_WAIT;
            if (inside == RUN_NO) continue;
            *skip = q;
            return PACKET_SKIP;
        }
        return PACKET_READ_LAST;
    }
    const void *next = memchr(data + 1, TS_SYNC, have - 1);
    *skip = next != nullptr ? (size_t)(static_cast<const unsigned char *>(next) - data) : have;
    return PACKET_SKIP;
}

// walk: read the packets of the have bytes at bytes and skip what is no packet, up to where
// judge must wait for more. Returns the bytes used; fewer than TS_HOLD are left.
static size_t walk(const unsigned char *bytes, size_t have, BOOL at_end)
{
    size_t at = 0;
    while (at < have) {
        size_t skip = 0;
        const int verdict = judge(bytes + at, have - at, at_end, &skip);
        if (verdict == PACKET_WAIT) break;
        if (verdict == PACKET_SKIP) {
            synced = FALSE;
            skipped += (long long)skip;
            at += skip;
            continue;
        }
        read_packet(bytes + at);
        synced = verdict == PACKET_READ;
        at += TS_PACKET;
    }
    return at;
}

void ts_feed(const unsigned char *data, size_t length)
{
    while (length > 0) {
        if (hold_length == 0) {
            const size_t used = walk(data, length, FALSE);
            memcpy(hold, data + used, length - used);
            hold_length = length - used;
            return;
        }
        size_t step = sizeof hold - hold_length;
        if (step > length) step = length;
        memcpy(hold + hold_length, data, step);
        hold_length += step;
        data += step;
        length -= step;
        const size_t used = walk(hold, hold_length, FALSE);
        const size_t rest = hold_length - used;
        if (rest <= step) {
            // What is left came from data: walk it there, without a copy.
            data -= rest;
            length += rest;
            hold_length = 0;
        } else {
            memmove(hold, hold + used, rest);
            hold_length = rest;
        }
    }
}

//==== Segment start and end ====

void ts_start(const ts_output_t *out)
{
    output = out;
    hold_length = 0;
    synced = FALSE;
    skipped = 0;
    packets_read = 0;
    pat.pid = 0;
    forget_counter(&pat.counter);
    pat.length = 0;
    pmt.pid = -1;
    forget_counter(&pmt.counter);
    pmt.length = 0;
    pat_seen = FALSE;
    program = -1;
    pmt_seen = FALSE;
    audio_type = 0;
    audio_named = FALSE;
    other_count = 0;
    forget_pes(&audio, -1);
    forget_pes(&id3, -1);
    id3_length = 0;
    id3_too_long = FALSE;
}

// report_no_audio: tell the output what the segment lacked for an audio stream.
static void report_no_audio()
{
    char reason[160];
    if (packets_read == 0) {
        (void)snprintf(reason, sizeof reason, "no transport stream packet in the segment");
    } else if (!pat_seen) {
        (void)snprintf(reason, sizeof reason, "no program association table (PAT)");
    } else if (program < 0) {
        (void)snprintf(reason, sizeof reason, "the program association table lists no program");
    } else if (!pmt_seen) {
        (void)snprintf(reason, sizeof reason, "no program map table (PMT) for program %d", program);
    } else {
        int used = snprintf(reason, sizeof reason,
                            "program %d has no AAC (ADTS) or MPEG audio stream", program);
        for (int i = 0; i < other_count && used > 0 && (size_t)used < sizeof reason; i++)
            used += snprintf(reason + used, sizeof reason - (size_t)used, "%s0x%02x",
                             i == 0 ? " (stream types " : ", ", other_types[i]);
        if (other_count > 0 && used > 0 && (size_t)used < sizeof reason)
            (void)snprintf(reason + used, sizeof reason - (size_t)used, ")");
    }
    output->no_audio(reason);
}

void ts_end()
{
    (void)walk(hold, hold_length, TRUE);
    hold_length = 0;
    finish_pes(&audio);
    finish_pes(&id3);
    if (!audio_named) report_no_audio();
}

long long ts_skipped()
{
    return skipped;
}
