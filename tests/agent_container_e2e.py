#!/usr/bin/env python3
"""A database server in a container: the server process runs in network and
UTS namespaces of its own with a container's HOSTNAME (12 hex digits), as
container runtimes start it; the agent runs in the host's namespace with the
binding HN=<id>@(0.0.0.0:27017). It must join the server's namespace,
capture there, count every request the client (inside the namespace) sends,
and end with status 0 once the server process is gone. Two processes that
match the binding are refused (status 1).

Usage: agent_container_e2e.py BUILD_DIR SOURCE_DIR     (exit 77: skipped)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livelib as L  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
AGENT = os.path.join(BUILD, "qm-docdb-query")
CONTAINER_ID = "0123456789ab"
BINDING = "HN=%s@(0.0.0.0:27017)" % CONTAINER_ID
REQUESTS = 240

# Starts its command in new network and UTS namespaces, as a container, with
# the loopback up and the host name set; exec keeps the process id.
IN_CONTAINER = ["unshare", "--net", "--uts", "--", "sh", "-c",
                'ip link set lo up && hostname "$HOSTNAME" && exec "$0" "$@"']


def container_server(w, name):
    env = dict(os.environ, HOSTNAME=CONTAINER_ID)
    return L.start_wire_server(w, "0.0.0.0:27017", name=name, env=env, prefix=IN_CONTAINER)


def one_container(w):
    _, sock, points = L.start_aggregator(w)
    _, uri, _ = L.start_api(w)
    server = container_server(w, "server")
    agent = w.start([AGENT] + L.agent_args(w, 7, uri, sock, ["--binding=" + BINDING]), "agent")
    log = lambda: L.text(agent.log_path)  # noqa: E731
    joined = "Joined net namespace of PID %d" % server.pid
    started = L.wait_for(lambda: "creating qm-docdb-query sniffer agent for device" in log() or agent.poll() is not None, 30)
    w.check(started and agent.poll() is None and joined in log(),
            "the agent joins the server's namespace and captures there", log())
    if agent.poll() is not None:
        return
    L.wait_for(lambda: False, 1.5)  # the capture handle is open before the first packet
    # The client runs in the container's namespace, beside the server.
    sent = L.run_wire_client(w, "127.0.0.1:27017", REQUESTS, conns=3,
                             prefix=["nsenter", "--net=/proc/%d/ns/net" % server.pid])
    w.check(sent["answered"] == REQUESTS, "the client's %d requests were answered (%d)" % (REQUESTS, sent["answered"]))
    total = lambda: L.point_sums(points).get("host.totals.queries.tput", 0)  # noqa: E731
    L.wait_for(lambda: total() >= REQUESTS, 20)
    L.wait_for(lambda: False, 1.5)  # nothing more may arrive
    w.check(total() == REQUESTS, "per-second totals equal the requests sent (%d of %d)" % (total(), REQUESTS), log())

    # The server ends: the watchdog notices within 5 s and ends the agent 10 s later.
    w.stop(server)
    rc = L.wait_for(lambda: agent.poll() is not None, 40) and agent.returncode
    gone = "PID %d disappeared, exiting in 10 seconds" % server.pid
    w.check(agent.poll() is not None and agent.returncode == 0 and re.search(r"\[WARN\] .*" + re.escape(gone), log()),
            "the agent ends with status 0 when the server process is gone (status %s)" % rc, log())
    w.stop(agent)
    print("--- agent log lines of the run:")
    for line in log().splitlines():
        if any(k in line for k in ("Joined net namespace", "disappeared", "starting, binding", "Capture devices",
                                   "creating qm-docdb-query sniffer")):
            print("    " + line)


def two_containers(w):
    _, sock, _ = L.start_aggregator(w, "aggr2")
    _, uri, _ = L.start_api(w, "api2")
    a = container_server(w, "server-a")
    b = container_server(w, "server-b")
    agent = w.start([AGENT] + L.agent_args(w, 8, uri, sock, ["--binding=" + BINDING]), "agent2")
    L.wait_for(lambda: agent.poll() is not None, 30)
    out = L.text(agent.log_path)
    pids = sorted([a.pid, b.pid])
    warn = re.search(r"\[WARN\] .*Bindings %s match 2>1 PIDs: \[(\d+) (\d+)\]" % re.escape(BINDING), out)
    w.check(agent.returncode == 1 and warn is not None and sorted(int(x) for x in warn.groups()) == pids
            and re.search(r"\[FATAL\] .*invalid binding namespace", out) is not None,
            "two matching processes: the warning naming both, then status 1 (got %s)" % agent.returncode, out)
    w.stop(agent)
    w.stop(a)
    w.stop(b)


def main():
    L.need_root_tools("unshare", "nsenter", "ip", "hostname")
    if not os.access(AGENT, os.X_OK):
        print("agent not built")
        return 1
    w = L.Work("qm-container-e2e-")
    try:
        one_container(w)
        two_containers(w)
    finally:
        w.close()
    return w.result()


if __name__ == "__main__":
    sys.exit(main())
