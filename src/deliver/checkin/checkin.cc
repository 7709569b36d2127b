/*
 * Keeps one process-wide table of task states and reports it to the API. State objects write their
 * changes into the table through Update; Send copies the table and posts the copy, and SendLoop
 * decides when. Setup supplies the identity and the client, and until a client is set Send returns
 * without posting. Locks are taken in one order, a state's own mutex first and the table's second,
 * so code that holds the table's mutex must not call into a state.
 */
#include "checkin/checkin.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "apiclient/ts.h"
#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::checkin {

namespace {

// mu guards all the other fields. status.Tasks stays empty in here: Send appends the tasks to its
// copy and relies on that.
struct Table {
  std::mutex mu;
  apiclient::AgentStatus status;
  std::string agentName;
  std::shared_ptr<apiclient::Client> client;
  std::vector<std::string> order;  // names in order of first appearance
  std::map<std::string, apiclient::AgentTaskStatus> tasks;
  uint32_t lastCheckin = 0;
  std::string lastOutcome;
};
Table& table() {
  // Allocated once and never freed, so states that still check in while static objects are being
  // destroyed find a live table.
  static auto* t = new Table;
  return *t;
}

uint32_t nowTs() { return apiclient::Ts::Now(); }

// Reads four digest bytes from offset on, high byte first. The digest has 16 bytes, so offset may
// be at most 12.
uint32_t md5Word(const unsigned char* in, size_t n, int offset) {
  unsigned char d[16];
  EVP_Digest(in, n, d, nullptr, EVP_md5(), nullptr);
  return uint32_t(d[offset]) << 24 | uint32_t(d[offset + 1]) << 16 | uint32_t(d[offset + 2]) << 8 |
         uint32_t(d[offset + 3]);
}

// The handle of one named task. The status itself lives in the table under that name, so two
// handles with the same name share one entry. The fields here serve the timeout watcher, the
// subscriber and the check against use after exit; mux guards them.
class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  explicit checkinState(std::string n) : name(std::move(n)) {}

  void CondOk(bool flag) override {
    if (flag) {
      Ok();
    } else {
      Warn("");
    }
  }
  void Error(const std::string& text) override { change("Error", text); }
  void Exit() override {
    // When the exit happens while an exception unwinds the stack, Error is recorded first. Update
    // then sees Error as the previous status and keeps plain "Exited"; without this step a task
    // that was OK would end as "ExitedOK".
    if (std::uncaught_exceptions() > 0) change("Error", "fatal error");
    change("Exited", "");
  }
  std::string Get() override {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.tasks.find(name);
    return it == t.tasks.end() ? "" : it->second.Status;
  }
  std::string Name() override { return name; }
  void Ok() override { change("OK", ""); }
  void Subscribe(std::function<void(const std::string&)> f) override {
    std::lock_guard<std::mutex> g(mux);
    cb = std::move(f);
  }
  void Unfinished(const std::string& text) override { change("Unfinished", text); }
  void Warn(const std::string& text) override { change("Warn", text); }

  // Every status change made through this object passes here. The subscriber gets the text Update
  // stored, such as "ExitedOK" for "Exited". It runs with mux held, so it must not change or
  // subscribe to the same state; Get takes only the table's lock. Once the state has exited, a
  // further change throws.
  void change(const std::string& status, const std::string& event) {
    std::lock_guard<std::mutex> g(mux);
    if (exited) throw base::Panic("checkin " + status + " for exited " + name);
    std::string stored = Update(name, status, event);
    if (hasTimeout) lastTs = base::Now();
    if (status == "Exited") {
      exited = true;
      exitedCv.notify_all();
    }
    // Lets the watcher report a timeout again after the next silent period.
    timedOut = false;
    if (cb) cb(stored);
  }

  // Starts the timeout watcher, owned by this state.
  void startWatcher(base::Duration timeout) {
    // Set without the lock because the watcher does not run yet and StartWithTimeout has not
    // handed the state out.
    hasTimeout = true;
    lastTs = base::Now();
    // Captures the bare pointer, not a shared one: a shared one would keep the state alive, and
    // the watcher would not end when its last owner goes.
    watcher = base::Start([this, timeout](std::stop_token st) { watch(st, timeout); });
  }

