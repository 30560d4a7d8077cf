// hlskit.cpp - builders of HLS segments for tests: ADTS frames, MPEG-TS packets and tables, PES
// packets, packed-audio segments and ID3v2 tags

#include "hlskit.h"

#include <gtest/gtest.h>

//==== ADTS frames ====

std::string adts_frame(int length, int sampling_index, int channels, unsigned char seed)
{
    // The length covers these 7 header bytes too and has 13 bits in the header, so it must lie
    // between 7 and 8191.
    std::string frame(7, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xF1'; // MPEG-4, layer 0, no CRC
    // The sampling index sits in bits 5 to 2 and the top bit of the channel count in bit 0: index
    // 4 with 2 channels gives 0x40 | 0x10 | 0 = 0x50.
    frame[2] = (char)(0x40 | (sampling_index << 2) | ((channels >> 2) & 1)); // profile 1: LC
    frame[3] = (char)(((channels & 3) << 6) | ((length >> 11) & 3));
    // The length is spread over three bytes as 2, 8 and 3 bits. For 300 they are 0, 0x25 and 4, so
    // this byte is 0x25 and the next 0x80 | 0x1F = 0x9F.
    frame[4] = (char)((length >> 3) & 0xFF);
    frame[5] = (char)(((length & 7) << 5) | 0x1F); // buffer fullness 0x7FF: variable rate
    frame[6] = '\xFC';
    // The remainder by 251 keeps the payload bytes at 250 or below, so no 0xFF in them can pass
    // for the start of a syncword.
    for (int i = 7; i < length; i++)
        frame += (char)((seed + i * 7) % 251);
    return frame;
}

// The seed moves on by 3 for each frame, so neighbouring payloads differ and a lost or swapped
// neighbour shows up in a comparison.
std::string adts_frames(const std::vector<int> &lengths, int sampling_index, int channels,
                        unsigned char seed)
{
    std::string stream;
    for (size_t n = 0; n < lengths.size(); n++)
        stream += adts_frame(lengths[n], sampling_index, channels, (unsigned char)(seed + n * 3));
    return stream;
}

// Walks the stream from header to header by the format's own frame lengths. Whatever follows the
// last whole frame is left out without an error.
std::vector<std::string> split_frames(const std::string &stream, const frame_format_t *format)
{
    std::vector<std::string> frames;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(stream.data());
    size_t at = 0;
    while (at + (size_t)format->header_length <= stream.size()) {
        const int length = format->frame_length(bytes + at);
        // A length of 0 would keep the loop at the same place for good; a frame that runs past the
        // end is incomplete and not returned.
        if (length == 0 || at + (size_t)length > stream.size()) break;
        frames.push_back(stream.substr(at, (size_t)length));
        at += (size_t)length;
    }
    return frames;
}

long long ticks_to_pts(long long ticks)
{
    // The multiplication comes first, as dividing first would drop every fraction of a second.
    // What remains below one 90 kHz unit is cut off.
    return ticks * 90000 / TICKS_PER_SECOND;
}

//==== ID3v2 tags ====

// code_points: the code points of valid UTF-8 text.
static std::vector<uint32_t> code_points(const std::string &utf8)
{
    std::vector<uint32_t> points;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char lead = (unsigned char)utf8[i];
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
        // for 4. For C3 A9 that is 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
        uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length && i + (size_t)k < utf8.size(); k++)
            point = (point << 6) | ((unsigned char)utf8[i + (size_t)k] & 0x3F);
        points.push_back(point);
        i += (size_t)length;
    }
    return points;
}

// utf16_unit: one UTF-16 code unit in the byte order asked for.
static std::string utf16_unit(uint32_t unit, bool big_endian)
{
    const char high = (char)(unit >> 8);
    const char low = (char)(unit & 0xFF);
    return big_endian ? std::string{high, low} : std::string{low, high};
}

std::string encode_text(const std::string &utf8, int encoding, bool big_endian)
{
    if (encoding == ID3ENC_UTF8) return utf8;
    std::string out;
    if (encoding == ID3ENC_UTF16_BOM) out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // ID3ENC_UTF16BE has a fixed byte order and no byte order mark, so big_endian matters only for
    // the encoding with the mark.
    const bool be = encoding == ID3ENC_UTF16BE || big_endian;
    for (uint32_t point : code_points(utf8)) {
        if (encoding == ID3ENC_LATIN1) {
            out += point <= 0xFF ? (char)point : '?';
        } else if (point < 0x10000) {
            out += utf16_unit(point, be);
        } else {
            // Above 0xFFFF a code point takes a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            out += utf16_unit(0xD800 + ((point - 0x10000) >> 10), be);
            out += utf16_unit(0xDC00 + ((point - 0x10000) & 0x3FF), be);
        }
    }
    return out;
}

