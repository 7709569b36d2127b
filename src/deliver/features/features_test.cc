// Feature states, the check-in mirror and the publisher's timing.
#include "features/features.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/error.h"
#include "checkin/checkin.h"

namespace qm::features {
namespace {

// An unknown name yields an empty record, so its State is "" and a comparison fails instead of
// crashing.
apiclient::AgentFeature record(const std::string& name) {
  for (const auto& r : Records())
    if (r.Name == name) return r;
  return {};
}

TEST(States, TextsAndDefaultSeverities) {
  // The index is the state's numeric value; entries 0 and 10 lie just outside the valid range on
  // either side.
  const char* names[] = {"?", "Uninitialized", "Unsupported", "Disabled", "Initializing", "Cancelled",
                         "Ok", "SetupRequired", "TemporaryFailure", "Failed", "?"};
  const char* sev[] = {"info", "info", "info", "info", "info", "info", "info", "warn", "warn", "error", "info"};
  for (int s = 0; s <= 10; ++s) {
    EXPECT_EQ(StateString(uint8_t(s)), names[s]) << s;
    EXPECT_EQ(SeverityString(DefaultSeverity(uint8_t(s))), sev[s]) << s;
  }
  EXPECT_EQ(SeverityString(0), "?");
  EXPECT_EQ(SeverityString(4), "?");
}

TEST(Feature, MirrorsACheckinState) {
  internal::Reset();
  auto f = Register("Query Metrics", "On-host query metrics");
  EXPECT_EQ(record("Query Metrics").State, "Uninitialized");
  auto st = checkin::StartWithTimeout("Pcap", base::Duration(0));
  // Subscribing after "Started" has been stored leaves the feature Uninitialized until the first
  // step below.
  f->MirrorCheckin(st);
  // The steps build on each other. Unfinished right after Warn keeps the empty text because state
  // and severity stay the same; after Ok it is a real change and its text is stored, and the
  // following Error then leaves that text in place.
  struct Step {
    std::function<void()> change;
    const char* state;
    const char* severity;
    const char* extra;
  } steps[] = {
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Warn("w"); }, "TemporaryFailure", "warn", ""},
      {[&] { st->Unfinished("u"); }, "TemporaryFailure", "warn", ""},  // extra alone is not recorded
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Unfinished("u"); }, "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {[&] { st->Error("e"); }, "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Exit(); }, "Cancelled", "info", ""},
  };
  int i = 0;
  for (const auto& s : steps) {
    s.change();
    auto r = record("Query Metrics");
    EXPECT_EQ(r.State, s.state) << "step " << i;
    EXPECT_EQ(r.Severity, s.severity) << "step " << i;
    EXPECT_EQ(r.StateExtra, s.extra) << "step " << i;
    ++i;
  }
  auto st2 = checkin::StartWithTimeout("Pcap2", base::Duration(0));
  auto g = Register("G", "g");
  g->MirrorCheckin(st2);
  // The warning before Exit makes the final status "ExitedWarn", a path the steps above do not
  // reach.
  st2->Warn("x");
  st2->Exit();
  EXPECT_EQ(record("G").State, "Failed");  // ExitedWarn
  EXPECT_EQ(record("G").Severity, "error");
}

TEST(Feature, OkStateOverrideAndInvalidStates) {
  internal::Reset();
  auto f = Register("Query Samples", "Query samples");
  f->OverrideOkState(TemporaryFailure, 0, "degraded");
  // Ok is reported but the override is recorded: its state, its text, and warn as the default
  // severity resolved from 0.
  f->SetState(Ok);
  auto r = record("Query Samples");
  EXPECT_EQ(r.State, "TemporaryFailure");
  EXPECT_EQ(r.StateExtra, "degraded");
  EXPECT_EQ(r.Severity, "warn");
  EXPECT_THROW(f->SetState(Uninitialized), base::Panic);
  EXPECT_THROW(f->SetState(10), base::Panic);
  EXPECT_THROW(f->SetStateExtra(Ok, 4, ""), base::Panic);
  // An explicit severity wins over the default, which would be error for Failed.
  f->SetStateExtra(Failed, SeverityWarn, "x");
  EXPECT_EQ(record("Query Samples").Severity, "warn");
  // The state is Failed, not Disabled, so this call changes nothing, while the SetStateIfNot below
  // goes through for the same reason.
  f->SetStateIf(Disabled, Cancelled, 0, "");
  EXPECT_EQ(record("Query Samples").State, "Failed");
  f->SetStateIfNot(Disabled, Cancelled, 0, "");
  EXPECT_EQ(record("Query Samples").State, "Cancelled");
  f->SetAttribute("k", "v");
  EXPECT_EQ(record("Query Samples").Attributes.at("k"), "v");
}

