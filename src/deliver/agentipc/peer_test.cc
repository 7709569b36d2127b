// The metrics-agent connection against a Go program that plays the metrics
// agent with encoding/gob (tests/peers/metricsagent), and the connection loop
// against plain sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agentipc/metrics.h"
#include "agentipc/testwire.h"
#include "base/task.h"
#include "log/log.h"
#include "mongo/event.h"
#include "mongo/threshold.h"
#include "log/capture_test.h"

namespace qm::agentipc {
namespace {

using json = nlohmann::json;
using namespace testwire;

using LogCapture = log::testing::ScopedCapture;

// Builds the Go peer once per test binary; empty when Go is missing.
const std::string& peerBinary() {
  // Built on first use and kept for the whole run, a failure included, so later tests skip at once
  // instead of building again. Both directories must be set in the environment; only the build's
  // standard output is hidden.
  static const std::string path = [] {
    const char* src = std::getenv("QM_SOURCE_DIR");
    const char* bld = std::getenv("QM_BUILD_DIR");
    if (!src || !bld || std::system("command -v go >/dev/null 2>&1") != 0) return std::string();
    std::string out = std::string(bld) + "/peers/metricsagent";
    std::string cmd = "sh '" + std::string(src) + "/tests/peers/metricsagent/build.sh' '" + out + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return out;
  }();
  return path;
}

// GTEST_SKIP returns from the enclosing function, so the macro has to stand in the test body
// itself, ahead of anything that starts the peer.
#define REQUIRE_PEER()                                                                                  \
  if (peerBinary().empty()) GTEST_SKIP() << "Go (Debian golang-go) is needed to build the metrics-agent " \
                                            "peer; scripts/test installs it"

// The Go metrics agent as a child process: commands on its standard input,
// JSON events from its standard output.
class Peer {
 public:
  // binary: where to run the peer from (another user may not reach the build
  // directory: it then runs a copy in a directory of its own).
  Peer(const std::string& socket, const std::vector<std::string>& prefix = {}, const std::string& binary = peerBinary()) {
    // Close-on-exec keeps these ends out of other child processes; the dup2 copies in the child
    // lose the flag, so its standard input and output survive the exec.
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> args = prefix;
      args.insert(args.end(), {binary, "-socket", socket});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when exec fails; _exit leaves out the exit handlers and buffered output
      // copied from the test process.
      _exit(127);
    }
    // The parent drops the child's ends: while it held out[1], read would never report the end of
    // the peer's output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Peer() { Kill(); }

  void Cmd(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), ssize_t(l.size()));
  }
  // The next event matching pred within d (events before it are kept in the log).
  std::optional<json> Wait(const std::function<bool(const json&)>& pred, base::Duration d = 10 * base::Second) {
    // Buffered events are searched first and seen_ moves past each one examined, so a later call
    // can't find what this one skipped: wait for events in the order they arrive. With a zero
    // duration only lines already read are searched. Returns nullopt at the deadline or once the
    // peer's output has ended.
    int64_t end = base::MonoNow() + d.ns;
    for (;;) {
      for (; seen_ < events_.size(); ++seen_)
        if (pred(events_[seen_])) return events_[seen_++];
      int64_t left = (end - base::MonoNow()) / 1000000;
      if (left <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the deadline check.
      if (poll(&p, 1, int(left)) <= 0) continue;
      char b[65536];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(b, size_t(n));
      // Takes out complete lines and leaves a partial one in buf_ for the next read. Parsing
      // without exceptions turns a bad line into a discarded value, not a throw.
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1))
        events_.push_back(json::parse(buf_.substr(0, nl), nullptr, false));
    }
  }
  std::optional<json> WaitEvent(const std::string& ev, base::Duration d = 10 * base::Second) {
    // The is_object test comes first because value() throws on anything but an object, a discarded
    // line included.
    return Wait([&](const json& j) { return j.is_object() && j.value("event", "") == ev; }, d);
  }
  void Kill(int sig = SIGKILL) {
    // Makes a second call, as from the destructor, do nothing. The waitpid below reaps the child,
    // and so blocks for as long as the peer survives sig.
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(in_);
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::vector<json> events_;
  size_t seen_ = 0;
};

