#!/usr/bin/env python3
"""End-to-end tests of the agent binary as a process: every exit status
reachable from outside with its exact message and the order of the checks,
no log file after a refused start, signals with the shutdown event at the API
stand-in, the process lock, and the profiler's uploads.

Usage: agent_process_e2e.py BUILD_DIR SOURCE_DIR
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD, SOURCE = sys.argv[1], sys.argv[2]
AGENT = os.path.join(BUILD, "qm-docdb-query")
SAMPLE = os.path.join(BUILD, "sample.pcap")
STANDIN = os.path.join(SOURCE, "tests", "peers", "api_standin.py")
WORK = tempfile.mkdtemp(prefix="qm-process-e2e-")
os.chmod(WORK, 0o755)
failures = []
children = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
        if detail:
            print("--- " + detail[-3000:], flush=True)


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QM_") and not k.startswith("__QM")
           and k not in ("CPUPROFILE", "HEAPPROFILE")}
    env.update(extra or {})
    return env


class Standin:
    def __init__(self, name, mode="200", config_json="{}"):
        self.dir = os.path.join(WORK, name)
        os.makedirs(self.dir)
        self.p = subprocess.Popen([sys.executable, STANDIN, "--dir", self.dir, "--plain", "--mode", mode,
                                   "--config-json", config_json], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(self.p)
        port = os.path.join(self.dir, "port")
        for _ in range(150):
            if os.path.exists(port):
                break
            time.sleep(0.1)
        self.uri = "http://127.0.0.1:%s/api" % open(port).read().strip()

    def mode(self, m):
        with open(os.path.join(self.dir, "mode"), "w") as f:
            f.write(m)

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except OSError:
            return []

    def stop(self):
        self.p.terminate()
        self.p.wait()


def base_args(name, api_uri, host_id=7, lock_dir=None):
    d = os.path.join(WORK, name)
    os.makedirs(os.path.join(d, "log"), exist_ok=True)
    return d, ["--config-file-strict=false", "--host-id=%d" % host_id, "--api-uri=" + api_uri,
               "--lock-dir=" + (lock_dir or os.path.join(d, "lock")), "--log-dir=" + os.path.join(d, "log")]


def for_user(path):
    """A copy of a build file in the test's own directory, where another user
    can reach it whatever the permissions of the directories above the clone."""
    copy = os.path.join(WORK, "shared-with-users", os.path.basename(path))
    if not os.path.exists(copy):
        os.makedirs(os.path.dirname(copy), mode=0o755, exist_ok=True)
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
    return copy


def command(args, user):
    if not user:
        return [AGENT] + args
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", for_user(AGENT)] + \
        ["--dump-file=" + for_user(SAMPLE) if a == "--dump-file=" + SAMPLE else a for a in args]


def run(args, env=None, timeout=30, user=None):
    cmd = command(args, user)
    p = subprocess.run(cmd, env=clean_env(env), capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def held_capture(name):
    """A capture file whose writer keeps the pipe open: the agent runs until stopped."""
    fifo = os.path.join(WORK, name + ".pcap")
    os.mkfifo(fifo)
    # the writer's open waits for the agent to open the reading end
    w = subprocess.Popen(["sh", "-c", 'exec > "$1"; cat "$0"; exec sleep 120', SAMPLE, fifo])
    children.append(w)
    return fifo


def start(args, env=None, user=None):
    cmd = command(args, user)
    p = subprocess.Popen(cmd, env=clean_env(env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.set_blocking(p.stdout.fileno(), False)
    children.append(p)
    return p


def read_some(p):
    try:
        b = os.read(p.stdout.fileno(), 65536)
    except BlockingIOError:
        return None
    return b.decode("utf-8", "replace")


def wait_line(p, pattern, limit=30):
    """Reads the agent's output until a line matches; returns the text so far."""
    out = ""
    deadline = time.time() + limit
    while time.time() < deadline:
        chunk = read_some(p)
        if chunk:
            out += chunk
            if re.search(pattern, out, re.M):
                return out
        elif chunk == "" or p.poll() is not None:
            break
        else:
            time.sleep(0.05)
    return out


