#!/usr/bin/env python3
"""A stand-in aggregator for tests: receives metric points over UDP and/or a
Unix stream socket, in the binary or the plain protocol, decodes every batch
strictly and reports each violation.

Usage:
  aggr_listener.py [--udp HOST:PORT] [--unix PATH] [--proto bin|plain]
                   [--out FILE] [--violations FILE] [--summary FILE]
                   [--ready FILE] [--duration SECONDS] [--stall]

  --udp HOST:PORT   listen for datagrams (port 0 picks a free one)
  --unix PATH       listen on a Unix stream socket (an old socket file is replaced)
  --proto           bin (default): batches of u16 length, u16 count, u64 host,
                    u32 timestamp, then records of f64 value, u8 type, u8 name
                    length, name; at most 508 bytes per datagram and 7735 per
                    stream batch. plain: lines "[host ]name value type".
  --out FILE        one JSON line per received point (default: standard output):
                    {"ts": T, "host": H, "name": N, "value": V, "type": "c",
                     "proto": "bin"|"plain", "via": "udp"|"unix", "batch": B}
                    plain lines carry no timestamp: ts is the receive second.
  --violations FILE one JSON line per violation {"via", "batch", "error"}
                    (also written to standard error)
  --summary FILE    written at exit: {"batches", "points", "violations",
                    "datagram_sizes": [...], "sums": {name: sum of values},
                    "counts": {name: number of points}}
  --ready FILE      written once the sockets are bound: "udp=HOST:PORT unix=PATH"
  --duration S      stop after S seconds (default: run until SIGTERM/SIGINT)
  --stall           accept stream connections but never read from them (a
                    stuck aggregator); datagrams are still read

Exit status: 0 without violations, 1 with at least one, 2 on bad usage.
The CLI above is stable: other tests and demos rely on it.
"""

import argparse
import json
import math
import os
import re
import selectors
import signal
import socket
import struct
import sys
import time

MAX_DATAGRAM = 508
MAX_STREAM_BATCH = 7735
HEADER = 16
TYPES = set(b"cgdt")
PLAIN_LINE = re.compile(rb"^(?:(\d+) )?(\S+) (-?\d+(?:\.\d+)?)(us)? ([cgdt])$")


class Listener:
    def __init__(self, args):
        self.args = args
        self.out = open(args.out, "w") if args.out else sys.stdout
        self.viol = open(args.violations, "w") if args.violations else None
        self.batches = 0
        self.points = 0
        self.violations = 0
        self.sizes = []
        self.sums = {}
        self.counts = {}

    # ---- reporting
    def violation(self, via, batch, error):
        self.violations += 1
        rec = json.dumps({"via": via, "batch": batch, "error": error})
        sys.stderr.write("aggr_listener: violation: " + rec + "\n")
        sys.stderr.flush()
        if self.viol:
            self.viol.write(rec + "\n")
            self.viol.flush()

    def point(self, ts, host, name, value, typ, proto, via, batch):
        self.points += 1
        self.sums[name] = self.sums.get(name, 0.0) + value
        self.counts[name] = self.counts.get(name, 0) + 1
        v = value if math.isfinite(value) else None
        self.out.write(json.dumps({"ts": ts, "host": host, "name": name, "value": v, "type": typ,
                                   "proto": proto, "via": via, "batch": batch}) + "\n")

    def flush(self):
        self.out.flush()

    # ---- binary protocol
    def decode_bin(self, data, via, limit):
        """Decodes one whole batch (data holds exactly the bytes its length field names)."""
        self.batches += 1
        b = self.batches
        if len(data) < HEADER:
            self.violation(via, b, "batch of %d bytes is shorter than its header" % len(data))
            return
        length, count, host, ts = struct.unpack(">HHQI", data[:HEADER])
        if length != len(data):
            self.violation(via, b, "length field %d but %d bytes" % (length, len(data)))
            return
        if length > limit:
            self.violation(via, b, "batch of %d bytes over the %d-byte limit" % (length, limit))
        if count == 0:
            self.violation(via, b, "batch without observations")
        p = HEADER
        names = set()
        recs = []
        for i in range(count):
            if p + 10 > len(data):
                self.violation(via, b, "record %d of %d runs past the batch end" % (i, count))
                return
            value, typ, nlen = struct.unpack(">dBB", data[p:p + 10])
            if p + 10 + nlen > len(data):
                self.violation(via, b, "name of record %d runs past the batch end" % i)
                return
            raw = data[p + 10:p + 10 + nlen]
            p += 10 + nlen
            if typ not in TYPES:
                self.violation(via, b, "record %d has type byte %d" % (i, typ))
            if nlen == 0:
                self.violation(via, b, "record %d has an empty name" % i)
            try:
                name = raw.decode("utf-8")
            except UnicodeDecodeError:
                self.violation(via, b, "record %d name is not UTF-8" % i)
                name = raw.decode("utf-8", "replace")
            if name in names:
                self.violation(via, b, "name %r twice in one batch" % name)
            names.add(name)
            recs.append((name, value, chr(typ)))
        if p != len(data):
            self.violation(via, b, "%d bytes after %d records" % (len(data) - p, count))
        for name, value, typ in recs:
            self.point(ts, host, name, value, typ, "bin", via, b)
        self.flush()

    # ---- plain protocol
    def decode_plain_lines(self, lines, via, b):
        now = int(time.time())
        for i, ln in enumerate(lines):
            m = PLAIN_LINE.match(ln)
            if not m:
                self.violation(via, b, "line %d is malformed: %r" % (i, ln[:300].decode("latin-1")))
                continue
            host = int(m.group(1)) if m.group(1) else 0
            if m.group(1) is not None and host == 0:
                self.violation(via, b, "line %d carries host 0" % i)
            typ = m.group(5).decode()
            value = float(m.group(3))
            if (m.group(4) is not None) != (typ == "t"):
                self.violation(via, b, "line %d: 'us' suffix and type %s disagree" % (i, typ))
            if m.group(4):
                value *= 1000
            self.point(now, host, m.group(2).decode("utf-8", "replace"), value, typ, "plain", via, b)
        self.flush()

    def decode_plain_datagram(self, data, via):
        self.batches += 1
        b = self.batches
        if not data:
            return  # an empty probe datagram
        lines = data.split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        if any(ln == b"" for ln in lines):
            self.violation(via, b, "empty line inside a datagram")
            lines = [ln for ln in lines if ln]
        # The sender writes a datagram as soon as its lines pass 507 bytes
        # (then without a final newline): the lines before the last one, with
        # their newlines, stay within 508 bytes.
        before_last = len(data) - len(lines[-1]) - (1 if data.endswith(b"\n") else 0) if lines else 0
        if before_last > MAX_DATAGRAM:
            self.violation(via, b, "plain datagram of %d bytes kept growing past 507 bytes" % len(data))
        if not data.endswith(b"\n") and len(data) <= MAX_DATAGRAM - 1:
            self.violation(via, b, "plain datagram of %d bytes ends without newline before reaching 508" % len(data))
        self.decode_plain_lines(lines, via, b)


