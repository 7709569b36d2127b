// Why a capture gave nothing: what a file is when it is no capture, and what a
// capture holds instead of requests to the bound ports (the busiest TCP
// ports, VLAN tags, TLS handshakes), for a run that decoded no request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::capdiag {

// "" when the file begins like a pcap or pcapng file, is no regular file (a
// pipe: nothing is taken from it), or cannot be read (the caller reports that
// its own way); otherwise a sentence saying what the file
// is and what was expected, with the command that makes a capture of it when
// it is compressed: "x.pcap.zst is compressed with zstd, not a capture file:
// decompress it first (zstd -d x.pcap.zst)".
std::string NotACapture(const std::string& file);

// What a scan of a capture found.
struct Findings {
  uint64_t frames = 0;
  uint64_t tcp = 0;            // TCP segments (IPv4 or IPv6), VLAN-tagged or not
  uint64_t undecodedLink = 0;  // frames of a link type or ethertype not understood
  int linkType = -1;
  uint64_t vlanFrames = 0;  // frames with at least one 802.1Q/802.1ad tag
  int maxVlanTags = 0;
  std::vector<uint16_t> vlanIds;  // the first tag's ids seen (up to 8)
  // TCP segments per port (both ends counted), busiest first, up to 5.
  std::vector<std::pair<uint16_t, uint64_t>> topPorts;
  uint64_t boundSegments = 0;     // segments to or from a bound port
  uint64_t tlsHandshakes = 0;     // TLS handshake records sent to a bound port
  std::vector<std::string> boundPortAddresses;  // server addresses seen on the bound ports (up to 4)
  bool scanCut = false;           // stopped after the frame limit
  std::string readError;          // why the file could not be scanned
};

// The bound ports of a binding text ("0.0.0.0:27017,[::]:27017",
// "HN=0123456789ab@(10.0.0.5:27017)").
std::vector<uint16_t> BindingPorts(const std::string& binding);

// Scans up to maxFrames frames of the capture (a regular file: a stream, such
// as "-" for standard input, was read once already).
Findings Scan(const std::string& file, const std::string& binding, uint64_t maxFrames = 20000000);

// The findings as lines for a person: what the capture holds and what to try
// (flag names as the program takes them: "--vlan-level=1", "--binding=...").
std::vector<std::string> Explain(const Findings& f, const std::string& binding, int vlanLevel);

}  // namespace qm::capdiag
