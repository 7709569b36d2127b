"""Helpers of the live end-to-end tests: the agent as a process with its real
peers (the test aggregator, the API stand-in, the metrics-agent peer), the
wire-protocol stand-in, and network namespaces made for the test.

Every process started here is stopped by Work.close(); every wait is bounded.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
SKIP = 77


def skip(why):
    print("SKIP: " + why, flush=True)
    sys.exit(SKIP)


def need_root_tools(*tools):
    if os.geteuid() != 0:
        skip("needs root (network namespaces, live capture)")
    for t in tools:
        if not shutil.which(t):
            skip("needs %s" % t)


def wait_for(pred, limit, step=0.1):
    deadline = time.time() + limit
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Work:
    """A scratch directory (reachable by any user) and the processes of one test."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.namespaces = []
        self.failures = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def check(self, cond, what, detail=""):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)
            if detail:
                print("--- " + detail[-4000:], flush=True)
        return cond

    def result(self):
        """The test's exit status, after a line naming every failed check."""
        if self.failures:
            print("failed: " + "; ".join(self.failures))
        return 1 if self.failures else 0

    def start(self, cmd, name, netns=None, **kw):
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        log = open(self.path(name + ".log"), "wb")
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        p.log_path = self.path(name + ".log")
        self.procs.append(p)
        return p

    def netns(self, name):
        """A network namespace of the test with its loopback up."""
        subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.namespaces.append(name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        return name

    def stop(self, p, sig=signal.SIGTERM, limit=15):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(limit)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def jsonl(path):
    out = []
    for line in text(path).splitlines():
        line = line.strip()
        if line:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


# ---------------------------------------------------------------- peers
def start_aggregator(w, name="aggr", netns=None):
    """The test aggregator on a Unix socket; returns (process, socket path, points file)."""
    sock, out, ready = w.path(name + ".sock"), w.path(name + ".jsonl"), w.path(name + ".ready")
    p = w.start([sys.executable, os.path.join(PEERS, "aggr_listener.py"), "--unix", sock, "--out", out,
                 "--ready", ready], name, netns=netns)
    if not wait_for(lambda: os.path.exists(ready), 15):
        raise RuntimeError("aggregator not ready: " + text(p.log_path))
    return p, sock, out


def start_api(w, name="api", netns=None):
    """The API stand-in over plain HTTP; returns (process, uri, its directory)."""
    d = w.path(name)
    os.makedirs(d)
    p = w.start([sys.executable, os.path.join(PEERS, "api_standin.py"), "--dir", d, "--plain"], name, netns=netns)
    port = os.path.join(d, "port")
    if not wait_for(lambda: os.path.exists(port) and text(port).strip(), 15):
        raise RuntimeError("API stand-in not ready: " + text(p.log_path))
    return p, "http://127.0.0.1:%s/api" % text(port).strip(), d


def api_requests(api_dir):
    return jsonl(os.path.join(api_dir, "requests.jsonl"))


def build_metrics_peer(build):
    """The Go metrics-agent peer, or None without Go."""
    if not shutil.which("go"):
        return None
    r = subprocess.run(["sh", os.path.join(PEERS, "metricsagent", "build.sh"), os.path.join(build, "peers", "metricsagent")],
                       capture_output=True, text=True, timeout=600)
    return r.stdout.strip() if r.returncode == 0 else None


def start_metrics_peer(w, binary, run_dir, host_id, netns=None):
    """The metrics-agent peer listening where the agent dials it; returns (process, events file)."""
    d = os.path.join(run_dir, "qm-docdb-metrics_%d" % host_id)
    os.makedirs(d, mode=0o700, exist_ok=True)
    p = w.start([binary, "-socket", os.path.join(d, "ipc"), "-stdin=false"], "metricsagent", netns=netns)
    if not wait_for(lambda: '"listening"' in text(p.log_path), 15):
        raise RuntimeError("metrics-agent peer not listening: " + text(p.log_path))
    return p, p.log_path


def start_wire_server(w, listen, name="wire-server", netns=None, env=None, prefix=None):
    ready = w.path(name + ".ready")
    cmd = (prefix or []) + [sys.executable, os.path.join(PEERS, "wire_standin.py"), "server", "--listen", listen,
                            "--ready", ready]
    p = w.start(cmd, name, netns=netns, env=env)
    if not wait_for(lambda: text(ready).startswith("ready"), 20):
        raise RuntimeError("wire server not ready: " + text(p.log_path))
    return p


def run_wire_client(w, connect, requests, name="wire-client", conns=1, rate=0, mix="plain", prefix=None,
                    netns=None, timeout=300):
    out = w.path(name + ".json")
    cmd = (prefix or []) + [sys.executable, os.path.join(PEERS, "wire_standin.py"), "client", "--connect", connect,
                            "--requests", str(requests), "--conns", str(conns), "--rate", str(rate), "--mix", mix,
                            "--out", out]
    if netns:
        cmd = ["ip", "netns", "exec", netns] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("wire client failed: " + r.stderr[-2000:])
    with open(out) as f:
        return json.load(f)


def agent_args(w, host_id, api_uri, aggr_sock, extra=()):
    """The agent's command line with every peer on this machine."""
    return ["--config-file-strict=false", "--host-id=%d" % host_id, "--api-uri=" + api_uri, "--api-token=t",
            "--fetch-config=false", "--aggr-uri=" + aggr_sock, "--lock-dir=" + w.path("lock"),
            "--log-type=stderr"] + list(extra)


def point_sums(points_file):
    sums = {}
    for p in jsonl(points_file):
        sums[p["name"]] = sums.get(p["name"], 0) + p["value"]
    return sums
