#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is spelled in the input format that its target's source describes at the top:
a flags byte and its settings, a read script (a count, then steps: 0xFF a failed read,
0xFE a read of 0, n < 0xC0 a read of at most n + 1 bytes), then the stream or records.
Run it again after changing a format; the seeds are small and kept in the repository.
"""

import base64
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

MAGIC = 802
PACK_MAX_DATA = 2984
DEFAULT_MAX_FRAME = 64 * 1024 * 1024


def pattern(n, seed=1):
    # Never holds the frame magic bytes 0x22 0x03, so payload is never taken for a header.
    return bytes(0x40 + (i * 7 + seed) % 64 for i in range(n))


def frame(wtype, data, length=None, magic=MAGIC):
    return struct.pack("<HHI", magic, wtype, len(data) if length is None else length) + data


def packet(split, wtype, count, index, data, length=None, packtype=34, ip=b"\xc0\xa8\x00\x0a"):
    head = struct.pack("<BBHHHI", packtype, split, wtype, count, index,
                       len(data) if length is None else length)
    return head + ip + data


def script(*steps):
    return bytes([len(steps)]) + bytes(steps)


def size(n):
    """The script step for a read of at most n bytes (1 to 192)."""
    assert 1 <= n <= 192
    return n - 1


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame_reader():
    t = "fuzz_frame_reader"
    none = script()
    write(t, "empty-message", b"\x00" + none + frame(1, b""))
    write(t, "frames-in-one-read",
          b"\x00" + none + frame(1, pattern(5)) + frame(2, b"") + frame(3, pattern(3)))
    # Headers cut at every place by reads of 3, 1 and 5 bytes.
    write(t, "split-headers",
          b"\x00" + script(size(3), size(1), size(5)) +
          frame(7, pattern(4)) + frame(8, b"") + frame(9, pattern(12)))
    # A header claiming the default limit, then some of its bytes: nothing grows past them.
    write(t, "length-maximum", b"\x00" + none + frame(1, pattern(9000), DEFAULT_MAX_FRAME))
    # One byte over the limit is refused at its header; the next read starts afresh.
    write(t, "length-maximum-plus-1",
          b"\x00" + script(size(8), 0xC0) + frame(1, b"", DEFAULT_MAX_FRAME + 1) +
          frame(2, pattern(30)))
    write(t, "length-ffffffff",
          b"\x00" + script(size(8), 0xC0) + frame(1, b"", 0xFFFFFFFF) + frame(2, pattern(30)))
    # A slow drip: a header claiming 1 MiB, then its bytes one read at a time.
    write(t, "slow-drip", b"\x00" + script(size(1)) + frame(1, pattern(9000), 1 << 20))
    # A small limit of 1000 bytes (flags bits 0-1 = 1): a frame at it, one past it.
    write(t, "small-limit",
          b"\x01" + struct.pack("<H", 1000) + none + frame(1, pattern(1000)) +
          frame(2, pattern(1001)) + frame(3, pattern(10)))
    # Structured (0x40): a frame longer than the buffer, from a pattern, between short ones.
    write(t, "structured-long-frame",
          b"\x40" + none +
          b"\x00" + struct.pack("<HH", 5, 3) + b"abc" +
          b"\x01" + struct.pack("<H", 6) + struct.pack("<I", 30000)[:3] +
          b"\x00" + struct.pack("<HH", 7, 0))
    # Reads of 64 KiB, as the multicast endpoint makes them (0x04).
    write(t, "multicast-read-size", b"\x04" + none + frame(1, pattern(9000)) + frame(2, b""))
    write(t, "failed-and-empty-reads",
          b"\x00" + script(0xFF, 0xFE, size(10)) + frame(1, pattern(40)) + frame(2, pattern(3)))
    # The handler destroys the reader at its second message (0x20).
    write(t, "destroyed-in-handler",
          b"\x20\x01" + none + frame(1, b"x") + frame(2, b"y") + frame(3, b"z"))
    # The first larger buffer cannot be had (0x10, allocation 1 fails).
    write(t, "growth-fails",
          b"\x10" + struct.pack("<H", 2) + none + frame(1, pattern(9000)) + frame(2, pattern(5)))
    # A kept buffer of at most 16384 bytes (0x80, the size in 16-byte units): two frames
    # that grow the buffer past it, each given back after its frame, a short one between.
    write(t, "small-kept-buffer",
          b"\x80" + struct.pack("<H", 1024) + none + frame(1, pattern(30000)) +
          frame(2, pattern(5)) + frame(3, pattern(20000)))
    # Found by the fuzzer: reads of 2 bytes behind an ask of 65492 bytes, each growing the
    # buffer by those 2 bytes, over long structured frames, with failing allocations and a
    # destroying handler. It took seconds and 1.5 GB under AddressSanitizer before the target
    # bounded its reads, its stream and its allocations. Kept as it was saved, and without
    # flags bit 7, which has since come to set the largest buffer kept, so that it reads as
    # it did then.
    found = base64.b64decode(
        "+//g/9P///+WAQH/AHlFRUVFRUVFRUVFRUVFRUVFRQAAAAD/1EVFRUVFRUVFRUUIAEVFRUVFRUVFRUVFRQD/"
        "/////gD/hQBFXQ==")
    write(t, "small-reads-behind-large-ask", found)
    write(t, "small-reads-behind-large-ask-default-kept", bytes([found[0] & 0x7F]) + found[1:])


def packet_stream():
    t = "fuzz_packet_stream"
    none = script()
    write(t, "single-packets",
          b"\x00" + none + packet(0, 7, 1, 1, b"") + packet(0, 7, 1, 1, b"hello"))
    msg = pattern(PACK_MAX_DATA + 1)
    write(t, "split-message",
          b"\x00" + none + packet(1, 9, 2, 1, msg[:PACK_MAX_DATA]) +
          packet(1, 9, 2, 2, msg[PACK_MAX_DATA:]))
    write(t, "length-maximum", b"\x00" + none + packet(1, 3, 1, 1, pattern(PACK_MAX_DATA)))
    write(t, "length-maximum-plus-1",
          b"\x00" + script(size(16), 0xC0) + packet(0, 3, 1, 1, b"", PACK_MAX_DATA + 1) +
          packet(0, 4, 1, 1, b"next"))
    write(t, "length-ffffffff",
          b"\x00" + script(size(16), 0xC0) + packet(0, 3, 1, 1, b"", 0xFFFFFFFF) +
          packet(0, 4, 1, 1, b"next"))
    write(t, "split-headers",
          b"\x00" + script(size(5), size(9), size(1), size(20)) +
          packet(0, 1, 1, 1, b"abc") + packet(0, 2, 1, 1, b"") + packet(0, 3, 1, 1, b"defg"))
    write(t, "index-above-count", b"\x00" + none + packet(0, 1, 1, 2, b"x") + packet(0, 2, 1, 1, b"y"))
    write(t, "split-index-0", b"\x00" + none + packet(1, 1, 3, 0, b"x"))
    write(t, "largest-count", b"\x00" + none + packet(1, 1, 65535, 1, pattern(100)))
    # Failing reassembly allocation (0x02, allocation 1) and a destroying handler (0x04).
    write(t, "reassembly-fails",
          b"\x02" + struct.pack("<H", 2) + none + packet(1, 1, 2, 1, pattern(PACK_MAX_DATA)) +
          packet(1, 1, 2, 2, b"end"))
    write(t, "destroyed-in-handler",
          b"\x04\x00" + none + packet(0, 1, 1, 1, b"a") + packet(0, 2, 1, 1, b"b"))
    # Structured (0x01): M of 3 x 2984 + 32 bytes; a single among its packets (kind 0),
    # garbage in a read of its own (kind 1), a stray split packet before it (kind 2) and a
    # failed read (kind 3).
    m = struct.pack("<HH", 0x0A0B, 0x0102) + struct.pack("<I", 3 * PACK_MAX_DATA + 32)[:3] + b"\x05"
    single = (b"\x00" + b"\x01" + bytes([34, 0]) + struct.pack("<HHHH", 6, 1, 1, 0) +
              b"\x00" + struct.pack("<H", 4) + b"ping")
    garbage = b"\x05" + b"\x02" + struct.pack("<H", 40) + pattern(56)
    stray = (b"\x02" + b"\x00" + bytes([34, 1]) + struct.pack("<HHHH", 8, 5, 3, 0) +
             b"\x01" + struct.pack("<H", 100))
    failed = b"\x07" + b"\x03"
    write(t, "structured", b"\x01" + none + m + single + garbage + stray + failed)

    # Packets spelled short (0x08): split flag, index and count in the control byte.
    def short(split, index, count, wtype, length):
        return bytes([split | index << 1 | count << 4, wtype]) + struct.pack("<H", length)

    write(t, "packets",
          b"\x08" + none + short(1, 1, 3, 5, PACK_MAX_DATA) + short(1, 2, 3, 5, PACK_MAX_DATA) +
          short(0, 1, 1, 6, 10) + short(1, 3, 3, 5, 32) + short(1, 2, 2, 7, 100) +
          short(1, 3, 3, 7, PACK_MAX_DATA) + b"\x80" + packet(0, 1, 1, 1, b"", 0xFFFFFFFF)[:16])
    # A limit of 5000 bytes (0x20, before the other settings) on short-spelled packets: the
    # three-packet message is over it, the next one within.
    write(t, "limit",
          b"\x28" + struct.pack("<I", 5000)[:3] + none + short(1, 1, 3, 5, PACK_MAX_DATA) +
          short(1, 2, 3, 5, PACK_MAX_DATA) + short(1, 3, 3, 5, 32) + short(1, 1, 2, 6, PACK_MAX_DATA) +
          short(1, 2, 2, 6, 10))
    # Picked (0x10): three messages (8000, 4000 and 16 bytes; types 1, 2, 3; senders 0, 1,
    # 0), their packets in order, interleaved, lost and repeated.
    picks = [(0, 0), (0, 1), (0, 2), (1, 0), (0, 0), (1, 1), (0, 1), (0, 2), (0, 0), (0, 2),
             (0, 0), (0, 1), (0, 1), (0, 2), (2, 0), (2, 0)]
    write(t, "picked",
          b"\x10" + none + bytes([2]) + struct.pack("<HBB", 1000, 1, 0) +
          struct.pack("<HBB", 500, 2, 1) + struct.pack("<HBB", 2, 3, 0) +
          b"".join(bytes([m, i]) for m, i in picks))


def datagram():
    t = "fuzz_datagram"

    def dg(control, data):
        return bytes([control]) + struct.pack("<H", len(data)) + data

    write(t, "single", b"\x00" + dg(1, packet(0, 7, 1, 1, b"hello", packtype=2)))
    msg = pattern(2 * PACK_MAX_DATA + 32)
    write(t, "split-three",
          b"\x00" + b"".join(dg(3, packet(1, 9, 3, i + 1, msg[i * PACK_MAX_DATA:(i + 1) * PACK_MAX_DATA],
                                          packtype=2)) for i in range(3)))
    write(t, "length-maximum", b"\x00" + dg(0, packet(1, 1, 1, 1, pattern(PACK_MAX_DATA), packtype=2)))
    write(t, "length-mismatch",
          b"\x00" + dg(0, packet(0, 1, 1, 1, pattern(PACK_MAX_DATA), 100, packtype=2)) +
          dg(0, b"0123456789"))
    write(t, "length-maximum-plus-1",
          b"\x00" + dg(0, packet(0, 1, 1, 1, pattern(PACK_MAX_DATA + 1), packtype=2)))
    write(t, "length-ffffffff", b"\x00" + dg(0, packet(0, 1, 1, 1, b"", 0xFFFFFFFF, packtype=2)))
    write(t, "no-slot-left",
          b"\x00" + dg(3, packet(1, 1, 0, 1, b"a", packtype=2)) +
          dg(3, packet(1, 1, 2, 1, b"b", packtype=2)) + dg(3, packet(1, 1, 2, 3, b"c", packtype=2)) +
          dg(3, packet(1, 1, 2, 3, b"d", packtype=2)))
    write(t, "assembly-fails", b"\x01" + struct.pack("<H", 1) + dg(3, packet(1, 1, 2, 1, b"a", packtype=2)))
    # A limit of 5000 bytes (flags bit 2): the three-packet message is over it.
    write(t, "limit",
          b"\x04" + struct.pack("<I", 5000)[:3] +
          b"".join(dg(3, packet(1, 9, 3, i + 1, msg[i * PACK_MAX_DATA:(i + 1) * PACK_MAX_DATA],
                                packtype=2)) for i in range(3)))
    # Structured (flags bit 3): three messages (8000, 4000 and 16 bytes; types 1, 2, 3;
    # senders 0, 1, 0), then packets picked in order, interleaved, lost and repeated.
    picks = [(0, 0), (0, 1), (0, 2), (1, 0), (0, 0), (1, 1), (0, 1), (0, 2), (0, 0), (0, 2),
             (0, 0), (0, 1), (0, 1), (0, 2), (2, 0), (2, 0)]
    write(t, "structured",
          b"\x08" + bytes([2]) + struct.pack("<HBB", 1000, 1, 0) + struct.pack("<HBB", 500, 2, 1) +
          struct.pack("<HBB", 2, 3, 0) + b"".join(bytes([m, i]) for m, i in picks))
    # The sink answers false at the second delivery, the split message's: the handling ends.
    write(t, "sink-stops",
          b"\x02\x01" + dg(1, packet(0, 7, 1, 1, b"hello", packtype=2)) +
          b"".join(dg(3, packet(1, 9, 3, i + 1, msg[i * PACK_MAX_DATA:(i + 1) * PACK_MAX_DATA],
                                packtype=2)) for i in range(3)) +
          dg(1, packet(0, 8, 1, 1, b"never", packtype=2)))


def frame_writer():
    t = "fuzz_frame_writer"
    # Flags (bit 0: the transport gathers, bit 1: a long message), a 24-bit length, a data
    # type, then one reply per call: 0xFF/0xFD would block (an error, a count of 0), 0xFE/0xFC
    # another error, below 0xC0 at most n + 1 bytes taken, else multiples of 60 KiB.
    def msg(flags, length, *replies):
        return bytes([flags]) + length.to_bytes(3, "little") + b"\x07\x00" + bytes(replies)
    write(t, "gathered-whole", msg(1, 100))
    write(t, "gathered-empty", msg(1, 0))
    write(t, "gathered-header-split", msg(1, 100, 2, 0xFF, 0, 0xFD, 3, 50))
    write(t, "gathered-header-refused", msg(1, 100, 4, 0xFE))
    write(t, "gathered-step-fails", msg(3, 0x600000, 0xC8, 0xFE, 0xFF, 0xD0, 0xFC, 0xFE))
    write(t, "two-sends", msg(0, 100, 0xFF, 5, 2, 0xFF, 40))
    write(t, "two-sends-long", msg(2, 0xFFFFFF, 7, 0xFE, 0xC0, 0xFF, 0xFE, 0xE0))


def message_line():
    t = "fuzz_message_line"
    write(t, "hex-lines", b"7 68656c6c6f\n3 \n3\n0 00\n65535 ff\n007 0a\n")
    write(t, "upper-and-crlf", b"1 ABcdEF\r\n2 0102 \t\n9 \r\n")
    write(t, "file-line", b"7 @/no/such/file\n7 @\n")
    write(t, "blank-lines", b"\n   \n \t \n\r\n")
    write(t, "bad-lines", b"zz\n 7 00\n-1 00\n65536 00\n7x00\n7 abc\n7 0g\n7  00\n7 \x01\n")
    write(t, "no-final-newline", b"5 0102030405")


if __name__ == "__main__":
    frame_reader()
    packet_stream()
    datagram()
    frame_writer()
    message_line()