  // Runs until the state has exited or its last owner has gone.
  void watch(const std::stop_token& st, base::Duration timeout) {
    base::Duration sleep = timeout;
    base::Time lastWarn;
    std::unique_lock<std::mutex> g(mux);
    for (;;) {
      // Releases mux while waiting, so check-ins can proceed. It wakes on exit, on a stop request
      // or when the time is up.
      exitedCv.wait_for(g, st, std::chrono::nanoseconds(sleep.ns), [&] { return exited; });
      if (exited || st.stop_requested()) return;
      base::Duration idle = base::Now().Sub(lastTs);
      if (idle >= timeout) {
        // Timeout is stored once per silent period, while the log line repeats, at most once in 60
        // s. lastWarn survives check-ins, so a task that keeps stalling and recovering does not
        // flood the log either.
        if (!timedOut) {
          timedOut = true;
          std::string stored = Update(name, "Timeout", "");
          if (cb) cb(stored);
        }
        if (lastWarn.IsZero() || base::Since(lastWarn) >= 60 * base::Second) {
          log::Warnln("checkin timeout for", name);
          lastWarn = base::Now();
        }
        sleep = timeout;
      } else {
        // Sleeps just until the deadline set by the latest check-in: with a timeout of 10 s and a
        // check-in 4 s ago, 6 s remain.
        sleep = timeout - idle;
      }
    }
  }

  std::string name;
  std::mutex mux;
  bool hasTimeout = false;
  base::Time lastTs;
  std::function<void(const std::string&)> cb;
  bool exited = false;
  bool timedOut = false;
  std::condition_variable_any exitedCv;  // with mux: exited was set
  std::jthread watcher;                  // last: stopped and joined before the fields it reads go
};

}  // namespace

// Leaves the recorded tasks alone, so states may check in before this runs.
void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
           std::shared_ptr<apiclient::Client> client) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  t.status.Pid = int64_t(getpid());
  t.status.Version = version;
  t.status.Started = nowTs();
  t.status.Sha = ShaOf(buildVersion);
  t.status.Ts = t.status.Started;
  t.agentName = agentName;
  t.client = std::move(client);
}

// Takes the text after the last space: "1.2 abc" gives "abc". Without a space, or with the only
// one at the start, the result is empty.
std::string ShaOf(const std::string& buildVersion) {
  auto sp = buildVersion.rfind(' ');
  if (sp == std::string::npos || sp == 0) return "";
  return buildVersion.substr(sp + 1);
}

// Stores the task's latest status and returns the text stored. "Exited" is refined by the status
// before it: OK, Started or an unknown name give "ExitedOK", and Warn gives "ExitedWarn". After
// others, such as Error or Timeout, it stays "Exited". A repeated exit keeps its earlier
// refinement.
std::string Update(const std::string& name, const std::string& status, const std::string& event) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  std::string refined = status;
  auto it = t.tasks.find(name);
  if (status == "Exited") {
    std::string prev = it == t.tasks.end() ? "" : it->second.Status;
    if (it == t.tasks.end() || prev == "OK" || prev == "Started" || prev == "ExitedOK") {
      refined = "ExitedOK";
    } else if (prev == "Warn" || prev == "ExitedWarn") {
      refined = "ExitedWarn";
    }
  }
  // Must come before the map insertion and only for new names, so each name is listed once and
  // keeps its first position.
  if (it == t.tasks.end()) t.order.push_back(name);
  t.tasks[name] = apiclient::AgentTaskStatus{name, refined, event, nowTs()};
  return refined;
}

apiclient::AgentStatus Snapshot() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  apiclient::AgentStatus s = t.status;
  s.Tasks.clear();
  // Every name in order has an entry in tasks, so the lookup adds nothing to the map.
  for (const auto& n : t.order) s.Tasks.push_back(t.tasks[n]);
  return s;
}

