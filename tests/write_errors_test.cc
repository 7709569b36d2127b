// Writes that failed though their command succeeded (ok: 1), as real drivers
// see them: a duplicate key in writeErrors (OP_MSG, an insert command over
// OP_QUERY, a legacy OP_INSERT told by getlasterror) and a failed write
// concern (crafted: no driver capture has one). The code is the event's error,
// the metrics engine counts it under errors.<code>.tput of the verb and of the
// totals, and the report's verb row lists it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "queryagent/metrics.h"
#include "replay/replay.h"
#include "replay/sample_capture.h"
#include "replay_file_test.h"
#include "report/report.h"

namespace qm {
namespace {

struct Failed {
  std::string verb, code;
  uint64_t n;
};

struct Case {
  std::string name, path, binding;
  std::vector<Failed> want;
};

// Replays one capture into the metrics engine and the report and checks the
// failed writes it must show.
void checkCapture(const Case& tc) {
  SCOPED_TRACE(tc.name);
  queryagent::SetTaggingDisabled(true);
  queryagent::Settings s;
  s.hostId = 7;
  queryagent::Engine engine(s, {}, nullptr, nullptr, base::Time::Unix(0, 0));
  report::Builder builder;
  std::map<std::pair<std::string, std::string>, uint64_t> events;  // (verb, error) -> events
  report::Event rev;
  base::Error err = testing::ReplayFile(tc.path, tc.binding, [&](query::QueryEvent& e) {
    events[{e.Verb(), e.Error()}]++;
    engine.Add(e);
    replay::ReportEvent(e, rev);
    builder.Add(rev);
  });
  ASSERT_FALSE(err) << err.Text();
  auto sample = engine.Tick(base::Time::Unix(1, 0));
  queryagent::SetTaggingDisabled(false);
  ASSERT_TRUE(sample.has_value());
  const report::Report r = builder.Finish({}, report::SortBy::Total, 20);

  uint64_t total = 0;
  std::map<std::string, uint64_t> perCode;
  for (const Failed& f : tc.want) {
    SCOPED_TRACE(f.verb + " " + f.code);
    EXPECT_EQ((events[{f.verb, f.code}]), f.n) << "events";
    auto p = sample->Points.find("host.verbs." + f.verb + ".errors." + f.code + ".tput");
    ASSERT_NE(p, sample->Points.end());
    EXPECT_EQ(p->second.Value, double(f.n));
    const report::Row* row = nullptr;
    for (const auto& v : r.verbs)
      if (v.name == f.verb) row = &v;
    ASSERT_NE(row, nullptr);
    auto e = row->errors.find(f.code);
    ASSERT_NE(e, row->errors.end());
    EXPECT_EQ(e->second, f.n);
    perCode[f.code] += f.n;
    total += f.n;
  }
  for (const auto& [code, n] : perCode) {
    uint64_t all = 0;
    for (const auto& [k, m] : events)
      if (k.second == code) all += m;
    auto p = sample->Points.find("host.totals.queries.errors." + code + ".tput");
    ASSERT_NE(p, sample->Points.end()) << code;
    EXPECT_EQ(p->second.Value, double(all));
  }
  EXPECT_GT(total, 0u);
}

TEST(WriteErrors, DriverAndCraftedCaptures) {
  log::SetLevel(log::DISABLED);
  char tmpl[] = "/tmp/qm-write-errors-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string crafted = std::string(tmpl) + "/write-concern.pcap";
  ASSERT_TRUE(replay::WriteWriteConcernCapture(crafted));
  const Case cases[] = {
      // OP_MSG inserts with a duplicate key in writeErrors
      {"node-basic", QM_TEST_DATA_DIR "/drivers/node-basic.pcap", "127.0.0.1:27017", {{"insert", "11000", 2}}},
      // one OP_INSERT told by its getlasterror, one insert command over OP_QUERY
      {"pymongo-legacy", QM_TEST_DATA_DIR "/drivers/pymongo-legacy.pcap", "127.0.0.1:27022", {{"insert", "11000", 2}}},
      {"write concern", crafted, replay::SampleBinding, {{"insert", "64", 2}, {"update", "64", 1}}},
  };
  for (const Case& tc : cases) checkCapture(tc);
  std::remove(crafted.c_str());
  ::rmdir(tmpl);
}

// Two OP_QUERY insert commands of the mongo shell, each rejected with a
// duplicate key in writeErrors.
TEST(WriteErrors, PublicDuplicateKeyCapture) {
  log::SetLevel(log::DISABLED);
  const char* env = std::getenv("QM_SHARED_DIR");
  const std::string path = std::string(env && *env ? env : QM_TEST_DATA_DIR "/../../../shared") +
                           "/pcaps/public/pb_opquery_insert_dupkey_sll.pcap";
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << path << " is absent: the public captures stay beside the repository (QM_SHARED_DIR)";
  }
  checkCapture({"public dupkey", path, "127.0.0.1:27017,127.0.0.1:27018", {{"insert", "11000", 2}}});
}

}  // namespace
}  // namespace qm
