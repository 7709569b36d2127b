#!/usr/bin/env python3
"""qm-top against the running agent: the agent captures the loopback of a
network namespace made for the test while the wire-protocol stand-in sends a
mix of commands, and tcpdump records the same traffic. While the agent runs,
`qm-top --once --json` must give, summed over its digests, every request
sent, and the same (query id, action) rows with the same counts as
`qm-replay --report=json` gives for tcpdump's capture. Then a real driver's
captured traffic (tests/data/drivers/node-basic.pcap) is played with
tcpreplay into a veth pair the agent captures, and the window must hold the
query ids and counts qm-replay gives for that file. The terminal view is
checked in a pseudo-terminal of 80x24 (top_pty_test.py), the plain table, the
socket's mode, the errors for an absent socket and for another user, and that
the socket goes away with the agent.

Usage: top_e2e.py BUILD_DIR SOURCE_DIR     (exit 77: skipped)
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livelib as L  # noqa: E402
import top_pty_test as P  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
AGENT = os.path.join(BUILD, "qm-docdb-query")
TOP = os.path.join(BUILD, "qm-top")
REPLAY = os.path.join(BUILD, "qm-replay")
HOST_ID = 11
REQUESTS = 360



def replayed_counts(report):
    """Count per (query id, action) of a qm-replay JSON report: its work and its
    waits together, as the agent's metrics count every event."""
    out = {}
    for d in report["digests"] + report["waits"]:
        key = (d["query_id"], d["action"])
        out[key] = out.get(key, 0) + d["count"]
    return out

def main():
    L.need_root_tools("ip", "tcpdump")
    for b in (AGENT, TOP, REPLAY):
        if not os.access(b, os.X_OK):
            print("not built: " + b)
            return 1
    w = L.Work("qm-top-e2e-")
    try:
        run(w)
        if shutil.which("tcpreplay"):
            driver_replay(w)
        else:
            print("note: tcpreplay absent, the driver's traffic is not replayed (scripts/test installs it)")
        return w.result()
    finally:
        w.close()


def driver_replay(w):
    """A real driver's captured traffic played into the agent's capture: one
    end of a veth pair in a namespace made for the test carries the server's
    address, tcpreplay plays the capture into the other end."""
    capture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "drivers", "node-basic.pcap")
    ns = w.netns("qmtopr%d" % os.getpid())
    subprocess.run(["ip", "-n", ns, "link", "add", "qmt0", "type", "veth", "peer", "name", "qmt1"], check=True)
    for dev in ("qmt0", "qmt1"):
        subprocess.run(["ip", "-n", ns, "link", "set", dev, "mtu", "65535", "up"], check=True)
    subprocess.run(["ip", "-n", ns, "addr", "add", "127.0.0.1/32", "dev", "qmt0"], check=True)
    _, sock, _ = L.start_aggregator(w, "aggr-replay", netns=ns)
    _, uri, _ = L.start_api(w, "api-replay", netns=ns)
    run_dir = w.path("run-replay")
    agent = w.start([AGENT] + L.agent_args(w, HOST_ID, uri, sock, [
        "--binding=127.0.0.1:27017", "--capture-device=qmt0", "--run-dir=" + run_dir,
        "--lock-dir=" + w.path("lock-replay")]), "agent-replay", netns=ns)
    log = lambda: L.text(agent.log_path)  # noqa: E731
    path = os.path.join(run_dir, "qm-top_%d.sock" % HOST_ID)
    if not L.wait_for(lambda: ("sniffer agent for device" in log() and os.path.exists(path)) or
                      agent.poll() is not None, 30) or agent.poll() is not None:
        w.check(False, "driver replay: the agent starts capturing", log())
        return
    time.sleep(1.5)
    r = subprocess.run(["ip", "netns", "exec", ns, "tcpreplay", "-q", "--pps=200", "-i", "qmt1", capture],
                       capture_output=True, text=True, timeout=120)
    w.check(r.returncode == 0, "driver replay: tcpreplay plays node-basic.pcap", r.stdout + r.stderr)
    rep = subprocess.run([REPLAY, "--binding", "127.0.0.1:27017", "--report=json", capture], capture_output=True,
                         text=True, timeout=120)
    replayed = replayed_counts(json.loads(rep.stdout))
    r = read_window(run_dir, sum(replayed.values()))
    try:
        digests = json.loads(r.stdout)["digests"]
    except (ValueError, KeyError):
        w.check(False, "driver replay: qm-top --once --json prints the window", r.stdout[-2000:] + r.stderr)
        return
    live = {(d["query_id"], d["action"]): d["count"] for d in digests if not d.get("other")}
    w.check(sum(live.values()) == sum(replayed.values()) and live == replayed,
            "driver replay: the window holds qm-replay's query ids and counts for the driver's traffic (%d events)"
            % sum(replayed.values()), "window %s\nreplay %s" % (sorted(live.items()), sorted(replayed.items())))
    agent.send_signal(signal.SIGTERM)
    L.wait_for(lambda: agent.poll() is not None, 30)
    w.stop(agent)



def read_window(run_dir, count, limit=15):
    """qm-top --once --json, read until the window's totals reach count (the
    last second's results arrive at the next tick, later on a loaded machine),
    for up to limit seconds; the last answer."""
    deadline = time.time() + limit
    while True:
        time.sleep(1)
        r = subprocess.run([TOP, "--run-dir", run_dir, "--once", "--json"], capture_output=True, text=True,
                           timeout=30)
        try:
            if r.returncode == 0 and json.loads(r.stdout)["totals"]["count"] >= count:
                return r
        except (ValueError, KeyError, TypeError):
            pass
        if time.time() > deadline:
            return r