// A run directory with the metrics agent's socket directory in it.
struct RunDir {
  std::string root, dir, socket;
  RunDir(mode_t dirMode = 0755) {
    char t[] = "/tmp/qm-ipc-XXXXXX";
    root = mkdtemp(t);
    // mkdtemp makes the directory 0700; opening it lets a peer under another user reach the socket
    // and its binary.
    chmod(root.c_str(), 0755);
    // Must equal what MetricsSocketPath builds from the default agent name and host 42, the host
    // that Agent passes.
    dir = root + "/qm-docdb-metrics_42";
    mkdir(dir.c_str(), 0700);
    // mkdir's mode is cut by the umask; chmod sets the exact bits that the refusal test depends
    // on.
    chmod(dir.c_str(), dirMode);
    socket = dir + "/ipc";
  }
  ~RunDir() { std::filesystem::remove_all(root); }
};

// Records check-in updates and state changes.
struct CheckinLog {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(events.begin(), events.end(), s) != events.end();
  }
};

// Logs state calls under spellings of its own, Ok and Exit, so they differ from the strings passed
// to Update: forwardSamples:Ok comes from here, connectToMetrics:OK from Update.
class RecordingState : public checkin::State {
 public:
  RecordingState(std::string name, CheckinLog* log) : name_(std::move(name)), log_(log) {}
  void CondOk(bool) override {}
  void Error(const std::string&) override { log_->add(name_ + ":Error"); }
  void Exit() override { log_->add(name_ + ":Exit"); }
  std::string Get() override { return ""; }
  std::string Name() override { return name_; }
  void Ok() override { log_->add(name_ + ":Ok"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override { log_->add(name_ + ":Warn"); }

 private:
  std::string name_;
  CheckinLog* log_;
};

// The agent's side: ConnectToMetrics in its own task, fed and stopped as the
// run sequence does.
struct Agent {
  apiclient::QuerySampleChan samples{102};
  base::Signal ended;  // ConnectToMetrics returned
  MetricStateChan metricState{MetricStateQueueSize};
  ExitRequestSlot exitSlot;
  CheckinLog checkins;
  std::atomic<bool> done{false};
  std::jthread task, watcher;  // last: joined before what they use goes

  Agent(const RunDir& rd, bool withSamples = true, bool watchThreshold = false) {
    if (!withSamples) samples = {};
    MetricsOptions o;
    o.connect.checkin.Update = [this](const std::string& n, const std::string& s) { checkins.add(n + ":" + s); };
    o.connect.checkin.StartWithTimeout = [this](const std::string& n) {
      checkins.add(n + ":Started");
      return std::make_shared<RecordingState>(n, &checkins);
    };
    std::string runDir = rd.root;
    // runDir and o are copied into the task; the queues, slot and log are reached through this, so
    // the Agent must stay in place while the task runs.
    task = base::Start([this, runDir, o](std::stop_token) {
      ConnectToMetrics(samples, runDir, 42, metricState, exitSlot, o);
      ended.Raise();
    });
    if (watchThreshold) {
      auto q = metricState;
      watcher = base::Start([q](std::stop_token) { mongo::WatchMetricState(q); });
    }
  }
  // Shutdown steps 6 to 8; false when the connection did not stop.
  bool Stop() {
    // Closing the queue ends the forwarder with CommFuncStop; without samples, the exit request is
    // all that stops the connection.
    if (!samples.IsNil()) samples.CloseOnce();
    exitSlot.Close();
    done = ended.WaitFor(10 * base::Second);
    return done;
  }
  ~Agent() {
    if (!done && !Stop()) task.detach();  // a connection that did not stop fails the test, not hangs it
    // Runs ahead of the members' destructors, so the queue is already closed when the watcher is
    // joined.
    metricState.CloseOnce();
  }
};

apiclient::QuerySamplePtr sample(uint64_t query, std::string text) {
  auto s = std::make_shared<apiclient::QuerySample>();
  s->Query = query;
  s->Text = std::move(text);
  return s;
}

// The sample part is read only after the event name matched, as other events need not have one; a
// missing Query counts as 0.
bool isSample(const json& j, uint64_t query) {
  return j.value("event", "") == "sample" && j["sample"].value("Query", uint64_t(0)) == query;
}

TEST(MetricsPeer, GoDecodesEverySampleFieldByField) {
  REQUIRE_PEER();
  RunDir rd;
  Peer peer(rd.socket);
  // Waiting for listening keeps the first dial from finding no socket.
  ASSERT_TRUE(peer.WaitEvent("listening"));
  Agent agent(rd);
  ASSERT_TRUE(peer.WaitEvent("accepted"));

  auto full = std::make_shared<apiclient::QuerySample>();
  // Large values for their encodings: the top bit of 64 is set here, Ts is above 2147483647 and
  // SampleWarnings above 65535.
  full->Query = 0xfedcba9876543210ULL;
  full->Database = "shop";
  full->User = "app";
  full->Origin = "10.0.0.7";
  full->ApplicationName = "orders";
  full->Host = 42;
  full->Ts = 4000000000u;
  full->Latency = 0.001234;
  // The explicit length keeps the embedded zero: 12 characters of text, the zero and two bytes
  // that are not UTF-8. The comparison below therefore goes through hex.
  full->Text = std::string("{\"find\":\"o\"}\0\xff\x80", 15);
  full->Truncated = true;
  full->SampleError = "E11000";
  full->SampleWarnings = 70000;
  full->Plan = "IXSCAN { a: 1 }";
  full->FailedRules = {{"r1", "no index"}, {"r2", ""}};
  // The lowest int64 is written as a subtraction because 9223372036854775808 does not fit a signed
  // literal.
  full->ExplainError = apiclient::ExplainError{-9223372036854775807LL - 1, "BadValue", "bad"};
  full->ConnectionId = "conn7";
  full->Internal = {{"cmd", std::string("\x05\x00\x00\x00\x00", 5)}, {"reply", ""}, {"z", "\xff"}};
  full->TextEmptyReason = "too long";
  auto bare = std::make_shared<apiclient::QuerySample>();
  bare->Query = 1;
  bare->Plan = "";
  agent.samples.Send(full);
  agent.samples.Send(bare);

  auto a = peer.Wait([](const json& j) { return isSample(j, 0xfedcba9876543210ULL); });
  ASSERT_TRUE(a) << "no sample decoded";
  const json& s = (*a)["sample"];
  EXPECT_EQ(s["Database"], "shop");
  EXPECT_EQ(s["User"], "app");
  EXPECT_EQ(s["Origin"], "10.0.0.7");
  EXPECT_EQ(s["ApplicationName"], "orders");
  EXPECT_EQ(s["Host"], 42);
  EXPECT_EQ(s["Ts"], 4000000000u);
  EXPECT_EQ(s["Latency"].get<double>(), 0.001234);
  EXPECT_EQ(s["TextHex"], hex(full->Text));
  EXPECT_EQ(s["Truncated"], true);
  EXPECT_EQ(s["SampleError"], "E11000");
  EXPECT_EQ(s["SampleWarnings"], 70000);
  EXPECT_EQ(s["Plan"], "IXSCAN { a: 1 }");
  EXPECT_EQ(s["PlanType"], "string");
  EXPECT_EQ(s["FailedRules"], json::parse(R"([{"Id":"r1","Message":"no index"},{"Id":"r2","Message":""}])"));
  EXPECT_EQ(s["ExplainError"]["Code"].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(s["ExplainError"]["CodeStr"], "BadValue");
  EXPECT_EQ(s["ConnectionId"], "conn7");
  EXPECT_EQ(s["InternalHex"], json::parse(R"({"cmd":"0500000000","reply":"","z":"ff"})"));
  EXPECT_EQ(s["TextEmptyReason"], "too long");

  // Comes after the full sample on the same stream, so it also checks that fields left out read as
  // empty rather than as the earlier values.
  auto b = peer.Wait([](const json& j) { return isSample(j, 1); });
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["sample"]["Plan"], "");  // an empty plan is a present value
  EXPECT_EQ((*b)["sample"]["PlanType"], "string");
  EXPECT_TRUE((*b)["sample"]["InternalHex"].is_null());
  EXPECT_TRUE((*b)["sample"]["ExplainError"].is_null());
  EXPECT_EQ((*b)["sample"]["TextHex"], "");

  EXPECT_TRUE(agent.Stop());
  EXPECT_TRUE(agent.checkins.has("connectToMetrics:Started"));
  EXPECT_TRUE(agent.checkins.has("connectToMetrics:OK"));
  EXPECT_TRUE(agent.checkins.has("forwardSamples:Ok"));
  EXPECT_TRUE(agent.checkins.has("connectToMetrics:Exited"));
  EXPECT_FALSE(peer.WaitEvent("decode-error", base::Duration(0)));
}

TEST(MetricsPeer, AppliesTheSlowQueryThresholdAndLogsOtherRecords) {
  REQUIRE_PEER();
  LogCapture logs;
  // The threshold is process-wide: it starts from a known 1s, which the first expected line names,
  // and is put back at the end.
  mongo::SwapSlowQueryThreshold(base::Second);
  RunDir rd;
  Peer peer(rd.socket);
  ASSERT_TRUE(peer.WaitEvent("listening"));
  Agent agent(rd, true, true);
  ASSERT_TRUE(peer.WaitEvent("accepted"));

  struct Case {
    std::string send, log;
  };
  // Only the first record may change the threshold; abc, -5, 0 and the overflowing number are
  // logged as plain variables and must leave 250ms standing. The last of these just misses:
  // 9223372036855 x 1,000,000 is 9223372036855000000, above the int64 limit of
  // 9223372036854775807.
  const std::vector<Case> cases = {
      {"send 1 slowOpThresholdMs 250", "[INFO] pid[" + std::to_string(getpid()) + "] SlowQueryDuration changed from 1s to 250ms"},
      {"send 1 slowOpThresholdMs abc", "[WARN] pid[" + std::to_string(getpid()) + "] MetricAgentVariable [slowOpThresholdMs]=[abc]"},
      {"send 1 slowOpThresholdMs -5", "MetricAgentVariable [slowOpThresholdMs]=[-5]"},
      {"send 1 slowOpThresholdMs 0", "MetricAgentVariable [slowOpThresholdMs]=[0]"},
      // value x 1,000,000 would overflow a duration in nanoseconds
      {"send 1 slowOpThresholdMs 9223372036855", "MetricAgentVariable [slowOpThresholdMs]=[9223372036855]"},
      {"send 1 maxIncomingConnections 100", "[INFO] pid[" + std::to_string(getpid()) + "] MetricAgentVariable [maxIncomingConnections]=[100]"},
      {"send 0 ignored record", ""},
      {"send 7 engine wiredTiger", "[WARN] pid[" + std::to_string(getpid()) + "] MetricAgentData Type=7 [engine]=[wiredTiger]"},
  };
  for (const auto& c : cases) {
    // Taken before the command, so an older line can't match.
    size_t from = logs.size();
    peer.Cmd(c.send);
    ASSERT_TRUE(peer.WaitEvent("ok")) << c.send;
    if (!c.log.empty()) {
      EXPECT_GE(logs.waitFor(c.log, from), 0) << c.send << "\n" << logs.all();
    }
  }
  EXPECT_EQ(mongo::SlowQueryThreshold(), 250 * base::Millisecond);
  // The type 7 record was sent after it and its line has been seen, so a forwarded type 0 record
  // would have shown by now.
  EXPECT_EQ(logs.count("ignored"), 0) << "a record of type 0 is not forwarded";
  EXPECT_TRUE(agent.checkins.has("collectServerVars:Ok"));
  EXPECT_TRUE(agent.Stop());
  mongo::SwapSlowQueryThreshold(base::Second);
}

TEST(MetricsPeer, RedialsARestartedPeerAndSendsTheDefinitionsAgain) {
  REQUIRE_PEER();
  LogCapture logs;
  RunDir rd;
  auto first = std::make_unique<Peer>(rd.socket);
  ASSERT_TRUE(first->WaitEvent("listening"));
  Agent agent(rd);
  ASSERT_TRUE(first->WaitEvent("accepted"));
  agent.samples.Send(sample(11, "before"));
  // Proves the first encoder has sent its definitions, so the second peer can only decode if a new
  // encoder sends them again.
  ASSERT_TRUE(first->Wait([](const json& j) { return isSample(j, 11); }));

  // The peer dies; samples queued meanwhile hit a dead socket (EPIPE, not SIGPIPE).
  first->Kill(SIGKILL);
  // Ten samples fit the queue of 102, so these sends can't block while nothing is connected.
  for (uint64_t q = 100; q < 110; ++q) agent.samples.Send(sample(q, "while down"));
  EXPECT_GE(logs.waitFor("error reading server vars:"), 0) << logs.all();

  Peer second(rd.socket);
  ASSERT_TRUE(second.WaitEvent("listening"));
  ASSERT_TRUE(second.WaitEvent("accepted")) << logs.all();
  agent.samples.Send(sample(12, "after"));
  // Samples queued while the peer was down may arrive first; matching on 12 passes over them.
  auto got = second.Wait([](const json& j) { return isSample(j, 12); });
  ASSERT_TRUE(got) << "a fresh Go decoder could not decode the next sample";
  EXPECT_EQ((*got)["sample"]["TextHex"], hex("after"));
  EXPECT_FALSE(second.WaitEvent("decode-error", base::Duration(0)));
  EXPECT_TRUE(agent.Stop());
}

// Resident memory of this process from Linux's status file, read word by word: the number after
// the VmRSS: entry is in KiB. Gives 0 if the entry isn't found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == "VmRSS:") {
      f >> v;
      return v;
    }
  }
  return 0;
}

