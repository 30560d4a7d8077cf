#!/usr/bin/env python3
# make_corpus.py - write the seed inputs of the fuzz targets into fuzz/corpus/<target>/
# Run from anywhere: python3 fuzz/make_corpus.py. The seeds are small, built from the same
# shapes the tests use: ICY headers, title blocks, runs of frames, short stream bodies,
# transport stream segments and ID3v2 tags.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")


def frames(count, length, b1=0xFB, b2=0x90, b3=0x64, seed=0):
    """count frames of length bytes: header FF b1 b2 b3, payload without 0xFF."""
    out = bytearray()
    for n in range(count):
        out += bytes([0xFF, b1, b2, b3])
        out += bytes(((n * 7 + seed + i) % 254) for i in range(length - 4))
    return bytes(out)


def junk(length, seed=0):
    return bytes(((seed * 31 + i * 13) % 254) for i in range(length))


def title_block(title):
    text = b"StreamTitle='" + title + b"';"
    units = (len(text) + 15) // 16
    return bytes([units]) + text.ljust(units * 16, b"\0")


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def header(name, metaint=None, extra=b""):
    text = b"ICY 200 OK\r\nicy-name:" + name + b"\r\n"
    if metaint is not None:
        text += b"icy-metaint:" + metaint + b"\r\n"
    return text + extra + b"\r\n"


# MPEG-2 Layer III, 8 kbit/s, 24000 Hz: 24-byte frames, so a run of six fits in 144 bytes.
SMALL = dict(b1=0xF3, b2=0x14, b3=0x44)

# Response headers, some with the first body bytes after them.
write("fuzz_http_header", "plain", header(b"Radio X", b"8192") + b"\xff\xfb\x90\x64")
write("fuzz_http_header", "no_metaint", header(b"Radio Y"))
write("fuzz_http_header", "hex_octal", header(b" Blank", b" 0x2000", b"icy-br:128\r\n"))
write("fuzz_http_header", "refused", b"HTTP/1.0 404 Not Found\r\nicy-name:\r\nicy-metaint:-1\r\n\r\n")
write("fuzz_http_header", "nul_inside", b"ICY 200 OK\r\nicy-name:A\0\r\n\r\nicy-metaint:8\r\n\r\n")
write("fuzz_http_header", "long", b"ICY 200 OK\r\nicy-name:" + b"n" * 2100 + b"\r\n\r\nbody")
write("fuzz_http_header", "overlong", b"ICY 200 OK\r\nicy-name:" + b"n" * 16400 + b"\r\n\r\nbody")
write("fuzz_http_header", "bare_lf", b"ICY 200 OK\nicy-name:L\r\nicy-metaint:010\n\r\nbody")
write("fuzz_http_header", "latin1_name_genre",
      header(b"Caf\xe9 FM", b"8192", b"icy-genre: Chanson fran\xe7aise\r\n"))
write("fuzz_http_header", "long_utf8_name", header(b"a" + "\u00e9".encode() * 200, b"16"))

# Metadata: the length byte, then the block.
write("fuzz_meta_title", "title", title_block(b"Artist - Song") + b"\x00")
write("fuzz_meta_title", "apostrophe", title_block(b"Don't Stop"))
write("fuzz_meta_title", "empty_title", title_block(b""))
write("fuzz_meta_title", "no_quote", bytes([1]) + b"StreamTitle='abc")
write("fuzz_meta_title", "full_block", bytes([127]) + b"StreamTitle='" + b"t" * (2032 - 13))
write("fuzz_meta_title", "other_field", title_block(b"x").replace(b"StreamTitle", b"StreamUrl=''"))
write("fuzz_meta_title", "inner_apostrophes",
      bytes([3]) + b"StreamTitle='Rock 'n' Roll';StreamUrl='';".ljust(48, b"\0"))
write("fuzz_meta_title", "last_apostrophe", bytes([2]) + b"StreamTitle='It's over'".ljust(32, b"\0"))
write("fuzz_meta_title", "latin1", title_block(b"Beyonc\xe9 - Halo"))
write("fuzz_meta_title", "windows_1252", title_block(b"\x93Caf\xe9\x94 \x80\x81"))
write("fuzz_meta_title", "after_a_field",
      bytes([3]) + b"StreamUrl='x';StreamTitle='Song';".ljust(48, b"\0"))
