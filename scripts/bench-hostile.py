#!/usr/bin/env python3
"""Peak memory of the agent over hostile captures (scripts/bench).

  bench-hostile.py AGENT [CASE ...]

Each case is a capture generated on the fly into a pipe that the agent reads
as its dump file (nothing large is written to disk), with the agent's peers as
in bench-agent.py. Printed per case: memory.hostile_peak_rss_mb.CASE, the
agent's peak resident memory (wait4), and its budget line. Cases:

  partial400   4,000 client connections, each sending the first 400 segments
               of 1,448 bytes of one 8 MiB OP_MSG, then nothing more
  jumbo32k     500 connections, each 400 segments of 32 KiB of one message
  churn        400,000 one-shot clients: handshake, one find, its reply, FIN

Environment: BENCH_BUFFER_MB passes --max-buffer-mb to the agent (default:
the agent's default).
"""
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("bench_agent", os.path.join(ROOT, "scripts", "bench-agent.py"))
bench_agent = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench_agent)

SERVER = bytes([10, 9, 0, 1])
PORT = 27017
SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


class Writer:
    """Classic pcap, Ethernet, IPv4/TCP; checksums are left zero (the agent
    does not check them)."""

    def __init__(self, f):
        self.f = f
        self.t = 1_700_000_000 * 1_000_000
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))

    def seg(self, client, cport, to_server, seq, ack, flags, payload=b""):
        src, dst = (client, SERVER) if to_server else (SERVER, client)
        sport, dport = (cport, PORT) if to_server else (PORT, cport)
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
        frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + tcp
        self.t += 10
        n = len(frame) + len(payload)
        self.f.write(struct.pack("<IIII", self.t // 1_000_000, self.t % 1_000_000, n, n))
        self.f.write(frame)
        if payload:
            self.f.write(payload)


def client_addr(k):
    return bytes([10, 20 + (k >> 16), (k >> 8) & 255, k & 255]), 1024 + (k % 60000)


def op_msg_head(total_len, request_id=1):
    # An OP_MSG header announcing total_len bytes; the body never completes.
    return struct.pack("<iiii", total_len, request_id, 0, 2013) + struct.pack("<I", 0) + b"\x00"


def partial(w, conns, segments, seg_size):
    """Each connection sends the first `segments` segments of one 8 MiB
    message. Connections take turns, a segment each, so all grow together."""
    body = bytes(seg_size)
    first = op_msg_head(8 << 20) + bytes(seg_size - 21)
    for k in range(conns):
        ip, port = client_addr(k)
        w.seg(ip, port, True, 1000, 0, SYN)
        w.seg(ip, port, False, 5000, 1001, SYN | ACK)
        w.seg(ip, port, True, 1001, 5001, ACK)
    for i in range(segments):
        for k in range(conns):
            ip, port = client_addr(k)
            w.seg(ip, port, True, 1001 + i * seg_size, 5001, PSH | ACK, first if i == 0 else body)


def find_msg(request_id):
    doc = b"\x02find\x00\x07\x00\x00\x00orders\x00\x02$db\x00\x05\x00\x00\x00shop\x00"
    doc = struct.pack("<i", len(doc) + 5) + doc + b"\x00"
    body = struct.pack("<I", 0) + b"\x00" + doc
    return struct.pack("<iiii", 16 + len(body), request_id, 0, 2013) + body


def reply_msg(request_id):
    doc = b"\x01ok\x00" + struct.pack("<d", 1.0)
    doc = struct.pack("<i", len(doc) + 5) + doc + b"\x00"
    body = struct.pack("<I", 0) + b"\x00" + doc
    return struct.pack("<iiii", 16 + len(body), request_id + 1, request_id, 2013) + body


def churn(w, clients):
    for k in range(clients):
        ip, port = client_addr(k)
        q, r = find_msg(k + 1), reply_msg(k + 1)
        w.seg(ip, port, True, 1000, 0, SYN)
        w.seg(ip, port, False, 5000, 1001, SYN | ACK)
        w.seg(ip, port, True, 1001, 5001, ACK)
        w.seg(ip, port, True, 1001, 5001, PSH | ACK, q)
        w.seg(ip, port, False, 5001, 1001 + len(q), PSH | ACK, r)
        w.seg(ip, port, True, 1001 + len(q), 5001 + len(r), FIN | ACK)
        w.seg(ip, port, False, 5001 + len(r), 1002 + len(q), FIN | ACK)


CASES = {
    "partial400": lambda w: partial(w, 4000, 400, 1448),
    "jumbo32k": lambda w: partial(w, 500, 400, 32768),
    "churn": lambda w: churn(w, 400_000),
}


def run_case(agent, name):
    d = tempfile.mkdtemp(prefix="qm-hostile-")
    fifo = os.path.join(d, name + ".pcap")
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb", buffering=1 << 20) as f:
            CASES[name](Writer(f))

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    peers = bench_agent.Peers().start()
    extra = ["--dump-file=" + fifo]
    if os.environ.get("BENCH_BUFFER_MB"):
        extra.append("--max-buffer-mb=" + os.environ["BENCH_BUFFER_MB"])
    try:
        with tempfile.TemporaryFile() as log:
            p = subprocess.Popen(bench_agent.agent_argv(agent, "%d.%d.%d.%d:%d" % (*SERVER, PORT), peers, extra),
                                 stdout=log, stderr=subprocess.STDOUT)
            status, cpu, rss = bench_agent.wait_child(p, log, 900)
            log.seek(0)
            text = log.read().decode(errors="replace")
    finally:
        peers.stop()
        feeder.join(5)
        subprocess.run(["rm", "-rf", d])
    if status != 0:
        sys.stderr.write(text[-2000:])
        sys.exit("agent over %s failed (status %d)" % (name, status))
    print("memory.hostile_peak_rss_mb.%s: %.1f" % (name, rss))
    budget = [line for line in text.splitlines() if "reached its budget" in line]
    if budget:
        print("memory.hostile.%s.budget: %s" % (name, budget[0].split("] ", 2)[-1]))
    sys.stdout.flush()


def main():
    agent = sys.argv[1]
    for name in sys.argv[2:] or list(CASES):
        run_case(agent, name)


if __name__ == "__main__":
    main()
