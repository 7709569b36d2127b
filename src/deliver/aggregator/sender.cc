/*
 * Drains a queue of samples into one aggregator address, as plain lines or as binary batches,
 * until the queue is closed. An entry point builds a Sender, which owns the client, the counters
 * and the reused buffers, then runs loop(), which hands samples, statistics ticks and pacing ticks
 * to callbacks, and last calls finish(). The Sender has no lock, so its callbacks must run one at
 * a time. finish() must come last: it logs, closes the client, publishes the counters and then
 * signals quit. Failed writes are counted and their points dropped, not queued again.
 */
#include "aggregator/sender.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include "aggregator/client.h"
#include "base/format.h"
#include "base/timer.h"
#include "log/log.h"
#include "mongodigest/mongodigest.h"
#include "telemetry/observation.h"

namespace qm::aggregator::core {

namespace {

std::atomic<int64_t> statsIntervalNs{600LL * 1000000000LL};
// Guards lastExit, which a sender writes as it ends and LastExitStats copies from another thread.
std::mutex exitMu;
Stats lastExit;
// Process-wide and not reset here, so one name is logged as an example while the counts of skipped
// points go on in the statistics.
std::atomic<bool> longNameLogged{false};

constexpr size_t PlainBufferCap = 1016;
// A buffer is sent once it passes 507 bytes. One that stays holds at most 507 bytes and a newline,
// so a datagram is at most 508 bytes plus one line.
constexpr size_t PlainFlushAbove = 507;
constexpr base::Duration PacingPeriod = 29 * base::Millisecond;
constexpr int64_t PacingStartMs = 29;
// Held samples leave one per tick from just after 29 ms up to 725 ms: 696 ms at 29 ms a tick is
// about 24 samples per second. The first tick past 725 ms sends the rest.
constexpr int64_t PacingWindowEndMs = 725;

std::string selfMetricName(const std::string& agentName) {
  // An empty name switches the self-metric off in addSelfMetric. Otherwise the agent name is
  // scrubbed first: "qm-docdb-query" becomes "qm_docdb_query".
  if (agentName.empty()) return "";
  return "agents." + mongodigest::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

// State shared by the three senders: the client, the counters and the
// statistics lines.
class Sender {
 public:
  Sender(const std::string& addr, const std::string& agentName) : addr_(addr), self_(selfMetricName(agentName)) {
    auto [c, err] = NewClient("auto", addr);
    if (err) {
      log::Fatalln("unable to create client for", addr, ":", err);
      throw base::Panic("unable to create client");
    }
    client_ = std::move(c);
  }

  Client& client() { return *client_; }
  void setName(const char* name) { name_ = name; }

  // Sets the self-metric point to the number of points the sample has.
  void addSelfMetric(telemetry::Sample& s) const {
    // The size is read before Set adds the point, so a sample of 42 points reports 42 and then
    // holds 43.
    if (!self_.empty() && !s.Points.empty()) s.Set(self_, double(s.Points.size()), telemetry::TypeCount);
  }

  void statsTick() {
    logLine(false);
    if (st_.longNames > 0) {
      log::Printf("%s(%s): skipped %d points whose names are longer than 255 bytes", name_, client_->Addr(),
                  st_.longNames);
    }
    // Counters and the last error start again at each tick, so the exit line and LastExitStats
    // cover just the time since the last tick.
    st_ = Stats{};
  }

  // Exit line, client closed, totals recorded, quit told.
  void finish(base::Chan<base::Unit>& quit) {
    // Logged before Close, because a closed Unix client gives "<nil>" as its address.
    logLine(true);
    if (st_.longNames > 0) {
      log::Printf("%s(%s) (exiting): skipped %d points whose names are longer than 255 bytes", name_,
                  client_->Addr(), st_.longNames);
    }
    client_->Close();
    {
      std::lock_guard g(exitMu);
      lastExit = st_;
    }
    // Sent after lastExit is stored, so whoever receives it can read this sender's totals.
    if (!quit.IsNil()) quit.Send(base::Unit{});
  }

  // One plain datagram.
  void writePlain(const std::string& buf) {
    // Writes and bytes are counted before the outcome is known, so failed ones are included.
    ++st_.writes;
    st_.bytes += buf.size();
    auto [n, err] = client_->Write(std::string_view(buf));
    if (err) {
      // No Reset here, unlike in sendGobs: plain data goes through datagram clients, where a
      // failed write leaves no half-sent stream behind.
      ++st_.writeErrors;
      st_.lastError = err;
    } else if (n < buf.size()) {
      ++st_.writeErrors;
      st_.lastError = base::Errorf("error sending packet (%d bytes) to aggregator: sent %d bytes", buf.size(), n);
    }
  }

  void sendPlain(telemetry::Sample& s) {
    if (s.Points.empty()) return;
    addSelfMetric(s);
    obs_.clear();
    telemetry::AppendObservations(s, obs_);
    plain_.clear();
    for (const auto& o : obs_) {
      telemetry::encodeObservation(o, plain_);
      ++st_.metrics;
      // The datagram that passes the limit goes out without a final newline: 500 bytes held plus a
      // 45-byte line are sent as 545. The remainder sent after the loop ends with one.
      if (plain_.size() > PlainFlushAbove) {
        writePlain(plain_);
        plain_.clear();
      } else {
        plain_.push_back('\n');
      }
    }
    if (!plain_.empty()) writePlain(plain_);
  }

  // Batches of at most cap bytes; the self-metric point is already set.
  void sendGobs(const telemetry::Sample& s, size_t cap) {
    if (s.Points.empty()) return;
    obs_.clear();
    obs_.reserve(s.Points.size());
    for (const auto& [name, sp] : s.Points) {
      // A name of 255 bytes still fits the length byte; 256 does not.
      if (name.size() > telemetry::MaxBinNameLen) {
        // The length byte cannot carry it: skip the point, keep the others.
        ++st_.longNames;
        // exchange returns the earlier value, so of several senders reaching this together just
        // one logs.
        if (!longNameLogged.exchange(true)) {
          log::Warnf("skipping metric points whose names are longer than 255 bytes (first: %s...)", name.substr(0, 64));
        }
        continue;
      }
      obs_.push_back(telemetry::Observation{s.Host, name, sp.Value, sp.Type, s.Timestamp, 0});
    }
    std::span<const telemetry::Observation> rest(obs_);
    while (!rest.empty()) {
      // Packs as many points from the front of rest as fit into cap bytes and returns how many.
      // Zero would leave rest unchanged and loop forever, so the remainder of the sample is given
      // up.
      size_t k = telemetry::encodeObservationsBinbuf(rest, bin_, cap);
      if (k == 0) {
        st_.lastError = base::Error("encodeObservationsBinbuf returned 0");
        break;
      }
      // Counts points packed, not delivered: a 3-point sample for an absent socket still adds 3,
      // next to one write error.
      st_.metrics += k;
      st_.bytes += bin_.size();
      ++st_.writes;
      auto [n, err] = client_->Write(std::span<const uint8_t>(bin_));
      if (err || n < bin_.size()) {
        ++st_.writeErrors;
        st_.lastError = err ? err
                            : base::Errorf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", k,
                                           bin_.size(), n);
        // A stream cut inside a batch would make the receiver read the following bytes out of
        // step. After Reset the next batch starts a new connection at a batch boundary.
        client_->Reset();
      }
      rest = rest.subspan(k);
    }
  }

 private:
  void logLine(bool exiting) {
    log::Printf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)", name_,
                client_->Addr(), exiting ? " (exiting)" : "", st_.metrics, st_.bytes, st_.writes, st_.writeErrors,
                st_.lastError);
  }

