#!/usr/bin/env python3
"""Conformance of the running agent: the real binary, live on the loopback
of a network namespace made for the test, with its real peers (the test
aggregator, the API stand-in, the Go metrics-agent peer), over traffic of the
wire-protocol stand-in that should make it emit every metric family, every
check-in state and every API event it has. The test fails naming each entry
of the table below that never arrived: a task that is built but not started
by the agent fails it.

Entries that a test machine cannot produce say why, and are not waited for.

Usage: agent_conformance_e2e.py BUILD_DIR SOURCE_DIR     (exit 77: skipped)
"""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livelib as L  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
AGENT_BIN = os.path.join(BUILD, "qm-docdb-query")
HOST_ID = 7
DEV = "lo"

# {a}: the agent's name as a metric-name component; {d}: the capture device;
# {x}: a query id in 16 hex digits. Patterns are matched whole.
M, C, E = "metric", "check-in state", "API event"
TABLE = [
    # The per-second metrics of the query events.
    (M, r"host\.totals\.queries\.(tput|time_us|p99_latency_us)", None),
    (M, r"host\.totals\.queries\.errors\.tput", None),
    (M, r"host\.totals\.queries\.errors\.59\.tput", None),
    (M, r"host\.totals\.queries\.slow\.tput", None),
    (M, r"host\.totals\.queries\.latency\.band_\d{7}us_(\d{7}us|inf)\.count", None),
    (M, r"host\.totals\.queries\.tagged\.tput", None),
    (M, r"host\.totals\.queries\.digest_truncated\.tput", None),
    (M, r"host\.queries\.q\.{x}\.(tput|time_us)", None),
    (M, r"host\.queries\.f\.{x}\.tput", None),
    (M, r"host\.queries\.c\.{x}\.tput", None),
    (M, r"host\.queries\.[ep]\.{x}\.tput", "no MongoDB operation has an action starting with e or p"),
    (M, r"host\.queries\.tagged\.app\.conformance\.tput", None),
    (M, r"host\.dbs\.shop\.tput", None),
    (M, r"host\.users\.dbauser\.tput", None),
    (M, r"host\.callers\.[^.]+\.tput", None),
    (M, r"host\.verbs\.(find|insert|update|delete|aggregate)\.tput", None),
    (M, r"agents\.{a}\.queries\.tput", None),
    # Tag metrics: the association sender's batch goes out a minute after start.
    (M, r"agents\.{a}\.querytag\.new\.tput", None),
    (M, r"agents\.{a}\.querytag\.sketch\.(never|definitely)_seen\.tput", None),
    (M, r"agents\.{a}\.querytag\.(send_wait|discarded|sketch\.perhaps_seen)\.tput",
     "only under overload: a batch still being sent a minute later, a full tag queue, a sketch collision"),
    (M, r"agents\.{a}\.tags\.(avg_tput|per_tag_totals)", None),
    # Sampling and digests.
    (M, r"agents\.{a}\.samples_(sent|failedsend|audit|important|ratelimited|dropped)\.tput", None),
    (M, r"agents\.{a}\.digests_(sent|discarded)\.tput", None),
    (M, r"agents\.{a}\.digests\.avg_tput", None),
    # The sniffer's connections, capture statistics and host traffic.
    (M, r"agents\.{a}\.connections\.open\.syn\.tput", None),
    (M, r"agents\.{a}\.connections\.close\.fin\.tput", None),
    (M, r"agents\.{a}\.connections\.tracked\.count", None),
    (M, r"agents\.{a}\.connections\.(open\.nosyn|open\.hint|close\.rst|close\.lru|close\.hint|close\.decoder|buffer_evicted|"
        r"encrypted)\.tput", None),
    (M, r"agents\.all\.libpcap\.{d}\.packets_(received|captured|dropped|ifdropped)\.tput", None),
    (M, r"agents\.all\.libpcap\.{d}\.connections_tracked\.count", None),
    (M, r"host\.status\.bytes_(received|sent)", None),
    (M, r"host\.auth\.(blocked|failure|other)\.tput", None),
    (M, r"host\.connections\.(tput|time_us)", "SYN-response tracking is never requested by this agent"),
    # The API client's own traffic and the aggregator sender.
    (M, r"agents\.{a}\.api\.total\.(req_count|bytes_sent)", None),
    (M, r"agents\.all\.api\.total\.(req_count|bytes_sent)", None),
    (M, r"agents\.{a}\.api\.[^.]+\.bytes_sent", None),
    (M, r"agents\.{a}\.metrics_sent\.count", None),
    # Check-in states.
    (C, "SampleMetrics", None),
    (C, "TrackSamplesDigests", None),
    (C, "SampleStats", None),
    (C, "SampleSnifferEvents", None),
    (C, "SampleLoginFailureEvents", None),
    (C, "GetApiTraffic", None),
    (C, "ProcessTags", None),
    (C, "Pcap", None),
    (C, "SamplePacketStats-{d}", None),
    (C, "sniffer.Run", None),
    (C, "connectToMetrics", None),
    (C, "SampleSynResponseEvents", "SYN-response tracking is never requested by this agent"),
    # API events.
    (E, "Agent Startup", None),
    (E, "Agent Shutdown", None),
    (E, "No TCP Captured", "needs 61 minutes without traffic"),
    (E, "IPv6 capture failed", "needs a device whose capture fails with IPv6 on"),
    (E, "High Distinct Query Rate", "needs a rate of new digests above the threshold for minutes"),
    (E, "High Distinct Tag Rate", "needs many distinct tag values for a minute"),
]

