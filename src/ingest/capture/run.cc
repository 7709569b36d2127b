/*
 * Runs the capture step until the sniffer on the calling thread has ended. A capture file or
 * helper gives a single sniffer; otherwise each matching live device gets one, the last running on
 * the calling thread and the earlier ones in tasks of their own. Every sniffer gets its mode and
 * event channel before it runs, and hooks tell the rest of the agent how far things have come. The
 * IPv6 choice starts from the settings and can be switched off once, which repeats the device
 * search.
 */
#include "capture/run.h"

#include "base/format.h"
#include "base/task.h"
#include "capture/dump.h"
#include "pcap/binding.h"
#include "log/log.h"

namespace qm::capture {

namespace {

void configure(TcpConnectionSniffer& s, const CaptureSettings& st, const CaptureHooks& h) {
  s.SyncMode = st.syncMode;
  s.ReportIncompletePayload = true;
  s.ConnectionEvent = h.connectionEvents;
}

void checkin(const CaptureHooks& h, const std::string& name, const std::string& status) {
  if (h.checkin) h.checkin(name, status);
}

// The hook may throw to leave RunCapture. If it is unset or returns, Fatalf ends the process;
// callers rely on this, as they use the sniffer right after the error check.
[[noreturn]] void fatal(const CaptureHooks& h, const std::string& message) {
  if (h.fatal) h.fatal(message);
  log::Fatalf("%s", message);
}

// No device matched: a WARN naming the devices this host has, so that a wrong
// capture-device or binding shows at once.
void warnNoDevice(const CaptureSettings& st) {
  auto [devs, err] = pcap::FindAllDevs();
  std::vector<std::string> names;
  for (const auto& d : devs) {
    std::string n = d.Name;
    std::string addrs;
    for (const auto& a : d.Addresses) addrs += (addrs.empty() ? "" : " ") + pcap::IPText(a);
    if (!addrs.empty()) n += " (" + addrs + ")";
    names.push_back(n);
  }
  if (err) names.push_back("(the device list failed: " + err.Text() + ")");
  log::Warnf("no capture device matches capture-device=%q and binding=%s; the devices here are: %v", st.captureDevice,
             st.binding, names);
}

}  // namespace

std::jthread StartOtherDevice(std::shared_ptr<TcpConnectionSniffer> s, const std::string& device, uint32_t maxConn,
                              std::function<void()> ended) {
  // A stop request does not interrupt Run: the packet loop has to be broken separately, for
  // instance by nukeAllSniffers. The request only decides what happens once Run has returned.
  return base::Start([s, device, maxConn, ended](std::stop_token st) {
    s->Run(maxConn);
    if (ended) ended();
    if (base::StopSignal(st).WaitFor(10 * base::Second)) return;  // the agent is shutting down
    log::Println("Forcing exit from", device, "sniffer");
    base::Exit(0);
  });
}

bool RunCapture(const CaptureSettings& st, const CaptureHooks& h) {
  bool ipv6 = st.supportIPv6;
  if (!st.dumpFile.empty() || !st.pcapHelper.empty()) {
    std::shared_ptr<TcpConnectionSniffer> s;
    base::Error err;
    if (!st.dumpFile.empty()) {
      log::Printf("creating %s sniffer agent for file: %s", st.agentName, st.dumpFile);
      std::tie(s, err) = NewTcpDumpSniffer(st.dumpFile, st.binding, ipv6, st.vlanLevel, st.vlanId, true,
                                           st.subsampling, h.synResponses, h.handlerFactory);
      if (err) fatal(h, base::Sprintf("error creating sniffer: %s", err.Text()));
    } else {
      log::Printf("creating %s sniffer agent with pcap helper: %s", st.agentName, st.pcapHelper);
      std::tie(s, err) = NewTcpDumpHelper(st.pcapHelper, st.binding, st.bufferSize, st.snaplen, ipv6, st.vlanLevel,
                                          st.vlanId, st.subsampling, true, h.synResponses, h.handlerFactory);
      if (err) fatal(h, base::Sprintf("error running helper: %s", err.Text()));
    }
    configure(*s, st, h);
    checkin(h, "sniffer.Run", "Started");
    s->Run(st.maxConn);
    checkin(h, "sniffer.Run", "Exited");
    base::Sleep(st.afterSourcePause);
    return ipv6;
  }

  std::vector<std::string> deviceList;
  if (!st.captureDevice.empty()) deviceList.push_back(st.captureDevice);
  base::Error ipv6Err;
  for (;;) {
    // The search is inside the loop because it depends on ipv6: after a retry the devices and
    // their binds are worked out again.
    std::vector<Netdevice> found = GetCaptureDevices(st.captureDevice, st.binding, ipv6, false);
    std::vector<std::string> names;
    for (const auto& d : found) names.push_back(d.String());
    log::Printf("Capture devices (%d) can be: %v", int(found.size()), names);
    std::vector<Netdevice> kept;
    // Devices with an error or without a bind address are dropped. With none left, n is 0 and the
    // function returns without a check-in.
    for (auto& d : found) {
      if (!d.Err && !d.Binds.empty()) kept.push_back(std::move(d));
    }
    if (kept.size() != found.size()) {
      if (!kept.empty()) {
        std::vector<std::string> k;
        for (const auto& d : kept) k.push_back(d.String());
        log::Printf("Capture devices (%d) will be: %v", int(kept.size()), k);
      } else {
        log::Printf("No capture device matched binding=%s", st.binding);
        warnNoDevice(st);
        if (!st.dryRun) base::Sleep(st.noDevicePause);
      }
    }
    const int n = int(kept.size());
    bool retry = false;
    for (int k = 1; k <= n; k++) {
      const Netdevice& dev = kept[size_t(k - 1)];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", st.agentName, k, n, dev);
      auto [s, err] = NewTcpConnectionSniffer(dev, st.bufferSize, st.snaplen, st.timeoutMs, ipv6, st.vlanLevel,
                                              st.vlanId, st.subsampling, true, h.synResponses, h.handlerFactory);
      if (err) {
        // Retrying is limited to the first device because no sniffer has been started or announced
        // yet, so the whole search can be repeated. On the second pass ipv6 is false, so the same
        // error is fatal and the loop cannot go round forever.
        if (IsErrorIPv6issue(err) && ipv6 && k == 1) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", err.Text());
          ipv6 = false;
          ipv6Err = err;
          retry = true;
          break;
        }
        fatal(h, base::Sprintf("error creating sniffer: %s", err.Text()));
      }
      // A retry breaks out above, so this is called at most once, and ipv6Err carries the first
      // pass's error if there was one.
      if (k == 1 && h.firstDevice) h.firstDevice(deviceList, ipv6, ipv6Err);
      configure(*s, st, h);
      if (h.packetStats) h.packetStats(dev, s, k == 1);
      if (k == 1) checkin(h, "sniffer.Run", "Started");
      // With three devices, 1 and 2 go to tasks and 3 runs below, so RunCapture blocks until the
      // last device's loop ends.
      if (k < n) {
        if (h.runOtherDevice) {
          h.runOtherDevice(dev, s);
        } else {
          if (!h.deviceTasks) throw base::Panic("capture: no owner for the task of device " + dev.Name);
          h.deviceTasks->Add(StartOtherDevice(s, dev.Name, st.maxConn));
        }
        continue;
      }
      s->Run(st.maxConn);
      checkin(h, "sniffer.Run", "Exited");
    }
    if (!retry) return ipv6;
  }
}

}  // namespace qm::capture
