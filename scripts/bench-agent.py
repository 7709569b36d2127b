#!/usr/bin/env python3
"""Measures the agent binary over a large capture (scripts/bench).

  bench-agent.py file  AGENT CAPTURE BINDING
  bench-agent.py live  AGENT CAPTURE BINDING EVENTS PPS[:PREFIX] [PPS[:PREFIX] ...]
  bench-agent.py instructions AGENT CAPTURE BINDING

EVENTS: the events the agent decodes from the same file (its "file" run);
every one missing live counts as a request without an event.

"file": the agent reads CAPTURE as a capture file. "live": the agent captures
one end of a veth pair in a network namespace made for the run while
tcpreplay plays CAPTURE into the other end at PPS packets/s; with several
rates, each round runs the agent once at every rate, so that a change in the
machine's load over minutes hits all of them alike.

Local stand-ins for the agent's peers are started when they exist in the tree
(tests/peers/aggr_listener.py, tests/peers/api_standin.py,
tests/peers/metricsagent); the API URI always points at a loopback port.
CPU is user + system time of the agent from wait4(); events are the totals
the agent logs when its capture ends. Each measurement is BENCH_AGENT_RUNS runs
(default 5); the run with the median CPU per event is reported, with every
run's figure on a ".runs" line, and live.dropped is the worst run's (PREFIX,
default "live", names the lines of a live measurement). A live measurement
also says where the CPU went: user_s and system_s of the reported run, and
over the seconds tcpreplay played (the agent started and waiting before,
ending after): wakeups_per_s, the voluntary context switches of all the
agent's threads per second (each one a thread that slept and was woken), and
threads_ms, the CPU of its busiest threads ("main" is the capture thread,
which runs every event to completion). The file
run is then repeated over a capture without packets (the file's header alone):
agent.startup_cpu_s is the median CPU of those runs, what every run costs
whatever it decodes, and agent.cpu_us_per_event.after_startup the reported
run's CPU per event without it.

"instructions": the file run once under valgrind (cachegrind, every thread
of the agent, with the same peers): agent.instructions_per_query is the
instructions the agent executed divided by the events it decoded, start-up
and exit included; agent.instructions_startup is the count of the same run
over a capture without packets. Stable to a few per mille from run to run,
unlike CPU time.
"""
import os
import re
import shutil
import signal
import statistics
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Peers:
    """Starts whichever local stand-ins exist; each gets a loopback port."""

    def __init__(self, netns=None):
        self.procs = []
        self.args = []
        self.names = []
        self.netns = netns

    def _start(self, argv):
        if self.netns:
            argv = ["ip", "netns", "exec", self.netns] + argv
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def _wait_file(self, path, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return True
            time.sleep(0.1)
        return False

    def start(self):
        # a private directory for the peers' sockets, the lock and the run dir
        self.dir = tempfile.mkdtemp(prefix="qm-bench-")
        os.chmod(self.dir, 0o700)
        self.args += ["--api-token=bench", "--lock-dir=" + os.path.join(self.dir, "lock"),
                      "--run-dir=" + os.path.join(self.dir, "run")]
        api = os.path.join(PEERS, "api_standin.py")
        apidir = os.path.join(self.dir, "api")
        os.mkdir(apidir)
        self._start([sys.executable, api, "--dir", apidir, "--plain"])
        if self._wait_file(os.path.join(apidir, "port")):
            port = open(os.path.join(apidir, "port")).read().strip()
            self.args.append("--api-uri=http://127.0.0.1:%s/api" % port)
            self.names.append("api_standin")
        else:
            self.args += ["--api-uri=http://127.0.0.1:1/api", "--fetch-config=false"]
        aggr = os.path.join(PEERS, "aggr_listener.py")
        sock = os.path.join(self.dir, "aggr.sock")
        ready = os.path.join(self.dir, "aggr.ready")
        self._start([sys.executable, aggr, "--unix", sock, "--out", os.devnull, "--ready", ready])
        if self._wait_file(ready):
            self.args.append("--aggr-uri=" + sock)
            self.names.append("aggr_listener")
        build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
        os.makedirs(os.path.join(build, "peers"), exist_ok=True)
        try:
            ma = subprocess.run(["sh", os.path.join(PEERS, "metricsagent", "build.sh"),
                                 os.path.join(os.path.abspath(build), "peers", "metricsagent")],
                                check=True, capture_output=True, text=True).stdout.strip()
            sockdir = os.path.join(self.dir, "run", "qm-docdb-metrics_7")
            os.makedirs(sockdir, mode=0o700)
            self._start([ma, "-socket", os.path.join(sockdir, "ipc"), "-stdin=false"])
            self.names.append("metricsagent")
        except (subprocess.CalledProcessError, FileNotFoundError):
            pass
        time.sleep(0.5)
        return self

    def describe(self):
        if not self.names:
            return "none in the tree (query events only: no metrics, samples or API tasks)"
        return ", ".join(self.names)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)