write("fuzz_meta_title", "latin1_cut", title_block(b"\xe9" * 300))
write("fuzz_meta_title", "utf8_cut", bytes([40]) + b"StreamTitle='" + b"a" * 497 +
      ("\u00e9\u20ac".encode() * 20 + b"';").ljust(640 - 13 - 497, b"\0"))

# Playlists: a kind byte (0 .pls, 1 .m3u, 2 .xspf), then the body.
write("fuzz_playlist", "pls", b"\0" + b"[playlist]\r\nNumberOfEntries=2\r\nFile2=http://a/2\r\n"
      b"File1 = http://a/1\r\nTitle1=One\r\n")
write("fuzz_playlist", "m3u", b"\1" + b"\xef\xbb\xbf#EXTM3U\n#EXTINF:-1,One\nhttp://a/1\n\n  live.mp3 \r\n")
write("fuzz_playlist", "hls", b"\1" + b"#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nseg1.ts\n")
write("fuzz_playlist", "xspf", b"\2" + b'<?xml version="1.0"?>\n<playlist xmlns="http://xspf.org/ns/0/">'
      b"<trackList><track><location> http://a/1?x=1&amp;y=2 </location><location>b</location>"
      b"</track><track><title>t</title><location>/c</location></track></trackList></playlist>")
write("fuzz_playlist", "xspf_entities", b"\2" + b'<!DOCTYPE playlist [<!ENTITY a "aaaa">]>'
      b"<playlist><trackList><track><location>&a;</location></track></trackList></playlist>")
write("fuzz_playlist", "long_entry", b"\1" + b"http://a/" + b"p" * 16376 + b"\nhttp://b/\n")

# HLS playlists: the body alone. The ones ffmpeg wrote for the tests, and the forms it does not
# write: attribute titles, keys in turn, byte ranges that follow on, renditions.
for name in sorted(os.listdir(DATA)):
    if name.startswith("hls_") and name.endswith(".m3u8"):
        with open(os.path.join(DATA, name), "rb") as f:
            write("fuzz_m3u8", name[len("hls_"):-len(".m3u8")], f.read())
write("fuzz_m3u8", "titles_keys_ranges", b"\xef\xbb\xbf#EXTM3U\r\n#EXT-X-TARGETDURATION:6\r\n"
      b"#EXT-X-MEDIA-SEQUENCE:7\r\n#EXT-X-DISCONTINUITY-SEQUENCE:2\r\n"
      b'#EXT-X-KEY:METHOD=AES-128,URI="k?a=1,b=2",IV=0x1f\r\n'
      b'#EXTINF:6.006,title="Song, One",artist="Band \\"X\\""\r\n#EXT-X-BYTERANGE:100@0\r\nall.aac\r\n'
      b"#EXT-X-DISCONTINUITY\r\n#EXT-X-KEY:METHOD=NONE\r\n#EXTINF:5.5,Plain, Title\r\n"
      b"#EXT-X-BYTERANGE:200\r\nall.aac\r\n#EXT-X-MAP:URI=\"init.mp4\"\r\n#EXTINF:6\r\nlast.m4s")
write("fuzz_m3u8", "drm_keys", b"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
      b'#EXT-X-KEY:METHOD=SAMPLE-AES,URI="skd://x",KEYFORMAT="com.apple.streamingkeydelivery"\n'
      b'#EXT-X-KEY:METHOD=SAMPLE-AES,URI="k",KEYFORMAT="identity"\n#EXTINF:4,\na.ts\n'
      b'#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI="c"\n#EXTINF:4,\nb.ts\n#EXT-X-ENDLIST\n')
write("fuzz_m3u8", "master_renditions", b"#EXTM3U\n"
      b'#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a,b",NAME="Main, English",DEFAULT=YES,URI="en.m3u8"\n'
      b'#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a,b",NAME="Muxed"\n'
      b'#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="s",NAME="S",URI="s.m3u8"\n'
      b'#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="a,b"\nv.m3u8\n'
      b'#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS="ec-3"\n\n# between\na.m3u8\n'
      b"#EXT-X-STREAM-INF:BANDWIDTH=1\n")
