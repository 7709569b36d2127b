#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "apiclient/client.h"
#include "sampling/sampling.h"
#include "sampling/standin_test.h"
#include "log/capture_test.h"

namespace qm::sampling {
namespace {

using CaptureLog = log::testing::CapturedLines;

const std::string P = "agents.qm_docdb_query";

// Waits up to about 5 seconds for the task to take what is queued. A failed ASSERT leaves only
// this helper, so the calling test carries on.
template <class T>
void drained(const base::Chan<T>& q) {
  for (int i = 0; i < 5000 && q.Len() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(q.Len(), 0u);
}

// Runs the task with a clock the test moves.
struct Track {
  // Atomic because the task thread reads it through settings.clock while the test advances it.
  std::atomic<int64_t> now{1700000000};
  StateChan outcomes{10000};
  Ticks ticks{1};
  telemetry::SampleChan stats{10};
  // Guards events and raises, which the callbacks change on the task thread and the tests read on
  // their own.
  std::mutex mu;
  std::vector<apiclient::Event> events;
  int raises = 0, maxRaises = 2;
  TrackSettings settings;
  std::thread task;

  explicit Track(std::function<void(TrackSettings&)> tune = nullptr) {
    settings.hostId = 3;
    settings.clock = [this] { return base::Time::Unix(now.load(), 0); };
    settings.createEvent = [this](const apiclient::Event& ev) {
      std::lock_guard g(mu);
      events.push_back(ev);
      return base::Error();
    };
    settings.increaseDigestLevel = [this] {
      std::lock_guard g(mu);
      if (raises >= maxRaises) return false;
      raises++;
      return true;
    };
    // Runs after the defaults are set, so tune can wrap or replace a callback, and before the
    // thread starts, so it can change settings without a lock.
    if (tune) tune(settings);
    task = std::thread([this] { TrackSamplesDigests(outcomes, ticks, stats, settings); });
  }
  // Closing outcomes lets the task finish. The join has to come before the members are destroyed,
  // since the thread uses the channels and settings by reference.
  ~Track() {
    outcomes.CloseOnce();
    task.join();
  }
  telemetry::Sample tick() {
    ticks.Send(base::Time::Unix(now.load(), 0));
    auto [s, st] = stats.RecvFor(5 * base::Second);
    // EXPECT, as ASSERT cannot be used in a function that returns a value. After a timeout the
    // caller gets an empty sample.
    EXPECT_TRUE(s.has_value());
    return s ? *s : telemetry::Sample{};
  }
  // n outcomes of code c per second for secs seconds.
  void feed(SampleDigestState c, int perSecond, int secs) {
    for (int i = 0; i < secs; ++i) {
      for (int k = 0; k < perSecond; ++k) outcomes.Send(c);
      // The queue is emptied before the clock moves, so that outcomes of one second do not wait
      // and get counted with the reading of a later one.
      drained(outcomes);
      now++;
    }
  }
};

TEST(TrackSamplesDigests, RunningTotalsOfEveryOutcome) {
  CaptureLog cap;
  log::SetOutput(&cap);
  Track t;
  // Codes 0 to 7 have a total each; 3 appears three times and so must give 3. 8 is the first value
  // past the table, and 200 is one far beyond it that still fits in a uint8_t.
  for (int c : {0, 0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 7, 8, 200}) t.outcomes.Send(SampleDigestState(c));
  drained(t.outcomes);
  telemetry::Sample s = t.tick();
  log::SetOutput(nullptr);
  EXPECT_EQ(s.Host, 3u);
  EXPECT_EQ(s.Timestamp, 1700000000u);
  const std::pair<const char*, double> want[] = {
      {".samples_sent.tput", 2},        {".samples_failedsend.tput", 1}, {".samples_audit.tput", 1},
      {".samples_important.tput", 3},   {".samples_ratelimited.tput", 1}, {".samples_dropped.tput", 1},
      {".digests_sent.tput", 1},        {".digests_discarded.tput", 2},
  };
  for (auto [name, v] : want) {
    ASSERT_EQ(s.Points.count(P + name), 1u) << name;
    EXPECT_EQ(s.Points.at(P + name).Value, v) << name;
    EXPECT_EQ(s.Points.at(P + name).Type, telemetry::TypeDelta) << name;
  }
  ASSERT_EQ(s.Points.count(P + ".digests.avg_tput"), 1u);
  EXPECT_EQ(s.Points.at(P + ".digests.avg_tput").Type, telemetry::TypeGauge);
  EXPECT_EQ(s.Points.count(P + ".digests.high_rate"), 0u);
  // Eight totals and the average rate. The unknown codes add no point of their own.
  EXPECT_EQ(s.Points.size(), 9u);
  EXPECT_EQ(cap.count("Unknown Sample status sent to TrackSamplesDigests 8"), 1);
  EXPECT_EQ(cap.count("Unknown Sample status sent to TrackSamplesDigests 200"), 1);
  // totals are never reset
  t.outcomes.Send(SampleDigestState(0));
  drained(t.outcomes);
  s = t.tick();
  EXPECT_EQ(s.Points.at(P + ".samples_sent.tput").Value, 3);
}

TEST(TrackSamplesDigests, AHighDigestRateRaisesTheLevelAndPostsOneEvent) {
  test::StandIn standIn;
  ASSERT_FALSE(standIn.port.empty()) << "the API stand-in did not start";
  auto api = apiclient::NewClient("token", standIn.uri());
  Track t([api](TrackSettings& s) {
    s.maxAvgDigestRate = 10;
    // Track has already set its own createEvent, so the wrapper keeps the local record and then
    // posts the event, handing the error from Create back to the tracker.
    auto record = s.createEvent;
    s.createEvent = [api, record](const apiclient::Event& ev) {
      record(ev);
      return api->Events.Create(ev).second;
    };
  });
  // 20 new digests per second: the detector turns high after three bucket
  // changes over the threshold
  bool high = false;
  int ticksHigh = 0;
  // Each round feeds 20 × 90 = 1800 digests over 90 simulated seconds, twice the threshold of 10
  // per second. The loop ends at the first high tick, so exactly one raise and one event are
  // expected below.
  for (int bucket = 0; bucket < 8 && !high; ++bucket) {
    t.feed(DigestSent, 20, 90);
    telemetry::Sample s = t.tick();
    if (s.Points.count(P + ".digests.high_rate")) {
      high = true;
      ticksHigh++;
      EXPECT_EQ(s.Points.at(P + ".digests.high_rate").Value, 1);
      EXPECT_EQ(s.Points.at(P + ".digests.high_rate").Type, telemetry::TypeGauge);
    }
  }
  ASSERT_TRUE(high);
  {
    std::lock_guard g(t.mu);
    EXPECT_EQ(t.raises, 1);
    ASSERT_EQ(t.events.size(), 1u);
    const apiclient::Event& ev = t.events[0];
    EXPECT_EQ(ev.Type, "High Distinct Query Rate");
    EXPECT_EQ(ev.Metric, P + ".digests.avg_tput");
    EXPECT_EQ(ev.Level, "warn");
    EXPECT_EQ(ev.Host, 3u);
    EXPECT_EQ(ev.UUID.size(), 32u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(ev.Message.rfind("High distinct query rate detected at ~", 0), 0u) << ev.Message;
    EXPECT_NE(ev.Message.find(" new queries / sec. The digest level has been increased in the agent"), std::string::npos);
  }
  // the detector was replaced: the next tick is not high again at once
  telemetry::Sample s = t.tick();
  EXPECT_EQ(s.Points.count(P + ".digests.high_rate"), 0u);
  {
    std::lock_guard g(t.mu);
    EXPECT_EQ(t.events.size(), 1u);
  }
  // the API received exactly one event, the one above
  int posted = 0;
  for (const auto& r : standIn.requests()) {
    if (r["method"] != "POST") continue;
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    // value() throws on JSON that is not an object, so the type is tested first; a missing "type"
    // then reads as an empty string.
    if (body.is_object() && body.value("type", "") == "High Distinct Query Rate") posted++;
  }
  EXPECT_EQ(posted, 1);
}

TEST(TrackSamplesDigests, NoEventWhenTheLevelIsAlreadyHighestOrAutolimitIsOff) {
  // Variant 0 leaves autolimiting on but has the callback refuse to raise the level; variant 1
  // turns autolimiting off, so the callback is not called.
  for (int variant = 0; variant < 2; ++variant) {
    Track t([variant](TrackSettings& s) {
      if (variant == 1) s.autolimitDigestRate = false;
    });
    // The task is already running, but maxRaises is read only while a tick is handled, and none
    // has been sent yet.
    if (variant == 0) t.maxRaises = 0;
    int highTicks = 0;
    for (int bucket = 0; bucket < 6; ++bucket) {
      t.feed(DigestSent, 20, 90);
      if (t.tick().Points.count(P + ".digests.high_rate")) highTicks++;
    }
    EXPECT_GE(highTicks, 2) << variant;  // the same detector goes on reporting
    std::lock_guard g(t.mu);
    EXPECT_TRUE(t.events.empty()) << variant;
  }
}

TEST(TrackSamplesDigests, DryRunSendsNoSample) {
  Track t([](TrackSettings& s) { s.dryRun = true; });
  // Sent directly because tick() would report the missing sample as a failure. Once the tick has
  // been taken, 200 ms is allowed for a sample to appear.
  t.ticks.Send(base::Time::Unix(1700000000, 0));
  drained(t.ticks);
  auto [s, st] = t.stats.RecvFor(200 * base::Millisecond);
  EXPECT_FALSE(s.has_value());
}

}  // namespace
}  // namespace qm::sampling
