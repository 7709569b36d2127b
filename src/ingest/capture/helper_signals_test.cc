// The capture helper starts with an empty signal mask and default signal
// actions, whatever the agent blocks or ignores.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capture/dump.h"

namespace qm::capture {
namespace {

TEST(HelperSignals, HelperStartsWithNothingBlockedOrIgnored) {
  const std::string dir = ::testing::TempDir();
  const std::string report = dir + "/qm-helper-signals.txt";
  const std::string helper = dir + "/qm-helper-signals.sh";
  std::remove(report.c_str());
  {
    std::ofstream f(helper);
    f << "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status > " << report << ".tmp\nmv " << report << ".tmp "
      << report << "\n";
  }
  chmod(helper.c_str(), 0700);

  // What the agent does in main: HUP/INT/TERM blocked, SIGPIPE ignored.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  SetSelfInterrupt([] {});
  helperStartWait = 300 * base::Millisecond;
  auto [s, err] = NewTcpDumpHelper(helper, "127.0.0.1:27017", 1 << 20, 65535, false, 0, 0, 0, true, {},
                                   [] { return std::unique_ptr<sniffer::TcpConnectionHandler>(); });
  helperStartWait = 2 * base::Second;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);

  std::string text;
  for (int i = 0; i < 300 && text.empty(); i++) {
    std::ifstream in(report);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.empty()) usleep(10000);
  }
  SetSelfInterrupt(nullptr);
  EXPECT_TRUE(err) << "the script writes no capture stream";
  // Bits of SIGHUP, SIGINT, SIGPIPE and SIGTERM in the masks of /proc/<pid>/status.
  const uint64_t ours = (1u << (SIGHUP - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGPIPE - 1)) | (1u << (SIGTERM - 1));
  auto mask = [&](const char* key) -> uint64_t {
    size_t p = text.find(key);
    if (p == std::string::npos) return ~uint64_t(0);
    return std::stoull(text.substr(p + std::strlen(key)), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:\t") & ours, 0u) << text;
  EXPECT_EQ(mask("SigIgn:\t") & ours, 0u) << text;
}

}  // namespace
}  // namespace qm::capture