// Seven bits go into each byte, so no top bit is set and a size cannot imitate a sync pattern. 300
// = 2 * 128 + 44 becomes 00 00 02 2C; values of 2^28 and more lose their upper bits.
std::string syncsafe_bytes(uint32_t value)
{
    return std::string{(char)((value >> 21) & 0x7F), (char)((value >> 14) & 0x7F),
                       (char)((value >> 7) & 0x7F), (char)(value & 0x7F)};
}

std::string unsynchronise(const std::string &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        out += bytes[i];
        if ((unsigned char)bytes[i] != 0xFF) continue;
        // FF FB becomes FF 00 FB, which breaks the false sync. FF 00 becomes FF 00 00, because a
        // reader drops one zero after each FF and would otherwise lose a real one. A final FF gets
        // a zero as well, since what follows is unknown here.
        if (i + 1 == bytes.size() || bytes[i + 1] == '\0' || ((unsigned char)bytes[i + 1] >= 0xE0))
            out += '\0';
    }
    return out;
}

// big_endian_bytes: value in `count` bytes, most significant first.
static std::string big_endian_bytes(uint64_t value, int count)
{
    std::string out;
    for (int i = count - 1; i >= 0; i--)
        out += (char)((value >> (8 * i)) & 0xFF);
    return out;
}

std::string id3_frame(int version, const std::string &id, const std::string &body, int flags)
{
    // Version 4 states frame sizes syncsafe, version 3 as plain 32-bit numbers. The two agree up
    // to 127 and then part: 300 is 00 00 02 2C in one and 00 00 01 2C in the other.
    const std::string size =
        version == 4 ? syncsafe_bytes((uint32_t)body.size()) : big_endian_bytes(body.size(), 4);
    return id + size + big_endian_bytes((uint64_t)flags, 2) + body;
}

std::string id3_text_frame(int version, const std::string &id, const std::string &utf8,
                           int encoding)
{
    return id3_frame(version, id, std::string(1, (char)encoding) + encode_text(utf8, encoding));
}

std::string id3_timestamp_frame(int version, long long pts)
{
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    return id3_frame(version, "PRIV",
                     owner + std::string(1, '\0') + big_endian_bytes((uint64_t)pts, 8));
}

std::string id3_tag(int version, const std::string &frames, int flags, size_t padding)
{
    std::string body = frames + std::string(padding, '\0');
    // Version 3 unsynchronises the tag as a whole, padding included, and this must precede the
    // header, whose size counts the inserted zeros. A version 4 body goes in as given, whatever
    // its flags say.
    if (version == 3 && (flags & 0x80)) body = unsynchronise(body);
    const std::string header = std::string("ID3") + (char)version + '\0' + (char)flags +
                               syncsafe_bytes((uint32_t)body.size());
    std::string tag = header + body;
    // The footer repeats the header under the reversed identifier. The size in the header does not
    // count it, so a reader must add 10 bytes to get past the tag.
    if (version == 4 && (flags & 0x10)) tag += "3DI" + header.substr(3);
    return tag;
}

std::string title_tag(const std::string &artist, const std::string &title, int version,
                      int encoding)
{
    std::string frames;
    if (!artist.empty()) frames += id3_text_frame(version, "TPE1", artist, encoding);
    if (!title.empty()) frames += id3_text_frame(version, "TIT2", title, encoding);
    return id3_tag(version, frames);
}

//==== MPEG-TS ====

uint32_t mpeg_crc32(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        for (int bit = 7; bit >= 0; bit--) {
            // Bits enter from the most significant end, and the result is not inverted. Running
            // the same sum over a section together with its CRC therefore gives 0, which is how a
            // reader checks it.
            const bool top = ((crc >> 31) ^ ((byte >> bit) & 1)) != 0;
            crc = top ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
    }
    return crc;
}

