#!/usr/bin/env python3
# make_corpus.py - write the seed inputs of the fuzz targets into fuzz/corpus/<target>/
# Run from anywhere: python3 fuzz/make_corpus.py. The seeds are small, built from the same
# shapes the tests use: ICY headers, title blocks, runs of frames, short stream bodies.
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