def finish(p, limit=20):
    out = ""
    deadline = time.time() + limit
    while True:
        chunk = read_some(p)
        if chunk:
            out += chunk
            continue
        if chunk == "":
            break
        if time.time() > deadline:
            p.kill()
            break
        time.sleep(0.05)
    p.wait()
    return p.returncode, out


# ---------------------------------------------------------------- exit statuses
def exit_statuses():
    api = Standin("api-status")
    closed = "http://127.0.0.1:1/api"
    nobody = 65534
    lax_helper = os.path.join(WORK, "lax-helper")
    with open(lax_helper, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(lax_helper, 0o777)
    held_lock = os.path.join(WORK, "held-lock")
    os.makedirs(held_lock)
    open(os.path.join(held_lock, "qm-docdb-query_7"), "w").close()
    flock = subprocess.Popen(["flock", os.path.join(held_lock, "qm-docdb-query_7"), "sleep", "60"])
    children.append(flock)
    time.sleep(0.3)

    # name, args (beyond the base), user, status, exact message (regex on the output), log file expected
    cases = [
        ("no options at all", None, None, 1, r"^\S+ \S+ \[FATAL\] pid\[\d+\] host-id flag required\.$", False),
        ("nobody, no token, bad proxy: privileges first", ["--proxy-uri=bogus://x"], nobody, 9,
         r"\[FATAL\] pid\[\d+\] need to run as root / elevated admin$", False),
        ("nobody with a helper others may write", ["--api-token=t", "--pcap-helper=" + lax_helper], nobody, 9,
         r"\[FATAL\] pid\[\d+\] pcap-helper \"%s\" invalid: File permissions for \"%s\" are \"rwxrwxrwx\" and "
         r"that's more permissive than \"rwxr-xr--\"$" % (re.escape(lax_helper), re.escape(lax_helper)), False),
        ("root, no token, bad proxy: token before proxy", ["--proxy-uri=bogus://x"], None, 3,
         r"\[FATAL\] pid\[\d+\] api-token flag required\.$", False),
        ("token and bad proxy", ["--api-token=t", "--proxy-uri=bogus://x"], None, 4,
         r"\[FATAL\] pid\[\d+\] bad proxy: unknown scheme bogus$", False),
        # a proxy password holding '/', '?', '#', '@' and percent-encoded bytes never shows
        ("bad proxy with a password", ["--api-token=t", "--proxy-uri=http://u5er:pW1/%2FpW2?#@proxy:port"], None, 4,
         r"\[FATAL\] pid\[\d+\] bad proxy: parse URL: invalid port \":port\" after host$", False),
        ("proxy with a password", ["--api-token=t", "--proxy-uri=http://u5er:pW1/p@W2?#%41@127.0.0.1:1",
                                   "--api-uri=" + closed], None, 7,
         r"\[INFO\] pid\[\d+\] outbound HTTPS through http://xxxxx@127\.0\.0\.1:1$", False),
        ("API down", ["--api-token=t", "--api-uri=" + closed], None, 7,
         r"\[FATAL\] pid\[\d+\] failed to get config from the API: .*127\.0\.0\.1.*$", False),
        ("no binding, written to the log", ["--api-token=t"], None, 1,
         r"\[FATAL\] pid\[\d+\] binding flag required\.$", True),
        ("unknown capture mode", ["--api-token=t", "--binding=127.0.0.1:27017", "--capture-mode=fast"], None, 1,
         r"\[FATAL\] pid\[\d+\] Unknown capture mode$", True),
        ("bad sample filter pattern", ["--api-token=t", "--binding=127.0.0.1:27017", "--query-whitelist-pattern=("],
         None, 1, r"\[FATAL\] pid\[\d+\] Invalid whitelist pattern: missing \)", True),
        ("bad element of a binding list", ["--api-token=t", "--binding=127.0.0.1:27017,127.0.0.1:99999"], None, 1,
         r"\[FATAL\] pid\[\d+\] invalid binding", True),
        ("another instance holds the lock", ["--api-token=t", "--binding=127.0.0.1:27017", "--dump-file=" + SAMPLE,
                                             "--lock-dir=" + held_lock], None, 5,
         r"^another instance appears to be running$", True),
        ("capture file read to its end", ["--api-token=t", "--binding=10.1.0.1:27017", "--dump-file=" + SAMPLE],
         None, 0, r"\[INFO\] pid\[\d+\] qm-docdb-query version 1\.9\.124 exiting main$", True),
        ("version", ["--version"], None, 0, r"^qm-docdb-query version 1\.9\.124$", False),
    ]
    for name, extra, user, status, message, logfile in cases:
        d, args = base_args("status-" + re.sub(r"\W+", "-", name), api.uri)
        if user:
            os.chown(d, user, user)
            os.chown(os.path.join(d, "log"), user, user)
        if extra is None:
            args = ["--config-file-strict=false", "--log-dir=" + os.path.join(d, "log")]
        else:
            args = args + extra
        rc, out, err = run(args, user=user)
        text = out + err
        log = os.path.join(d, "log", "qm-docdb-query_7.log")
        if os.path.exists(log):
            text += open(log).read()
        check(rc == status, "%s: status %d (got %d)" % (name, status, rc), text)
        check(re.search(message, text, re.M) is not None, "%s: message" % name, text)
        check(os.path.exists(log) == logfile, "%s: log file %s" % (name, "written" if logfile else "not created"),
              text)
        check(not re.search(r"u5er|pW1|pW2", text), "%s: no proxy user or password shown" % name, text)
    flock.kill()
    # The API's settings: paths and executables are refused, max-conn is taken,
    # dyn-sample-text is kept, help from the API is ignored.
    cfg = Standin("api-config", config_json=json.dumps(
        {"max-conn": "77", "log-dir": "/tmp/qm-evil-logs", "pcap-helper": "/tmp/evil", "dyn-sample-text": "true",
         "help": "true"}))
    d, args = base_args("api-config", cfg.uri)
    rc, out, err = run(args + ["--api-token=t", "--binding=10.1.0.1:27017", "--dump-file=" + SAMPLE,
                               "--log-type=stderr"])
    check(rc == 0, "API settings: runs (status %d)" % rc, err)
    check("maxConn=77" in err, "API settings: max-conn taken", err)
    for n in ("log-dir", "pcap-helper", "help"):
        check(re.search(r"\[WARN\] .*%s.*ignored" % n, err) is not None, "API settings: %s ignored with a WARN" % n, err)
    check(not os.path.exists("/tmp/qm-evil-logs"), "API settings: no log under the API's directory")
    cfg.stop()
    api.stop()


# ---------------------------------------------------------------- signals
def signals_():
    api = Standin("api-signals")
    for name, sigs, text in [("terminated", [signal.SIGTERM], "terminated"),
                             ("interrupt", [signal.SIGINT], "interrupt"),
                             ("hangup", [signal.SIGHUP], "hangup"),
                             # pending together, the lower-numbered one is taken first
                             ("two signals", [signal.SIGTERM, signal.SIGINT], "(?:terminated|interrupt)")]:
        d, args = base_args("sig-" + name.replace(" ", "-"), api.uri)
        p = start(args + ["--api-token=t", "--binding=10.1.0.1:27017", "--dump-file=" + held_capture("sig-" + name[:3]),
                          "--log-type=stderr"])
        out = wait_line(p, r"creating qm-docdb-query sniffer agent for file")
        before = len(api.requests())
        for s in sigs:
            p.send_signal(s)
        rc, rest = finish(p)
        out += rest
        lines = re.findall(r"^.*exiting on .*$", out, re.M)
        check(rc == 0, "signal %s: status 0 (got %s)" % (name, rc), out)
        check(len(lines) == 1 and re.search(
            r"\[INFO\] pid\[\d+\] qm-docdb-query version 1\.9\.124 exiting on %s \[event:sent\] $" % text, lines[0])
              is not None, "signal %s: one exit line" % name, out)
        events = [r for r in api.requests()[before:] if r["method"] == "POST" and r["path"].endswith("/events")]
        shutdown = [e for e in events if "Agent Shutdown" in e["body"]]
        check(len(shutdown) == 1 and re.search(r"qm-docdb-query 1\.9\.124 stopped: signal received \(%s\)" % text,
                                                shutdown[0]["body"]) is not None,
              "signal %s: one Agent Shutdown event at the API" % name, json.dumps(events))
    # An API that never answers: the exit comes after 5.5 s, still status 0.
    d, args = base_args("sig-never", api.uri)
    p = start(args + ["--api-token=t", "--binding=10.1.0.1:27017", "--dump-file=" + held_capture("sig-never"),
                      "--log-type=stderr"])
    out = wait_line(p, r"creating qm-docdb-query sniffer agent for file")
    time.sleep(1)
    api.mode("never")
    t0 = time.time()
    p.send_signal(signal.SIGTERM)
    rc, rest = finish(p, 30)
    took = time.time() - t0
    out += rest
    check(rc == 0, "API never answers: status 0 (got %s)" % rc, out)
    check(re.search(r"exiting on terminated \[event:timeout\] $", out, re.M) is not None,
          "API never answers: [event:timeout]", out)
    check(5.0 <= took < 15, "API never answers: exit after the 5.5 s bound (%.1f s)" % took)
    api.stop()


# ---------------------------------------------------------------- lock
def lock_cases():
    api = Standin("api-lock")
    lockdir = os.path.join(WORK, "lock-shared")
    d, args = base_args("lock-first", api.uri, lock_dir=lockdir)
    common = ["--api-token=t", "--binding=10.1.0.1:27017", "--log-type=stderr"]
    first = start(args + common + ["--dump-file=" + held_capture("lock-first")])
    wait_line(first, r"creating qm-docdb-query sniffer agent for file")
    _, args2 = base_args("lock-second", api.uri, lock_dir=lockdir)
    rc, out, err = run(args2 + common + ["--dump-file=" + SAMPLE])
    check(rc == 5 and err == "another instance appears to be running\n",
          "lock: a second instance exits 5 with the text (got %d)" % rc, out + err)
    rc, out, err = run(args2 + common + ["--dump-file=" + SAMPLE], env={"__QM_SUPERVISOR": "1"})
    check(rc == 0, "lock: __QM_SUPERVISOR=1 takes no lock (got %d)" % rc, err)
    _, args8 = base_args("lock-other-host", api.uri, host_id=8, lock_dir=lockdir)
    rc, out, err = run(args8 + common + ["--dump-file=" + SAMPLE])
    check(rc == 0, "lock: another host-id runs (got %d)" % rc, err)
    first.kill()
    first.wait()
    rc, out, err = run(args2 + common + ["--dump-file=" + SAMPLE])
    check(rc == 0, "lock: after kill -9 a new start runs (got %d)" % rc, err)
    # A lock directory others may write, with a planted symlink: refused, target not created.
    shared = os.path.join(WORK, "lock-1777")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    target = os.path.join(WORK, "symlink-target")
    os.symlink(target, os.path.join(shared, "qm-docdb-query_7"))
    _, args3 = base_args("lock-planted", api.uri, lock_dir=shared)
    rc, out, err = run(args3 + common + ["--dump-file=" + SAMPLE])
    check(rc == 1 and re.search(r"\[FATAL\] .*unsafe locking directory \(%s\): writable by group or others"
                                % re.escape(shared), err) is not None,
          "lock: a planted symlink in a directory others may write is refused (got %d)" % rc, err)
    check(not os.path.lexists(target), "lock: the symlink's target is not created")
    # A lock directory that cannot be created.
    _, args4 = base_args("lock-nodir", api.uri, lock_dir="/proc/qm-no-such/lock")
    rc, out, err = run(args4 + common + ["--dump-file=" + SAMPLE])
    check(rc == 1 and "error creating locking directory (/proc/qm-no-such/lock)" in err,
          "lock: a directory that cannot be created is FATAL naming it (got %d)" % rc, err)
    # An agent that is not root starts twice in a row (its 0400 lock file is reopened read-only).
    nobody = 65534
    home = os.path.join(WORK, "lock-nobody")
    os.makedirs(home)
    os.chown(home, nobody, nobody)
    for i in (1, 2):
        _, argsn = base_args("lock-nobody-run%d" % i, api.uri, lock_dir=os.path.join(home, "lock"))
        rc, out, err = run(argsn + common + ["--dump-file=" + SAMPLE], user=nobody)
        check(rc == 0, "lock: a non-root agent, start %d (got %d)" % (i, rc), err)
    api.stop()


# ---------------------------------------------------------------- profiling
def profiling():
    api = Standin("api-prof")
    d, args = base_args("prof-cpu", api.uri)
    p = start(args + ["--api-token=t", "--binding=10.1.0.1:27017", "--log-type=stderr", "--profiling=cpu/1s",
                      "--dump-file=" + held_capture("prof")])
    out = wait_line(p, r"sent cpu profile", 40)
    p.send_signal(signal.SIGTERM)
    rc, rest = finish(p)
    out += rest
    check("will send cpu profile every 1s" in out, "profiling cpu/1s: announced", out)
    uploads = [r for r in api.requests() if r["method"] == "POST" and r["path"].endswith("/profiles/cpu")]
    check(len(uploads) >= 1, "profiling cpu/1s: uploaded", out)
    if uploads:
        prof = os.path.join(WORK, "cpu.prof")
        with open(prof, "wb") as f:
            f.write(base64.b64decode(json.loads(uploads[0]["body"])))
        r = subprocess.run(["google-pprof", "--raw", AGENT, prof], capture_output=True, text=True, errors="replace", timeout=120)
        check(r.returncode == 0 and "--- symbol" in r.stdout and "--- profile" in r.stdout,
              "profiling cpu/1s: google-pprof --raw reads the profile", r.stderr + r.stdout[:2000])
        check(b"t\x00" not in b"" and "--api-token" not in open(prof, "rb").read().decode("latin-1"),
              "profiling: the command line is not in the profile")
    for spec, msg in [("cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be above 0"),
                      ("cpu/abc", "prof: bad duration in option 'cpu/abc': "),
                      ("disk/30s", "prof: bad profile type in option 'disk/30s'"),
                      ("cpu30s", "prof: option 'cpu30s' isn't type/duration")]:
        d, args = base_args("prof-bad-" + re.sub(r"\W+", "-", spec), api.uri)
        p = start(args + ["--api-token=t", "--binding=10.1.0.1:27017", "--log-type=stderr", "--profiling=" + spec,
                          "--dump-file=" + held_capture("prof-bad-" + re.sub(r"\W+", "-", spec))])
        out = wait_line(p, re.escape(msg), 20)
        time.sleep(1)
        alive = p.poll() is None
        p.send_signal(signal.SIGTERM)
        rc, rest = finish(p)
        out += rest
        check(re.search(r"\[INFO\] pid\[\d+\] " + re.escape(msg), out) is not None and alive and rc == 0,
              "profiling %s: rejected, the agent runs on" % spec, out)
    api.stop()


try:
    if not os.path.exists(SAMPLE) or not os.access(AGENT, os.X_OK):
        print("agent or sample capture not built")
        sys.exit(1)
    if "statuses" not in os.environ.get("QM_E2E_SKIP", ""):
        exit_statuses()
    signals_()
    lock_cases()
    if shutil.which("google-pprof"):
        profiling()
    else:
        print("SKIP profiling: google-pprof (Debian google-perftools) is not installed")
finally:
    for c in children:
        if c.poll() is None:
            c.kill()
            c.wait()
    shutil.rmtree(WORK, ignore_errors=True)

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
