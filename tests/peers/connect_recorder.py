#!/usr/bin/env python3
"""A minimal HTTP CONNECT proxy for tests that records every request head.

Usage: connect_recorder.py --dir DIR
Listens on 127.0.0.1 (port written to DIR/port), appends the head of every
request it receives (the CONNECT line and its headers, as text) to
DIR/heads.jsonl as {"head": "..."}, then tunnels CONNECT requests to their
destination (only loopback destinations are allowed) until either side closes.
Stop it with SIGTERM.
"""
import argparse, json, os, select, signal, socket, threading

def pipe(a, b):
    try:
        while True:
            r, _, _ = select.select([a, b], [], [], 30)
            if not r:
                return
            for s in r:
                d = s.recv(65536)
                if not d:
                    return
                (b if s is a else a).sendall(d)
    except OSError:
        pass
    finally:
        a.close(); b.close()

def handle(c, d):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        x = c.recv(4096)
        if not x:
            c.close(); return
        head += x
    text, _, rest = head.partition(b"\r\n\r\n")
    with open(os.path.join(d, "heads.jsonl"), "a") as f:
        f.write(json.dumps({"head": text.decode("latin-1")}) + "\n")
    parts = text.split(b" ")
    if len(parts) < 2 or parts[0] != b"CONNECT":
        c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"); c.close(); return
    host, _, port = parts[1].decode().rpartition(":")
    host = host.strip("[]")
    if host not in ("127.0.0.1", "localhost", "::1"):
        c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); c.close(); return
    try:
        u = socket.create_connection((host, int(port)), timeout=10)
    except OSError:
        c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); c.close(); return
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        u.sendall(rest)
    pipe(c, u)

def main():
    ap = argparse.ArgumentParser(); ap.add_argument("--dir", required=True); a = ap.parse_args()
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0)); s.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c, a.dir), daemon=True).start()

if __name__ == "__main__":
    main()
