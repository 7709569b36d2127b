// qm-top: what the database is doing now, from the running agent's live
// window (the last 60 seconds of its per-second results), like top.
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/format.h"
#include "livewindow/socket.h"
#include "report/report.h"
#include "top/screen.h"
#include "top/view.h"

namespace {

using namespace qm;

const char* kUsage =
    "usage: qm-top [--run-dir DIR] [--host-id N] [--once [--json]] [--sort KEY]\n"
    "\n"
    "Shows what the database is doing now: the queries the running agent\n"
    "(qm-docdb-query) saw in the last 60 seconds, by digest, refreshed every second.\n"
    "It reads the agent's live window from the socket qm-top_<host-id>.sock in the\n"
    "agent's run directory (readable by the agent's user and root only).\n"
    "\n"
    "options:\n"
    "  --run-dir DIR   the agent's run-dir option (default $QM_RUN_DIR, else\n"
    "                  /var/run/quillmarrow)\n"
    "  --host-id N     the agent's host-id, when several agents share the run\n"
    "                  directory (default $QM_HOST_ID)\n"
    "  --once          print the window once as a plain table and exit\n"
    "  --json          with --once: print the window's JSON document instead\n"
    "  --sort KEY      total (response time, default), count, p99 or errors\n"
    "  --help          this text\n"
    "\n"
    "keys: t, c, p, e sort by total time, count, p99, errors; space pauses and\n"
    "resumes; q quits.\n";

// These defaults hold until parseArgs applies first the environment, then the command line. An
// empty hostId means the agent is to be found by looking in runDir.
struct Args {
  std::string runDir = "/var/run/quillmarrow";
  std::string hostId;
  bool once = false, json = false, help = false;
  report::SortBy sort = report::SortBy::Total;
};

bool parseArgs(int argc, char** argv, Args& a, std::string& err) {
  // The environment is read before the arguments, so an option overrides its variable. A variable
  // that is set but empty counts as unset.
  if (const char* e = std::getenv("QM_RUN_DIR"); e && *e) a.runDir = e;
  if (const char* e = std::getenv("QM_HOST_ID"); e && *e) a.hostId = e;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i], value;
    bool hasValue = false;
    // Splits --name=value at the first '=', so the value itself may contain more of them:
    // --run-dir=/a=b gives /a=b.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    // Yields the value of the current option: the part after '=' if there was one, else the next
    // argument. In the second case it advances the loop's i, so the value is not parsed as an
    // option itself.
    auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        err = arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--once") a.once = true;
    else if (arg == "--json") a.json = true;
    else if (arg == "--help" || arg == "-h") a.help = true;
    else if (arg == "--run-dir") {
      if (!take()) return false;
      a.runDir = value;
    } else if (arg == "--host-id") {
      if (!take()) return false;
      a.hostId = value;
    } else if (arg == "--sort") {
      if (!take()) return false;
      if (!report::ParseSortBy(value, a.sort)) {
        err = "invalid value \"" + value + "\" for --sort: want total, count, p99 or errors";
        return false;
      }
    } else {
      err = "unknown argument " + arg;
      return false;
    }
  }
  // Checked after the loop so that --json and --once may come in either order.
  if (a.json && !a.once) {
    err = "--json goes with --once";
    return false;
  }
  // socketPath converts this text with strtoull and no error check, so anything but digits has to
  // be refused here. The check also covers a value that came from QM_HOST_ID.
  if (!a.hostId.empty() && a.hostId.find_first_not_of("0123456789") != std::string::npos) {
    err = "invalid value \"" + a.hostId + "\" for --host-id: not a number";
    return false;
  }
  return true;
}

// The socket of the agent, or an error text.
bool socketPath(const Args& a, std::string& path, std::string& err) {
  // With a host id the path is built without looking for the socket, so an agent that is not
  // running is reported by fetch, not here.
  if (!a.hostId.empty()) {
    path = livewindow::SocketPath(a.runDir, std::strtoull(a.hostId.c_str(), nullptr, 10));
    return true;
  }
  auto found = livewindow::FindSockets(a.runDir);
  if (found.empty()) {
    err = "no agent running with run-dir " + a.runDir + " (no qm-top_*.sock there; is qm-docdb-query running, "
          "and is this its run-dir?)";
    return false;
  }
  // Picking one of several agents could show the wrong database, so the error lists the host ids
  // to choose from, for example "(1, 2)".
  if (found.size() > 1) {
    err = "several agents run with run-dir " + a.runDir + ": choose one with --host-id (";
    for (size_t i = 0; i < found.size(); i++) err += (i ? ", " : "") + std::to_string(found[i].first);
    err += ")";
    return false;
  }
  path = found[0].second;
  return true;
}

