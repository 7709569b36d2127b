#include "capdiag/capdiag.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <sys/stat.h>

#include "base/format.h"

namespace qm::capdiag {

namespace {

struct Magic {
  const char* bytes;
  size_t n;
  const char* what;
  const char* tool;  // decompressing command
};

constexpr Magic kCompressed[] = {
    {"\x28\xb5\x2f\xfd", 4, "zstd", "zstd -d"},  {"\x1f\x8b", 2, "gzip", "gunzip"},
    {"\xfd" "7zXZ\x00", 6, "xz", "unxz"},         {"BZh", 3, "bzip2", "bunzip2"},
    {"\x04\x22\x4d\x18", 4, "lz4", "lz4 -d"},      {"PK\x03\x04", 4, "zip", "unzip"},
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::string ipText(const uint8_t* p, bool v6) {
  if (!v6) return base::Sprintf("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
  std::string s = "[";
  for (int i = 0; i < 16; i += 2) {
    if (i) s += ':';
    s += base::Sprintf("%x", be16(p + i));
  }
  return s + "]";
}

}  // namespace

std::string NotACapture(const std::string& file) {
  // Only a regular file can be looked into without taking bytes from the reader.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return "";
  unsigned char head[8] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  static const uint32_t pcapMagics[] = {0xa1b2c3d4, 0xd4c3b2a1, 0xa1b23c4d, 0x4d3cb2a1, 0x0a0d0d0a};
  if (n >= 4) {
    const uint32_t m = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    for (uint32_t p : pcapMagics)
      if (m == p) return "";
  }
  for (const Magic& c : kCompressed) {
    if (n >= c.n && std::memcmp(head, c.bytes, c.n) == 0)
      return base::Sprintf("%s is compressed with %s, not a capture file: decompress it first (%s %s)", file, c.what,
                           c.tool, file);
  }
  if (n == 0) return base::Sprintf("%s is empty: expected a pcap or pcapng capture file (tcpdump -w, tshark -w)", file);
  return base::Sprintf("%s is not a capture file: expected a pcap or pcapng file (as tcpdump -w or tshark -w write)",
                       file);
}

std::vector<uint16_t> BindingPorts(const std::string& binding) {
  std::vector<uint16_t> out;
  std::string s = binding;
  // a container binding: the bind list is in parentheses
  for (char& c : s)
    if (c == '(' || c == ')') c = ',';
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string piece = s.substr(start, comma - start);
    size_t colon = piece.rfind(':');
    if (colon != std::string::npos && colon + 1 < piece.size()) {
      std::string port = piece.substr(colon + 1);
      if (port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long p = std::stol(port);
        if (p > 0 && p < 65536 && std::find(out.begin(), out.end(), uint16_t(p)) == out.end())
          out.push_back(uint16_t(p));
      }
    }
    start = comma + 1;
  }
  return out;
}

Findings Scan(const std::string& file, const std::string& binding, uint64_t maxFrames) {
  Findings f;
  struct stat st{};
  if (file == "-" || (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
    f.readError = "it was a stream, read once already";
    return f;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), errbuf);
  if (!p) {
    f.readError = errbuf;
    return f;
  }
  f.linkType = pcap_datalink(p);
  const std::vector<uint16_t> bound = BindingPorts(binding);
  auto isBound = [&](uint16_t port) { return std::find(bound.begin(), bound.end(), port) != bound.end(); };
  std::map<uint16_t, uint64_t> ports;
  std::set<uint16_t> vlanIds;
  std::set<std::string> boundAddrs;
  struct pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
    if (f.frames >= maxFrames) {
      f.scanCut = true;
      break;
    }
    f.frames++;
    const uint8_t* b = data;
    size_t n = h->caplen;
    uint16_t proto = 0;  // ethertype of the network layer
    switch (f.linkType) {
      case DLT_EN10MB: {
        if (n < 14) continue;
        proto = be16(b + 12);
        size_t off = 14;
        int tags = 0;
        while ((proto == 0x8100 || proto == 0x88a8 || proto == 0x9100) && n >= off + 4) {
          if (tags == 0 && vlanIds.size() < 8) vlanIds.insert(uint16_t(be16(b + off) & 0x0fff));
          proto = be16(b + off + 2);
          off += 4;
          tags++;
        }
        if (tags) {
          f.vlanFrames++;
          f.maxVlanTags = std::max(f.maxVlanTags, tags);
        }
        b += off;
        n -= off;
        break;
      }
      case DLT_LINUX_SLL:
        if (n < 16) continue;
        proto = be16(b + 14);
        b += 16;
        n -= 16;
        break;
      case DLT_LINUX_SLL2:
        if (n < 20) continue;
        proto = be16(b);
        b += 20;
        n -= 20;
        break;
      case DLT_NULL:
      case DLT_LOOP: {
        if (n < 4) continue;
        uint32_t fam = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        if (f.linkType == DLT_LOOP) fam = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        proto = fam == 2 ? 0x0800 : (fam == 24 || fam == 28 || fam == 30 || fam == 10) ? 0x86dd : 0;
        b += 4;
        n -= 4;
        break;
      }
      case 12:   // raw IP (DLT_RAW on Linux)
      case 14:   // raw IP (DLT_RAW elsewhere)
      case 101:  // LINKTYPE_RAW
      case 228:
      case 229:
        if (n < 1) continue;
        proto = (b[0] >> 4) == 6 ? 0x86dd : 0x0800;
        break;
      default: f.undecodedLink++; continue;
    }
    const uint8_t* src = nullptr;
    const uint8_t* dst = nullptr;
    bool v6 = false;
    if (proto == 0x0800) {
      if (n < 20 || (b[0] >> 4) != 4) continue;
      size_t ihl = size_t(b[0] & 15) * 4;
      if (ihl < 20 || n < ihl || b[9] != 6) continue;
      src = b + 12;
      dst = b + 16;
      b += ihl;
      n -= ihl;
    } else if (proto == 0x86dd) {
      if (n < 40 || b[6] != 6) continue;  // extension headers are not followed here
      v6 = true;
      src = b + 8;
      dst = b + 24;
      b += 40;
      n -= 40;
    } else {
      f.undecodedLink++;
      continue;
    }
    if (n < 20) continue;
    f.tcp++;
    const uint16_t sport = be16(b), dport = be16(b + 2);
    ports[sport]++;
    if (dport != sport) ports[dport]++;
    const size_t doff = size_t(b[12] >> 4) * 4;
    const bool toBound = isBound(dport), fromBound = isBound(sport);
    if (toBound || fromBound) {
      f.boundSegments++;
      if (boundAddrs.size() < 4) boundAddrs.insert(ipText(toBound ? dst : src, v6));
    }
    if (toBound && doff >= 20 && n >= doff + 3) {
      const uint8_t* pl = b + doff;
      // a TLS handshake record: content type 22, version 3.x
      if (pl[0] == 0x16 && pl[1] == 0x03 && pl[2] <= 0x04) f.tlsHandshakes++;
    }
  }
  if (rc == PCAP_ERROR) f.readError = pcap_geterr(p);
  pcap_close(p);
  std::vector<std::pair<uint16_t, uint64_t>> v(ports.begin(), ports.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (v.size() > 5) v.resize(5);
  f.topPorts = std::move(v);
  f.vlanIds.assign(vlanIds.begin(), vlanIds.end());
  f.boundPortAddresses.assign(boundAddrs.begin(), boundAddrs.end());
  return f;
}

std::vector<std::string> Explain(const Findings& f, const std::string& binding, int vlanLevel) {
  std::vector<std::string> out;
  if (!f.readError.empty() && f.frames == 0) {
    out.push_back("could not look into the file: " + f.readError);
    return out;
  }
  std::string head = base::Sprintf("%d frames, %d TCP segments", f.frames, f.tcp);
  if (f.scanCut) head += " (in the frames looked at)";
  out.push_back(head);
  if (f.frames == 0) {
    out.push_back("the capture holds no packet");
    return out;
  }
  if (f.tcp == 0 && f.undecodedLink > 0)
    out.push_back(base::Sprintf("no TCP over IPv4 or IPv6 found (link type %d)", f.linkType));
  if (!f.topPorts.empty()) {
    std::string ports = "busiest TCP ports (share of the TCP segments to or from each):";
    for (const auto& [port, n] : f.topPorts)
      ports += base::Sprintf(" %d (%.1f%%)", port, 100.0 * double(n) / double(f.tcp));
    out.push_back(ports);
  }
  const std::vector<uint16_t> bound = BindingPorts(binding);
  std::string boundText;
  for (uint16_t p : bound) boundText += (boundText.empty() ? "" : ", ") + std::to_string(p);
  const bool vlanIssue = f.vlanFrames > 0 && f.maxVlanTags > vlanLevel;
  if (vlanIssue) {
    std::string ids;
    for (uint16_t id : f.vlanIds) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    out.push_back(base::Sprintf("%d frames carry VLAN tags (up to %d per frame; first tag ids %s), which are decoded "
                                "only with --vlan-level=%d",
                                f.vlanFrames, f.maxVlanTags, ids, f.maxVlanTags));
  }
  if (f.tlsHandshakes > 0)
    out.push_back(base::Sprintf(
        "%d TLS handshakes to port %s: the traffic is encrypted (TLS) and cannot be decoded; capture where it is "
        "not encrypted (a server or proxy port without TLS)",
        f.tlsHandshakes, boundText));
  if (f.boundSegments == 0 && !f.topPorts.empty()) {
    out.push_back(base::Sprintf("no TCP segment to or from the bound port %s: if the server listens on port %d, try "
                                "--binding=0.0.0.0:%d",
                                boundText, f.topPorts[0].first, f.topPorts[0].first));
  } else if (f.boundSegments > 0 && f.tlsHandshakes == 0 && !vlanIssue) {
    std::string addrs;
    for (const auto& a : f.boundPortAddresses) addrs += (addrs.empty() ? "" : ", ") + a;
    out.push_back(base::Sprintf("%d TCP segments to or from port %s (server addresses %s) held no MongoDB request "
                                "for the binding %s: check the binding's address, or whether the connections began "
                                "before the capture",
                                f.boundSegments, boundText, addrs, binding));
  }
  return out;
}

}  // namespace qm::capdiag
