/*
 * Wraps one libpcap handle from opening through filtering, looping and counting to closing, and
 * separately lists the capture devices. Create, the setters and Activate prepare a live handle,
 * OpenOffline one for a file or descriptor. LoopWithCallbackAllocless then sends each frame
 * through trampoline to goCallbackLoopAllocless, which counts it, decodes it into the reused
 * Packet and calls the stored callback. The mutex m_ keeps the handle from being freed while
 * BreakLoop, Getstats or IsOpen use it; the setters, Setfilter and the loop read it without the
 * lock and so must not overlap a Close.
 */
#include "pcap/binding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/time.h"
#include "log/log.h"

namespace qm::pcap {

namespace {

// Must not be smaller than libpcap's PCAP_ERRBUF_SIZE, because libpcap writes its message without
// being told the length of the buffer.
constexpr size_t kErrBufSize = 256;

base::Error errnum(int rc) { return base::Errorf("(errnum=%d)", rc); }

// The user pointer is the Pcap that LoopWithCallbackAllocless handed to pcap_loop, so the cast
// back must name that same type.
void trampoline(unsigned char* user, const struct pcap_pkthdr* header, const unsigned char* bytes) {
  reinterpret_cast<Pcap*>(user)->goCallbackLoopAllocless(header, bytes);
}

std::mutex findAllDevsMu;

}  // namespace

PcapHandler getCallbackLoopAllocless() { return &trampoline; }

Pcap::~Pcap() { Close(); }

std::pair<std::unique_ptr<Pcap>, base::Error> Pcap::Create(const std::string& device) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->Device = device;
  p->datalinkType_ = -1;
  char errbuf[kErrBufSize];
  std::memset(errbuf, 0, sizeof errbuf);
  p->cptr_ = pcap_create(device.c_str(), errbuf);
  if (p->cptr_ == nullptr) return {std::move(p), base::Error(errbuf)};
  return {std::move(p), base::Error()};
}

base::Error Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return base::Error("negative buffer size");
  if (!cptr_) return base::Error("no capture handle");
  int rc = pcap_set_buffer_size(cptr_, bytes);
  if (rc < 0) return errnum(rc);
  return {};
}

// Like the other setters, this works only between Create and Activate, as libpcap refuses changes
// to an activated handle. The public field is updated only after libpcap accepted the value.
base::Error Pcap::SetSnaplen(int32_t n) {
  if (!cptr_) return base::Error("no capture handle");
  int rc = pcap_set_snaplen(cptr_, n);
  if (rc != 0) return errnum(rc);
  Snaplen = n;
  return {};
}

base::Error Pcap::SetPromisc(bool on) {
  if (!cptr_) return base::Error("no capture handle");
  int rc = pcap_set_promisc(cptr_, on ? 1 : 0);
  if (rc != 0) return errnum(rc);
  Promisc = on ? 1 : 0;
  return {};
}

base::Error Pcap::SetTimeout(int32_t ms) {
  if (!cptr_) return base::Error("no capture handle");
  int rc = pcap_set_timeout(cptr_, ms);
  if (rc != 0) return errnum(rc);
  Timeout = ms;
  return {};
}

base::Error Pcap::Activate() {
  if (!cptr_) return base::Error("no capture handle");
  int rc = pcap_activate(cptr_);
  if (rc != 0) return errnum(rc);
  // The link type is known only after activation; goCallbackLoopAllocless passes this stored copy
  // to the decoder for each frame.
  datalinkType_ = pcap_datalink(cptr_);
  if (datalinkType_ < 0) return base::Errorf("invalid DLT %d", datalinkType_);
  return {};
}

std::pair<std::unique_ptr<Pcap>, base::Error> Pcap::OpenOffline(const std::string& name, int fd) {
  std::unique_ptr<Pcap> p(new Pcap());
  // Opening by name returns the object even when it fails, as Create does; the descriptor path
  // returns null with its errors.
  if (!name.empty()) {
    p->FileName = name;
    p->datalinkType_ = -1;
    base::Error err = p->OpenFile();
    return {std::move(p), err};
  }
  if (fd < 0) return {nullptr, base::Error("no capture file given")};
  int flags = fcntl(fd, F_GETFL);
  // On a non-blocking pipe, stdio would take a moment without data for a read error. The flag
  // belongs to the open file description, which dup shares, so the caller's descriptor becomes
  // blocking too.
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The handle owns (and closes) a duplicate; the caller keeps its descriptor.
  int dupfd = dup(fd);
  if (dupfd < 0) return {nullptr, base::Errorf("dup: %s", std::strerror(errno))};
  FILE* f = fdopen(dupfd, "rb");
  if (f == nullptr) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(dupfd);
    return {nullptr, base::Errorf("fdopen: %s", std::strerror(e))};
  }
  char errbuf[kErrBufSize];
  std::memset(errbuf, 0, sizeof errbuf);
  ::pcap_t* h = pcap_fopen_offline(f, errbuf);
  if (h == nullptr) {
    // libpcap takes over the stream only on success, when pcap_close will close it; after a
    // failure it still has to be closed here, and the duplicate descriptor goes with it.
    fclose(f);
    return {nullptr, base::Error(errbuf)};
  }
  p->cptr_ = h;
  p->Snaplen = pcap_snapshot(h);
  p->datalinkType_ = pcap_datalink(h);
  if (p->datalinkType_ < 0) {
    int dlt = p->datalinkType_;
    p->Close();
    return {nullptr, base::Errorf("invalid DLT %d", dlt)};
  }
  return {std::move(p), base::Error()};
}

