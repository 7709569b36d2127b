#!/usr/bin/env python3
"""Prints the CPU time a fixed loop takes on each CPU of this machine (scripts/bench).

  cpu-speed.py LABEL

prints "LABEL: cpu0=N cpu1=N ..." in ms, the median of three runs per CPU.

The agent's figures are CPU time per event, so they scale with the speed of
the CPU its threads ran on. On a virtual machine the CPUs need not be equally
fast, nor stay so: when the host gives a virtual CPU less of its time and the
guest does not count that time as stolen, the same work shows as more CPU
time. This line, printed before and after the measurements, shows the state
the figures were taken in.
"""
import os
import statistics
import sys
import time

LOOP = 2_000_000


def loop_ms():
    t0 = time.process_time()
    x = 0
    for i in range(LOOP):
        x += i
    return (time.process_time() - t0) * 1000


def on_cpu(cpu):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.sched_setaffinity(0, {cpu})
            ms = statistics.median(loop_ms() for _ in range(3))
            os.write(w, ("%.0f" % ms).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return out or "?"


if __name__ == "__main__":
    label = sys.argv[1] if len(sys.argv) > 1 else "machine.cpu_loop_ms"
    cpus = sorted(os.sched_getaffinity(0))
    print("%s: %s" % (label, " ".join("cpu%d=%s" % (c, on_cpu(c)) for c in cpus)))