TEST(MetricsPeer, MalformedRecordsAreWarnedRedialledAndSurvived) {
  REQUIRE_PEER();
  LogCapture logs;
  mongo::SwapSlowQueryThreshold(base::Second);
  RunDir rd;
  Peer peer(rd.socket);
  ASSERT_TRUE(peer.WaitEvent("listening"));
  Agent agent(rd, true, true);

  // Type 100's field 1, reached by an increase of 2, is a slice of type 101, whose elements are
  // slices of 101 again. Each count of 1 opens one more level, so 1000 of them go far past
  // MaxNesting, which is 16.
  std::string deep = cat({I(100), "\x02"});
  for (int k = 0; k < 1000; ++k) deep += U(1);
  deep += U(0) + std::string(1000, '\0');
  struct Case {
    const char* what;
    std::string raw;
    const char* warn;
  };
  // Each stream breaks one rule. For example, a string claims 200 bytes where seven are left,
  // Value is declared as type 2 instead of 6, and type 120 is used without a definition.
  const std::vector<Case> cases = {
      {"huge length", unhex("fc7fffffff") + std::string(64, 'x'), "exceeds the limit of 1048576"},
      {"string longer than its message",
       defineStruct(100, "MetricAgentData", {{"Type", 3}, {"Name", 6}, {"Value", 6}}) +
           frame(cat({I(100), "\x01", U(1), "\x01", U(200), "slowOp", std::string(1, '\0')})),
       "length exceeds the bytes left"},
      {"wrong field type", defineStruct(100, "MetricAgentData", {{"Type", 3}, {"Name", 6}, {"Value", 2}}) +
                               frame(cat({I(100), "\x01", U(1), std::string(1, '\0')})),
       "wrong type (2) for received field MetricAgentData.Value"},
      {"undefined type id", frame(cat({I(120), "\x01", U(1), std::string(1, '\0')})), "undefined type id 120"},
      {"deep nesting", defineStruct(100, "M", {{"Name", 6}, {"X", 101}}) + defineSlice(101, 101) + frame(deep),
       "nesting too deep"},
  };
  long rss0 = rssKiB();
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto acc = peer.WaitEvent("accepted");
    ASSERT_TRUE(acc) << c.what;
    size_t from = logs.size();
    peer.Cmd("raw " + hex(c.raw));
    int w = logs.waitFor("error reading server vars:", from);
    ASSERT_GE(w, 0) << c.what << "\n" << logs.all();
    EXPECT_GE(logs.waitFor(c.warn, size_t(w)), w) << c.what << "\n" << logs.all();
    // The agent drops the connection and dials again; the next good record
    // on the new connection is applied.
    ASSERT_TRUE(peer.WaitEvent("accepted")) << c.what;
    // A different value per case, 301 to 305, so each good record is a real change and gets its
    // own "changed from" line.
    std::string ms = std::to_string(300 + n);
    from = logs.size();
    peer.Cmd("send 1 slowOpThresholdMs " + ms);
    EXPECT_GE(logs.waitFor("SlowQueryDuration changed from", from), 0) << c.what;
    EXPECT_EQ(mongo::SlowQueryThreshold(), std::stoi(ms) * base::Millisecond) << c.what;
    // A fresh connection for the next case.
    peer.Cmd("close");
  }
  // Measured over the whole process and all cases: a claimed length must not turn into memory
  // held.
  EXPECT_LT(rssKiB() - rss0, 16 * 1024) << "memory grew by " << rssKiB() - rss0 << " KiB";
  EXPECT_TRUE(agent.Stop());
  mongo::SwapSlowQueryThreshold(base::Second);
}