base::Error Pcap::OpenFile() {
  char errbuf[kErrBufSize];
  std::memset(errbuf, 0, sizeof errbuf);
  // A file is read through a large buffer (libpcap reads it in small pieces
  // otherwise, a system call per 4 KiB); libpcap opens what fopen cannot,
  // and reports why.
  std::unique_ptr<char[]> buf;
  ::pcap_t* h = nullptr;
  FILE* f = FileName == "-" ? nullptr : std::fopen(FileName.c_str(), "rb");
  if (f) {
    buf.reset(new char[kFileBufferSize]);  // stdio fills it: no need to zero it first
    // The buffer has to be set before the first read from the stream and must live until the
    // stream is closed, hence its later move into fileBuf_.
    std::setvbuf(f, buf.get(), _IOFBF, kFileBufferSize);
    // Only the capture loop reads the file: stdio need not lock it per read.
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    h = pcap_fopen_offline(f, errbuf);
    if (h == nullptr) fclose(f);
  } else {
    h = pcap_open_offline(FileName.c_str(), errbuf);
  }
  if (h == nullptr) return base::Error(errbuf);
  {
    std::lock_guard<std::mutex> g(m_);
    // Closing the old handle also closes its stream, which may still use the old buffer, so this
    // comes before fileBuf_ is replaced.
    if (cptr_) pcap_close(cptr_);
    cptr_ = h;
    fileBuf_ = std::move(buf);
  }
  Snaplen = pcap_snapshot(h);
  datalinkType_ = pcap_datalink(h);
  if (datalinkType_ < 0) {
    int dlt = datalinkType_;
    // Close locks m_ itself and would deadlock if called inside the block above.
    Close();
    return base::Errorf("invalid DLT %d", dlt);
  }
  return {};
}

int Pcap::Datalink() const { return cptr_ ? pcap_datalink(cptr_) : -1; }

base::Error Pcap::GetErr() const {
  if (!cptr_) return base::Error("no capture handle");
  return base::Error(pcap_geterr(cptr_));
}

bool Pcap::IsOpen() const {
  std::lock_guard<std::mutex> g(m_);
  return cptr_ != nullptr;
}

std::pair<uint32_t, base::Error> Pcap::Setfilter(const std::string& text) {
  if (!cptr_) return {0, base::Error("no capture handle")};
  struct bpf_program prog;
  std::memset(&prog, 0, sizeof prog);
  // With the netmask given as unknown, a filter that tests for IPv4 broadcast addresses fails to
  // compile.
  if (pcap_compile(cptr_, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return {0, GetErr()};
  if (pcap_setfilter(cptr_, &prog) == -1) {
    base::Error err = GetErr();
    pcap_freecode(&prog);
    return {0, err};
  }
  Filters.push_back(text);
  // Read before pcap_freecode, which clears the program.
  uint32_t n = prog.bf_len;
  pcap_freecode(&prog);
  return {n, base::Error()};
}

void Pcap::goCallbackLoopAllocless(const struct pcap_pkthdr* header, const uint8_t* bytes) {
  pktCnt_.fetch_add(1, std::memory_order_relaxed);
  uint8_t c = pkt::NewPacketAllocless(header, bytes, datalinkType_, &Packet);
  if (c != 0) {
    // Folds codes beyond the table into DecodeUnknown so that the index stays inside pktErr_.
    if (c >= pkt::NumDecodeResults) c = pkt::DecodeUnknown;
    pktErr_[c].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (loopCallback_(Packet)) BreakLoop();
}

void Pcap::LoopWithCallbackAllocless(int count, LoopCallback callback) {
  loopCallback_ = std::move(callback);
  loopErr_ = base::Error();
  if (!cptr_) return;
  // Runs without m_: a callback that returns true leads to BreakLoop on this same thread, and that
  // locks the non-recursive mutex. A return of 0 (count reached or end of file) or -2 (break)
  // leaves loopErr_ nil.
  int rc = pcap_loop(cptr_, count, getCallbackLoopAllocless(), reinterpret_cast<unsigned char*>(this));
  if (rc == -1) {
    loopErr_ = GetErr();
    log::Warnln("pcap_loop failure:", loopErr_);
  }
}

void Pcap::BreakLoop() {
  // pcap_breakloop only raises a flag (and wakes a waiting poll); holding the
  // lock keeps a concurrent Close from freeing the handle meanwhile.
  {
    std::lock_guard<std::mutex> g(m_);
    if (cptr_) pcap_breakloop(cptr_);
  }
  // Sleeps after the lock is released, so a waiting Close is not held up.
  base::Sleep(base::Millisecond);
}

std::pair<Stat, base::Error> Pcap::Getstats() {
  std::lock_guard<std::mutex> g(m_);
  if (!cptr_) return {Stat{}, base::Error("no capture handle")};
  struct pcap_stat ps;
  std::memset(&ps, 0, sizeof ps);
  // libpcap keeps no statistics for capture files, so an offline handle gets the error here;
  // PacketCount and DecodeErrors still work for it.
  if (pcap_stats(cptr_, &ps) == -1) return {Stat{}, base::Error(pcap_geterr(cptr_))};
  Stat s;
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  s.ConnTracked = 0;
  // Starts at 1 because code 0 means the frame was decoded; codes that did not occur are left out
  // of the map.
  for (int c = 1; c < pkt::NumDecodeResults; c++) {
    uint32_t n = pktErr_[c].load(std::memory_order_relaxed);
    if (n != 0) s.DecodeErr[pkt::DecodeResultNames[c]] = n;
  }
  return {std::move(s), base::Error()};
}

void Pcap::Close() {
  std::lock_guard<std::mutex> g(m_);
  if (cptr_) {
    pcap_close(cptr_);
    cptr_ = nullptr;
  }
  // Freed only after pcap_close has closed the stream that reads through it. A repeated Close
  // finds nothing left to do, so the destructor may follow an explicit one.
  fileBuf_.reset();
}

std::string IPText(const std::vector<uint8_t>& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.size() == 4) {
    if (!inet_ntop(AF_INET, a.data(), buf, sizeof buf)) return "";
    return buf;
  }
  if (a.size() == 16) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.data(), mapped, 12) == 0) {
      if (!inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf)) return "";
      return buf;
    }
    if (!inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return "";
    return buf;
  }
  return "";
}