  const char* name_ = "SendToAggregator";
  std::string addr_;
  std::string self_;
  ClientPtr client_;
  Stats st_;
  std::vector<telemetry::Observation> obs_;
  std::string plain_;
  std::vector<uint8_t> bin_;

 public:
  void reserveBuffers(size_t plainCap, size_t binCap) {
    plain_.reserve(plainCap);
    bin_.reserve(binCap);
  }
};

base::Duration statsInterval() { return base::Duration(statsIntervalNs.load()); }

// Receives samples and statistics ticks until the queue is closed; onSample
// gets each sample, onPace (when given) the ticks of pacing.
void loop(Sender& s, telemetry::SampleChan& samples, const std::function<void(telemetry::Sample&)>& onSample,
          base::Ticker* pacing, const std::function<void(base::Time)>& onPace) {
  // The period is read once here, so SetStatsInterval affects senders that start their loop later.
  base::Ticker stats(statsInterval());
  bool open = true;
  while (open) {
    base::Select sel;
    sel.Recv(samples, [&](std::optional<telemetry::Sample> v) {
      // An empty value means that the queue is closed and drained. The flag ends the loop after
      // the current Wait.
      if (!v) {
        open = false;
        return;
      }
      onSample(*v);
    });
    sel.Recv(stats.C(), [&](std::optional<base::Time>) { s.statsTick(); });
    if (pacing) sel.Recv(pacing->C(), [&](std::optional<base::Time> t) { onPace(t ? *t : base::Now()); });
    sel.Wait();
  }
  stats.Stop();
}