TEST(MetricsPeer, RefusesAListenerItDoesNotTrust) {
  REQUIRE_PEER();
  // Root is needed to chown the directory and to switch the peer to uid 65534.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
  struct Case {
    const char* what;
    mode_t dirMode;
    bool asNobody;
    const char* warn;
  };
  const std::vector<Case> cases = {
      {"listener run by another user", 0755, true, "refusing a listener run by uid 65534"},
      {"socket directory writable by others", 0777, false, "writable by group or others"},
      {"socket directory writable by the group", 0775, false, "writable by group or others"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    RunDir rd(c.dirMode);
    if (c.asNobody) {
      // The peer needs to own the 0755 directory to create its socket there.
      ASSERT_EQ(chown(rd.dir.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> prefix;
    std::string binary = peerBinary();
    if (c.asNobody) {
      prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      binary = rd.root + "/metricsagent";
      // Copied under the 0755 root directory, where uid 65534 can run it.
      std::filesystem::copy_file(peerBinary(), binary);
      chmod(binary.c_str(), 0755);
    }
    Peer peer(rd.socket, prefix, binary);
    ASSERT_TRUE(peer.WaitEvent("listening")) << c.what;
    Agent agent(rd);
    agent.samples.Send(sample(5, "secret query text"));
    EXPECT_GE(logs.waitFor(c.warn), 0) << c.what << "\n" << logs.all();
    EXPECT_GE(logs.waitFor("error dialing connection:"), 0) << c.what;
    // Uses up the full second to see that nothing arrives; the peer was listening before the agent
    // started, so a missing socket can't be the reason.
    EXPECT_FALSE(peer.Wait([](const json& j) { return isSample(j, 5); }, base::Second)) << c.what;
    EXPECT_TRUE(agent.Stop()) << c.what;
    EXPECT_TRUE(agent.checkins.has("connectToMetrics:Error")) << c.what;
    EXPECT_FALSE(agent.checkins.has("connectToMetrics:OK")) << c.what;
    // One WARN for the refusal, not one per attempt.
    EXPECT_EQ(logs.count(c.warn), 1) << c.what;
  }
}

// ---- the connection loop and the socket, without the Go peer ----

// A listener that accepts connections and keeps them.
struct Listener {
  int fd = -1;
  std::atomic<int> accepted{0};
  std::vector<int> conns;
  std::mutex mu;
  std::thread t;
  explicit Listener(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Stops one short of the array, which a{} zeroed, so the path stays terminated; a longer path
    // is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    t = std::thread([this] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept4 fail, and this is the thread's way out.
        if (c < 0) return;
        std::lock_guard<std::mutex> g(mu);
        conns.push_back(c);
        // Counted after the push and under the lock: once a test reads 1, CloseConns will find
        // that connection.
        ++accepted;
      }
    });
  }
  void CloseConns() {
    std::lock_guard<std::mutex> g(mu);
    for (int c : conns) close(c);
    conns.clear();
  }
  ~Listener() {
    // Order matters: shutdown wakes the thread, join waits for it, and only then is fd closed, so
    // its number can't be reused under accept4.
    shutdown(fd, SHUT_RDWR);
    t.join();
    close(fd);
    CloseConns();
  }
};

TEST(Conn, AWriteToAGonePeerFailsWithoutSignal) {
  RunDir rd;
  Listener l(rd.socket);
  auto [c, err] = DialUnix(rd.socket);
  ASSERT_FALSE(err) << err.String();
  // Connecting succeeds from the listen backlog before accept4 has run; without this wait, up to
  // 1s, CloseConns could find nothing to close.
  for (int i = 0; i < 100 && l.accepted == 0; ++i) base::Sleep(10 * base::Millisecond);
  l.CloseConns();
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test binary
  base::Error werr;
  std::string block(4096, 'x');
  for (int i = 0; i < 100 && !werr; ++i) werr = c->Write(block);
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.Text().find("broken pipe"), std::string::npos) << werr.String();
}

