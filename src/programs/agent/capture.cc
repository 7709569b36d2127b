#include "agent/capture.h"

#include <cstdio>
#include <mutex>

#include "base/chan.h"
#include "agent/apisteps.h"
#include "checkin/checkin.h"

#include "base/format.h"
#include "base/task.h"
#include "capdiag/capdiag.h"
#include "capture/run.h"
#include "capture/watchdog.h"
#include "log/log.h"

namespace qm::agent {

namespace {

// The latest packet statistics of the first capture device, read once a
// second while its sniffer runs (a sniffer that has ended has none to give).
struct LastPacketStats {
  std::mutex mu;
  bool have = false;
  pcap::Stat st;
  std::jthread poller;  // until the capture step stops it

  void startPolling(std::shared_ptr<capture::TcpConnectionSniffer> s) {
    poller = base::Start([this, s](std::stop_token token) {
      base::StopSignal stop(token);
      do {
        auto [st1, err] = s->GetPacketStats();
        if (!err) {
          std::lock_guard<std::mutex> g(mu);
          st = std::move(st1);
          have = true;
        }
      } while (!stop.WaitFor(base::Second));
    });
  }
  void stopPolling() {
    if (poller.joinable()) {
      poller.request_stop();
      poller.join();
    }
  }
};

}  // namespace

CaptureRunner NewCaptureRunner(sniffer::TcpConnectionHandlerFactory factory,
                               std::shared_ptr<mongo::DecoderStats> stats) {
  return [factory, stats](const RunSettings& s, CaptureContext& ctx) {
    capture::CaptureSettings cs;
    cs.agentName = s.agentName;
    cs.dumpFile = s.dumpFile;
    cs.pcapHelper = s.pcapHelper;
    cs.binding = s.binding;
    cs.captureDevice = s.captureDevice;
    cs.supportIPv6 = s.ipv6;
    cs.vlanLevel = int(s.vlanLevel);
    cs.vlanId = int(s.vlanId);
    cs.subsampling = int(s.captureSubsampling);
    cs.bufferSize = int32_t(s.captureBuflen);
    cs.snaplen = int32_t(s.captureSnaplen);
    cs.timeoutMs = int32_t(s.captureTimeout);
    cs.maxConn = uint32_t(s.maxConn);
    cs.syncMode = capture::CapSyncMode(s.captureModeCode);
    cs.dryRun = s.dryRun;

    capture::CaptureHooks h;
    h.handlerFactory = factory;
    h.connectionEvents = ctx.lruChannel;
    if (ctx.packetStats) {
      auto ps = ctx.packetStats;
      h.packetStats = [ps](const capture::Netdevice& dev, std::shared_ptr<capture::TcpConnectionSniffer> sn,
                           bool sendGlobalStats) { ps(dev.Name, sn, sendGlobalStats); };
    }
    // The connection-event queue, the check-in states, the packet statistics
    // tasks and the API events of the watchdog are attached with the
    // statistics and check-in packages; until then the sniffers emit no
    // connection events.
    h.checkin = [](const std::string& name, const std::string& status) { checkin::Update(name, status, ""); };
    base::Chan<base::Unit> quit = ctx.watchdogQuit.Done();
    const std::string bindingText = s.bindingConfigured;
    base::TaskGroup* tasks = &ctx.deviceTasks;
    h.deviceTasks = tasks;
    h.firstDevice = [quit, bindingText, s, tasks](const std::vector<std::string>& deviceList, bool ipv6,
                                                  const base::Error& ipv6Err) {
      // The "Pcap" check-in state, mirrored by "Query Metrics", and the
      // watchdog's no-traffic action ("No TCP Captured"). The watchdog ends
      // after its quit.
      auto pcap = std::make_shared<PcapCheckin>(StartPcapCheckin());
      auto noTraffic = NoTrafficCallback(s, pcap->state);
      tasks->Add(base::Start([deviceList, bindingText, ipv6, quit, pcap, noTraffic](std::stop_token) {
        capture::Watchdog(deviceList, bindingText, ipv6, quit, &pcap->hooks, noTraffic);
      }));
      if (ipv6Err) tasks->Add(SendIPv6FailedEvent(s, ipv6Err));
    };
    auto oneSec = ctx.oneSec;
    h.runOtherDevice = [oneSec, tasks, maxConn = cs.maxConn](const capture::Netdevice& dev,
                                                             std::shared_ptr<capture::TcpConnectionSniffer> sn) {
      // Holds the ticker's finish back until the device's sniffer has ended.
      auto sub = oneSec->DrySubscribe("sniffer.Run." + dev.Name);
      tasks->Add(capture::StartOtherDevice(sn, dev.Name, maxConn, [sub] { sub->Unsubscribe(); }));
    };
    auto last = std::make_shared<LastPacketStats>();
    if (stats) {
      // The totals poller watches the first device beside its statistics task.
      h.packetStats = [last, perDevice = h.packetStats](const capture::Netdevice& dev,
                                                        std::shared_ptr<capture::TcpConnectionSniffer> sn, bool first) {
        if (perDevice) perDevice(dev, sn, first);
        if (first) last->startPolling(sn);
      };
    }
    if (!cs.dumpFile.empty()) {
      if (std::string why = capdiag::NotACapture(cs.dumpFile); !why.empty()) log::Warnf("dump-file: %s", why);
    }
    capture::RunCapture(cs, h);
    last->stopPolling();
    if (stats && !cs.dumpFile.empty() && stats->requests.load() == 0) {
      // A file run that decoded nothing says what the capture held instead.
      std::string text = base::Sprintf("qm-docdb-query: no request was decoded from %s with the binding %s; what the "
                                       "capture holds instead:\n",
                                       cs.dumpFile, cs.binding);
      for (const auto& line : capdiag::Explain(capdiag::Scan(cs.dumpFile, cs.binding), cs.binding, cs.vlanLevel))
        text += "qm-docdb-query:   " + line + "\n";
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
    }
    if (stats) {
      log::Printf("decoder totals: connections %d, requests %d, events %d, corrupted %d, decode errors %d",
                  stats->connections.load(), stats->requests.load(), stats->events.load(), stats->corrupted.load(),
                  stats->decodeErrors.load());
      std::lock_guard<std::mutex> g(last->mu);
      if (last->have)
        log::Printf("capture statistics: received %d, dropped %d, interface dropped %d", last->st.Received,
                    last->st.Dropped, last->st.IfDropped);
    }
  };
}

}  // namespace qm::agent