write("fuzz_m3u8", "no_codecs", b"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=48000\n48.m3u8\n"
      b"#EXT-X-STREAM-INF:BANDWIDTH=320000\n320.m3u8\n")
write("fuzz_m3u8", "many_segments", b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n" +
      b"".join(b"#EXTINF:1,\ns%d\n" % n for n in range(1100)))

# Frame chain: a selector byte (its low two bits choose how finely the stream is cut into
# feeds: single bytes, up to 7, up to 300, up to 5000), then the stream.
PADDED = dict(b1=0xF3, b2=0x16, b3=0x44)  # the SMALL stream's padded frames: 25 bytes
write("fuzz_mpeg_headers", "six_small", bytes([1]) + junk(30) + frames(6, 24, **SMALL))
write("fuzz_mpeg_headers", "five_only", bytes([2]) + frames(5, 24, **SMALL) + junk(3))
write("fuzz_mpeg_headers", "false_start", bytes([1]) + b"\xff\xf3\x14\x44" + junk(9) +
      frames(6, 24, **SMALL))
write("fuzz_mpeg_headers", "padding_mix", bytes([0]) + frames(3, 24, **SMALL) +
      frames(2, 25, **PADDED) + frames(3, 24, **SMALL) + frames(1, 25, **PADDED))
write("fuzz_mpeg_headers", "broken_and_resumed", bytes([2]) + frames(8, 24, **SMALL) +
      junk(17, 3) + frames(7, 24, **SMALL, seed=5) + frames(2, 24, b1=0xF3, b2=0x14, b3=0xC4))
write("fuzz_mpeg_headers", "other_stream_after", bytes([2]) + frames(8, 24, **SMALL) +
      frames(3, 48, b1=0xF3, b2=0x24, b3=0x44))
# A sane header in the junk whose run would reach past the end must not hide the run after it.
write("fuzz_mpeg_headers", "false_header_near_end", bytes([3]) + b"\xff\xfb\x90\x64" + junk(10) +
      frames(6, 24, **SMALL))
write("fuzz_mpeg_headers", "last_frame_cut", bytes([1]) + frames(9, 24, **SMALL) + b"\xff\xf3\x14")
for name in ("mpeg1_l3_128k_44100.mp3", "mpeg2_l2_64k_22050.mp2", "mpeg25_l3_32k_11025.mp3"):
    with open(os.path.join(DATA, name), "rb") as f:
        write("fuzz_mpeg_headers", "real_" + name.split(".")[0], bytes([3]) + f.read(4000))

# Stream bodies: two interval bytes (big-endian, plus one), a flag byte, then the body.
def body(interval, flags, blocks):
    return struct.pack(">H", interval - 1) + bytes([flags]) + b"".join(blocks)


audio = frames(40, 24, **SMALL)
write("fuzz_stream_body", "two_tracks", body(200, 0, [
    junk(200), title_block(b"One"), audio[0:200], b"\0", audio[200:400], title_block(b"Two"),
    audio[400:600], b"\0", audio[600:800]]))
write("fuzz_stream_body", "quiet_relay", body(160, 1 | 2, [
    audio[0:160], title_block(b"Q"), audio[160:320], b"\0", audio[320:480]]))
write("fuzz_stream_body", "subdir_verbose", body(150, 4 | 8 | 16, [
    audio[0:150], title_block(b"a/b"), audio[150:300], b"\0", audio[300:450], title_block(b"a/b"),
    audio[450:600]]))
write("fuzz_stream_body", "meta_at_once", body(150, 0, [
    audio[0:150], title_block(b"First"), audio[150:300], title_block(b"Second"), audio[300:450]]))
write("fuzz_stream_body", "repeat_and_empty", body(120, 0, [
    audio[0:120], title_block(b"Same"), audio[120:240], title_block(b""), audio[240:360],
    title_block(b"Same"), audio[360:480], title_block(b"Other"), audio[480:600],
    title_block(b"Same"), audio[600:720]]))
write("fuzz_stream_body", "frame_ends_at_meta", body(96, 0, [
    audio[0:96], title_block(b"A"), audio[96:192], title_block(b"B"), audio[192:288], b"\0",
    audio[288:384]]))
write("fuzz_stream_body", "junk_inside_track", body(200, 0, [
    audio[0:200], title_block(b"Before"), audio[200:300] + junk(100, 7), b"\0",
    audio[300:500], title_block(b"After"), audio[500:700]]))