TEST(Conn, ShutdownWakesABlockedReader) {
  RunDir rd;
  Listener l(rd.socket);
  auto [c, err] = DialUnix(rd.socket);
  ASSERT_FALSE(err) << err.String();
  base::Signal done;
  ConnPtr cc = c;
  // done is captured by copy, and raising the copy must wake the wait on the original.
  std::thread t([cc, done] {
    char b[16];
    cc->Read(b, sizeof b);
    done.Raise();
  });
  // Gives the thread time to enter Read; done still unset then shows that it blocks.
  base::Sleep(50 * base::Millisecond);
  EXPECT_FALSE(done.Raised());
  c->Shutdown();
  EXPECT_TRUE(done.WaitFor(5 * base::Second));
  t.join();
}

TEST(ConnectAgents, FunctionCodesDriveTheConnection) {
  RunDir rd;
  Listener l(rd.socket);
  // Waits for its restart signal, then asks for a restart.
  CommFunc waiter = [](const ConnPtr&, const MultiClosePtr& r) {
    // Returns when the first Raise closes Ch, so this function ends only after something else has
    // asked for it.
    r->Ch.Recv();
    return CommFuncRestart;
  };
  struct Case {
    const char* what;
    std::function<std::vector<CommFunc>(std::atomic<int>& calls)> funcs;
    int minAccepts;
  };
  const std::vector<Case> cases = {
      {"every function finished for good: the connection stops by itself",
       [](std::atomic<int>& calls) {
         CommFunc f = [&calls](const ConnPtr&, const MultiClosePtr&) {
           ++calls;
           return CommFuncDone;
         };
         return std::vector<CommFunc>{f, f};
       },
       1},
      {"stop: the other function ends and the connection stops",
       [waiter](std::atomic<int>& calls) {
         // The waiter answers with restart after this stop; the connection must still end.
         CommFunc f = [&calls](const ConnPtr&, const MultiClosePtr&) {
           ++calls;
           return CommFuncStop;
         };
         return std::vector<CommFunc>{waiter, f};
       },
       1},
      {"restart twice, then stop: the connection is dialled three times",
       [waiter](std::atomic<int>& calls) {
         CommFunc f = [&calls](const ConnPtr&, const MultiClosePtr&) {
           // Gives restart on calls 1 and 2 and stop on call 3, one call per connection, hence
           // three accepts.
           return ++calls < 3 ? CommFuncRestart : CommFuncStop;
         };
         return std::vector<CommFunc>{waiter, f};
       },
       3},
  };
  for (const auto& c : cases) {
    int before = l.accepted;
    std::atomic<int> calls{0};
    Connection conn = ConnectAgents(rd.socket, "", nullptr, c.funcs(calls));
    EXPECT_TRUE(conn.exitCompleted.WaitFor(10 * base::Second)) << c.what;
    // The accept thread may lag behind the finished connection; allows it up to 5s.
    for (int i = 0; i < 500 && l.accepted - before < c.minAccepts; ++i) base::Sleep(10 * base::Millisecond);
    EXPECT_GE(l.accepted - before, c.minAccepts) << c.what;
  }
  // No function: completed at once, nothing dialled.
  int before = l.accepted;
  Connection none = ConnectAgents(rd.socket, "x", nullptr, {});
  EXPECT_TRUE(none.exitCompleted.Raised());
  EXPECT_EQ(l.accepted, before);
}

