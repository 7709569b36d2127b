#include "capture/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/sniffer.h"
#include "capture/testhelpers.h"

namespace qm::capture {
namespace {

using namespace qm::capture::testing;

// A watchdog on its own thread, driven by hand-off ticks (a send returns when
// the watchdog took the tick, i.e. after it finished the previous one).
class WatchdogRun {
 public:
  explicit WatchdogRun(std::function<std::string()> fingerprint, bool withExitAction = false) {
    opts_.ticks = ticks_;
    opts_.fingerprint = std::move(fingerprint);
    opts_.quitExitDelay = 20 * base::Millisecond;
    opts_.messageExitDelay = 20 * base::Millisecond;
    base::Chan<int> exits = exits_;
    opts_.exit = [exits](int code) { exits.TrySend(code); };
    state_.Ok = [this] { oks++; };
    state_.Error = [this](const std::string&) { errors++; };
    std::function<void()> action;
    if (withExitAction) action = [this] { exitActions++; };
    // Leftover activity of other tests must not count.
    takeRequestActivity();
    takeResponseActivity();
    thread_ = std::thread([this, action] {
      Watchdog({}, "0.0.0.0:27017", false, quit_, &state_, action, opts_);
      ended.Raise();
    });
  }
  ~WatchdogRun() {
    opts_.done.Raise();
    thread_.join();
  }
  void Tick() { ticks_.Send(base::Now()); }
  void Quit() { quit_.Close(); }
  // The exit code of a forced exit, if one comes within a second.
  std::optional<int> Exit() { return exits_.RecvFor(base::Second).first; }

  LogCollector logs;
  std::atomic<int> oks{0}, errors{0}, exitActions{0};
  base::Signal ended;

 private:
  base::Chan<base::Time> ticks_{0};
  base::Chan<base::Unit> quit_{0};
  base::Chan<int> exits_{4};
  CheckinState state_;
  WatchdogOptions opts_;
  std::thread thread_;
};

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    base::Sleep(2 * base::Millisecond);
  }
  return cond();
}

// A fingerprint source that holds the watchdog at the start of tick n, so that
// a test can look at the state after tick n-1.
struct gatedFingerprint {
  gatedFingerprint(std::function<std::string(int call)> v, int hold) : value(std::move(v)), holdAtTick(hold) {}
  std::function<std::string(int call)> value;  // call 0 is the initial fingerprint
  int holdAtTick = 0;
  std::atomic<int> calls{0};
  base::Signal reached, go;
  std::function<std::string()> Fn() {
    return [this] {
      int c = calls++;
      if (c == holdAtTick) {
        reached.Raise();
        go.WaitFor(5 * base::Second);  // bounded: a failed test must not hang
      }
      return value(c);
    };
  }
};

// Unresolvable bindings are reported on the 15th tick, not earlier.
TEST(Watchdog, UnresolvedBindingsAfterFifteenTicks) {
  gatedFingerprint fp{[](int) { return std::string(); }, 15};
  WatchdogRun w(fp.Fn());
  for (int i = 0; i < 15; i++) w.Tick();
  ASSERT_TRUE(fp.reached.WaitFor(5 * base::Second));  // 14 ticks done
  EXPECT_FALSE(w.logs.Has("Could not resolve bindings"));
  fp.go.Raise();
  EXPECT_TRUE(waitFor([&] { return w.logs.Has("] Could not resolve bindings"); })) << w.logs.All();
  EXPECT_EQ(w.Exit(), 0);
  w.Quit();
  EXPECT_TRUE(waitFor([&] { return w.logs.Has("BreakLoop worked"); }));
}

TEST(Watchdog, BindingChange) {
  std::atomic<int> calls{0};
  WatchdogRun w([&] { return ++calls < 3 ? std::string("any-10.0.0.5:27017-") : std::string("any-10.0.0.6:27017-"); });
  w.Tick();
  w.Tick();
  EXPECT_TRUE(waitFor([&] {
    return w.logs.Has(
        "Bindings ([]/0.0.0.0:27017/false) changed from {any-10.0.0.5:27017-} to {any-10.0.0.6:27017-}");
  }));
  EXPECT_EQ(w.Exit(), 0);
  EXPECT_EQ(w.exitActions, 0);
}

// Bindings that become unresolvable count like never-resolved ones.
TEST(Watchdog, BindingsBecomeUnresolvable) {
  gatedFingerprint fp{[](int c) { return c == 0 ? std::string("any-10.0.0.5:27017-") : std::string(); }, 15};
  WatchdogRun w(fp.Fn());
  for (int i = 0; i < 15; i++) w.Tick();
  ASSERT_TRUE(fp.reached.WaitFor(5 * base::Second));
  EXPECT_FALSE(w.logs.Has("changed from")) << w.logs.All();
  fp.go.Raise();
  EXPECT_TRUE(waitFor([&] { return w.logs.Has("changed from {any-10.0.0.5:27017-} to {unresolvable}"); }));
}

// Traffic in one direction only does not count: the exit is forced on the
// 61st tick; traffic in both directions resets the count.
TEST(Watchdog, Inactivity) {
  WatchdogRun w([] { return std::string("any-10.0.0.5:27017-"); }, true);
  auto tick = [&](bool request, bool response) {
    int before = w.oks + w.logs.CountOf("Network watchdog inactivityMinutes =");
    if (request) noteActivity(true);
    if (response) noteActivity(false);
    w.Tick();
    ASSERT_TRUE(waitFor([&] { return w.oks + w.logs.CountOf("Network watchdog inactivityMinutes =") > before; }));
  };
  for (int i = 0; i < 60; i++) tick(false, true);  // responses only
  EXPECT_EQ(w.errors, 59);  // from the second inactive minute on
  tick(true, true);
  EXPECT_EQ(w.oks, 1);
  for (int i = 0; i < 60; i++) tick(true, false);  // requests only
  EXPECT_FALSE(w.logs.Has("No sniffer activity"));
  noteActivity(true);
  w.Tick();
  EXPECT_TRUE(waitFor([&] { return w.logs.Has("] No sniffer activity in 61 minutes, forcing agent exit"); }));
  EXPECT_EQ(w.Exit(), 0);
  EXPECT_EQ(w.exitActions, 1);
}

TEST(Watchdog, Quit) {
  WatchdogRun w([] { return std::string("any-10.0.0.5:27017-"); });
  w.Quit();
  EXPECT_TRUE(waitFor([&] { return w.logs.Has("Network watchdog was asked to quit"); }));
  EXPECT_EQ(w.Exit(), 0);
  EXPECT_TRUE(w.logs.Has("Network watchdog started"));
}

}  // namespace
}  // namespace qm::capture
