#!/usr/bin/env python3
"""Writes a large benchmark capture by re-sequencing a small one.

  gen-bench-capture.py IN.pcap SERVER_PORT MIN_FRAMES OUT.pcap

IN.pcap: classic pcap, Ethernet, IPv4/TCP (the crafted sample capture). Its
frames are written again and again until OUT.pcap has at least MIN_FRAMES
frames; copy k moves the client address to 10.200.(k>>8).(k&255) and its
times after the previous copy, and the IPv4 and TCP checksums are computed
again, so every copy is a new set of connections.
"""
import struct
import sys


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def main():
    src, port, want, dst = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    raw = open(src, "rb").read()
    magic = struct.unpack("<I", raw[:4])[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        sys.exit("gen-bench-capture: %s: not a little-endian classic pcap" % src)
    nano = magic == 0xA1B23C4D
    frames = []
    off = 24
    while off + 16 <= len(raw):
        sec, frac, incl, orig = struct.unpack("<IIII", raw[off:off + 16])
        frames.append((sec * 10**9 + frac * (1 if nano else 1000), raw[off + 16:off + 16 + incl], orig))
        off += 16 + incl
    if not frames:
        sys.exit("gen-bench-capture: no frames in " + src)
    t0 = frames[0][0]
    span = frames[-1][0] - t0 + 1_000_000  # 1 ms between copies
    out = open(dst, "wb")
    out.write(raw[:24])
    n = k = 0
    while n < want:
        client = bytes([10, 200, (k >> 8) & 255, k & 255])
        for ts, data, orig in frames:
            d = bytearray(data)
            if len(d) >= 34 and d[12:14] == b"\x08\x00" and d[23] == 6:
                ihl = (d[14] & 15) * 4
                tcp = 14 + ihl
                sport, dport = struct.unpack("!HH", d[tcp:tcp + 4])
                if dport == port:
                    d[26:30] = client
                elif sport == port:
                    d[30:34] = client
                d[24:26] = b"\0\0"
                d[24:26] = struct.pack("!H", csum(bytes(d[14:14 + ihl])))
                total = struct.unpack("!H", d[16:18])[0]
                seg = bytes(d[tcp:14 + total])
                if len(seg) == total - ihl and len(seg) >= 20:
                    seg = seg[:16] + b"\0\0" + seg[18:]
                    pseudo = bytes(d[26:34]) + struct.pack("!BBH", 0, 6, len(seg))
                    d[tcp + 16:tcp + 18] = struct.pack("!H", csum(pseudo + seg))
            t = ts - t0 + t0 + k * span
            sec, frac = divmod(t, 10**9)
            out.write(struct.pack("<IIII", sec, frac if nano else frac // 1000, len(d), orig))
            out.write(d)
            n += 1
        k += 1
    out.close()
    print("gen-bench-capture: %d frames in %d copies" % (n, k))


if __name__ == "__main__":
    main()
