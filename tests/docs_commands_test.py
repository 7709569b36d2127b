#!/usr/bin/env python3
"""Runs every shell block of README.md and docs/*.md marked runnable.

usage: docs_commands_test.py BUILD_DIR SOURCE_DIR

Each ```sh block must carry a marker on the line just above its fence:

    <!-- doc-test: run -->              run it (bash -eo pipefail), status 0, no FATAL line
    <!-- doc-test: skip: REASON -->     not run, and why (installs packages, needs a server, ...)

An unmarked block fails the test. A runnable block runs in a fresh temporary
directory holding `build` (the build under test), `scripts` and `tests` (the
sources) and `mongo.pcap` (a capture of a real driver, node-basic, standing in
for "the capture you took"), with the build directory first on PATH. Commands
that talk to the API point it at a closed loopback port; nothing leaves the host.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"<!--\s*doc-test:\s*(run|skip:\s*(.+?))\s*-->")
FENCE = re.compile(r"^```(sh|bash|shell|console)\s*$")


def blocks(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    i = 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            mark = MARK.search(lines[i - 1]) if i > 0 else None
            j = i + 1
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            yield i + 1, mark, "\n".join(lines[i + 1:j])
            i = j
        i += 1


def main():
    build, src = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    docs = [os.path.join(src, "README.md")] + sorted(
        os.path.join(src, "docs", f) for f in os.listdir(os.path.join(src, "docs")) if f.endswith(".md"))
    failures, ran, skipped = [], 0, 0
    for doc in docs:
        rel = os.path.relpath(doc, src)
        for line, mark, body in blocks(doc):
            where = f"{rel}:{line}"
            if not mark:
                failures.append(f"{where}: shell block without a doc-test marker (run, or skip with a reason)")
                continue
            if mark.group(1) != "run":
                if not mark.group(2).strip():
                    failures.append(f"{where}: skipped without a reason")
                skipped += 1
                continue
            work = tempfile.mkdtemp(prefix="qm-doctest-")
            try:
                os.symlink(build, os.path.join(work, "build"))
                for d in ("scripts", "tests"):
                    os.symlink(os.path.join(src, d), os.path.join(work, d))
                shutil.copy(os.path.join(src, "tests/data/drivers/node-basic.pcap"), os.path.join(work, "mongo.pcap"))
                env = dict(os.environ, PATH=build + os.pathsep + os.environ.get("PATH", ""), BUILD_DIR=build)
                try:
                    p = subprocess.run(["bash", "-eo", "pipefail", "-c", body], cwd=work, env=env,
                                       capture_output=True, text=True, timeout=240)
                except subprocess.TimeoutExpired:
                    failures.append(f"{where}: still running after 240 s")
                    continue
                out = p.stdout + p.stderr
                if p.returncode != 0:
                    failures.append(f"{where}: exit status {p.returncode}:\n{body}\n--- output (end):\n{out[-3000:]}")
                elif "[FATAL]" in out:
                    failures.append(f"{where}: a FATAL line:\n{body}\n--- output (end):\n{out[-3000:]}")
                else:
                    ran += 1
                    print(f"ok {where}")
            finally:
                shutil.rmtree(work, ignore_errors=True)
    print(f"docs commands: {ran} blocks ran, {skipped} skipped with a reason, {len(failures)} failed")
    if failures:
        print("\n\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
