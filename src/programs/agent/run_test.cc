#include "agent/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "livewindow/socket.h"

namespace qm::agent {
namespace {

TEST(RunSnifferAgent, StartupLineNamesEverySetting) {
  RunSettings s;
  s.version = "1.9.124";
  s.hostId = 42;
  s.bindingConfigured = "HN=db1:10.0.0.5:27017";
  s.aggrUris = {"/run/qm/ipc.gob", "127.0.0.1:8034"};
  s.apiUri = "https://api.example.test/api";
  EXPECT_EQ(StartupLine(s),
            "qm-docdb-query version 1.9.124 (sync/1) on host 42 starting, binding to HN=db1:10.0.0.5:27017 (IPv6 "
            "auto->disabled) maxConn=4000 maxDigestSlots=20000, sending to [/run/qm/ipc.gob 127.0.0.1:8034] and "
            "https://api.example.test/api");
  s.ipv6Auto = false;
  s.ipv6 = true;
  s.captureSubsampling = 3;
  s.captureMode = "async";
  EXPECT_NE(StartupLine(s).find("(async/1)"), std::string::npos);
  EXPECT_NE(StartupLine(s).find("(IPv6 enabled) maxConn=4000 maxDigestSlots=20000, subsampling 2**3, sending"),
            std::string::npos);
}

TEST(RunSnifferAgent, CaptureRunsInTheMainFlowThenTheTickerFinishes) {
  RunSettings s;
  s.version = "test";
  s.aggrUris = {"127.0.0.1:9"};  // loopback discard port: the sender starts and ends in order
  // A lock directory of this process: another test run on the machine holds its own.
  s.lockDir = ::testing::TempDir() + "/qm-run-test-lock-" + std::to_string(::getpid());
  s.runDir = ::testing::TempDir() + "/qm-run-test-run-" + std::to_string(::getpid());
  const std::string window = livewindow::SocketPath(s.runDir, s.hostId);
  bool ran = false;
  RunSnifferAgent(s, false, std::make_shared<EventPath>(), [&](const RunSettings&, CaptureContext& ctx) {
    ran = true;
    // the live window is served while capture runs
    auto got = livewindow::Fetch(window, 5 * base::Second);
    EXPECT_EQ(got.failure, livewindow::FetchFailure::None) << got.err.Text();
    EXPECT_EQ(got.document.rfind("{\"window_s\":60", 0), 0u) << got.document.substr(0, 100);
    // a periodic task of the capture step that leaves when the ticker stops
    auto sub = ctx.oneSec->DrySubscribe("sniffer.Run.test");
    sub->Unsubscribe();
    EXPECT_FALSE(ctx.watchdogQuit.Raised());
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(::access(window.c_str(), F_OK), 0) << "the socket is removed at shutdown";
  std::error_code ec;
  std::filesystem::remove_all(s.lockDir, ec);
  std::filesystem::remove_all(s.runDir, ec);
}

}  // namespace
}  // namespace qm::agent
