#!/usr/bin/env python3
"""No secret leaves the host: the agent and qm-replay over a crafted capture of
messages that carry secrets (qm-secrets-capture: logins the argument parser
rejects, a wrapped handshake with a speculative login, credential parameters,
user management, a login that does not parse, HTTP requests with credentials;
OP_QUERY, OP_MSG and OP_COMMAND where they apply), each with a marker secret of
its own.

The agent runs at DEBUG with the query log on, next to the aggregator
listener, the API stand-in and the metrics-agent peer (on loopback); qm-replay
prints events, events with their texts and every report form. No marker may
show anywhere, in clear, hex or base64.

  secrets_e2e.py BUILD_DIR SOURCE_DIR      (exit 77: skipped, without Go)
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD, SRC = sys.argv[1], sys.argv[2]
AGENT = os.path.join(BUILD, "qm-docdb-query")
REPLAY = os.path.join(BUILD, "qm-replay")
CAPTURE = os.path.join(BUILD, "qm-secrets-capture")
BINDING = "10.3.0.1:27017"


def forms(marker):
    """The marker as it may travel: clear, hex (either case), base64 at each
    of the three alignments (standard and URL alphabets)."""
    m = marker.encode()
    out = {"clear": marker, "hex": m.hex(), "HEX": m.hex().upper()}
    for k in range(3):
        b = base64.b64encode(b"\0" * k + m).decode().rstrip("=")
        # the characters made of the marker's bits only
        first = -(-8 * k // 6)
        last = (8 * (k + len(m)) - 6) // 6
        piece = b[first:last + 1]
        out["base64+%d" % k] = piece
        out["base64url+%d" % k] = piece.replace("+", "-").replace("/", "_")
    return out


def wait_for(pred, what, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    sys.exit("FAIL: %s" % what)


def main():
    for p in (AGENT, REPLAY, CAPTURE):
        if not os.path.exists(p):
            sys.exit("FAIL: %s not built" % p)
    if not shutil.which("go"):
        print("SKIP: Go (Debian golang-go) builds the metrics-agent peer")
        return 77
    peer = subprocess.run(["sh", os.path.join(SRC, "tests/peers/metricsagent/build.sh"),
                           os.path.join(BUILD, "peers/metricsagent")],
                          capture_output=True, text=True, timeout=300)
    if peer.returncode != 0:
        sys.exit("FAIL: cannot build the metrics-agent peer: " + peer.stderr)
    peer_bin = peer.stdout.strip()

    tmp = tempfile.mkdtemp()
    os.chmod(tmp, 0o755)
    procs = []
    try:
        cap = os.path.join(tmp, "secrets.pcap")
        gen = subprocess.run([CAPTURE, cap], capture_output=True, text=True, timeout=30, check=True)
        cases = [line.split(" ", 2) for line in gen.stdout.splitlines()]
        if len(cases) < 10:
            sys.exit("FAIL: the capture has %d cases" % len(cases))

        def start(args, out):
            p = subprocess.Popen(args, stdout=open(out, "w"), stderr=subprocess.STDOUT)
            procs.append(p)
            return p

        ready = os.path.join(tmp, "aggr.ready")
        start([sys.executable, os.path.join(SRC, "tests/peers/aggr_listener.py"), "--udp", "127.0.0.1:0",
               "--proto", "bin", "--out", os.path.join(tmp, "points.jsonl"), "--ready", ready],
              os.path.join(tmp, "listener.out"))
        api_dir = os.path.join(tmp, "api")
        os.mkdir(api_dir)
        start([sys.executable, os.path.join(SRC, "tests/peers/api_standin.py"), "--dir", api_dir, "--plain",
               "--host", "127.0.0.1"], os.path.join(tmp, "api.out"))
        os.mkdir(os.path.join(tmp, "qm-docdb-metrics_7"), 0o700)
        peer_out = os.path.join(tmp, "peer.out")
        start([peer_bin, "-socket", os.path.join(tmp, "qm-docdb-metrics_7/ipc"), "-stdin=false"], peer_out)
        wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0, "aggregator listener not ready")
        port_file = os.path.join(api_dir, "port")
        wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, "API stand-in not ready")
        wait_for(lambda: '"listening"' in open(peer_out).read(), "the metrics-agent peer does not listen")
        aggr = open(ready).read().split("udp=")[1].split()[0]
        api = "http://127.0.0.1:%s/api" % open(port_file).read().strip()

        log_path = os.path.join(tmp, "agent.log")
        qlog = os.path.join(tmp, "query.csv")
        with open(log_path, "w") as log:
            rc = subprocess.run([AGENT, "--log-type=stderr", "--log-level=6", "--host-id=7", "--binding=" + BINDING,
                                 "--dump-file=" + cap, "--query-log=" + qlog, "--aggr-uri=" + aggr, "--api-uri=" + api,
                                 "--api-token=t", "--run-dir=" + tmp, "--lock-dir=" + os.path.join(tmp, "lock"),
                                 "--config-file-strict=false"],
                                stdout=log, stderr=subprocess.STDOUT, timeout=90).returncode
        if rc != 0:
            sys.exit("FAIL: agent exit status %d\n%s" % (rc, open(log_path).read()[-3000:]))
        wait_for(lambda: '"event":"closed"' in open(peer_out).read(), "the peer's connection was not closed")
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        procs.clear()

        outputs = {"agent log (DEBUG)": open(log_path, errors="replace").read(),
                   "query log": open(qlog, errors="replace").read(),
                   "metrics-agent samples": open(peer_out, errors="replace").read(),
                   "API requests": open(os.path.join(api_dir, "requests.jsonl"), errors="replace").read(),
                   "aggregator points": open(os.path.join(tmp, "points.jsonl"), errors="replace").read()}
        for name, args in (("qm-replay", []), ("qm-replay --text", ["--text"]),
                           ("qm-replay --report=text", ["--report=text"]), ("qm-replay --report=json", ["--report=json"]),
                           ("qm-replay --report=html", ["--report=html"])):
            r = subprocess.run([REPLAY, "--binding", BINDING] + args + [cap], capture_output=True, timeout=60)
            if r.returncode != 0:
                sys.exit("FAIL: %s exit status %d: %s" % (name, r.returncode, r.stderr.decode(errors="replace")))
            outputs[name] = (r.stdout + r.stderr).decode(errors="replace")

        # The outputs are not vacuous: samples reached the peer, the log is at
        # DEBUG and shows the corrupted and HTTP connections, masks show.
        samples = outputs["metrics-agent samples"].count('"event":"sample"')
        checks = [(samples >= 5, "only %d samples reached the metrics-agent peer" % samples),
                  ("[DEBUG]" in outputs["agent log (DEBUG)"], "no DEBUG line in the agent's log"),
                  ("### corrupted" in outputs["agent log (DEBUG)"], "no corrupted message in the agent's log"),
                  ("HTTP detected" in outputs["agent log (DEBUG)"], "no HTTP request in the agent's log"),
                  ("******" in outputs["query log"], "no masked value in the query log"),
                  ("******" in outputs["qm-replay --text"], "no masked value in qm-replay --text"),
                  ("Authorization: ******" in outputs["qm-replay --text"], "no masked HTTP header in qm-replay --text")]
        failed = [what for ok, what in checks if not ok]

        for marker, case, op in cases:
            for form, text in forms(marker).items():
                for name, out in outputs.items():
                    at = out.find(text)
                    if at >= 0:
                        failed.append("%s (%s %s) in %s as %s: ...%s..." % (marker, case, op, name, form,
                                                                          out[max(0, at - 80):at + 40]))
        for f in failed:
            print("FAIL:", f)
        if failed:
            return 1
        print("ok: %d cases, %d samples, %d outputs, no marker in any" % (len(cases), samples, len(outputs)))
        return 0
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
