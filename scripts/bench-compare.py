#!/usr/bin/env python3
"""Compares agent binaries over a capture file, thread by thread.

  bench-compare.py [--runs N] [--capture FILE] [--binding HOST:PORT] AGENT [AGENT...]

Runs each AGENT over the capture file (as bench-agent.py's "file" run does, with
the same local peers) N times (default 10), alternating the binaries so that a
change in the machine's load hits them alike. For each run it prints the CPU
per event and the CPU of the agent's busiest threads (from /proc schedstat, in
ms, busiest first: the capture thread, which runs every event to completion,
then the per-second tasks and the senders); at the end, the medians per binary.

On a small VM one run's total varies by 5 to 15 % with how the threads were
scheduled, which hides most single changes; the busiest thread's and the
consumers' medians over alternating runs show differences of a few percent.
With two or more agents, the last lines give, for each agent after the first,
the median over the rounds of its run's CPU per event divided by the first
agent's run of the same round, and in how many rounds it was lower: with the
machine's speed changing over minutes, 30 or more rounds of this ratio tell a
2 % change apart where the medians alone do not.
"""
import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("bench_agent", os.path.join(ROOT, "scripts", "bench-agent.py"))
bench_agent = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench_agent)

THREADS = 4  # busiest threads reported


def thread_cpu_ms(pid):
    """CPU time (ms) of each live thread of pid."""
    return {tid: ns / 1e6 for tid, (ns, _) in bench_agent.thread_times(pid).items()}


def run_once(agent, capture, binding, peers):
    with tempfile.TemporaryFile() as log:
        p = subprocess.Popen(bench_agent.agent_argv(agent, binding, peers, ["--dump-file=" + capture]),
                             stdout=log, stderr=subprocess.STDOUT)
        seen = {}
        deadline = time.monotonic() + 300
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                break
            seen.update(thread_cpu_ms(p.pid))  # a thread's last reading before it ends
            if time.monotonic() > deadline:
                p.kill()
                sys.exit("%s did not end within 300 s" % agent)
            time.sleep(0.005)
        log.seek(0)
        t = bench_agent.totals(log.read().decode(errors="replace"))
    if status != 0 or not t:
        sys.exit("%s over %s failed (status %d)" % (agent, capture, status))
    cpu = ru.ru_utime + ru.ru_stime
    return {"us": cpu * 1e6 / max(t["events"], 1), "threads": sorted(seen.values(), reverse=True)[:THREADS]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--capture", default=os.path.join(ROOT, "build", "bench", "node-bench.pcap"))
    ap.add_argument("--binding", default="127.0.0.1:27026")
    ap.add_argument("agents", nargs="+")
    a = ap.parse_args()
    names = [os.path.basename(x) for x in a.agents]
    if len(set(names)) != len(names):
        names = a.agents
    width = max(len(n) for n in names)
    results = {n: [] for n in names}
    peers = bench_agent.Peers().start()
    try:
        for _ in range(max(1, a.runs)):
            for agent, name in zip(a.agents, names):
                r = run_once(os.path.abspath(agent), a.capture, a.binding, peers)
                results[name].append(r)
                print("%-*s  cpu_us_per_event %.2f  threads_ms %s" %
                      (width, name, r["us"], " ".join("%.1f" % x for x in r["threads"])), flush=True)
    finally:
        peers.stop()
    for name in names:
        rs = results[name]
        ranks = [statistics.median(r["threads"][k] for r in rs if len(r["threads"]) > k)
                 for k in range(THREADS) if any(len(r["threads"]) > k for r in rs)]
        print("%-*s  median cpu_us_per_event %.2f  median threads_ms %s" %
              (width, name, statistics.median(r["us"] for r in rs), " ".join("%.1f" % x for x in ranks)))
    # Each round's runs follow one another within seconds, while the machine's
    # speed changes over minutes: the ratio within a round is the steadier measure.
    base = results[names[0]]
    for name in names[1:]:
        ratios = [r["us"] / b["us"] for r, b in zip(results[name], base)]
        print("%-*s  per-round ratio to %s: median %.3f, lower in %d of %d rounds" %
              (width, name, names[0], statistics.median(ratios), sum(1 for x in ratios if x < 1), len(ratios)))


if __name__ == "__main__":
    main()