void Interface::AddAddr(const std::vector<uint8_t>& address) {
  std::string t = IPText(address);
  if (t.empty()) return;
  for (const auto& a : Addresses) {
    // Comparing text instead of bytes makes the 4-byte and the mapped 16-byte form of one IPv4
    // address count as duplicates.
    if (IPText(a) == t) return;
  }
  Addresses.push_back(address);
}

// Builds the device list from libpcap's list (see FindAllDevs).
std::vector<Interface> interfacesFromList(const pcap_if_t* list) {
  std::vector<Interface> out;
  // Gathers the distinct addresses of the devices that are kept, for use by the pseudo loopback
  // device.
  Interface collector;
  bool havePseudo = false;
  Interface pseudo;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
    // A nameless entry ends the walk; entries after it are not looked at.
    if (d->name == nullptr || d->name[0] == 0) break;
    Interface ifc;
    ifc.Name = d->name;
    if (d->description) ifc.Description = d->description;
    if (d->flags & PCAP_IF_LOOPBACK) {
      ifc.Flags |= Interface::FlagLoopback;
      ifc.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      ifc.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    ifc.Flags |= Interface::FlagUp;
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      if (a->addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        ifc.Addresses.emplace_back(b, b + 4);
      } else if (a->addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        ifc.Addresses.emplace_back(b, b + 16);
      }
    }
    if (!ifc.Addresses.empty()) {
      // Has to run before the move below, which empties ifc.
      for (const auto& a : ifc.Addresses) collector.AddAddr(a);
      out.push_back(std::move(ifc));
    } else if ((ifc.Flags & Interface::FlagLoopback) && ifc.Name == "\\Device\\NPF_Loopback") {
      havePseudo = true;
      pseudo.Name = ifc.Name;
      pseudo.Description = ifc.Description;
      pseudo.HardwareAddr = ifc.HardwareAddr;
      pseudo.Flags = ifc.Flags;
    }
  }
  if (havePseudo) {
    pseudo.Addresses = collector.Addresses;
    pseudo.AddAddr({127, 0, 0, 1});
    pseudo.AddAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    out.push_back(std::move(pseudo));
  }
  return out;
}

std::pair<std::vector<Interface>, base::Error> FindAllDevs() {
  std::lock_guard<std::mutex> g(findAllDevsMu);
  char errbuf[kErrBufSize];
  std::memset(errbuf, 0, sizeof errbuf);
  pcap_if_t* list = nullptr;
  int rc = pcap_findalldevs(&list, errbuf);
  if (rc != 0 || list == nullptr) {
    if (list) pcap_freealldevs(list);
    return {std::vector<Interface>{}, base::Error(errbuf)};
  }
  // Names, descriptions and addresses are copied out, so nothing returned points into the list
  // freed next.
  std::vector<Interface> out = interfacesFromList(list);
  pcap_freealldevs(list);
  return {std::move(out), base::Error()};
}

std::pair<Interface, base::Error> FindOneDev(const std::string& name) {
  auto [devs, err] = FindAllDevs();
  if (!err) {
    for (auto& d : devs) {
      // The match is exact, and a device that interfacesFromList dropped for having no address is
      // not found either.
      if (d.Name == name) return {std::move(d), base::Error()};
    }
  }
  return {Interface{}, base::Errorf("device %s not found", name)};
}

}  // namespace qm::pcap