def expand(pattern, agent):
    """The regular expressions of a pattern: one for each alternative of its
    groups, so that every name a group lists must arrive."""
    pattern = pattern.replace("{a}", re.escape(agent)).replace("{d}", re.escape(DEV)).replace("{x}", "[0-9a-f]{16}")
    m = re.search(r"\(([^()]*\|[^()]*)\)", pattern)
    if not m:
        return [pattern]
    out = []
    for alt in m.group(1).split("|"):
        out += expand(pattern[:m.start()] + "(?:" + alt + ")" + pattern[m.end():], agent)
    return out


def main():
    L.need_root_tools("ip")
    if not os.access(AGENT_BIN, os.X_OK):
        print("agent not built")
        return 1
    peer_bin = L.build_metrics_peer(BUILD)
    if not peer_bin:
        L.skip("Go (Debian golang-go) builds the metrics-agent peer; scripts/test installs it")
    w = L.Work("qm-conformance-")
    try:
        return run(w, peer_bin)
    finally:
        w.close()


def run(w, peer_bin):
    ns = w.netns("qmconf%d" % os.getpid())
    _, sock, points_file = L.start_aggregator(w, netns=ns)
    _, uri, api_dir = L.start_api(w, netns=ns)
    run_dir = w.path("run")
    os.makedirs(run_dir, mode=0o755)
    _, peer_events = L.start_metrics_peer(w, peer_bin, run_dir, HOST_ID, netns=ns)
    L.start_wire_server(w, "127.0.0.1:27017", netns=ns)
    agent = w.start([AGENT_BIN] + L.agent_args(w, HOST_ID, uri, sock, [
        "--binding=127.0.0.1:27017", "--capture-device=" + DEV, "--run-dir=" + run_dir, "--enable-query-tags",
        "--query-log=" + w.path("queries.csv"), "--log-level=6"]), "agent", netns=ns)
    log = lambda: L.text(agent.log_path)  # noqa: E731
    if not L.wait_for(lambda: "sniffer agent for device" in log() or agent.poll() is not None, 30) or \
            agent.poll() is not None:
        w.check(False, "the agent starts capturing", log())
        return 1
    time.sleep(1.5)

    # About 65 s of traffic at an everyday pace, so that the per-minute
    # results (tag batches, rate detectors) come out too.
    sent = L.run_wire_client(w, "127.0.0.1:27017", 1300, conns=4, rate=20, mix="full", netns=ns, timeout=200)
    # Every request but the legacy OP_KILL_CURSORS gets its reply.
    w.check(sent["answered"] == sent["sent"] - 1,
            "every request was answered (%d of %d)" % (sent["answered"], sent["sent"]))

    # The per-minute check-in names every task; wait for one that lists them all.
    want_states = {n.replace("{d}", DEV) for k, n, why in TABLE if k == C and why is None}

    def states_seen():
        seen = set()
        for r in L.api_requests(api_dir):
            if r["method"] == "POST" and r["path"].endswith("/checkin"):
                try:
                    body = __import__("json").loads(r["body"])
                except ValueError:
                    continue
                seen |= {t.get("name") for t in body.get("tasks") or []}
        return seen

    L.wait_for(lambda: want_states <= states_seen(), 130, 1)
    time.sleep(2)
    agent.send_signal(signal.SIGTERM)
    L.wait_for(lambda: agent.poll() is not None, 30)
    w.check(agent.returncode == 0, "the agent ends with status 0 on SIGTERM (got %s)" % agent.returncode, log())
    w.stop(agent)

    names = {p["name"] for p in L.jsonl(points_file)}
    agent_name = None
    for n in names:
        m = re.match(r"agents\.([^.]+)\.metrics_sent\.count$", n)
        if m:
            agent_name = m.group(1)
    agent_name = agent_name or "qm-docdb-query"
    events = {}
    for r in L.api_requests(api_dir):
        if r["method"] == "POST" and r["path"].endswith("/events"):
            m = re.search(r'"type"\s*:\s*"([^"]*)"', r["body"])
            if m:
                events[m.group(1)] = True
    seen_states = states_seen()

    missing, not_producible = [], []
    for kind, pattern, why in TABLE:
        if why is not None:
            not_producible.append("%s %s: %s" % (kind, pattern, why))
            continue
        if kind == M:
            for rx in expand(pattern, agent_name):
                if not any(re.fullmatch(rx, n) for n in names):
                    missing.append("%s %s" % (kind, rx))
        elif kind == C and pattern.replace("{d}", DEV) not in seen_states:
            missing.append("%s %s" % (kind, pattern))
        elif kind == E and pattern not in events:
            missing.append("%s %s" % (kind, pattern))
    for m in missing:
        print("MISSING " + m)
    w.check(not missing, "every entry of the table arrived (%d missing)" % len(missing),
            "\n".join(sorted(names)) + "\n--- check-in states: " + " ".join(sorted(seen_states)))
    # Live capture statistics and host traffic carry real values.
    top = {}
    for p in L.jsonl(points_file):
        top[p["name"]] = max(top.get(p["name"], 0), p["value"])
    for name in ("agents.all.libpcap.%s.packets_received.tput" % DEV, "host.status.bytes_received",
                 "host.status.bytes_sent"):
        w.check(top.get(name, 0) > 0, "%s > 0 (largest point %s)" % (name, top.get(name)))
    # The tag sender's result logger.
    w.check(re.search(r"\[DEBUG\] .*Sent tags for \d+ queries", log()) is not None,
            "the tag batch is logged (DEBUG \"Sent tags for N queries\")")
    samples = [e for e in L.jsonl(peer_events) if e.get("event") == "sample"]
    w.check(len(samples) > 0, "the metrics-agent peer received samples (%d)" % len(samples))
    print("not producible here:")
    for n in not_producible:
        print("    " + n)
    if w.failures:
        print("failed: " + "; ".join(w.failures))
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
