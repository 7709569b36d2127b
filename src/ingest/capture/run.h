// The capture step of the agent's run sequence: a capture file, the capture
// helper, or the live device loop (with one retry without IPv6 when the
// first device's filter fails on IPv6 binds). Everything that belongs to the
// rest of the agent (check-in states, statistics tasks, the watchdog task,
// API events) is reached through hooks, and the handler factory is passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "capture/devices.h"
#include "capture/sniffer.h"

namespace qm::capture {

struct CaptureSettings {
  std::string agentName = "qm-docdb-query";
  std::string dumpFile;       // dump-file
  std::string pcapHelper;     // pcap-helper (already checked; empty: none)
  std::string binding;        // the binding text as configured
  std::string captureDevice;  // capture-device
  bool supportIPv6 = false;
  int vlanLevel = 0, vlanId = 0, subsampling = 0;
  int32_t bufferSize = 8388608, snaplen = 65552, timeoutMs = 0;
  uint32_t maxConn = 4000;
  CapSyncMode syncMode = CapSync;
  bool dryRun = false;
  base::Duration noDevicePause = base::Minute;  // pause when no device matched (not in dry-run)
  base::Duration afterSourcePause = base::Second;  // pause after a capture file or helper ended
};

struct CaptureHooks {
  TcpConnectionHandlerFactory handlerFactory;
  base::Chan<ConnectionState> connectionEvents;  // lruChannel
  base::Chan<base::Duration> synResponses;       // nil unless SYN responses are tracked
  // Check-in update (name, "Started"/"Exited").
  std::function<void(const std::string& name, const std::string& status)> checkin;
  // The first device's sniffer was created: start the "Pcap" state and the
  // network watchdog with this device list; ipv6Err is the remembered error
  // of a retry without IPv6 (empty when there was none).
  std::function<void(const std::vector<std::string>& deviceList, bool supportIPv6, const base::Error& ipv6Err)>
      firstDevice;
  // Start the packet-statistics task of a device (sendGlobalStats for the first).
  std::function<void(const Netdevice& dev, std::shared_ptr<TcpConnectionSniffer> s, bool sendGlobalStats)>
      packetStats;
  // Runs a further device's sniffer in its own task; when it ends the agent
  // exits (default: StartOtherDevice, owned by deviceTasks).
  std::function<void(const Netdevice& dev, std::shared_ptr<TcpConnectionSniffer> s)> runOtherDevice;
  // The owner of the default further-device tasks: they run on after
  // RunCapture returns, until the caller has stopped the sniffers (the
  // watchdog's quit), asked them to stop and joined them. Required when a
  // further device is found and runOtherDevice is unset.
  base::TaskGroup* deviceTasks = nullptr;
  // A fatal creation error ("error creating sniffer: %s", "error running
  // helper: %s"); default: log at FATAL level and exit with status 1.
  std::function<void(const std::string& message)> fatal;
};

// The task of a further device: runs its sniffer, then calls ended (when
// given). A device whose sniffer ends on its own ends the agent, so that its
// supervisor restarts it: unless its owner asks it to stop within 10 s, it
// logs "Forcing exit from <device> sniffer" and exits with status 0.
[[nodiscard]] std::jthread StartOtherDevice(std::shared_ptr<TcpConnectionSniffer> s, const std::string& device,
                                            uint32_t maxConn, std::function<void()> ended = nullptr);

// Runs the capture until the main flow's sniffer returns. Returns the IPv6
// decision in force at the end (switched off by a retry).
bool RunCapture(const CaptureSettings& settings, const CaptureHooks& hooks);

}  // namespace qm::capture