def run(w):
    ns = w.netns("qmtop%d" % os.getpid())
    _, sock, _ = L.start_aggregator(w, netns=ns)
    _, uri, _ = L.start_api(w, netns=ns)
    run_dir = w.path("run")
    L.start_wire_server(w, "127.0.0.1:27017", netns=ns)
    pcap = w.path("traffic.pcap")
    dump = w.start(["tcpdump", "-i", "lo", "-U", "-n", "-s", "0", "-w", pcap, "tcp port 27017"], "tcpdump",
                   netns=ns)
    agent = w.start([AGENT] + L.agent_args(w, HOST_ID, uri, sock, [
        "--binding=127.0.0.1:27017", "--capture-device=lo", "--run-dir=" + run_dir]), "agent", netns=ns)
    log = lambda: L.text(agent.log_path)  # noqa: E731
    path = os.path.join(run_dir, "qm-top_%d.sock" % HOST_ID)
    if not L.wait_for(lambda: ("sniffer agent for device" in log() and os.path.exists(path)) or
                      agent.poll() is not None, 30) or agent.poll() is not None:
        w.check(False, "the agent starts capturing and serves its window", log())
        return 1
    if not L.wait_for(lambda: "listening on" in L.text(dump.log_path), 10):
        w.check(False, "tcpdump starts", L.text(dump.log_path))
        return 1
    st = os.stat(path)
    w.check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid(),
            "the socket is the agent's user's, mode 0600 (got %o)" % stat.S_IMODE(st.st_mode))
    time.sleep(1.5)

    # About 4 s of traffic on 3 connections: well inside the 60 s window.
    sent = L.run_wire_client(w, "127.0.0.1:27017", REQUESTS, conns=3, rate=90, mix="crud", netns=ns)
    w.check(sent["answered"] == sent["sent"] == REQUESTS, "every request was answered (%s)" % sent)
    r = read_window(run_dir, REQUESTS)
    w.check(r.returncode == 0, "qm-top --once --json succeeds", r.stderr)
    try:
        doc = json.loads(r.stdout)
    except ValueError:
        w.check(False, "qm-top --once --json prints one JSON document", r.stdout[-2000:])
        return 1
    digests = doc.get("digests", [])
    total = sum(d["count"] for d in digests)
    w.check(doc.get("window_s") == 60 and all(k in doc for k in ("databases", "verbs", "clients", "capture", "peers")),
            "the document has window_s, digests, databases, verbs, clients, capture and peers")
    w.check(total == REQUESTS, "the digests' counts add up to the requests sent (%d of %d)" % (total, REQUESTS),
            json.dumps(digests)[:3000])
    w.check(doc["totals"]["count"] == REQUESTS, "the totals count every request (%s)" % doc["totals"]["count"])
    w.check(doc["capture"]["received"] > 0, "capture statistics arrive (received %s)" % doc["capture"]["received"])
    w.check(any(p["name"] == "SampleMetrics" for p in doc["peers"]), "the check-in states arrive")
    errors = sum(sum(d["errors"].values()) for d in digests)
    w.check(errors == REQUESTS // 6, "the unknown command's errors are counted (%d)" % errors)
    keys = {"query_id", "action", "verb", "db", "digest", "count", "total_us", "mean_us", "p99_us", "max_us",
            "errors", "warnings", "first_ts", "last_ts"}
    w.check(all(keys <= set(d) for d in digests), "digest rows carry the report's keys")
    live = {(d["query_id"], d["action"]): d["count"] for d in digests if not d.get("other")}

    table = subprocess.run([TOP, "--run-dir", run_dir, "--once", "--sort", "count"], capture_output=True, text=True,
                           timeout=30)
    first = max(digests, key=lambda d: d["count"])
    w.check(table.returncode == 0 and "Digests (" in table.stdout and first["query_id"] in table.stdout,
            "qm-top --once prints the plain table", table.stdout[-2000:])

    # The terminal view of the live window.
    P.check_view(w.check, TOP, ["--run-dir", run_dir], doc)

    # Another user is refused: the socket is the agent's user's only.
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOP, "--run-dir", run_dir,
                        "--once"], capture_output=True, text=True, timeout=30)
    w.check(r.returncode == 1 and "permission denied" in r.stderr, "another user gets a permission error", r.stderr)

    agent.send_signal(signal.SIGTERM)
    L.wait_for(lambda: agent.poll() is not None, 30)
    w.check(agent.returncode == 0, "the agent ends with status 0 (got %s)" % agent.returncode, log())
    w.check(not os.path.exists(path), "the socket is removed when the agent ends")
    r = subprocess.run([TOP, "--run-dir", run_dir, "--once"], capture_output=True, text=True, timeout=30)
    w.check(r.returncode == 1 and "no agent running with run-dir " + run_dir in r.stderr,
            "without an agent qm-top says so", r.stderr)
    w.stop(dump, signal.SIGINT)

    rep = subprocess.run([REPLAY, "--binding", "127.0.0.1:27017", "--report=json", pcap], capture_output=True,
                         text=True, timeout=120)
    w.check(rep.returncode == 0, "qm-replay reads tcpdump's capture", rep.stderr)
    replayed = replayed_counts(json.loads(rep.stdout))
    w.check(replayed == live, "the window's query ids and counts are qm-replay's for the same traffic",
            "window %s\nreplay %s" % (sorted(live.items()), sorted(replayed.items())))


if __name__ == "__main__":
    sys.exit(main())