TEST(ConnectAgents, AbsentPeerWarnsOnceEveryNthFailureAndStopsOnRequest) {
  LogCapture logs;
  std::atomic<int> dials{0};
  base::Signal enough;
  ConnectOptions o;
  o.redialPause = base::Millisecond;
  o.warnEvery = 5;
  o.dial = [&](const std::string&) {
    // Dials go on until the exit request lands, so the final count can be above 23.
    if (++dials >= 23) enough.Raise();
    return std::pair<ConnPtr, base::Error>{nullptr, base::Error("dial unix /nowhere: connect: no such file or directory")};
  };
  CheckinLog ck;
  o.checkin.Update = [&](const std::string& n, const std::string& s) { ck.add(n + ":" + s); };
  CommFunc never = [](const ConnPtr&, const MultiClosePtr&) { return CommFuncStop; };
  Connection conn = ConnectAgents("/nowhere", "connectToMetrics", nullptr, {never}, o);
  ASSERT_TRUE(enough.WaitFor(10 * base::Second));
  conn.exitRequest.Close();
  ASSERT_TRUE(conn.exitCompleted.WaitFor(10 * base::Second));
  // Compared after completion, when dials no longer changes: 23 failures, for instance, give 23 /
  // 5 = 4 warnings.
  EXPECT_EQ(logs.count("error dialing connection: dial unix /nowhere: connect: no such file or directory"), dials / 5);
  EXPECT_TRUE(ck.has("connectToMetrics:Error"));
  EXPECT_TRUE(ck.has("connectToMetrics:Exited"));
  EXPECT_FALSE(ck.has("connectToMetrics:OK"));
}