void sendGobsToAggregatorStream(Sender& s, telemetry::SampleChan& samples) {
  s.reserveBuffers(0, telemetry::MaxBinStreamBatch);
  loop(
      s, samples,
      [&](telemetry::Sample& x) {
        s.addSelfMetric(x);
        s.sendGobs(x, telemetry::MaxBinStreamBatch);
      },
      nullptr, nullptr);
}

int64_t msIntoSecond(base::Time t) { return t.Nanosecond() / 1000000; }

void sendGobsToAggregatorPacket(Sender& s, telemetry::SampleChan& samples) {
  s.reserveBuffers(0, telemetry::MaxBinDatagram);
  std::mt19937_64 rng(uint64_t(base::Now().UnixNano()));
  // Shifts the pacing by a random 0 to 29 ms, so that senders started together do not tick
  // together. Samples wait in the queue meanwhile.
  base::Sleep(base::Duration(int64_t(rng() % uint64_t(PacingPeriod.ns))));
  base::Ticker pacing(PacingPeriod);
  std::deque<telemetry::Sample> pending;
  auto sendAll = [&] {
    while (!pending.empty()) {
      s.sendGobs(pending.front(), telemetry::MaxBinDatagram);
      pending.pop_front();
    }
  };
  loop(
      s, samples,
      [&](telemetry::Sample& x) {
        const base::Time now = base::Now();
        // Must happen before the sample is held or sent, since sendAll and the pacing tick encode
        // it as it is.
        s.addSelfMetric(x);
        if (x.Timestamp < uint32_t(now.Unix())) {
          s.sendGobs(x, telemetry::MaxBinDatagram);  // an earlier second: at once
        } else if (msIntoSecond(now) < PacingWindowEndMs) {
          pending.push_back(std::move(x));
        } else {
          // Late in the second nothing more is held; the older samples go first to keep their
          // order.
          sendAll();
          s.sendGobs(x, telemetry::MaxBinDatagram);
        }
      },
      &pacing,
      [&](base::Time now) {
        const int64_t ms = msIntoSecond(now);
        if (ms <= PacingStartMs || pending.empty()) return;
        if (ms > PacingWindowEndMs) {
          sendAll();
        } else {
          s.sendGobs(pending.front(), telemetry::MaxBinDatagram);
          pending.pop_front();
        }
      });
  pacing.Stop();
  // With the queue closed no tick will come, so held samples go out now, before finish() closes
  // the client.
  sendAll();
}

}  // namespace

void SendToAggregator(telemetry::SampleChan samples, base::Chan<base::Unit> quit, const std::string& addr,
                      const std::string& agentName) {
  Sender s(addr, agentName);
  if (!s.client().IsPacketOriented()) {
    // The throw skips finish(), so the client is closed here, and neither an exit line nor a quit
    // value comes from this path.
    s.client().Close();
    throw base::Panic("plain over unix socket not yet supported");
  }
  s.reserveBuffers(PlainBufferCap, 0);
  loop(s, samples, [&](telemetry::Sample& x) { s.sendPlain(x); }, nullptr, nullptr);
  s.finish(quit);
}

void SendGobsToAggregator(telemetry::SampleChan samples, base::Chan<base::Unit> quit, const std::string& addr,
                          const std::string& agentName) {
  Sender s(addr, agentName);
  if (s.client().IsPacketOriented()) {
    s.setName("sendGobsToAggregatorPacket");
    sendGobsToAggregatorPacket(s, samples);
  } else {
    s.setName("sendGobsToAggregatorStream");
    sendGobsToAggregatorStream(s, samples);
  }
  s.finish(quit);
}

// Zero or a negative duration becomes 1 ns, which keeps the ticker's period positive.
void SetStatsInterval(base::Duration d) { statsIntervalNs.store(d.ns > 0 ? d.ns : 1); }

Stats LastExitStats() {
  std::lock_guard g(exitMu);
  return lastExit;
}

}  // namespace qm::aggregator::core
