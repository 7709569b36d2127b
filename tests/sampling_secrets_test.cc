// Real captures with logins through the decoder and the sampling task: no
// sample carries a password, SASL payload, authentication key or raw bytes
// of a login command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "replay/replay.h"
#include "sampling/sampling.h"

namespace qm {
namespace {

struct Case {
  const char* file;
  const char* binding;
};

TEST(SampleSecrets, LoginsInRealCapturesLeaveNoSecretInSamples) {
  const char* shared = std::getenv("QM_SHARED_DIR");
  const Case cases[] = {
      {"pcaps/public/deepflow_opmsg_checksum_scram.pcap", "10.50.1.133:27017"},
      {"pcaps/public/jtr_opquery_mongodbcr_auth.pcap", "192.168.2.2:27017"},
  };
  int ran = 0;
  for (const Case& c : cases) {
    std::string path = std::string(shared ? shared : "") + "/" + c.file;
    if (!shared || !std::ifstream(path).good()) continue;
    ran++;
    replay::Options o;
    o.file = path;
    o.binding = c.binding;
    ASSERT_FALSE(replay::ApplySettings(o));
    // every event is a first sighting in a second of its own: all are sampled
    std::atomic<int64_t> sec{1700000000};
    sampling::SampleSettings ss;
    ss.clock = [&sec] { return base::Time::Unix(sec++, 0); };
    ss.uniform = [] { return 0.0; };
    apiclient::QuerySampleChan samples(100000);
    sampling::StateChan outcomes(1000000);
    sampling::Sampler sampler(nullptr, samples, outcomes, false, ss);
    auto [sum, err] = replay::Run(o, [&](query::QueryEvent& e) { sampler.Process(e); });
    ASSERT_FALSE(err) << err.Text();
    int logins = 0;
    const std::regex secretValue("\"(payload|key|nonce|pwd)\":(\\{|\"[^*])", std::regex::icase);
    for (;;) {
      auto [s, st] = samples.TryRecv();
      if (!s) break;
      const std::string& t = (*s)->Text;
      if (!std::regex_search(t, std::regex("sasl|authenticate", std::regex::icase))) continue;
      logins++;
      EXPECT_FALSE(std::regex_search(t, secretValue)) << c.file << ": " << t;
      EXPECT_NE(t.find("******"), std::string::npos) << c.file << ": " << t;
      EXPECT_EQ((*s)->Internal.count("bson"), 0u) << c.file << ": " << t;
    }
    EXPECT_GE(logins, 1) << c.file;
  }
  if (ran == 0) GTEST_SKIP() << "the public captures are not beside the repository (QM_SHARED_DIR)";
}

}  // namespace
}  // namespace qm
