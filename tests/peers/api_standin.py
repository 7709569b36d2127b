#!/usr/bin/env python3
"""A stand-in for the remote API, for tests only. It listens on loopback.

Usage:
  api_standin.py --dir DIR [--mode MODE] [--port 0] [--host 127.0.0.1] [--plain]
                 [--config-json '{"k":"v"}'] [--slow-seconds 3]

On start it makes a test CA and a server certificate for 127.0.0.1, ::1 and
localhost in DIR (ca.pem, server.pem, server.key), listens, and writes the
port it listens on to DIR/port (written last: wait for this file). Point the
agent at https://127.0.0.1:PORT/api and trust DIR/ca.pem (SSL_CERT_FILE).
With --plain it serves plain http instead (no certificate).

Every request is appended to DIR/requests.jsonl as one JSON object:
  {"method", "path" (with query string), "headers" (name -> value, as sent),
   "body" (gunzipped when Content-Encoding is gzip, as text),
   "raw_len" (bytes on the wire), "gzip" (bool)}
and it is recorded before the answer is sent.

MODE (also changeable at run time by writing the mode word to DIR/mode):
  200    answer 200; GET .../config answers --config-json (default {}),
         PUT .../config/current answers {}, everything else an empty body
  404    answer 404 Not Found
  302    answer 302 with Location: http://127.0.0.2:9/elsewhere
  slow   wait --slow-seconds, then answer as 200
  never  accept and read the request, never answer (until the server stops)
  payload  answer 200 with a text body "unexpected body from the stand-in"

Stop it with SIGTERM (it exits at once).
"""
import argparse
import datetime
import gzip
import http.server
import ipaddress
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time


def make_certs(d):
    from subprocess import run, DEVNULL
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, crt = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "server.ext")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
         "-days", "2", "-subj", "/CN=qm test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"], check=True, stdout=DEVNULL, stderr=DEVNULL)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=localhost"], check=True, stdout=DEVNULL, stderr=DEVNULL)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", crt, "-days", "2", "-extfile", ext], check=True, stdout=DEVNULL, stderr=DEVNULL)
    return crt, key


class State:
    lock = threading.Lock()
    dir = "."
    mode = "200"
    config_json = "{}"
    slow = 3.0
    stop = threading.Event()

    @classmethod
    def current_mode(cls):
        try:
            with open(os.path.join(cls.dir, "mode")) as f:
                m = f.read().strip()
                if m:
                    return m
        except OSError:
            pass
        return cls.mode


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n > 0 else b""
        gz = (self.headers.get("Content-Encoding") or "").lower() == "gzip"
        body = raw
        if gz:
            try:
                body = gzip.decompress(raw)
            except Exception as e:  # recorded as such
                body = ("<bad gzip: %s>" % e).encode()
        rec = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
               "body": body.decode("utf-8", "replace"), "raw_len": len(raw), "gzip": gz}
        with State.lock:
            with open(os.path.join(State.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(rec) + "\n")
        mode = State.current_mode()
        if mode == "never":
            State.stop.wait()
            return
        if mode == "slow":
            time.sleep(State.slow)
            mode = "200"
        if mode == "404":
            self._answer(404, b"not found\n", "text/plain")
        elif mode == "302":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.2:9/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "payload":
            self._answer(200, b"unexpected body from the stand-in", "text/plain")
        else:
            p = self.path.split("?")[0]
            if self.command == "GET" and p.endswith("/config"):
                self._answer(200, State.config_json.encode(), "application/json")
            elif p.endswith("/config/current"):
                self._answer(200, b"{}", "application/json")
            else:
                self._answer(200, b"", "application/json")

    def _answer(self, code, body, ctype):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", default="200")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--config-json", default="{}")
    ap.add_argument("--slow-seconds", type=float, default=3.0)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    State.dir, State.mode, State.config_json, State.slow = a.dir, a.mode, a.config_json, a.slow_seconds
    if ":" in a.host:
        Server.address_family = __import__("socket").AF_INET6
    srv = Server((a.host, a.port), Handler)
    if not a.plain:
        crt, key = make_certs(a.dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    port = srv.server_address[1]
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(a.dir, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