write("fuzz_stream_body", "tiny_interval", body(1, 8, [
    audio[0:1], title_block(b"T")] + [audio[i:i + 1] + b"\0" for i in range(1, 200)]))


# Transport stream segments: a selector byte (its low two bits choose how finely the segment is
# cut into feeds: single bytes, up to 7, up to 300, up to 2000), then the segment.
def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def ts_packet(pid, unit_start, counter, payload, field=None):
    """One packet; room the payload leaves is adaptation-field stuffing."""
    if field is None and len(payload) < 184:
        field = b""
    if field is not None:
        length = 183 - len(payload)
        if field == b"" and length > 0:
            field = b"\x00"
        field = field + b"\xff" * (length - len(field))
    control = (2 if field is not None else 0) | (1 if payload else 0)
    head = bytes([0x47, (0x40 if unit_start else 0) | (pid >> 8), pid & 0xFF,
                  (control << 4) | (counter & 15)])
    return head + (bytes([len(field)]) + field if field is not None else b"") + payload


def section(table_id, table_id_ext, body):
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF, table_id_ext >> 8,
                  table_id_ext & 0xFF, 0xC1, 0, 0])
    data = head + body
    return data + struct.pack(">I", crc32_mpeg(data))


def section_packets(pid, data):
    data = b"\x00" + data
    out = b""
    for n, at in enumerate(range(0, len(data), 184)):
        out += ts_packet(pid, at == 0, n, data[at:at + 184].ljust(184, b"\xff"))
    return out


def pts_bytes(pts, prefix=2):
    return bytes([(prefix << 4) | ((pts >> 29) & 0x0E) | 1, (pts >> 22) & 0xFF,
                  ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts, bounded=True):
    optional = pts_bytes(pts) if pts is not None else b""
    length = 3 + len(optional) + len(payload) if bounded else 0
    return (b"\x00\x00\x01" + bytes([stream_id]) + struct.pack(">H", length) +
            bytes([0x80, 0x80 if pts is not None else 0, len(optional)]) + optional + payload)


def pes_packets(pid, data, counter):
    out = b""
    for at in range(0, len(data), 184):
        out += ts_packet(pid, at == 0, counter, data[at:at + 184])
        counter += 1
    return out, counter


def adts(lengths):
    out = b""
    for n, length in enumerate(lengths):
        out += bytes([0xFF, 0xF1, 0x50, 0x80 | (length >> 11), (length >> 3) & 0xFF,
                      ((length & 7) << 5) | 0x1F, 0xFC])
        out += bytes(((n * 5 + i) % 251) for i in range(length - 7))
    return out


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_frame(frame_id, body, version=4, flags=0):
    size = syncsafe(len(body)) if version == 4 else struct.pack(">I", len(body))
    return frame_id + size + struct.pack(">H", flags) + body


def id3_tag(frames, version=4, flags=0, padding=0):
    body = frames + b"\x00" * padding
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(body)) + body


TIMESTAMP_OWNER = b"com.apple.streaming.transportStreamTimestamp\x00"


def segment(audio_type=0x0F, id3_pid=0x102, frames_per_pes=3, tags=(), bounded=True,
            audio=None, first_pts=90000):
    streams = bytes([audio_type, 0xE1, 0x00, 0xF0, 0x00])
    if id3_pid:
        descriptor = b"\x26\x0d\xff\xffID3 \xffID3 \x00\x1f"
        streams += bytes([0x15, 0xE0 | (id3_pid >> 8), id3_pid & 0xFF, 0xF0, len(descriptor)])
        streams += descriptor
    out = section_packets(0, section(0x00, 1, b"\x00\x01\xf0\x00"))
    out += section_packets(0x1000, section(0x02, 1, b"\xe1\x00\xf0\x00" + streams))
    frames = audio if audio is not None else [adts([90, 200, 37]), adts([150, 64, 300]),
                                              adts([120, 80, 33]), adts([250, 9, 180])]
    counter = id3_counter = 0
    pts = first_pts
    for n, chunk in enumerate(frames):
        if n < len(tags):
            more, id3_counter = pes_packets(id3_pid, pes(0xBD, tags[n], pts), id3_counter)
            out += more
        more, counter = pes_packets(0x100, pes(0xC0, chunk, pts, bounded), counter)
        out += more
        pts += 1920 * frames_per_pes
    return out