def main():
    ap = argparse.ArgumentParser(description="test aggregator", add_help=True)
    ap.add_argument("--udp")
    ap.add_argument("--unix")
    ap.add_argument("--proto", choices=["bin", "plain"], default="bin")
    ap.add_argument("--out")
    ap.add_argument("--violations")
    ap.add_argument("--summary")
    ap.add_argument("--ready")
    ap.add_argument("--duration", type=float, default=0)
    ap.add_argument("--stall", action="store_true")
    args = ap.parse_args()
    if not args.udp and not args.unix:
        ap.print_usage(sys.stderr)
        return 2

    L = Listener(args)
    sel = selectors.DefaultSelector()
    ready = []
    if args.udp:
        host, _, port = args.udp.rpartition(":")
        host = host.strip("[]")
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.bind((host, int(port)))
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sel.register(u, selectors.EVENT_READ, ("udp", None))
        h, p = u.getsockname()[:2]
        ready.append("udp=%s:%d" % (("[%s]" % h) if fam == socket.AF_INET6 else h, p))
    if args.unix:
        try:
            os.unlink(args.unix)
        except FileNotFoundError:
            pass
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(args.unix)
        s.listen(16)
        sel.register(s, selectors.EVENT_READ, ("accept", None))
        ready.append("unix=%s" % args.unix)
    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(" ".join(ready) + "\n")
        os.rename(tmp, args.ready)
    sys.stderr.write("aggr_listener: ready " + " ".join(ready) + "\n")
    sys.stderr.flush()

    conns = {}  # socket -> pending bytes
    stalled = []
    deadline = time.monotonic() + args.duration if args.duration > 0 else None
    while not stop["now"]:
        timeout = 0.2
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            timeout = min(timeout, left)
        for key, _ in sel.select(timeout):
            kind, _ = key.data
            sock = key.fileobj
            if kind == "udp":
                data = sock.recv(65536)
                L.sizes.append(len(data))
                if args.proto == "bin":
                    if len(data) == 0:
                        continue  # the sender's empty probe
                    if len(data) > MAX_DATAGRAM:
                        L.violation("udp", L.batches + 1, "datagram of %d bytes over %d" % (len(data), MAX_DATAGRAM))
                    L.decode_bin(data, "udp", MAX_DATAGRAM)
                else:
                    L.decode_plain_datagram(data, "udp")
            elif kind == "accept":
                c, _ = sock.accept()
                if args.stall:
                    stalled.append(c)  # never read
                    continue
                c.setblocking(False)
                conns[c] = bytearray()
                sel.register(c, selectors.EVENT_READ, ("conn", None))
            else:
                try:
                    data = sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except ConnectionError:
                    data = b""
                buf = conns[sock]
                if not data:
                    if buf:
                        L.violation("unix", L.batches + 1, "connection closed inside a batch (%d bytes pending)" % len(buf))
                    sel.unregister(sock)
                    sock.close()
                    del conns[sock]
                    continue
                buf += data
                consume_stream(L, buf, args.proto)
    L.flush()
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump({"batches": L.batches, "points": L.points, "violations": L.violations,
                       "datagram_sizes": L.sizes, "sums": L.sums, "counts": L.counts}, f)
    sys.stderr.write("aggr_listener: %d batches, %d points, %d violations\n" % (L.batches, L.points, L.violations))
    if args.unix:
        try:
            os.unlink(args.unix)
        except OSError:
            pass
    return 1 if L.violations else 0


def consume_stream(L, buf, proto):
    """Decodes every whole batch (or line) at the front of buf and removes it."""
    if proto == "plain":
        while True:
            i = buf.find(b"\n")
            if i < 0:
                return
            line = bytes(buf[:i])
            del buf[:i + 1]
            L.batches += 1
            L.decode_plain_lines([line], "unix", L.batches)
    while len(buf) >= 2:
        length = struct.unpack(">H", buf[:2])[0]
        if length < HEADER or length > MAX_STREAM_BATCH:
            L.batches += 1
            L.violation("unix", L.batches, "length field %d outside %d..%d; stream dropped" % (length, HEADER, MAX_STREAM_BATCH))
            del buf[:]
            return
        if len(buf) < length:
            return
        data = bytes(buf[:length])
        del buf[:length]
        L.decode_bin(data, "unix", MAX_STREAM_BATCH)


if __name__ == "__main__":
    sys.exit(main())