// Drives the publisher with explicit ticks. Each tick is a hand-off: when
// tick(t) returns, every earlier tick has been handled.
class Publisher {
 public:
  // failFirst makes only the first publication return an error; later ones succeed.
  explicit Publisher(base::Time start, bool failFirst = false) : failNext_(failFirst) {
    thread_ = std::thread([this, start] {
      internal::SendLoopWith(start, ticks_, [this](const std::vector<apiclient::AgentFeature>& recs) {
        std::lock_guard<std::mutex> g(mu_);
        // Runs on the loop's thread and files the records under the tick being handled, which
        // gives the tests exact publication times.
        calls_.push_back({current_, recs});
        if (failNext_) {
          failNext_ = false;
          return base::Error("API down");
        }
        return base::Error();
      }, [this](base::Time) { handled_.Send(base::Unit{}); });
    });
  }
  ~Publisher() {
    // The loop ends only when its channel is closed, so closing comes before the join. Joining
    // here keeps the thread from outliving the members it uses.
    ticks_.CloseOnce();
    thread_.join();
  }
  // Returns once the loop has handled t.
  void tick(int64_t t) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Set before the tick is sent, otherwise a publication could be filed under the previous
      // time.
      current_ = t;
    }
    ticks_.Send(base::Time::Unix(t, 0));
    // Waits for the loop's afterTick signal, so tests may change features between ticks without
    // racing the publisher.
    handled_.Recv();
  }
  // Both ends are included.
  void ticks(int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; ++t) tick(t);
  }
  std::vector<std::pair<int64_t, std::vector<apiclient::AgentFeature>>> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  base::Chan<base::Time> ticks_{0};
  std::mutex mu_;
  int64_t current_ = 0;
  // Room for one signal lets the loop report a tick as handled without waiting for tick() to
  // receive it.
  base::Chan<base::Unit> handled_{1};
  bool failNext_;
  std::vector<std::pair<int64_t, std::vector<apiclient::AgentFeature>>> calls_;
  std::thread thread_;
};

TEST(SendLoop, FirstAfter15sThenChangesAfterAQuietPeriodTogether3sLater) {
  internal::Reset();
  const int64_t T = 1000;
  auto a = Register("A", "a");
  auto b = Register("B", "b");
  Publisher p(base::Time::Unix(T, 0));
  // Registering raised the changed flag, but due is 1015, so ticks 1000 to 1014 send nothing.
  p.ticks(T, T + 14);
  EXPECT_TRUE(p.calls().empty());
  p.ticks(T + 15, T + 16);
  ASSERT_EQ(p.calls().size(), 1u);
  EXPECT_EQ(p.calls()[0].first, T + 15);
  EXPECT_EQ(p.calls()[0].second.size(), 2u);
  // The publication at 1015 moved due to 1030; the tick at 1030 finds no change and starts the
  // quiet period.
  p.ticks(T + 17, T + 35);  // nothing changed: quiet
  a->SetState(Ok);
  // Seen at 1036, the change only moves due to 1039; B's change falls inside that wait.
  p.tick(T + 36);           // the first change after the quiet period is seen
  b->SetState(Failed);      // a companion 1 s later
  p.ticks(T + 37, T + 40);
  ASSERT_EQ(p.calls().size(), 2u);
  EXPECT_EQ(p.calls()[1].first, T + 39);  // 3 s after the first change was seen, both together
  auto recs = p.calls()[1].second;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].State, "Ok");
  EXPECT_EQ(recs[1].State, "Failed");
}

TEST(SendLoop, RetriesAfter37sWhenPublishingFails) {
  internal::Reset();
  const int64_t T = 5000;
  Register("A", "a");
  Publisher p(base::Time::Unix(T, 0), true);
  // The publication at 5015 fails and moves due to 5015 + 37 = 5052, so ticks up to 5051 must stay
  // silent.
  p.ticks(T, T + 16);
  ASSERT_EQ(p.calls().size(), 1u);  // failed at T+15
  p.ticks(T + 17, T + 51);
  EXPECT_EQ(p.calls().size(), 1u);
  p.ticks(T + 52, T + 53);
  ASSERT_EQ(p.calls().size(), 2u);
  EXPECT_EQ(p.calls()[1].first, T + 52);
}

TEST(SendLoop, UnchangedRecordsAreNotRepublished) {
  internal::Reset();
  const int64_t T = 9000;
  auto a = Register("A", "a");
  a->SetState(Disabled);
  Publisher p(base::Time::Unix(T, 0));
  p.ticks(T, T + 16);
  ASSERT_EQ(p.calls().size(), 1u);
  a->SetState(Ok);
  // The flag is raised, so the tick at 9030 compares records, finds them equal to those sent at
  // 9015 and publishes nothing. The newer report timestamp does not count as a difference.
  a->SetState(Disabled);  // changed, but back to what was published
  p.ticks(T + 17, T + 60);
  EXPECT_EQ(p.calls().size(), 1u);
  a->SetState(Ok);
  // The ticks from 9045 on were quiet, so the change seen at 9061 goes out at 9064.
  p.ticks(T + 61, T + 80);
  ASSERT_EQ(p.calls().size(), 2u);
  EXPECT_EQ(p.calls()[1].second[0].State, "Ok");
}

}  // namespace
}  // namespace qm::features