def title_tag(artist, title):
    return id3_tag(id3_frame(b"TPE1", b"\x03" + artist) + id3_frame(b"TIT2", b"\x03" + title))


plain = segment()
write("fuzz_ts", "adts_segment", bytes([2]) + plain)
write("fuzz_ts", "adts_segment_by_bytes", bytes([0]) + plain[:2000])
write("fuzz_ts", "with_timed_id3", bytes([1]) + segment(tags=[title_tag(b"A", b"One"), b"",
                                                              title_tag(b"B", b"Two")]))
write("fuzz_ts", "mpeg_unbounded", bytes([3]) + segment(
    audio_type=0x03, id3_pid=0, bounded=False, audio=[frames(3, 24, **SMALL)] * 4))
write("fuzz_ts", "junk_between", bytes([2]) + junk(300) + plain[:188 * 5] + junk(77, 4) +
      plain[188 * 5:])
cut = plain[:188 * 4] + plain[188 * 4:188 * 4 + 100] + plain[188 * 5:]
write("fuzz_ts", "packet_cut_short", bytes([1]) + cut)
write("fuzz_ts", "packet_lost", bytes([3]) + plain[:188 * 4] + plain[188 * 5:])
write("fuzz_ts", "no_pmt", bytes([2]) + plain[:188] + plain[376:])
write("fuzz_ts", "pts_wraps", bytes([2]) + segment(first_pts=(1 << 33) - 2000))
for name in ("ts_aac_32k_mono_44100.ts", "hls_aac_32k_mono_44100_1.ts"):
    with open(os.path.join(DATA, name), "rb") as f:
        write("fuzz_ts", "real_" + name.split(".")[0], bytes([3]) + f.read(188 * 40))

# ID3v2 tags as they are.
song = id3_frame(b"TIT2", b"\x03Song")
write("fuzz_id3read", "v24_utf8", id3_tag(song + id3_frame(b"TPE1", b"\x03Band\x00")))
write("fuzz_id3read", "v23_latin1_and_utf16", id3_tag(
    id3_frame(b"TIT2", b"\x00Caf\xe9", 3) +
    id3_frame(b"TPE1", b"\x01\xff\xfeA\x00\xe9\x00\x3c\xd8\xb5\xdf", 3), 3, padding=20))
write("fuzz_id3read", "v24_utf16be", id3_tag(id3_frame(b"TIT2", b"\x02\x00K\xd8\x3c\xdf\xb5")))
write("fuzz_id3read", "timestamp", id3_tag(
    id3_frame(b"PRIV", TIMESTAMP_OWNER + struct.pack(">Q", 90000))) + adts([100, 120]))
write("fuzz_id3read", "v23_unsynchronised", id3_tag(
    b"TIT2\x00\x00\x00\x03\x00\x00\x00\xff\x00\xe0", 3, 0x80))
write("fuzz_id3read", "v24_frame_flags", id3_tag(
    id3_frame(b"TIT2", b"\x00\x00\x00\x05\x00\xff\x00\xe0", 4, 0x0003) +
    id3_frame(b"TPE1", b"\x01\x00\x00\x00\x05\x03Band", 4, 0x0041)))
write("fuzz_id3read", "extended_header_and_footer", b"ID3\x04\x00\x50" + syncsafe(21) +
      b"\x00\x00\x00\x06\x01\x00" + song + b"3DI\x04\x00\x50" + syncsafe(21))
write("fuzz_id3read", "v22", b"ID3\x02\x00\x00\x00\x00\x00\x0aTT2\x00\x00\x04\x00Old")
write("fuzz_id3read", "long_texts", id3_tag(
    id3_frame(b"TIT2", b"\x00" + b"\xe9" * 400) + id3_frame(b"TPE1", b"\x03" + b"a" * 600)) +
      b"\x00")
write("fuzz_id3read", "invalid_text", id3_tag(
    id3_frame(b"TIT2", b"\x03a\xffb\xf4\x90\x80\x80\xe2\x82") +
    id3_frame(b"TPE1", b"\x02\xd8\x00\x00A\x00")))