// The document, or an error text that says what to do.
bool fetch(const Args& a, const std::string& path, std::string& doc, std::string& err) {
  // This call blocks the interactive loop while it waits, so keys and redraws are held up until it
  // returns.
  auto r = livewindow::Fetch(path, 3 * base::Second);
  switch (r.failure) {
    case livewindow::FetchFailure::None:
      doc = std::move(r.document);
      return true;
    case livewindow::FetchFailure::Absent:
    case livewindow::FetchFailure::Refused:
      err = "no agent running with run-dir " + a.runDir + " (" + r.err.Text() + ")";
      return false;
    case livewindow::FetchFailure::Permission:
      err = "permission denied on " + path + ": run qm-top as the agent's user or root (" + r.err.Text() + ")";
      return false;
    case livewindow::FetchFailure::Other:
      break;
  }
  err = r.err.Text();
  return false;
}

// ------------------------------------------------------------ terminal
volatile std::sig_atomic_t resized = 1, stopRequested = 0;
// The settings to restore on exit; leaveTerminal uses them only while rawMode is true, that is,
// after enterTerminal has changed the terminal.
termios saved{};
bool rawMode = false;

// The handlers only set a flag, since little else is allowed inside a signal handler. The loop in
// interactive does the actual work.
void onWinch(int) { resized = 1; }
void onStop(int) { stopRequested = 1; }

// Continues after a short write or an interrupting signal, and gives up silently on any other
// error, since there is nowhere left to draw.
void writeAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Runs both at the end of interactive and through atexit; clearing rawMode makes the second call
// do nothing.
void leaveTerminal() {
  if (!rawMode) return;
  // Shows the cursor and leaves the alternate screen, which brings back what the terminal showed
  // before.
  writeAll("\033[?25h\033[?1049l");
  ::tcsetattr(0, TCSAFLUSH, &saved);
  rawMode = false;
}

bool enterTerminal() {
  if (::tcgetattr(0, &saved) != 0) return false;
  termios raw = saved;
  // Without ICANON keys arrive without Enter, and without ECHO they do not appear on the screen.
  // ISIG stays as it was, so Ctrl-C normally still raises SIGINT and ends the loop through onStop.
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  // With VMIN and VTIME both 0 a read never waits; the waiting is done by poll.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSAFLUSH, &raw) != 0) return false;
  rawMode = true;
  std::atexit(leaveTerminal);
  writeAll("\033[?1049h\033[?25l\033[2J");
  return true;
}

// Leaves cols and rows untouched when the size is unknown or zero, so the 80 by 24 of
// ScreenOptions or the last known size stays in force.
void terminalSize(size_t& cols, size_t& rows) {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
}

std::string clock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S UTC", &tm);
  return buf;
}

// Places each line by its 1-based row number instead of ending it with a newline, which would
// scroll the screen at the bottom row. Each line erases its own remainder, and the whole frame
// goes out together to limit flicker.
void draw(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += base::Sprintf("\033[%d;1H", int64_t(i + 1)) + lines[i] + "\033[K";
  out += "\033[J";
  writeAll(out);
}

