#!/usr/bin/env python3
"""qm-top in a pseudo-terminal of 80x24: the screen shows the header and the
top digest's text, no line runs past the last column, the sort and pause keys
change the header, a resize redraws at the new size, and q restores the
terminal and ends with status 0.

Standalone it serves a window document recorded from the agent
(tests/data/top/window.json) on a Unix socket of a scratch run directory;
top_e2e.py runs the same checks against the live agent.

Usage: top_pty_test.py BUILD_DIR SOURCE_DIR
"""
import fcntl
import json
import os
import pty
import re
import select
import signal
import socket
import struct
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livelib as L  # noqa: E402


class Screen:
    """The few terminal sequences qm-top writes, applied to a grid of cells:
    cursor position, erase to end of line and of screen, clear, the
    alternate screen and cursor visibility. Text written past the last column
    or below the last row is recorded as an overflow."""

    def __init__(self, cols, rows):
        self.resize(cols, rows)
        self.alternate = False
        self.overflows = []
        self.buf = b""

    def resize(self, cols, rows):
        self.cols, self.rows = cols, rows
        self.grid = [[" "] * cols for _ in range(rows)]
        self.r = self.c = 0

    def feed(self, data):
        self.buf += data
        # keep an incomplete UTF-8 sequence or escape for the next read
        cut = len(self.buf)
        tail = self.buf[-4:]
        for k in range(len(tail)):
            b = tail[k]
            if b >= 0xC0:
                need = 2 if b < 0xE0 else 3 if b < 0xF0 else 4
                if len(tail) - k < need:
                    cut = len(self.buf) - (len(tail) - k)
        esc = self.buf.rfind(b"\x1b")
        if esc >= 0 and not re.match(rb"\x1b\[[?0-9;]*[A-Za-z]", self.buf[esc:]):
            cut = min(cut, esc)
        text = self.buf[:cut].decode("utf-8", "replace")
        self.buf = self.buf[cut:]
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                m = re.match(r"\x1b\[([?0-9;]*)([A-Za-z])", text[i:])
                if not m:
                    i += 1
                    continue
                self.csi(m.group(1), m.group(2))
                i += m.end()
                continue
            if ch == "\r":
                self.c = 0
            elif ch == "\n":
                self.r += 1
            elif ord(ch) < 0x20:
                pass
            else:
                if self.c >= self.cols or self.r >= self.rows:
                    self.overflows.append((self.r, self.c, ch))
                else:
                    self.grid[self.r][self.c] = ch
                self.c += 1
            i += 1

    def csi(self, params, final):
        if final == "H":
            parts = [int(p) if p else 1 for p in params.split(";")] if params else [1, 1]
            self.r, self.c = parts[0] - 1, (parts[1] if len(parts) > 1 else 1) - 1
        elif final == "K" and self.r < self.rows:
            for c in range(min(self.c, self.cols), self.cols):
                self.grid[self.r][c] = " "
        elif final == "J":
            if params == "2":
                self.grid = [[" "] * self.cols for _ in range(self.rows)]
                # qm-top clears the screen when it learns of a resize: what
                # it drew before, for the old size, no longer counts.
                self.overflows = []
            else:
                if self.r < self.rows:
                    for c in range(min(self.c, self.cols), self.cols):
                        self.grid[self.r][c] = " "
                for r in range(self.r + 1, self.rows):
                    self.grid[r] = [" "] * self.cols
        elif params == "?1049" and final in "hl":
            self.alternate = final == "h"

    def lines(self):
        return ["".join(row).rstrip() for row in self.grid]

    def text(self):
        return "\n".join(self.lines())