void Send(uint64_t hostId) {
  Table& t = table();
  apiclient::AgentStatus s;
  std::shared_ptr<apiclient::Client> client;
  std::string agent;
  {
    // Copies all it needs under the lock and releases it before the request, so a slow API does
    // not block tasks that check in.
    std::lock_guard<std::mutex> g(t.mu);
    t.status.Ts = nowTs();
    s = t.status;
    for (const auto& n : t.order) s.Tasks.push_back(t.tasks[n]);
    client = t.client;
    agent = t.agentName;
  }
  if (!client) return;
  auto [resp, err] = client->Agents.CheckIn(hostId, agent, s.Pid, s.Version, s.Started, s.Sha, s.Ts, s.Tasks);
  {
    std::lock_guard<std::mutex> g(t.mu);
    t.lastCheckin = s.Ts;
    // Status code 0 together with an error counts as no answer at all. Otherwise the code decides:
    // 500 gives "HTTP 500" and 200 gives "OK". The time is stored for failed attempts too.
    t.lastOutcome = err && resp.StatusCode == 0 ? "failed"
                    : resp.StatusCode != 200    ? base::Sprintf("HTTP %d", resp.StatusCode)
                                                : "OK";
  }
  if (err && resp.StatusCode == 0) {
    log::Warnln("checkin failed:", err);
  } else if (resp.StatusCode != 200) {
    log::Println("checkin failed with http status", resp.StatusCode, resp.Status);
  } else {
    log::Println("checkin OK");
  }
}

std::pair<uint32_t, std::string> LastCheckin() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  return {t.lastCheckin, t.lastOutcome};
}

// The same text and host id give the same seed, so a host keeps its schedule across restarts.
uint32_t ScheduleSeed(const std::string& seedText, uint64_t hostId) {
  std::string in = seedText + ":" + std::to_string(hostId);
  return md5Word(reinterpret_cast<const unsigned char*>(in.data()), in.size(), 4);
}

// Rounds now up to a full minute and adds 0 to 59 seconds derived from that minute and the seed.
// For now = 125, m is 180 and the result lies in 180 to 239; for now = 120, m stays 120.
uint32_t NextCheckin(uint32_t now, uint32_t seed) {
  uint32_t m = now % 60 == 0 ? now : now + (60 - now % 60);
  uint32_t v = m + seed;
  unsigned char in[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return m + md5Word(in, 4, 0) % 60;
}

// Runs until the channel yields no more ticks. The first tick sends at once because next is 0;
// later ticks before next are dropped.
void SendLoop(const std::string& seedText, uint64_t hostId, base::Chan<base::Time> ticks) {
  uint32_t seed = ScheduleSeed(seedText, hostId);
  uint32_t next = 0;
  while (auto t = ticks.Recv()) {
    if (next != 0 && uint64_t(t->Unix()) < next) continue;
    Send(hostId);
    // Reads the clock again after sending, so the time the request took counts towards the next
    // slot.
    next = NextCheckin(nowTs(), seed);
    log::Debugln("\tCheckin done! Go again at", base::Time::Unix(next, 0));
  }
}

namespace {
// Group is left empty, which the JSON encoder writes as "system".
apiclient::Event newEvent(uint64_t hostId, const char* type, std::string message) {
  apiclient::Event ev;
  ev.Start = nowTs();
  ev.UUID = apiclient::NewUUID();
  ev.Host = hostId;
  ev.Type = type;
  ev.Level = "info";
  ev.Message = std::move(message);
  return ev;
}
}  // namespace

// Makes a single attempt; a failure is logged and not passed on, so startup goes on without the
// API.
void SendStartupEvent(apiclient::Client* client, uint64_t hostId, const std::string& agentName,
                      const std::string& version) {
  if (!client) return;
  auto ev = newEvent(hostId, "Agent Startup", base::Sprintf("%s starting version %s", agentName, version));
  auto [resp, err] = client->Events.Create(ev);
  if (err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(apiclient::Client* client, uint64_t hostId, const std::string& message) {
  log::Println("sending shutdown event");
  if (!client) return;
  auto [resp, err] = client->Events.Create(newEvent(hostId, "Agent Shutdown", message));
  if (err) log::Println("could not send shutdown event:", err);
}

StatePtr StartWithTimeout(const std::string& name, base::Duration timeout) {
  log::Debugln("checkin start for", name);
  auto st = std::make_shared<checkinState>(name);
  // Must come before the watcher starts; otherwise "Started" could overwrite a Timeout already
  // stored.
  Update(name, "Started", "");
  // A timeout of zero or less means no watcher, so the state never turns to Timeout by itself.
  if (timeout > base::Duration(0)) st->startWatcher(timeout);
  return st;
}

namespace internal {
void Reset() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  // tasks and order are cleared together, since order must name exactly the entries of tasks. A
  // state still in use enters itself again at its next change.
  t.tasks.clear();
  t.order.clear();
  t.client.reset();
  t.agentName.clear();
  t.status = {};
}
}  // namespace internal

}  // namespace qm::checkin
