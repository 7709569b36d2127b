/*
 * These tests feed tags to a TagProcessor and call Tick with chosen times, so no test waits for a
 * real deadline. What the processor did is read from the gauges of the returned samples and from a
 * recording sender. The HighRate tests call handleHighTagRate with made-up families and look at
 * the blocked names, the events and the process-wide tagging switch.
 */
#include "queryagent/tags.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/task.h"

#include "queryagent/metrics.h"

namespace qm::queryagent {
namespace {

// The processors start here, so their first batch is due after t0 + 60 s.
const base::Time t0 = base::Time::Unix(1700000000, 0);

// Records each batch and answers 200. The function runs on the processor's sending task, hence the
// mutex, and it captures this, so a Sent must outlive the processor that uses it.
struct Sent {
  std::mutex mu;
  std::vector<std::vector<apiclient::Query>> calls;
  SendTagsFn fn() {
    return [this](const std::vector<apiclient::Query>& l) {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(l);
      return std::make_pair(200, base::Error());
    };
  }
};

// Flattens a sample to name and value, and checks on the way that each point is a gauge.
std::map<std::string, double> gauges(const telemetry::Sample& s) {
  std::map<std::string, double> m;
  for (const auto& [n, p] : s.Points) {
    EXPECT_EQ(p.Type, telemetry::TypeGauge) << n;
    m[n] = p.Value;
  }
  return m;
}

// Allow and deny lists, deduplication by the association sketch, one batch
// per deadline with values per name in arrival order, and the counters.
TEST(TagProcessor, FiltersDeduplicatesAndSendsOneBatchPerDeadline) {
  struct Case {
    std::set<std::string> allow, deny;
    std::vector<QueryTag> in;
    // Expected associations: query id, then tag name, then values in arrival order.
    std::map<uint64_t, std::map<std::string, std::vector<std::string>>> want;
    // The gauges of both ticks together. In the first case the second app:web is the one seen tag,
    // uuid is dropped before any counter, and the tag of query 0 is counted among the 4 new ones
    // although it is missing from want.
    std::map<std::string, double> wantGauges;
  } cases[] = {
      {{},
       {"uuid"},
       {{1, "app", "web"}, {1, "app", "web"}, {1, "uuid", "x"}, {1, "app", "api"}, {2, "db", "main"}, {0, "db", "z"}},
       {{1, {{"app", {"web", "api"}}}}, {2, {{"db", {"main"}}}}},
       {{"agents.qm_docdb_query.querytag.new.tput", 4},
        {"agents.qm_docdb_query.querytag.sketch.never_seen.tput", 4},
        {"agents.qm_docdb_query.querytag.sketch.definitely_seen.tput", 1}}},
      {{"app"}, {"uuid"}, {{1, "db", "main"}, {1, "app", "web"}, {1, "uuid", "u"}}, {{1, {{"app", {"web"}}}}},
       {{"agents.qm_docdb_query.querytag.new.tput", 1},
        {"agents.qm_docdb_query.querytag.sketch.never_seen.tput", 1}}},
      // More names than the processor keeps verdicts for: the lists still
      // decide for every name, the first ones and the later ones alike.
      {{},
       {"uuid", "k9"},
       {{1, "k1", "v"}, {1, "k2", "v"}, {1, "k3", "v"}, {1, "k4", "v"}, {1, "k5", "v"}, {1, "k6", "v"},
        {1, "k7", "v"}, {1, "k8", "v"}, {1, "k9", "v"}, {1, "k10", "v"}, {1, "uuid", "x"}, {1, "k1", "w"},
        {1, "k9", "w"}, {1, "k10", "w"}},
       {{1,
         {{"k1", {"v", "w"}},
          {"k2", {"v"}},
          {"k3", {"v"}},
          {"k4", {"v"}},
          {"k5", {"v"}},
          {"k6", {"v"}},
          {"k7", {"v"}},
          {"k8", {"v"}},
          {"k10", {"v", "w"}}}}},
       {{"agents.qm_docdb_query.querytag.new.tput", 11},
        {"agents.qm_docdb_query.querytag.sketch.never_seen.tput", 11}}},
  };
  // In the last case k1 to k8 fill the eight kept verdicts, so k9, k10 and uuid are looked up in
  // the sets. Of 14 tags, two of k9 and one of uuid are denied, which leaves 11.
  for (auto& c : cases) {
    Settings s;
    s.maxTagSlots = 1000;
    s.tagAllowSet = c.allow;
    s.tagDenySet = c.deny;
    // Declared before the processor, and so destroyed after it, because the sending task writes
    // here.
    Sent sent;
    std::vector<size_t> reported;
    TagProcessor p(s, "qm-docdb-query", sent.fn(), [&](const auto& l) { reported.push_back(l.size()); }, t0);
    for (const auto& t : c.in) p.Add(t);
    // Before the deadline only the counters are reported.
    auto early = p.Tick(t0.Add(30 * base::Second));
    ASSERT_TRUE(early);
    // At 30 s the batch is still open; new.tput is set only when a batch closes.
    EXPECT_EQ(early->Points.count("agents.qm_docdb_query.querytag.new.tput"), 0u);
    auto late = p.Tick(t0.Add(61 * base::Second));
    // Without this wait the test could read calls while the task is still adding to it.
    p.WaitIdle();
    ASSERT_EQ(sent.calls.size(), 1u);
    // The batch follows the order of an unordered map, so it is sorted by query id before
    // comparing.
    std::map<uint64_t, std::map<std::string, std::vector<std::string>>> got;
    for (const auto& q : sent.calls[0]) got[q.Id] = q.Tags;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(reported, std::vector<size_t>{c.want.size()});
    ASSERT_TRUE(late);
    auto g = gauges(*early);
    // The early tick reset the counters, so the late sample adds new.tput and overwrites nothing.
    for (auto& [k, v] : gauges(*late)) g[k] = v;
    EXPECT_EQ(g, c.wantGauges);
    EXPECT_EQ(p.Capacity(), 345u) << "the batch grows by 45";
  }
}

// The batch holds 300 tags at first, so of 305 distinct ones the last 5 are discarded without
// reaching the sketch. The null sender and reporter are allowed.
TEST(TagProcessor, TagsBeyondTheBatchCapacityAreDiscarded) {
  Settings s;
  s.maxTagSlots = 10000;
  TagProcessor p(s, "qm-docdb-query", nullptr, nullptr, t0);
  for (uint64_t i = 1; i <= 305; ++i) p.Add({i, "app", "web"});
  auto g = gauges(*p.Tick(t0.Add(base::Second)));
  EXPECT_EQ(g["agents.qm_docdb_query.querytag.discarded.tput"], 5);
  EXPECT_EQ(g["agents.qm_docdb_query.querytag.sketch.never_seen.tput"], 300);
}

// The sketch keys a processor remembers change no outcome: its counters are
// those of a sketch fed the assembled "<query id>:<key>:<value>" texts, for
// tags that repeat, that share their query or their text with others, and
// that are too long to be remembered, in a sketch small enough for
// perhaps-seen answers and a batch that fills up.
TEST(TagProcessor, SketchOutcomesAreThoseOfTheAssembledKeys) {
  Settings s;
  s.maxTagSlots = 40;
  std::vector<QueryTag> in;
  for (int round = 0; round < 4; ++round)
    for (uint64_t q = 1; q <= 70; ++q) {
      // Only the query ids 0 to 4 occur here, so these tags repeat within the first round already.
      in.push_back({q % 5, "db", "main"});
      // Nine values shared by many queries: the texts are equal but the keys differ, so a memo
      // that ignored the query would be caught. The next line repeats the texts under ids of 7919
      // and more, which no other tag uses.
      in.push_back({q, "origin", "10_0_0_" + std::to_string(q % 9)});
      in.push_back({q * 7919, "origin", "10_0_0_" + std::to_string(q % 9)});
      // With its name this tag has 153 bytes, over the memo's limit of 128, so its key is computed
      // anew each time.
      in.push_back({q, "app", std::string(150, char('a' + q % 26))});
    }
  TagProcessor p(s, "qm-docdb-query", nullptr, nullptr, t0);
  for (const auto& t : in) p.Add(t);
  sketch::setbyte::Sketch ref(s.maxTagSlots);
  std::map<std::string, double> want;
  const std::string prefix = "agents.qm_docdb_query.querytag.";
  size_t accepted = 0;
  for (const auto& t : in) {
    // The same order as in AddAccepted: a full batch discards before the sketch is updated. No
    // batch has closed yet, so the capacity is still 300.
    if (accepted >= p.Capacity()) {
      ++want[prefix + "discarded.tput"];
      continue;
    }
    const int r = ref.Update(std::to_string(t.Query) + ":" + t.Key + ":" + t.Value);
    if (r == sketch::set::Seen) {
      ++want[prefix + "sketch.definitely_seen.tput"];
      continue;
    }
    ++want[prefix + (r == sketch::set::PerhapsSeen ? "sketch.perhaps_seen.tput" : "sketch.never_seen.tput")];
    ++accepted;
  }
  // Guards the test itself: if the input no longer produced one of the four outcomes, the
  // comparison below would prove less.
  ASSERT_EQ(want.size(), 4u) << "every outcome occurs";
  EXPECT_EQ(gauges(*p.Tick(t0.Add(base::Second))), want);
}

// The tagging switch is shared by the whole process, so it is reset before and after each test to
// keep one test from affecting another.
struct HighRate : ::testing::Test {
  HighRate() { SetTaggingDisabled(false); }
  ~HighRate() override { SetTaggingDisabled(false); }
  // Builds n families per name under distinct keys; only tagName is filled in, the one field the
  // detector reads.
  std::unordered_map<std::string, FamilyStats> families(std::map<std::string, int> perName) {
    std::unordered_map<std::string, FamilyStats> m;
    for (const auto& [name, n] : perName)
      for (int i = 0; i < n; ++i) m.try_emplace(name + "." + std::to_string(i)).first->second.tagName = name;
    return m;
  }
  Settings s;
  std::vector<apiclient::Event> events;
  EventSink sink = [this](apiclient::Event e) { events.push_back(std::move(e)); };
  HighTagRateState st;
};

// Relies on the default rate, whose tenfold must exceed 5 families. A misfire is counted but
// blocks nothing and raises no event.
TEST_F(HighRate, FewFamiliesAreAMisfire) {
  std::vector<std::string> blocked;
  EXPECT_FALSE(handleHighTagRate(families({{"a", 5}}), [&](const std::string& n) { blocked.push_back(n); }, s, sink,
                                 st, t0));
  EXPECT_EQ(st.misfires, 1u);
  EXPECT_TRUE(blocked.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(HighRate, ANameHoldingMoreThanTheRootOfAllFamiliesIsBlocked) {
  std::vector<std::string> blocked;
  auto fams = families({{"id", 300}, {"app", 20}, {"x", 80}});  // N = 400, sqrt = 20
  EXPECT_TRUE(handleHighTagRate(fams, [&](const std::string& n) { blocked.push_back(n); }, s, sink, st, t0));
  // app holds exactly 20 and is kept, as only counts above the limit are blocked. The order is
  // that of the names, not of the counts.
  EXPECT_EQ(blocked, (std::vector<std::string>{"id", "x"}));
  EXPECT_FALSE(TaggingDisabled()) << "this callback blocks names only";
  // One info event per blocked name and no closing warning, since tagging stays on.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "High Distinct Tag Rate");
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_EQ(events[0].Metric, "agents.qm_docdb_query.tags.avg_tput");
  EXPECT_EQ(events[0].Message,
            "High distinct tag rate detected for \"id\". Tag metrics disabled for that particular tag.");
}

TEST_F(HighRate, NoSingleCulpritDisablesTagMetrics) {
  std::map<std::string, int> perName;
  // 200 families give a limit of 14 and each name holds just one, so nothing stands out and the
  // whole switch is turned off. The missing block callback does not matter.
  for (int i = 0; i < 200; ++i) perName["n" + std::to_string(i)] = 1;
  EXPECT_TRUE(handleHighTagRate(families(perName), nullptr, s, sink, st, t0));
  EXPECT_TRUE(TaggingDisabled());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Quillmarrow for support.");
}

}  // namespace
}  // namespace qm::queryagent

namespace qm::queryagent {
namespace {

// Tags added between two ticks are counted in the sample of the next tick,
// stamped with the tick's second and the agent's host.
TEST(TagProcessorTicks, TheNextTickSendsTheCountersOfTheTagsAddedBefore) {
  Settings s;
  s.maxTagSlots = 1000;
  s.hostId = 9;
  TagProcessor p(s, "qm-docdb-query", nullptr, nullptr, t0);
  p.Add({1, "app", "web"});
  // The same text under another query is a different association, hence two never-seen tags.
  p.Add({2, "app", "web"});
  // One second is well before the deadline, so the sample carries counters while both tags stay
  // pending.
  auto sample = p.Tick(t0.Add(base::Second));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Host, 9u);
  EXPECT_EQ(sample->Timestamp, uint32_t(t0.Unix() + 1));
  EXPECT_EQ(gauges(*sample)["agents.qm_docdb_query.querytag.sketch.never_seen.tput"], 2);
}

}  // namespace
}  // namespace qm::queryagent