def agent_argv(agent, binding, peers, extra):
    # BENCH_AGENT_WRAP: a command the agent runs under, for profiling
    # (e.g. "perf record -g -o /tmp/agent.perf --"); the CPU figure then
    # includes the wrapper's.
    wrap = os.environ.get("BENCH_AGENT_WRAP", "").split()
    return wrap + [agent, "--log-type=stderr", "--log-level=4", "--host-id=7", "--binding=" + binding,
            "--config-file-strict=false"] + peers.args + extra


def wait_child(p, log, timeout):
    """wait4 on the agent; returns (status, cpu seconds, max rss MB)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = status
            wait_child.switches = ru.ru_nvcsw + ru.ru_nivcsw
            wait_child.user, wait_child.system = ru.ru_utime, ru.ru_stime
            return status, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0
        if time.monotonic() > deadline:
            os.kill(p.pid, signal.SIGKILL)
            pid, status, ru = os.wait4(p.pid, 0)
            p.returncode = status
            log.seek(0)
            sys.stderr.write(log.read().decode(errors="replace")[-2000:])
            sys.exit("agent did not end within %ds" % timeout)
        time.sleep(0.02)


def totals(text):
    m = re.search(r"decoder totals: connections (\d+), requests (\d+), events (\d+)", text)
    if not m:
        return None
    return {"connections": int(m.group(1)), "requests": int(m.group(2)), "events": int(m.group(3))}


def runs():
    """BENCH_AGENT_RUNS (default 5): runs per measurement; the run with the
    median CPU is reported (the CPU of one run varies with how the threads
    were scheduled on a small machine)."""
    return max(1, int(os.environ.get("BENCH_AGENT_RUNS", "5")))


def report_median(prefix, results, lines):
    """Prints the lines of the run with the median CPU per event, and every
    run's figure; returns that run."""
    results.sort(key=lambda r: r["cpu_us_per_event"])
    med = results[len(results) // 2]
    for name, fmt in lines:
        print(("%s.%s: " + fmt) % (prefix, name, med[name]))
    print("%s.cpu_us_per_event.runs: %s" % (prefix, " ".join("%.2f" % r["cpu_us_per_event"] for r in results)))
    return med


def thread_times(pid):
    """{tid: (CPU ns, voluntary switches)} of every live thread of pid."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                m = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M)
            out[int(tid)] = (ns, int(m.group(1)) if m else 0)
        except (OSError, ValueError, IndexError):
            pass
    return out


def window_profile(pid, before, after, seconds):
    """What the agent's threads did between two thread_times readings."""
    rows = []
    wakeups = 0
    for tid, (ns, vol) in after.items():
        ns0, vol0 = before.get(tid, (0, 0))
        wakeups += vol - vol0
        rows.append((ns - ns0, "main" if tid == pid else str(tid)))
    rows.sort(reverse=True)
    busiest = ", ".join("%s %.1f" % (name, ns / 1e6) for ns, name in rows[:5])
    return {"wakeups_per_s": wakeups / max(seconds, 1e-9), "threads_ms": busiest}


def run_agent(argv, timeout, what, while_running=None):
    """Runs the agent to its end; while_running(process, log), when given,
    runs meanwhile and returns more fields. Returns the run's figures (the
    events it decoded, its CPU, memory and context switches) and its log."""
    with tempfile.TemporaryFile() as log:
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        extra = while_running(p, log) if while_running else {}
        status, cpu, rss = wait_child(p, log, timeout)
        wall = time.monotonic() - t0
        log.seek(0)
        text = log.read().decode(errors="replace")
    t = totals(text)
    if status != 0 or not t:
        sys.stderr.write(text[-2000:])
        sys.exit("%s: the agent failed or logged no decoder totals (status %d)" % (what, status))
    r = {"events": t["events"], "wall_s": wall, "cpu_s": cpu, "user_s": wait_child.user, "system_s": wait_child.system,
         "cpu_us_per_event": cpu * 1e6 / max(t["events"], 1), "max_rss_mb": rss,
         "context_switches": wait_child.switches, "log": text}
    r.update(extra)
    return r


def run_file_once(agent, capture, binding, peers):
    return run_agent(agent_argv(agent, binding, peers, ["--dump-file=" + capture]), 300, "agent over the capture file")


def packetless_copy(capture, directory):
    """A capture file with CAPTURE's header and no packets, or None when
    CAPTURE is not a classic pcap file."""
    with open(capture, "rb") as f:
        head = f.read(24)
    magics = (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    if len(head) < 24 or head[:4] not in magics:
        return None
    path = os.path.join(directory, "packetless.pcap")
    with open(path, "wb") as f:
        f.write(head)
    return path


def run_file(agent, capture, binding):
    peers = Peers().start()
    print("agent.peers: " + peers.describe())
    startup = None
    try:
        results = [run_file_once(agent, capture, binding, peers) for _ in range(runs())]
        # The same run over a capture without packets: what every run costs
        # whatever it decodes (start-up and exit).
        empty = packetless_copy(capture, peers.dir)
        if empty:
            startup = statistics.median(run_file_once(agent, empty, binding, peers)["cpu_s"] for _ in range(runs()))
    finally:
        peers.stop()
    med = report_median("agent", results, [("events", "%d"), ("wall_s", "%.2f"), ("cpu_s", "%.3f"),
                                           ("cpu_us_per_event", "%.2f"), ("max_rss_mb", "%.1f"),
                                           ("context_switches", "%d")])
    if startup is not None:
        print("agent.startup_cpu_s: %.3f" % startup)
        print("agent.cpu_us_per_event.after_startup: %.2f" % ((med["cpu_s"] - startup) * 1e6 / max(med["events"], 1)))


def cachegrind_once(agent, capture, binding, peers, outdir):
    """The file run under cachegrind: (events, instructions)."""
    out = os.path.join(outdir, "cg.%p")
    wrap = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=" + out]
    for f in os.listdir(outdir):
        if f.startswith("cg."):
            os.unlink(os.path.join(outdir, f))
    events = run_agent(wrap + agent_argv(agent, binding, peers, ["--dump-file=" + capture]), 1200,
                       "agent under valgrind")["events"]
    ir = 0
    for f in os.listdir(outdir):
        if f.startswith("cg."):
            for line in open(os.path.join(outdir, f)):
                if line.startswith("summary:"):
                    ir += int(line.split()[1])
    return events, ir


def run_instructions(agent, capture, binding):
    if not shutil.which("valgrind"):
        print("agent.instructions_per_query.skipped: needs valgrind")
        return
    peers = Peers().start()
    try:
        outdir = tempfile.mkdtemp(prefix="qm-bench-cg-")
        events, ir = cachegrind_once(agent, capture, binding, peers, outdir)
        empty = packetless_copy(capture, peers.dir)
        startup = cachegrind_once(agent, empty, binding, peers, outdir)[1] if empty else None
        shutil.rmtree(outdir, ignore_errors=True)
    finally:
        peers.stop()
    print("agent.instructions: %d" % ir)
    print("agent.instructions_per_query: %d" % round(ir / max(events, 1)))
    if startup is not None:
        print("agent.instructions_startup: %d" % startup)


def sh(*argv, check=True):
    return subprocess.run(list(argv), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def run_live_once(agent, capture, binding, expected, pps):
    ns = "qmbench%d" % os.getpid()
    sh("ip", "netns", "add", ns)
    peers = None
    try:
        # The peers listen on the namespace's own loopback.
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "link", "add", "qmb0", "type", "veth", "peer", "name", "qmb1")
        host = binding.rsplit(":", 1)[0]
        for dev in ("qmb0", "qmb1"):
            sh("ip", "-n", ns, "link", "set", dev, "mtu", "65535", "up")
        # The server address lives on the captured end so the binding matches it.
        sh("ip", "-n", ns, "addr", "add", host + "/32", "dev", "qmb0")
        peers = Peers(netns=ns).start()
        if not getattr(run_live_once, "described", False):
            print("live.peers: " + peers.describe())
            run_live_once.described = True

        def replay(p, log):
            # Wait until the sniffer runs.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                log.seek(0)
                if b"sniffer agent for device" in log.read():
                    break
                time.sleep(0.1)
            time.sleep(1)
            before, t0 = thread_times(p.pid), time.monotonic()
            r = sh("ip", "netns", "exec", ns, "tcpreplay", "-q", "--pps=%d" % pps, "-i", "qmb1", capture, check=False)
            after, t1 = thread_times(p.pid), time.monotonic()
            sent = re.search(r"Actual: (\d+) packets", r.stdout)
            failed = re.search(r"Failed packets:\s+(\d+)", r.stdout)
            time.sleep(2)
            # Removing the captured device ends the capture, and with it the agent.
            sh("ip", "-n", ns, "link", "del", "qmb0", check=False)
            out = window_profile(p.pid, before, after, t1 - t0)
            out["sent"] = (sent.group(1) if sent else "?") + (
                (" (%s failed)" % failed.group(1)) if failed and failed.group(1) != "0" else "")
            return out

        r = run_agent(["ip", "netns", "exec", ns] + agent_argv(agent, binding, peers, ["--capture-device=qmb0"]), 60,
                      "live", replay)
    finally:
        if peers:
            peers.stop()
        sh("ip", "netns", "del", ns, check=False)
    # BENCH_AGENT_LOG: a file that keeps the last live run's log.
    if os.environ.get("BENCH_AGENT_LOG"):
        with open(os.environ["BENCH_AGENT_LOG"], "w") as f:
            f.write(r["log"])
    m = re.search(r"capture statistics: received (\d+), dropped (\d+)", r["log"])
    r["pcap_dropped"] = int(m.group(2)) if m else 0
    r["dropped"] = r["pcap_dropped"] + max(expected - r["events"], 0)
    return r


def run_live(agent, capture, binding, expected, rates):
    """rates: (packets/s, prefix) pairs, each measured once per round."""
    if os.geteuid() != 0 or not shutil.which("tcpreplay") or not shutil.which("ip"):
        for _, prefix in rates:
            print("%s.skipped: needs root, ip and tcpreplay" % prefix)
        return
    results = {prefix: [] for _, prefix in rates}
    for _ in range(runs()):
        for pps, prefix in rates:
            results[prefix].append(run_live_once(agent, capture, binding, expected, pps))
    for pps, prefix in rates:
        print("%s.pps: %d" % (prefix, pps))
        report_median(prefix, results[prefix],
                      [("sent", "%s"), ("events", "%d"), ("pcap_dropped", "%d"), ("cpu_s", "%.3f"),
                       ("user_s", "%.3f"), ("system_s", "%.3f"), ("cpu_us_per_event", "%.2f"),
                       ("max_rss_mb", "%.1f"), ("context_switches", "%d"), ("wakeups_per_s", "%.0f"),
                       ("threads_ms", "%s")])
        # Every run counts: the worst run's losses.
        print("%s.dropped: %d" % (prefix, max(r["dropped"] for r in results[prefix])))


def parse_rates(args):
    """PPS[:PREFIX] arguments; the prefix defaults to "live"."""
    rates = []
    for a in args:
        pps, _, prefix = a.partition(":")
        rates.append((int(pps), prefix or "live"))
    return rates


if __name__ == "__main__":
    mode, agent, capture, binding = sys.argv[1:5]
    if mode == "file":
        run_file(agent, capture, binding)
    elif mode == "instructions":
        run_instructions(agent, capture, binding)
    else:
        run_live(agent, capture, binding, int(sys.argv[5]), parse_rates(sys.argv[6:]))
