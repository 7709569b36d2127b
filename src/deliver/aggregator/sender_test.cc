/*
 * Runs the senders and the address selection end to end against a loopback UDP socket, a
 * UnixListener or the in-memory client, then checks the bytes received, the log lines and the exit
 * totals. Running holds the sample queue, the quit channel and the sender's thread; the usual
 * order is to send samples, call Finish and then look at the results, because finish() stores its
 * totals before it signals quit. Binary output goes through decodeBatch, which rejects malformed
 * batches, so splitting errors show up even when the points look right. The statistics period and
 * the last exit totals are process-wide, so a case that changes the period puts it back.
 */
#include "aggregator/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "aggregator/client.h"
#include "aggregator/test_listener.h"
#include "base/format.h"
#include "telemetry/observation.h"
#include "log/log.h"
#include "log/capture_test.h"

namespace qm::aggregator {
namespace {

constexpr const char* kAgent = "qm-docdb-query";
// The form of kAgent after scrubbing, with '-' turned into '_'. The name is 40 bytes long, which
// the size sums below rely on.
constexpr const char* kSelf = "agents.qm_docdb_query.metrics_sent.count";

using CaptureLog = log::testing::ScopedCapture;

// Datagrams received on a loopback UDP port.
struct UdpSink {
  int fd;
  int port;
  UdpSink() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
    // Many cases drain after the sender has ended, so the whole burst has to wait in the socket.
    // The kernel may grant less than the 8 MiB asked for.
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpSink() { ::close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Every datagram that arrives until none came for `quiet`.
  std::vector<std::string> drain(int quietMs = 300) {
    std::vector<std::string> out;
    // The wait is given in microseconds alone, 300 ms as 300000, so quietMs must stay below 1000.
    timeval tv{0, quietMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Just a negative result, normally the time-out, ends the loop. An empty datagram returns 0
      // and is kept as an empty string, which the probe's check needs.
      if (n < 0) break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
};

// host and ts stand once in the batch header; decodeBatch copies them into the batch's points.
struct Point {
  double value;
  char type;
  uint64_t host;
  uint32_t ts;
};

// Reads n bytes, most significant first: 0x01 0xFC gives 1 * 256 + 252 = 508. n may be at most 8.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Strictly decodes one binary batch from the front of data and stores its
// points in pts (a name twice in one batch fails). Returns the batch length,
// or 0 on a violation.
size_t decodeBatch(std::string_view data, std::map<std::string, Point>& pts, int* count = nullptr) {
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // A batch starts with 16 bytes: total length (2), number of points (2), host (8) and timestamp
  // (4). A point is its value (8), type (1), name length (1) and the name, so a 50-byte name takes
  // 60 bytes.
  if (data.size() < 16) return 0;
  size_t len = be(p, 2), k = be(p + 2, 2);
  if (len > data.size() || len < 16 || k == 0) return 0;
  uint64_t host = be(p + 4, 8);
  uint32_t ts = uint32_t(be(p + 12, 4));
  size_t off = 16;
  std::map<std::string, Point> batch;
  for (size_t i = 0; i < k; ++i) {
    // The fixed 10 bytes are checked before they are read, and the name again once its length is
    // known, so a false length cannot lead past the batch.
    if (off + 10 > len) return 0;
    uint64_t bits = be(p + off, 8);
    double v;
    // Copies the bits, because reading an integer through a double pointer would break the
    // aliasing rules.
    std::memcpy(&v, &bits, 8);
    char type = char(p[off + 8]);
    size_t l = p[off + 9];
    if (off + 10 + l > len || l == 0) return 0;
    std::string name(data.substr(off + 10, l));
    if (!batch.emplace(name, Point{v, type, host, ts}).second) return 0;
    off += 10 + l;
  }
  if (count) *count = int(k);
  // The points must fill the stated length exactly; spare bytes count as a violation.
  if (off != len) return 0;
  // Merged after the whole batch has passed, so a rejected batch leaves pts as it was. A name from
  // an earlier batch is overwritten, so callers that look for repeats count points too.
  for (auto& [n, p] : batch) pts.insert_or_assign(n, p);
  return len;
}

telemetry::Sample makeSample(uint64_t host, uint32_t ts, int n, const std::string& prefix, size_t nameLen = 50) {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = ts;
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i) + ".";
    // Pads with x or cuts to nameLen. It must leave room for prefix, number and dot, or the cut
    // would drop digits and make names collide.
    name.resize(nameLen, 'x');
    // Multiples of 0.25 are exact in a double, so the cases can compare values with ==. Types
    // alternate, g for even and c for odd numbers.
    s.Set(name, i * 1.5 + 0.25, i % 2 ? 'c' : 'g');
  }
  return s;
}

uint32_t nowSec() { return uint32_t(base::Now().Unix()); }

// Runs a sender in a thread; Finish closes the queue and waits for quit.
struct Running {
  // Room for 400 samples lets a case queue its input ahead of the sender, and the one place in
  // quit lets the sender end before anyone receives.
  telemetry::SampleChan samples{400};
  base::Chan<base::Unit> quit{1};
  std::thread th;
  std::string panic;
  template <class F>
  explicit Running(F f) {
    // The thread keeps a pointer to this object, so a Running must not be moved. Finish has to run
    // before it is destroyed, since destroying a joinable std::thread ends the process.
    th = std::thread([this, f] {
      try {
        f(samples, quit);
      } catch (const base::Panic& p) {
        // Stored before quit is signalled and read after Finish has joined the thread, so the
        // string needs no lock.
        panic = p.what();
        // A sender that throws does not reach its own quit signal, so Finish would wait for its
        // full limit without this one.
        quit.Send(base::Unit{});
      }
    });
  }
  bool Finish(base::Duration limit = 20 * base::Second) {
    samples.CloseOnce();
    bool ok = quit.RecvFor(limit).second == base::RecvStatus::Ok;
    // After a time-out a join could block for good, so the thread is let go and the caller fails
    // on the returned false.
    if (ok) th.join();
    else th.detach();
    return ok;
  }
};

TEST(BinaryDatagramSender, SplitsSamplesIntoBatchesOfAtMost508Bytes) {
  UdpSink sink;
  Running r([&](auto s, auto q) { core::SendGobsToAggregator(s, q, sink.addr(), kAgent); });
  // Samples of an earlier second skip the pacing, so the outcome does not depend on when in the
  // second the case runs.
  const uint32_t past = nowSec() - 5;
  r.samples.Send(makeSample(7, past, 100, "host.queries.q.00000000000000ff.latency."));
  r.samples.Send(telemetry::Sample{7, past, {}});  // no points: nothing sent
  telemetry::Sample small = makeSample(7, past - 1, 3, "small.", 10);
  r.samples.Send(small);
  ASSERT_TRUE(r.Finish());
  auto grams = sink.drain();
  std::map<std::string, Point> pts;
  int batches = 0, total = 0;
  for (const auto& g : grams) {
    ASSERT_LE(g.size(), 508u);
    int k = 0;
    ASSERT_EQ(decodeBatch(g, pts, &k), g.size()) << "datagram " << batches;
    total += k;
    ++batches;
  }
  // With 16 bytes of header, 492 remain for points of 60 bytes, so 8 fit. The 101 points of the
  // big sample therefore need 13 datagrams.
  EXPECT_GT(batches, 10);
  EXPECT_EQ(total, 101 + 4) << "100 points + self-metric, 3 points + self-metric";
  // Built again from the same arguments, which gives the same names and values to compare with.
  auto big = makeSample(7, past, 100, "host.queries.q.00000000000000ff.latency.");
  for (const auto& [name, sp] : big.Points) {
    ASSERT_TRUE(pts.count(name)) << name;
    EXPECT_EQ(pts[name].value, sp.Value);
    EXPECT_EQ(pts[name].type, char(sp.Type));
    EXPECT_EQ(pts[name].host, 7u);
    EXPECT_EQ(pts[name].ts, past);
  }
}

// The self-metric appears once per sample; a strict decoder per datagram.
TEST(BinaryDatagramSender, SelfMetricCountsThePointsOfTheSample) {
  UdpSink sink;
  Running r([&](auto s, auto q) { core::SendGobsToAggregator(s, q, sink.addr(), kAgent); });
  r.samples.Send(makeSample(1, nowSec() - 3, 42, "a."));
  ASSERT_TRUE(r.Finish());
  std::map<std::string, Point> pts;
  for (const auto& g : sink.drain()) ASSERT_EQ(decodeBatch(g, pts), g.size());
  ASSERT_TRUE(pts.count(kSelf));
  // 42 and not 43: the count is taken before the self-metric joins the sample. The map then holds
  // 42 + 1 names.
  EXPECT_EQ(pts[kSelf].value, 42);
  EXPECT_EQ(pts[kSelf].type, 'c');
  EXPECT_EQ(pts.size(), 43u);
}

// A sample of an earlier second goes out at once, ahead of a pending sample of
// the current second (which the pacing releases on its next tick).
TEST(BinaryDatagramSender, EarlierSecondsAreNotHeldBackByPacing) {
  // Start in the first half of a second, so the current-second sample is held.
  for (int i = 0; i < 200; ++i) {
    // 200 rounds of 5 ms cover a whole second, so the window from 50 to 400 ms comes round once.
    // It ends well before 725 ms, after which nothing is held back.
    int64_t ms = base::Now().Nanosecond() / 1000000;
    if (ms >= 50 && ms <= 400) break;
    base::Sleep(5 * base::Millisecond);
  }
  UdpSink sink;
  telemetry::SampleChan samples(400);
  base::Chan<base::Unit> quit(1);
  // Both samples are queued before the sender starts, the current one first, so the reversed order
  // at the sink can come just from the pacing.
  samples.Send(makeSample(2, nowSec(), 1, "current.", 20));
  samples.Send(makeSample(2, nowSec() - 1, 1, "earlier.", 20));
  // Without an agent name there is no self-metric, so a sample is one point and one datagram, and
  // two are expected.
  std::thread th([&] { core::SendGobsToAggregator(samples, quit, sink.addr(), ""); });
  // Drained while the queue is still open, so the held sample was released by a pacing tick and
  // not by the flush at the end. 400 ms of quiet outlasts the random start and the next tick.
  auto grams = sink.drain(400);
  samples.Close();
  ASSERT_EQ(quit.RecvFor(10 * base::Second).second, base::RecvStatus::Ok);
  th.join();
  ASSERT_EQ(grams.size(), 2u);
  EXPECT_NE(grams[0].find("earlier."), std::string::npos);
  EXPECT_NE(grams[1].find("current."), std::string::npos);
}

TEST(BinaryDatagramSender, PointsWithNamesOver255BytesAreSkippedNotTheRest) {
  CaptureLog logs;
  UdpSink sink;
  Running r([&](auto s, auto q) { core::SendGobsToAggregator(s, q, sink.addr(), kAgent); });
  telemetry::Sample s = makeSample(3, nowSec() - 2, 20, "fine.", 30);
  // Two names over the limit and one of exactly 255 bytes, which must still be sent.
  s.Set(std::string(300, 'L'), 1, 'c');
  s.Set(std::string(256, 'M'), 1, 'c');
  s.Set(std::string(255, 'N'), 9, 'c');
  r.samples.Send(s);
  r.samples.Send(s);
  ASSERT_TRUE(r.Finish());
  int selfSeen = 0, okPoints = 0;
  for (const auto& g : sink.drain()) {
    std::map<std::string, Point> pts;
    ASSERT_EQ(decodeBatch(g, pts), g.size());
    for (const auto& [n, p] : pts) {
      EXPECT_LE(n.size(), 255u);
      if (n == kSelf) {
        ++selfSeen;
        // 20 + 3 = 23: the count is taken before the long names are skipped, so it can exceed the
        // points delivered.
        EXPECT_EQ(p.value, 23) << "the self-metric counts the sample's points";
      } else {
        ++okPoints;
      }
    }
  }
  EXPECT_EQ(selfSeen, 2);
  EXPECT_EQ(okPoints, 2 * 21) << "20 short names and the 255-byte one, twice";
  core::Stats st = core::LastExitStats();
  // Two long names in each of two samples. Skipped points are not counted as metrics, so a sample
  // adds 21 points and the self-metric, 22.
  EXPECT_EQ(st.longNames, 4u);
  EXPECT_TRUE(st.lastError.ok()) << st.lastError.Text();
  EXPECT_EQ(st.metrics, 2u * 22);
  const std::string all = logs.all();
  // The flag behind this warning is not reset, so no earlier case in the process may send a name
  // over 255 bytes.
  size_t first = all.find("longer than 255 bytes (first:");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("longer than 255 bytes (first:", first + 1), std::string::npos) << "logged once";
  EXPECT_NE(all.find("skipped 4 points whose names are longer than 255 bytes"), std::string::npos) << all;
}

// A final newline adds no empty last element: "a\\nb" and "a\\nb\\n" both give two lines, so the
// two kinds of datagram are read alike.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < s.size()) {
    size_t b = s.find('\n', a);
    if (b == std::string::npos) b = s.size();
    out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

TEST(PlainSender, DatagramsOfLinesFlushedPast507Bytes) {
  UdpSink sink;
  Running r([&](auto s, auto q) { core::SendToAggregator(s, q, sink.addr(), kAgent); });
  telemetry::Sample s = makeSample(5, nowSec(), 30, "host.dbs.orders.", 40);
  // A large value that must be written out in digits, without an exponent.
  s.Set("huge", 1e21, 'd');
  r.samples.Send(s);
  ASSERT_TRUE(r.Finish());
  auto grams = sink.drain();
  ASSERT_GE(grams.size(), 2u);
  std::map<std::string, std::string> lines;
  for (size_t i = 0; i < grams.size(); ++i) {
    const std::string& g = grams[i];
    const bool last = i + 1 == grams.size();
    if (last) {
      EXPECT_EQ(g.back(), '\n');
      EXPECT_LE(g.size(), 508u);
    } else {
      EXPECT_NE(g.back(), '\n') << "written as soon as it passed 507 bytes";
      EXPECT_GT(g.size(), 507u);
      // Without its last line a datagram is what was held before that line: at most 507 bytes and
      // a newline.
      EXPECT_LE(g.size() - splitLines(g).back().size(), 508u);
    }
    for (const auto& l : splitLines(g)) {
      // A line is host, name, value and type separated by spaces. "5 " is two characters, so the
      // name starts at index 2 and the search for its end does too.
      ASSERT_EQ(l.rfind("5 ", 0), 0u) << l;
      size_t sp = l.find(' ', 2);
      // emplace refuses a name seen before, so this also shows that no point was sent twice across
      // datagrams.
      ASSERT_TRUE(lines.emplace(l.substr(2, sp - 2), l.substr(sp + 1)).second) << l;
    }
  }
  // 30 made points, "huge" and the self-metric, whose own value is 31.
  EXPECT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines["huge"], "1000000000000000000000 d");
  EXPECT_EQ(lines[kSelf], "31 c");
  for (const auto& [name, sp] : s.Points) {
    std::string v;
    telemetry::AppendPlainNumber(sp.Value, v);
    EXPECT_EQ(lines[name], v + " " + char(sp.Type)) << name;
  }
}

TEST(PlainSender, RefusesAStreamSocket) {
  // No listener is needed: the client does not connect when created, and the refusal rests on its
  // kind alone. The quit value comes from the catch in Running.
  Running r([&](auto s, auto q) { core::SendToAggregator(s, q, "/tmp/qm-aggr-none.sock", kAgent); });
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(r.panic, "plain over unix socket not yet supported");
}

TEST(StreamSender, BatchesOfAtMost7735BytesAndReconnectAfterAggregatorRestart) {
  const std::string path = "/tmp/qm-aggr-stream-" + std::to_string(::getpid()) + ".sock";
  auto l = std::make_unique<UnixListener>(path);
  Running r([&](auto s, auto q) { core::SendGobsToAggregator(s, q, path, kAgent); });
  auto waitFor = [](UnixListener& x, size_t n) {
    for (int i = 0; i < 500 && x.got().size() < n; ++i) usleep(10000);
  };
  auto decodeAll = [](const std::string& data, std::map<std::string, Point>& pts, int& total) {
    size_t off = 0;
    while (off < data.size()) {
      int k = 0;
      size_t n = decodeBatch(std::string_view(data).substr(off), pts, &k);
      if (n == 0 || n > 7735) return false;
      total += k;
      off += n;
    }
    return true;
  };
  r.samples.Send(makeSample(9, 100, 2000, "one."));
  waitFor(*l, 100000);
  std::map<std::string, Point> pts;
  int total = 0;
  ASSERT_TRUE(decodeAll(l->got(), pts, total));
  EXPECT_EQ(total, 2001);
  // The aggregator restarts: whatever is written meanwhile is lost, the next samples arrive whole.
  l.reset();
  r.samples.Send(makeSample(9, 101, 50, "lost."));
  // An empty queue means that the sample was taken, not yet that its write failed. The extra 100
  // ms lets that write fail before the new listener binds the path.
  for (int i = 0; i < 100 && r.samples.Len() > 0; ++i) usleep(10000);
  usleep(100000);
  l = std::make_unique<UnixListener>(path);
  // The failed connect started no retry delay, so this first sample after the restart must arrive
  // in full.
  r.samples.Send(makeSample(9, 102, 300, "two."));
  r.samples.Send(makeSample(9, 103, 300, "three."));
  ASSERT_TRUE(r.Finish());
  std::map<std::string, Point> after;
  for (int i = 0; i < 500; ++i) {
    // A round decodes the whole stream from its start, so the results of the round before are
    // dropped. Done at 2 * 301 = 602 points, self-metrics included.
    after.clear();
    total = 0;
    if (decodeAll(l->got(), after, total) && total == 2 * 301) break;
    usleep(10000);
  }
  ASSERT_TRUE(decodeAll(l->got(), after, total)) << "whole batches only";
  int two = 0, three = 0;
  for (const auto& [n, p] : after) {
    // rfind with position 0 matches just at the start, so it tests for the prefix; the bool adds 0
    // or 1.
    two += n.rfind("two.", 0) == 0;
    three += n.rfind("three.", 0) == 0;
  }
  EXPECT_EQ(two, 300);
  EXPECT_EQ(three, 300);
  core::Stats st = core::LastExitStats();
  EXPECT_GE(st.writeErrors, 1u) << "the write to the stopped aggregator failed";
}

// An aggregator that accepts and never reads does not hold the sender: it
// keeps draining the queue (losing points) and ends when the queue closes.
TEST(StreamSender, StuckAggregatorDoesNotBlockTheQueue) {
  const std::string path = "/tmp/qm-aggr-stuck-" + std::to_string(::getpid()) + ".sock";
  UnixListener l(path, /*read=*/false);
  Running r([&](auto s, auto q) { core::SendGobsToAggregator(s, q, path, kAgent); });
  // A sample is 500 * 60 + 50 bytes, about 30 KB, so 60 of them are about 1.8 MB, meant to be more
  // than a connection that nobody reads can hold.
  for (int i = 0; i < 60; ++i) r.samples.Send(makeSample(1, 100 + i, 500, "stuck." + std::to_string(i) + "."));
  ASSERT_TRUE(r.Finish(60 * base::Second)) << "the sender is stuck";
  core::Stats st = core::LastExitStats();
  EXPECT_GT(st.writeErrors, 0u);
  // At most 128 points of 60 bytes fit in 7735, so a sample takes 4 writes. More than 60 writes
  // shows that the sender went on after the first time-out.
  EXPECT_GT(st.writes, 60u);
}

TEST(Sender, StatisticsAndExitLines) {
  CaptureLog logs;
  // Must be set before the sender starts, because its loop reads the period once.
  core::SetStatsInterval(150 * base::Millisecond);
  Running r([&](auto s, auto q) { core::SendToAggregator(s, q, "STA_test_dummy", kAgent); });
  telemetry::Sample s;
  s.Host = 4;
  s.Set("x", 1.5, 'c');
  r.samples.Send(s);
  // Waits for the tick's line with the queue still open; closing earlier could put the counts into
  // the exit line instead.
  for (int i = 0; i < 100 && !logs.has("SendToAggregator(dummy): cntMetrics=2"); ++i) usleep(20000);
  ASSERT_TRUE(r.Finish());
  core::SetStatsInterval(600 * base::Second);
  // "4 x 1.5 c\n4 agents.qm_docdb_query.metrics_sent.count 1 c\n" = 10 + 47 bytes.
  const std::string want =
      "SendToAggregator(dummy): cntMetrics=2  cntBytes=57  cntWrites=1  cntWriteErrors=0 (last error: <nil>)";
  EXPECT_TRUE(logs.has(want)) << logs.all();
  // The tick cleared the counters and nothing was sent since, so the exit line shows zeros.
  EXPECT_TRUE(logs.has("SendToAggregator(dummy) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)"))
      << logs.all();
  const std::string buf = DummyBuffer();
  EXPECT_NE(buf.find("4 x 1.5 c\n"), std::string::npos) << buf;
  EXPECT_NE(buf.find("4 agents.qm_docdb_query.metrics_sent.count 1 c\n"), std::string::npos) << buf;
}

TEST(Sender, StreamStatisticsCarryTheLastError) {
  CaptureLog logs;
  const std::string path = "/tmp/qm-aggr-gone-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  // The empty agent name leaves out the self-metric, so the three points are counted as 3. They
  // fit in one batch: one write and one error.
  Running r([&](auto s, auto q) { core::SendGobsToAggregator(s, q, path, ""); });
  r.samples.Send(makeSample(1, 5, 3, "e."));
  ASSERT_TRUE(r.Finish());
  EXPECT_TRUE(logs.has("sendGobsToAggregatorStream(" + path +
                       ") (exiting): cntMetrics=3  cntBytes=")) << logs.all();
  EXPECT_TRUE(logs.has("cntWrites=1  cntWriteErrors=1 (last error: UnixClient.Write: cannot connect)")) << logs.all();
}

struct FakeState : checkin::State {
  // Atomic because the sender's thread raises it while the case reads it from its own.
  std::atomic<int> exits{0};
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override { ++exits; }
  std::string Get() override { return ""; }
  std::string Name() override { return CheckinName; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
};

TEST(SelectAddress, SkipsUnusableAddresses) {
  CaptureLog logs;
  UdpSink sink;
  const std::string absent = "/tmp/qm-aggr-absent-" + std::to_string(::getpid()) + ".sock";
  const std::string present = "/tmp/qm-aggr-present-" + std::to_string(::getpid()) + ".sock";
  ::unlink(absent.c_str());
  UnixListener l(present);
  const auto giveUp = 300 * base::Millisecond, retry = 50 * base::Millisecond;

  // The absent path uses up the 300 ms, so the UDP address gets a single probe, which has to work
  // at once.
  Selection a = SelectAddress({absent, sink.addr()}, true, giveUp, retry);
  EXPECT_EQ(a.uri, sink.addr());
  ASSERT_EQ(a.ignored.size(), 1u);
  EXPECT_EQ(a.ignored[0].first, absent);
  EXPECT_EQ(a.ignored[0].second.Text(), "UnixClient.Write: cannot connect");
  EXPECT_TRUE(logs.has("Ignoring aggregator URI " + absent + ": UnixClient.Write: cannot connect"));

  EXPECT_EQ(SelectAddress({present, sink.addr()}, true, giveUp, retry).uri, present);

  // The plain protocol cannot use a stream socket, even a listening one.
  Selection p = SelectAddress({present, sink.addr()}, false, giveUp, retry);
  EXPECT_EQ(p.uri, sink.addr());
  ASSERT_EQ(p.ignored.size(), 1u);
  EXPECT_EQ(p.ignored[0].second.Text(), "the plain protocol needs a datagram address");
  EXPECT_TRUE(logs.has("Ignoring aggregator URI " + present + ": the plain protocol needs a datagram address"));

  // With no usable address the result is an empty uri and no exception; ending the program is left
  // to SendToAggregator.
  EXPECT_EQ(SelectAddress({absent, "no-such-host.invalid:8034"}, true, giveUp, retry).uri, "");
  EXPECT_EQ(SelectAddress({"STA_test_dummy"}, false, giveUp, retry).uri, "STA_test_dummy");
}

// The sender task with the plain protocol and a default-like list: the socket
// path is skipped, the UDP address used, the check-in state told on return.
TEST(SendToAggregator, PlainSkipsTheSocketPathAndUsesUdp) {
  CaptureLog logs;
  UdpSink sink;
  const std::string present = "/tmp/qm-aggr-default-" + std::to_string(::getpid()) + ".sock";
  UnixListener l(present);
  auto state = std::make_shared<FakeState>();
  Running r([&](auto s, auto q) { SendToAggregator({present, sink.addr()}, false, kAgent, s, q, state); });
  telemetry::Sample s;
  s.Host = 3;
  s.Set("y", 2, 'g');
  r.samples.Send(s);
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(r.panic, "");
  // Reliable because Finish joins the thread: quit is signalled before SendToAggregator returns,
  // and Exit is called on that return.
  EXPECT_EQ(state->exits, 1);
  EXPECT_TRUE(logs.has("Using aggregator URI " + sink.addr())) << logs.all();
  auto grams = sink.drain();
  // The probe uses a client of its own that is closed again, but its empty datagram still reaches
  // the sink ahead of the data. Both lines of the sample fit into the second one.
  ASSERT_EQ(grams.size(), 2u);
  EXPECT_EQ(grams[0], "") << "the empty probe";
  EXPECT_NE(grams[1].find("3 y 2 g\n"), std::string::npos) << grams[1];
  EXPECT_EQ(l.accepted, 0) << "the socket path was not even probed";
}

}  // namespace
}  // namespace qm::aggregator
