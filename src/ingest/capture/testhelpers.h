// Test helpers of the capture package: a decoder stand-in that records what
// reaches it, a log collector and a scoped network namespace.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "log/log.h"
#include "sniffer/handler.h"
#include "sniffer/tcp_reader.h"

namespace qm::capture::testing {

// What one connection's handler saw.
struct ConnRecord {
  std::string client;    // client endpoint, from the first segment seen
  std::string request;   // request bytes, in delivery order
  std::string response;  // response bytes, in delivery order
  int clears = 0, resets = 0;
  int requestCalls = 0;
};

// Collects the records of every handler a factory created.
class Recorder {
 public:
  // giveUpOn: a request payload starting with this text makes the handler answer 2.
  explicit Recorder(std::string giveUpOn = "") : giveUpOn_(std::move(giveUpOn)) {}
  // Makes handlers keep a message until it ends with `terminator` (answering
  // "need more data"); a message flushed without it is recorded as it was.
  void SetTerminator(char t) { terminator_ = t; }

  sniffer::TcpConnectionHandlerFactory Factory();

  std::vector<ConnRecord> Records() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<ConnRecord> out;
    for (const auto& r : records_) out.push_back(*r);
    return out;
  }
  // Request/response bytes per client endpoint (connections of one endpoint merged).
  std::map<std::string, std::pair<size_t, size_t>> BytesByClient() const {
    std::map<std::string, std::pair<size_t, size_t>> m;
    for (const auto& r : Records()) {
      m[r.client].first += r.request.size();
      m[r.client].second += r.response.size();
    }
    return m;
  }

 private:
  friend class RecordingSniffHandler;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ConnRecord>> records_;
  std::string giveUpOn_;
  char terminator_ = 0;
};

class RecordingSniffHandler : public sniffer::TcpConnectionHandler {
 public:
  RecordingSniffHandler(Recorder* owner, std::shared_ptr<ConnRecord> rec) : owner_(owner), rec_(std::move(rec)) {}
  void OnClear() override { with([&] { rec_->clears++; }); }
  void OnConninfo(const agentipc::MetricAgentData&) override {}
  void OnReset() override { with([&] { rec_->resets++; }); }
  sniffer::DecoderResponse OnRequest(base::Time, sniffer::TcpReader* r) override { return take(r, true); }
  sniffer::DecoderResponse OnResponse(base::Time, sniffer::TcpReader* r) override { return take(r, false); }

 private:
  template <class F>
  void with(F f) {
    std::lock_guard<std::mutex> g(owner_->mu_);
    f();
  }
  sniffer::DecoderResponse take(sniffer::TcpReader* r, bool request) {
    std::lock_guard<std::mutex> g(owner_->mu_);
    if (r == nullptr) {  // end of message: keep what was offered last
      (request ? rec_->request : rec_->response) += pending_;
      pending_.clear();
      return sniffer::DecoderConsumed;
    }
    auto st = r->PayloadStats();
    std::vector<uint8_t> buf(st.readableBytes);
    if (!buf.empty()) r->Read(buf);
    if (rec_->client.empty() && !r->Stream().packets.empty()) {
      const auto& p = r->Stream().packets[0];
      rec_->client = request ? p.GetSrc() : p.GetDst();
    }
    std::string text(buf.begin(), buf.end());
    if (owner_->terminator_ != 0 && (text.empty() || text.back() != owner_->terminator_)) {
      pending_ = text;
      return sniffer::DecoderNeedMore;
    }
    pending_.clear();
    r->Clear();
    if (request) {
      rec_->requestCalls++;
      rec_->request += text;
      if (!owner_->giveUpOn_.empty() && text.rfind(owner_->giveUpOn_, 0) == 0) return sniffer::DecoderGiveUp;
    } else {
      rec_->response += text;
    }
    return sniffer::DecoderConsumed;
  }
  Recorder* owner_;
  std::shared_ptr<ConnRecord> rec_;
  std::string pending_;
};

inline sniffer::TcpConnectionHandlerFactory Recorder::Factory() {
  return [this]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    auto rec = std::make_shared<ConnRecord>();
    {
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(rec);
    }
    return std::make_unique<RecordingSniffHandler>(this, rec);
  };
}

// Takes every queued event without waiting.
inline std::vector<int> Drain(const base::Chan<sniffer::ConnectionState>& ch) {
  std::vector<int> out;
  for (;;) {
    auto [v, st] = ch.TryRecv();
    if (!v) return out;
    out.push_back(int(*v));
  }
}
inline int Count(const std::vector<int>& v, int x) { return int(std::count(v.begin(), v.end(), x)); }

// Collects log lines while it exists (at DEBUG level).
class LogCollector : public log::Output {
 public:
  LogCollector() : level_(log::GetLevel()) {
    log::SetOutput(this);
    log::SetLevel(log::DEBUG);
  }
  ~LogCollector() override {
    log::SetOutput(nullptr);
    log::SetLevel(level_);
  }
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  bool Has(std::string_view s) const { return CountOf(s) > 0; }
  int CountOf(std::string_view s) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(s) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  int level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline bool IsRoot() { return geteuid() == 0; }

// Runs a shell command of the test (fixed texts only); true on status 0.
inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace that exists while the object does.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& tag)
      : name_(base::Sprintf("qmcap-%s-%d", tag, int(getpid()))) {
    Sh("ip netns del " + name_);
    ok_ = Sh("ip netns add " + name_) && Sh("ip netns exec " + name_ + " ip link set lo up");
  }
  ~ScopedNetns() { Sh("ip netns del " + name_); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }
  bool Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace qm::capture::testing