TEST(ConnectToMetrics, ShutdownWithoutSamplesAndWithoutPeer) {
  // disable-sampling and no metrics agent: the exit request alone stops it,
  // even when it is closed before the connection stored it.
  RunDir rd;
  apiclient::QuerySampleChan none;
  base::Signal ended;
  MetricStateChan ms(MetricStateQueueSize);
  ExitRequestSlot slot;
  // Takes the path where Store finds the slot closed and closes the request itself.
  slot.Close();
  std::jthread task = base::Start([=, &slot](std::stop_token) {
    ConnectToMetrics(none, rd.root, 42, ms, slot);
    ended.Raise();
  });
  if (!ended.WaitFor(10 * base::Second)) {
    task.detach();  // fails the test rather than hanging it
    FAIL() << "the connection did not stop";
  }
}

TEST(ConnectToMetrics, SocketPath) {
  struct Case {
    std::string runDir, name;
    uint64_t host;
    std::string path;  // empty: refused
  };
  // Covers a trailing slash, the root directory, the largest 64-bit host id, a relative run
  // directory, and names that aren't one component.
  const std::vector<Case> cases = {
      {"/var/run/quillmarrow", "qm-docdb-metrics", 42, "/var/run/quillmarrow/qm-docdb-metrics_42/ipc"},
      {"/var/run/quillmarrow/", "m", 0, "/var/run/quillmarrow/m_0/ipc"},
      {"/", "m", 18446744073709551615ULL, "/m_18446744073709551615/ipc"},
      {"run", "m", 1, "run/m_1/ipc"},
      {"/run", "../etc", 1, ""},
      {"/run", "a/b", 1, ""},
      {"/run", "..", 1, ""},
      {"/run", ".", 1, ""},
      {"/run", "", 1, ""},
  };
  for (const auto& c : cases) {
    auto [p, err] = MetricsSocketPath(c.runDir, c.name, c.host);
    if (c.path.empty()) {
      EXPECT_TRUE(err) << c.name;
    } else {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(p, c.path);
    }
  }
}

}  // namespace
}  // namespace qm::agentipc