std::string ts_packet(int pid, bool unit_start, int counter, const std::string &payload,
                      const std::string &adaptation)
{
    std::string field = adaptation;
    // A given adaptation field holds its flags byte and what follows; its length byte is added
    // below and takes one more byte of the 184.
    const size_t room = 184 - (adaptation.empty() ? 0 : 1 + adaptation.size());
    EXPECT_LE(payload.size(), room) << "payload too long for a packet";
    const bool stuffed = payload.size() < room;
    const bool has_field = !adaptation.empty() || stuffed;
    if (has_field) {
        // The field takes what the payload leaves: its length byte and 183 - payload bytes.
        const size_t length = 183 - payload.size();
        // A payload of 100 leaves length 83: one flags byte and 82 of stuffing, in all 4 + 1 + 83
        // + 100 = 188. A payload of 183 leaves length 0, where the length byte stands alone
        // without flags.
        if (field.empty() && length > 0) field = std::string(1, '\0'); // no flag set
        field += std::string(length - field.size(), '\xFF');
    }
    const int control = (has_field ? 2 : 0) | (payload.empty() ? 0 : 1);
    std::string packet;
    packet += '\x47';
    packet += (char)((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    packet += (char)(pid & 0xFF);
    // Only the low four bits of the counter are sent, so callers may keep counting past 15.
    packet += (char)((control << 4) | (counter & 0xF));
    if (has_field) packet += (char)field.size() + field;
    packet += payload;
    EXPECT_EQ(packet.size(), 188u);
    return packet;
}

// with_crc: a section's bytes up to its CRC_32, then the CRC_32.
static std::string with_crc(const std::string &section)
{
    return section + big_endian_bytes(mpeg_crc32(section), 4);
}

// section_head: table_id, the section_length of `rest` bytes that follow it and the CRC,
// then the 16-bit id, the version, current_next 1, and section numbers 0 and 0.
static std::string section_head(int table_id, size_t rest, int id, int version)
{
    // The 5 bytes are the id (2), the version byte and the two section numbers; the 4 are the CRC.
    // A PAT of one program has 4 bytes of entries and so states 13.
    const size_t length = 5 + rest + 4;
    return std::string{(char)table_id,
                       (char)(0xB0 | ((length >> 8) & 0x0F)),
                       (char)(length & 0xFF),
                       (char)(id >> 8),
                       (char)(id & 0xFF),
                       (char)(0xC1 | ((version & 0x1F) << 1)),
                       '\0',
                       '\0'};
}

std::string pat_section(const std::vector<std::pair<int, int>> &programs, int version)
{
    std::string entries;
    for (const auto &program : programs)
        entries += big_endian_bytes((uint64_t)program.first, 2) +
                   big_endian_bytes((uint64_t)(0xE000 | program.second), 2);
    return with_crc(section_head(0x00, entries.size(), 1, version) + entries);
}

std::string pmt_section(int program, int pcr_pid, const std::vector<pmt_stream> &streams,
                        int version)
{
    // No program descriptors: program_info_length 0.
    std::string rest =
        big_endian_bytes((uint64_t)(0xE000 | pcr_pid), 2) + big_endian_bytes(0xF000, 2);
    // The 0xE000 and 0xF000 set the reserved bits above the 13-bit PID and the 12-bit descriptor
    // length to ones.
    for (const pmt_stream &s : streams)
        rest += std::string(1, (char)s.type) + big_endian_bytes((uint64_t)(0xE000 | s.pid), 2) +
                big_endian_bytes(0xF000 | s.descriptors.size(), 2) + s.descriptors;
    return with_crc(section_head(0x02, rest.size(), program, version) + rest);
}

std::string section_packets(int pid, const std::string &section, int *counter)
{
    // The leading zero is the pointer_field: the section starts right after it.
    std::string bytes = std::string(1, '\0') + section;
    std::string packets;
    for (size_t at = 0; at < bytes.size(); at += 184) {
        std::string payload = bytes.substr(at, 184);
        // Filling up with 0xFF after the section keeps each payload at 184 bytes, so ts_packet
        // adds no adaptation field.
        payload += std::string(184 - payload.size(), '\xFF');
        packets += ts_packet(pid, at == 0, (*counter)++, payload);
    }
    return packets;
}

// pts_bytes: the 5 bytes of a PTS with the prefix '0010' and its marker bits.
static std::string pts_bytes(long long pts)
{
    // The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1. A PTS of 90000,
    // one second, comes out as 21 00 05 BF 21.
    return std::string{(char)(0x21 | ((pts >> 29) & 0x0E)), (char)((pts >> 22) & 0xFF),
                       (char)(0x01 | ((pts >> 14) & 0xFE)), (char)((pts >> 7) & 0xFF),
                       (char)(0x01 | ((pts << 1) & 0xFE))};
}

std::string pes_packet(int stream_id, const std::string &payload, long long pts, bool bounded)
{
    const std::string optional = pts >= 0 ? pts_bytes(pts) : "";
    const size_t length = 3 + optional.size() + payload.size();
    // The stated length counts what follows the length field: 3 fixed header bytes, the PTS and
    // the payload. Beyond 65535 it does not fit, and 0 is stated as for an unbounded packet, which
    // lasts until the next unit start on its PID.
    const size_t stated = bounded && length <= 0xFFFF ? length : 0;
    std::string pes = std::string{'\0', '\0', '\1', (char)stream_id};
    pes += big_endian_bytes(stated, 2);
    pes += '\x80';                         // '10', no scrambling, priority or alignment
    pes += (char)(pts >= 0 ? 0x80 : 0x00); // PTS_DTS_flags
    pes += (char)optional.size();          // PES_header_data_length
    return pes + optional + payload;
}

std::string pes_packets(int pid, const std::string &pes, int *counter,
                        const std::string &first_field)
{
    // An adaptation field shortens only the first packet. Without one, a PES of 400 bytes goes out
    // as 184, 184 and 32, and ts_packet stuffs the last.
    const size_t first = 184 - (first_field.empty() ? 0 : 1 + first_field.size());
    std::string packets = ts_packet(pid, true, (*counter)++, pes.substr(0, first), first_field);
    for (size_t at = first; at < pes.size(); at += 184)
        packets += ts_packet(pid, false, (*counter)++, pes.substr(at, 184));
    return packets;
}

std::string ts_segment(const ts_layout &layout, const std::vector<ts_pes> &pes,
                       ts_counters *counters)
{
    std::vector<pmt_stream> streams = {{layout.audio_type, layout.audio_pid, ""}};
    // The timed-ID3 stream as HLS names it: a metadata_descriptor for the format 'ID3 '.
    const std::string id3_descriptor("\x26\x0D\xFF\xFFID3 \xFF"
                                     "ID3 \x00\x1F",
                                     15);
    // A PID of 0 means a segment without timed ID3, and the PMT then lists the audio alone. The
    // descriptor is built with its length of 15 because it contains a zero byte.
    if (layout.id3_pid != 0) streams.push_back({0x15, layout.id3_pid, id3_descriptor});
    // The tables open every segment, so each can be read by itself. The counters belong to the
    // caller: passing the same ones to the next segment keeps the continuity counts running across
    // the boundary.
    std::string segment =
        section_packets(0, pat_section({{layout.program, layout.pmt_pid}}), &counters->pat);
    segment += section_packets(
        layout.pmt_pid, pmt_section(layout.program, layout.audio_pid, streams), &counters->pmt);
    for (const ts_pes &p : pes) {
        if (p.id3)
            segment +=
                pes_packets(layout.id3_pid,
                            pes_packet(layout.id3_stream_id, p.payload, p.pts, layout.bounded_id3),
                            &counters->id3);
        else
            segment += pes_packets(
                layout.audio_pid,
                pes_packet(layout.audio_stream_id, p.payload, p.pts, layout.bounded_audio),
                &counters->audio);
    }
    return segment;
}

std::vector<ts_pes> audio_pes(const std::string &stream, const frame_format_t *format,
                              int frames_per_pes, long long first_pts)
{
    std::vector<ts_pes> pes;
    long long ticks = 0;
    const std::vector<std::string> frames = split_frames(stream, format);
    for (size_t n = 0; n < frames.size(); n++) {
        // The first frame always opens a packet, so pes.back() below has one to refer to;
        // frames_per_pes must not be 0. The PTS is taken from the ticks summed so far, so rounding
        // does not build up, and wraps at 2^33 like the 33-bit field.
        if (n % (size_t)frames_per_pes == 0)
            pes.push_back({false, "", (first_pts + ticks_to_pts(ticks)) % (1LL << 33)});
        pes.back().payload += frames[n];
        ticks += format->frame_ticks(reinterpret_cast<const unsigned char *>(frames[n].data()));
    }
    return pes;
}

//==== Packed audio ====

std::string packed_audio_segment(long long pts, const std::string &frames,
                                 const std::string &more_tags)
{
    // Packed audio has no PES to carry a time, so the timestamp tag comes first, ahead of further
    // tags and the frames.
    return id3_tag(4, id3_timestamp_frame(4, pts)) + more_tags + frames;
}
