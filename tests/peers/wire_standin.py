#!/usr/bin/env python3
"""A small MongoDB wire-protocol server and client, for live-capture tests
only: real TCP connections whose traffic the agent captures and decodes.

Usage:
  wire_standin.py server --listen HOST:PORT [--ready FILE] [--duration S]
  wire_standin.py client --connect HOST:PORT [--requests N] [--conns C]
                         [--rate R] [--mix plain|crud|full] [--out FILE]

server  answers OP_MSG commands like a MongoDB server would: hello/isMaster,
        saslStart, find (a one-document batch), insert/update/delete (n),
        aggregate (an open cursor), getMore and killCursors, and an error ({ok: 0, code: 59}) for any other command.
        A find whose comment contains "slow" is answered after 1.2 s.
        Legacy OP_QUERY gets an OP_REPLY with an open cursor, OP_GET_MORE the
        last batch. It
        writes "ready" to FILE once it listens, and stops on SIGTERM or after
        --duration seconds.
client  opens C connections (default 1) and sends N requests in all (default
        100), each answered before the next on its connection, at most R per
        second in all (default: as fast as the server answers). --mix plain
        sends finds only; --mix crud finds, inserts, updates, deletes,
        aggregates (no getMore) and an unknown command (error 59) in turn,
        nothing that continues a cursor; --mix full also sends a handshake, a login
        (saslStart, user "dbauser"), tagged finds, writes, aggregates with a
        getMore or a killCursors on their cursor, an unknown command (error
        59), one slow find, and on the first connection the legacy cursor
        operations (OP_QUERY, OP_GET_MORE, OP_KILL_CURSORS, which gets no
        reply). At the end it writes
        {"sent": N, "answered": M, "verbs": {verb: count}} (M counts the
        requests that get a reply) to --out (default:
        standard output).
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

OP_REPLY, OP_QUERY, OP_GET_MORE, OP_KILL_CURSORS, OP_MSG = 1, 2004, 2005, 2007, 2013
CURSOR_ID = 2**40 + 7  # every aggregate opens this cursor; getMore ends it


# ---------------------------------------------------------------- BSON
def _cstr(s):
    return s.encode() + b"\0"


def encode(doc):
    body = b""
    for k, v in doc.items():
        body += _element(k, v)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def _element(k, v):
    if isinstance(v, bool):
        return b"\x08" + _cstr(k) + (b"\x01" if v else b"\x00")
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return b"\x10" + _cstr(k) + struct.pack("<i", v)
        return b"\x12" + _cstr(k) + struct.pack("<q", v)
    if isinstance(v, float):
        return b"\x01" + _cstr(k) + struct.pack("<d", v)
    if isinstance(v, str):
        b = v.encode()
        return b"\x02" + _cstr(k) + struct.pack("<i", len(b) + 1) + b + b"\0"
    if isinstance(v, bytes):
        return b"\x05" + _cstr(k) + struct.pack("<i", len(v)) + b"\x00" + v
    if isinstance(v, dict):
        return b"\x03" + _cstr(k) + encode(v)
    if isinstance(v, list):
        return b"\x04" + _cstr(k) + encode({str(i): x for i, x in enumerate(v)})
    if v is None:
        return b"\x0a" + _cstr(k)
    raise TypeError(type(v))


def first_key(doc):
    """The first key of an encoded document (the command name)."""
    if len(doc) < 7:
        return ""
    end = doc.index(b"\0", 5)
    return doc[5:end].decode("utf-8", "replace")


def string_field(doc, name):
    """The value of a top-level string field, or None (a small reader of the
    few types this client sends)."""
    off = 4
    while off < len(doc) - 1:
        t = doc[off]
        end = doc.index(b"\0", off + 1)
        key = doc[off + 1:end].decode("utf-8", "replace")
        off = end + 1
        if t == 0x02:
            n = struct.unpack_from("<i", doc, off)[0]
            if key == name:
                return doc[off + 4:off + 4 + n - 1].decode("utf-8", "replace")
            off += 4 + n
        elif t in (0x03, 0x04):
            off += struct.unpack_from("<i", doc, off)[0]
        elif t == 0x05:
            off += 5 + struct.unpack_from("<i", doc, off)[0]
        elif t in (0x01, 0x12):
            off += 8
        elif t == 0x10:
            off += 4
        elif t == 0x08:
            off += 1
        elif t == 0x0a:
            pass
        else:
            return None
    return None


# ---------------------------------------------------------------- messages
def op_msg(request_id, response_to, doc):
    return message(request_id, response_to, OP_MSG, struct.pack("<I", 0) + b"\x00" + encode(doc))


def message(request_id, response_to, opcode, body):
    return struct.pack("<iiii", 16 + len(body), request_id, response_to, opcode) + body


def op_reply(request_id, response_to, cursor_id, docs):
    body = struct.pack("<iqii", 0, cursor_id, 0, len(docs)) + b"".join(encode(d) for d in docs)
    return message(request_id, response_to, OP_REPLY, body)


# Legacy requests of the full mix: (verb, opcode, body, answered).
def legacy_find(ns, query):
    return ("find", OP_QUERY, struct.pack("<i", 0) + _cstr(ns) + struct.pack("<ii", 0, 1) + encode(query), True)


def legacy_get_more(ns, cursor_id):
    return ("getmore", OP_GET_MORE, struct.pack("<i", 0) + _cstr(ns) + struct.pack("<iq", 1, cursor_id), True)


def legacy_kill_cursors(cursor_id):
    return ("killcursors", OP_KILL_CURSORS, struct.pack("<iiq", 0, 1, cursor_id), False)


def read_message(sock):
    head = _read_exact(sock, 16)
    if head is None:
        return None
    length, req, to, op = struct.unpack("<iiii", head)
    if length < 16 or length > 48 * 1024 * 1024:
        return None
    body = _read_exact(sock, length - 16)
    if body is None:
        return None
    return req, to, op, body


def _read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def command_doc(body):
    """The kind-0 section of an OP_MSG body."""
    if len(body) < 5 or body[4] != 0:
        return b""
    n = struct.unpack_from("<i", body, 5)[0]
    return body[5:5 + n]


# ---------------------------------------------------------------- server
def answer(doc):
    cmd = first_key(doc)
    low = cmd.lower()
    if low in ("hello", "ismaster"):
        return {"isWritablePrimary": True, "maxWireVersion": 21, "minWireVersion": 0, "ok": 1.0}
    if low == "saslstart":
        return {"conversationId": 1, "done": False, "payload": b"r=abc,s=c2FsdA==,i=4096", "ok": 1.0}
    if low == "find":
        if "slow" in (string_field(doc, "comment") or ""):
            time.sleep(1.2)
        return {"cursor": {"id": 0, "ns": "shop.orders", "firstBatch": [{"_id": 1, "status": "A"}]}, "ok": 1.0}
    if low in ("insert", "update", "delete"):
        return {"n": 1, "ok": 1.0}
    if low == "aggregate":
        return {"cursor": {"id": CURSOR_ID, "ns": "shop.orders", "firstBatch": [{"_id": 1}]}, "ok": 1.0}
    if low == "getmore":
        return {"cursor": {"id": 0, "ns": "shop.orders", "nextBatch": [{"_id": 2}]}, "ok": 1.0}
    if low == "killcursors":
        return {"cursorsKilled": [CURSOR_ID], "cursorsNotFound": [], "cursorsAlive": [], "ok": 1.0}
    if low == "ping":
        return {"ok": 1.0}
    return {"ok": 0.0, "errmsg": "no such command: '%s'" % cmd, "code": 59, "codeName": "CommandNotFound"}


def serve_connection(conn):
    with conn:
        while True:
            m = read_message(conn)
            if m is None:
                return
            req, _, op, body = m
            try:
                if op == OP_QUERY:  # a legacy find: the first batch and an open cursor
                    conn.sendall(op_reply(req + 1000000, req, CURSOR_ID, [{"_id": 1, "status": "A"}]))
                    continue
                if op == OP_GET_MORE:  # the last batch: the cursor is exhausted
                    conn.sendall(op_reply(req + 1000000, req, 0, [{"_id": 2, "status": "A"}]))
                    continue
                if op == OP_KILL_CURSORS:  # never answered
                    continue
            except OSError:
                return
            if op != OP_MSG:
                return
            flags = struct.unpack_from("<I", body, 0)[0]
            reply = answer(command_doc(body))
            if flags & 2:  # moreToCome: no reply
                continue
            try:
                conn.sendall(op_msg(req + 1000000, req, reply))
            except OSError:
                return


def server(args):
    host, port = args.listen.rsplit(":", 1)
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host.strip("[]"), int(port)))
    s.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready %d\n" % s.getsockname()[1])
    if args.duration:
        threading.Timer(args.duration, lambda: os._exit(0)).start()
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve_connection, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------- client
def full_script(i):
    """The i-th request of the full mix (after the handshake and login)."""
    k = i % 11
    if k in (0, 1, 2):
        return {"find": "orders", "filter": {"status": "A", "qty": i}, "comment": "app=conformance team=dba",
                "$db": "shop"}
    if k == 3:
        return {"insert": "orders", "documents": [{"_id": i, "status": "A"}], "$db": "shop"}
    if k == 4:
        return {"update": "orders", "updates": [{"q": {"_id": i}, "u": {"$set": {"status": "B"}}}], "$db": "shop"}
    if k == 5:
        return {"delete": "orders", "deletes": [{"q": {"_id": i}, "limit": 1}], "$db": "shop"}
    if k in (6, 9):
        return {"aggregate": "orders", "pipeline": [{"$match": {"status": "A"}}], "cursor": {"batchSize": 1},
                "$db": "shop"}
    if k == 7:
        return {"getMore": CURSOR_ID, "collection": "orders", "$db": "shop"}
    if k == 10:
        return {"killCursors": "orders", "cursors": [CURSOR_ID], "$db": "shop"}
    return {"frobnicate": 1, "$db": "shop"}


# The kinds of the full mix that the crud mix sends in turn (nothing that
# continues a cursor).
CRUD_KINDS = (0, 3, 4, 5, 6, 8)


def crud_script(i):
    """The i-th request of the crud mix: a find, insert, update, delete,
    aggregate or unknown command of the full mix, in turn."""
    return full_script(i // len(CRUD_KINDS) * 11 + CRUD_KINDS[i % len(CRUD_KINDS)])


def client(args):
    host, port = args.connect.rsplit(":", 1)
    lock = threading.Lock()
    counts = {"sent": 0, "answered": 0, "verbs": {}}
    per_conn = [args.requests // args.conns + (1 if c < args.requests % args.conns else 0) for c in range(args.conns)]
    interval = args.conns / args.rate if args.rate else 0.0

    def run(c, n):
        s = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        req = 1 + c * 10000000
        script = []
        if args.mix == "full":
            script.append({"hello": 1, "client": {"application": {"name": "conformance"}}, "$db": "admin"})
            script.append({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": b"n,,n=dbauser,r=abcdefgh",
                           "$db": "admin"})
            if c == 0:
                script.append({"find": "orders", "filter": {"status": "S"}, "comment": "slow", "$db": "shop"})
                # Legacy cursor operations: a find read to its end, one killed.
                script += [legacy_find("shop.orders", {"status": "L"}), legacy_get_more("shop.orders", CURSOR_ID),
                           legacy_find("shop.orders", {"status": "K"}), legacy_kill_cursors(CURSOR_ID)]
        while len(script) < n:
            i = len(script)
            script.append(full_script(i) if args.mix == "full" else crud_script(i) if args.mix == "crud" else
                          {"find": "orders", "filter": {"qty": i}, "$db": "shop"})
        script = script[:n]
        with s:
            for item in script:
                t0 = time.monotonic()
                if isinstance(item, dict):
                    verb, answered = next(iter(item)).lower(), True
                    s.sendall(op_msg(req, 0, item))
                else:
                    verb, opcode, body, answered = item
                    s.sendall(message(req, 0, opcode, body))
                with lock:
                    counts["sent"] += 1
                    counts["verbs"][verb] = counts["verbs"].get(verb, 0) + 1
                if answered:
                    if read_message(s) is None:
                        break
                    with lock:
                        counts["answered"] += 1
                req += 1
                if interval:
                    time.sleep(max(0.0, interval - (time.monotonic() - t0)))
            # let the last reply go out before the FIN
            time.sleep(0.05)

    threads = [threading.Thread(target=run, args=(c, n)) for c, n in enumerate(per_conn) if n > 0]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    text = json.dumps(counts)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    sp = sub.add_parser("server")
    sp.add_argument("--listen", required=True)
    sp.add_argument("--ready")
    sp.add_argument("--duration", type=float, default=0)
    cp = sub.add_parser("client")
    cp.add_argument("--connect", required=True)
    cp.add_argument("--requests", type=int, default=100)
    cp.add_argument("--conns", type=int, default=1)
    cp.add_argument("--rate", type=float, default=0)
    cp.add_argument("--mix", choices=("plain", "crud", "full"), default="plain")
    cp.add_argument("--out")
    args = ap.parse_args()
    if args.mode == "server":
        server(args)
    else:
        client(args)


if __name__ == "__main__":
    main()