class Top:
    """qm-top running in a pseudo-terminal of the given size."""

    def __init__(self, binary, args, cols=80, rows=24):
        self.screen = Screen(cols, rows)
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["LANG"] = os.environ["LC_ALL"] = "C.UTF-8"
            os.environ["TERM"] = "xterm"
            os.execv(binary, [binary] + args)
        self.pid, self.fd = pid, fd
        self.set_size(cols, rows)
        self.status = None

    def set_size(self, cols, rows):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.screen.resize(cols, rows)

    def pump(self, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    return
                if not data:
                    return
                self.screen.feed(data)

    def wait_screen(self, pred, limit):
        deadline = time.time() + limit
        while time.time() < deadline:
            self.pump(0.2)
            if pred(self.screen.text()):
                return True
        return pred(self.screen.text())

    def key(self, k):
        os.write(self.fd, k.encode())

    def finish(self, limit=5):
        deadline = time.time() + limit
        while time.time() < deadline:
            self.pump(0.1)
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
                return self.status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        return None

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(self.fd)


def check_view(check, binary, args, doc):
    """The checks of the terminal view against the document it shows: doc is
    the window as qm-top --once --json gives it."""
    digests = [d for d in doc["digests"] if not d.get("other")]
    top = max(digests, key=lambda d: d["total_us"]) if digests else None
    t = Top(binary, args, 80, 24)
    try:
        ok = t.wait_screen(lambda s: "queries/s" in s and "DIGEST" in s, 10)
        check(ok, "the 80x24 screen shows the header and the column heads", t.screen.text())
        check(t.screen.alternate, "the view runs on the alternate screen")
        lines = t.screen.lines()
        check(lines[0].startswith("qm-top") and "sorted by total" in lines[0], "line 1 names the sort", lines[0])
        check(re.search(r"aggregator \S+ .*check-in", lines[2]) is not None, "the header has the peer states", lines[2])
        if top:
            want = top["digest"][:20]
            row = next((l for l in lines[5:] if want in l), None)
            check(row is not None and lines[5:].index(row) == 0,
                  "the first row shows the top digest's text (%r)" % want, t.screen.text())
        check(not t.screen.overflows, "nothing is written past column 80 or row 24 (%d cells)" %
              len(t.screen.overflows))
        t.key("c")
        check(t.wait_screen(lambda s: "sorted by count" in s, 5), "c sorts by count", t.screen.text())
        t.key(" ")
        check(t.wait_screen(lambda s: "[paused]" in s, 5), "space pauses", t.screen.text())
        t.key(" ")
        t.set_size(60, 12)
        os.kill(t.pid, signal.SIGWINCH)  # the kernel sends it too; twice does no harm
        # Until the frame drawn for the new size (a frame for the old size may
        # still be on its way when the size changes).
        ok = t.wait_screen(lambda s: "queries/s" in s and "[paused]" not in s and not t.screen.overflows, 5)
        lines = t.screen.lines()
        check(ok and not t.screen.overflows and len(lines) == 12 and "DIGEST" in t.screen.text(),
              "after a resize to 60x12 the view is redrawn within it", t.screen.text())
        t.key("q")
        st = t.finish()
        check(st == 0, "q ends qm-top with status 0 (got %s)" % st)
        check(not t.screen.alternate, "the normal screen is restored")
    finally:
        t.close()


def serve(path, payload, stop):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o600)
    srv.listen(4)
    srv.settimeout(0.2)
    while not stop.is_set():
        try:
            c, _ = srv.accept()
        except socket.timeout:
            continue
        with c:
            c.sendall(payload)
    srv.close()


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    binary = os.path.join(build, "qm-top")
    with open(os.path.join(source, "tests", "data", "top", "window.json"), "rb") as f:
        payload = f.read()
    w = L.Work("qm-top-pty-")
    stop = threading.Event()
    th = threading.Thread(target=serve, args=(w.path("qm-top_1.sock"), payload, stop))
    th.start()
    try:
        check_view(w.check, binary, ["--run-dir", w.dir], json.loads(payload))
    finally:
        stop.set()
        th.join(5)
        w.close()
    return w.result()


if __name__ == "__main__":
    sys.exit(main())
