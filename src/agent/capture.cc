/*
 * Runs the capture step from one of three sources: a dump file when one is set, else the pcap
 * helper, else live devices. Each path creates its sniffer with the shared handler factory,
 * configures it and only then calls Run. With several devices, the last one runs on the calling
 * thread and the others in tasks of their own, so the step returns after the last device's Run
 * does. Creation errors go to log::Fatalf, except an IPv6 failure on the first device, which
 * starts the device search again without IPv6.
 */
#include "agent/capture.h"

#include "base/format.h"
#include "base/task.h"
#include "capture/devices.h"
#include "capture/dump.h"
#include "capture/sniffer.h"
#include "capture/watchdog.h"
#include "log/log.h"

namespace qm::agent {

namespace {

using capture::TcpConnectionSniffer;

// The settings every sniffer of this agent gets before it runs.
void configureSniffer(TcpConnectionSniffer& sn, const RunSettings& s) {
  sn.SyncMode = capture::CapSyncMode(s.captureModeCode);
  sn.ReportIncompletePayload = true;
  // The connection-event queue is attached together with its consumer, the
  // sniffer statistics task; until then the sniffer emits no events.
}

void runFile(const RunSettings& s, sniffer::TcpConnectionHandlerFactory factory) {
  log::Printf("creating %s sniffer agent for file: %s", s.agentName, s.dumpFile);
  auto [sn, err] = capture::NewTcpDumpSniffer(s.dumpFile, s.binding, s.ipv6, int(s.vlanLevel), int(s.vlanId), true,
                                              int(s.captureSubsampling), {}, factory);
  if (err) log::Fatalf("error creating sniffer: %s", err);
  configureSniffer(*sn, s);
  sn->Run(uint32_t(s.maxConn));
  // Returning ends the capture step, so other threads get one more second before the caller goes
  // on.
  base::Sleep(base::Second);
}

void runHelper(const RunSettings& s, sniffer::TcpConnectionHandlerFactory factory) {
  log::Printf("creating %s sniffer agent with pcap helper: %s", s.agentName, s.pcapHelper);
  auto [sn, err] = capture::NewTcpDumpHelper(s.pcapHelper, s.binding, int32_t(s.captureBuflen),
                                             int32_t(s.captureSnaplen), s.ipv6, int(s.vlanLevel), int(s.vlanId),
                                             int(s.captureSubsampling), true, {}, factory);
  if (err) log::Fatalf("error running helper: %s", err);
  configureSniffer(*sn, s);
  sn->Run(uint32_t(s.maxConn));
  base::Sleep(base::Second);
}

void runDevices(const RunSettings& s, CaptureContext& ctx, sniffer::TcpConnectionHandlerFactory factory) {
  std::vector<std::string> deviceArg;
  if (!s.captureDevice.empty()) deviceArg.push_back(s.captureDevice);
  // A local copy, because the settings are const and the retry below has to switch IPv6 off for
  // both the device search and the sniffers.
  bool ipv6 = s.ipv6;
  base::Error ipv6Error;

  for (;;) {  // once more only after an IPv6 failure on the first device
    auto devices = capture::GetCaptureDevices(s.captureDevice, s.binding, ipv6, false);
    log::Printf("Capture devices (%d) can be: %v", devices.size(), devices);
    std::vector<capture::Netdevice> kept;
    // A device is used only if it was read without error and carries at least one binding. The "k
    // of n" numbers below count these devices, not the full list.
    for (const auto& d : devices)
      if (!d.Err && !d.Binds.empty()) kept.push_back(d);
    if (kept.size() != devices.size()) {
      if (!kept.empty()) {
        log::Printf("Capture devices (%d) will be: %v", kept.size(), kept);
      } else {
        log::Printf("No capture device matched binding=%s", s.binding);
        // With nothing kept, the loop below does not run and the function returns; outside dry-run
        // that return comes a minute later.
        if (!s.dryRun) base::Sleep(60 * base::Second);
      }
    }
    const size_t n = kept.size();
    bool retry = false;
    for (size_t k = 1; k <= n; ++k) {
      const capture::Netdevice& dev = kept[k - 1];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", s.agentName, k, n, dev);
      auto [sn, err] = capture::NewTcpConnectionSniffer(
          dev, int32_t(s.captureBuflen), int32_t(s.captureSnaplen), int32_t(s.captureTimeout), ipv6, int(s.vlanLevel),
          int(s.vlanId), int(s.captureSubsampling), true, {}, factory);
      if (err) {
        // Only the first device may trigger the retry, because no sniffer or watchdog is running
        // yet and the whole list can be rebuilt. The test needs ipv6 to be true and the branch
        // clears it, so this happens at most once. For later devices the same error is fatal.
        if (capture::IsErrorIPv6issue(err) && ipv6 && k == 1) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", err);
          ipv6 = false;
          ipv6Error = err;
          retry = true;
          break;
        }
        log::Fatalf("error creating sniffer: %s", err);
      }
      // Reached once per run: a failed first attempt leaves the loop before this point. The single
      // watchdog gets the configured device and binding text, not the device of this iteration.
      if (k == 1) {
        // The network watchdog; the check-in state it reports to and the API
        // event of its no-traffic restart come with the check-in client.
        base::Chan<base::Unit> quit = ctx.watchdogQuit.Done();
        std::string bindingText = s.bindingConfigured;
        base::Go([deviceArg, bindingText, ipv6, quit] {
          capture::Watchdog(deviceArg, bindingText, ipv6, quit, nullptr, [] {});
        });
      }
      configureSniffer(*sn, s);
      const std::string runName = "sniffer.Run." + dev.Name;
      // With three devices, the first two get tasks and the third blocks here. Running an earlier
      // one on this thread would keep the later ones from starting until it ended.
      if (k < n) {
        // The task goes on after this iteration's locals are gone, so it captures copies and no
        // references.
        auto oneSec = ctx.oneSec;
        auto snp = sn;
        uint32_t maxConn = uint32_t(s.maxConn);
        std::string name = dev.Name;
        base::Go([oneSec, snp, maxConn, runName, name] {
          auto sub = oneSec->DrySubscribe(runName);
          snp->Run(maxConn);
          sub->Unsubscribe();
          base::Sleep(10 * base::Second);
          log::Println("Forcing exit from", name, "sniffer");
          // When any one of these sniffers ends, the whole process exits with status 0 after the
          // ten-second wait, even if other devices are still capturing.
          base::Exit(0);
        });
      } else {
        auto sub = ctx.oneSec->DrySubscribe(runName);
        sn->Run(uint32_t(s.maxConn));
        sub->Unsubscribe();
      }
    }
    if (!retry) return;
  }
}

}  // namespace

CaptureRunner NewCaptureRunner(sniffer::TcpConnectionHandlerFactory factory) {
  // The factory is captured by copy, so the runner stays usable after this function has returned.
  return [factory](const RunSettings& s, CaptureContext& ctx) {
    if (!s.dumpFile.empty()) {
      runFile(s, factory);
    } else if (!s.pcapHelper.empty()) {
      runHelper(s, factory);
    } else {
      runDevices(s, ctx, factory);
    }
  };
}

}  // namespace qm::agent