int interactive(const Args& a, const std::string& path, top::View view) {
  if (!::isatty(0) || !::isatty(1)) {
    std::fputs("qm-top: not a terminal: use --once (or --once --json) for scripts\n", stderr);
    return 2;
  }
  // Without this call the program stays in the "C" locale and nl_langinfo would not report the
  // user's character set.
  std::setlocale(LC_CTYPE, "");
  top::ScreenOptions o;
  o.sort = a.sort;
  o.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  o.clock = clock();
  struct sigaction sa{};
  sa.sa_handler = onWinch;
  ::sigaction(SIGWINCH, &sa, nullptr);
  sa.sa_handler = onStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  if (!enterTerminal()) {
    std::fputs("qm-top: cannot set up the terminal\n", stderr);
    return 1;
  }
  // The caller has already fetched the first view, so the next fetch is due one second from now.
  // The monotonic clock keeps the schedule unaffected by changes to the system time.
  timespec nextFetch{};
  ::clock_gettime(CLOCK_MONOTONIC, &nextFetch);
  nextFetch.tv_sec += 1;
  bool dirty = true;
  while (!stopRequested) {
    // The flag starts as 1, so the first pass measures the terminal before anything is drawn. It
    // is cleared before measuring, so a resize that arrives meanwhile causes another pass.
    if (resized) {
      resized = 0;
      terminalSize(o.cols, o.rows);
      writeAll("\033[2J");
      dirty = true;
    }
    if (dirty) {
      draw(top::Screen(view, o));
      dirty = false;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds until the next fetch, negative when it is overdue. From 9.7 s to 10.2 s this is
    // 1 * 1000 + (-500) = 500.
    int64_t waitMs = (nextFetch.tv_sec - now.tv_sec) * 1000 + (nextFetch.tv_nsec - now.tv_nsec) / 1000000;
    pollfd p{0, POLLIN, 0};
    // A signal ends the poll early. The cap of 1000 ms also bounds the wait when a flag was set
    // just before poll began.
    int n = ::poll(&p, 1, int(std::max<int64_t>(0, std::min<int64_t>(waitMs, 1000))));
    if (n > 0) {
      char keys[64];
      ssize_t got = ::read(0, keys, sizeof keys);
      if (got == 0) break;  // the terminal is gone
      for (ssize_t i = 0; i < got; i++) {
        switch (keys[i]) {
          case 'q': case 'Q': stopRequested = 1; break;
          case 't': o.sort = report::SortBy::Total; break;
          case 'c': o.sort = report::SortBy::Count; break;
          case 'p': o.sort = report::SortBy::P99; break;
          case 'e': o.sort = report::SortBy::Errors; break;
          case ' ': o.paused = !o.paused; break;
          // This continues the for loop over the keys, so an unknown key does not cause a redraw.
          default: continue;
        }
        dirty = true;
      }
      // Redraws with the new sort order or pause state first; a fetch that is due happens on a
      // later pass.
      continue;
    }
    if (n < 0 || waitMs > 0) continue;  // a signal, or not yet time
    // Steps from the planned time, not from now, so small delays do not add up. After a long delay
    // the next line restarts the schedule at now, which avoids a burst of fetches to catch up:
    // 10.2 becomes 11.2, and with now at 12.5 it is set to 12.5.
    nextFetch.tv_sec += 1;
    if (nextFetch.tv_sec < now.tv_sec) nextFetch = now;
    // The schedule keeps running while paused, so fetching picks up within about a second of
    // resuming.
    if (o.paused) continue;
    std::string doc, err;
    // Parsed into a separate View so that a failed fetch or parse leaves the last good one on
    // screen. The clock also changes only on success, so it shows how old those figures are.
    top::View fresh;
    if (!fetch(a, path, doc, err)) {
      o.status = "agent not answering: " + err;
    } else if (base::Error perr = top::Parse(doc, fresh)) {
      o.status = "unreadable answer: " + perr.Text();
    } else {
      view = std::move(fresh);
      o.status.clear();
      o.clock = clock();
    }
    dirty = true;
  }
  leaveTerminal();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string err;
  if (!parseArgs(argc, argv, a, err)) {
    std::fprintf(stderr, "qm-top: %s\n\n%s", err.c_str(), kUsage);
    return 2;
  }
  if (a.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string path, doc;
  // The first fetch comes before any change to the terminal, so its errors are ordinary lines on
  // stderr.
  if (!socketPath(a, path, err) || !fetch(a, path, doc, err)) {
    std::fprintf(stderr, "qm-top: %s\n", err.c_str());
    return 1;
  }
  top::View view;
  if (base::Error perr = top::Parse(doc, view)) {
    std::fprintf(stderr, "qm-top: unreadable answer from %s: %s\n", path.c_str(), perr.Text().c_str());
    return 1;
  }
  if (!a.once) return interactive(a, path, std::move(view));
  // The JSON is printed as received, but only after it has passed the same parse as the table.
  std::string out = a.json ? doc : top::Table(view, a.sort);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushing here lets a write error, such as a full disk, show in the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
