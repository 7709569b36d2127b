// aggr_send: feeds synthetic samples through the aggregator sender task, for
// tests and demos of the aggregator transport.
//
//   aggr_send --uri ADDR [--uri ADDR2 ...] [--proto bin|plain] [--samples N]
//             [--points P] [--name-len L] [--host H] [--interval-ms M]
//             [--agent NAME] [--past]
//
// Sample i (0-based) carries P points named "aggr_send.p<j>." padded with 'x'
// to L bytes, point j having the value j + 1 (type 'c'), host H, timestamp the
// current second (or the previous one with --past, sent without pacing).
// Exits 0 once the sender has delivered everything and ended.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/sender.h"
#include "base/time.h"
#include "log/log.h"

using namespace qm;

int main(int argc, char** argv) {
  std::vector<std::string> uris;
  std::string proto = "bin", agent = "qm-docdb-query";
  long samples = 10, points = 10, nameLen = 30, intervalMs = 0;
  unsigned long long host = 7;
  bool past = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--uri") uris.push_back(next());
    else if (a == "--proto") proto = next();
    else if (a == "--samples") samples = std::stol(next());
    else if (a == "--points") points = std::stol(next());
    else if (a == "--name-len") nameLen = std::stol(next());
    else if (a == "--host") host = std::stoull(next());
    else if (a == "--interval-ms") intervalMs = std::stol(next());
    else if (a == "--agent") agent = next();
    else if (a == "--past") past = true;
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  if (uris.empty() || (proto != "bin" && proto != "plain")) {
    std::cerr << "usage: aggr_send --uri ADDR [--proto bin|plain] [--samples N] [--points P] [--name-len L]\n";
    return 2;
  }
  log::SetLevel(log::INFO);
  telemetry::SampleChan q(telemetry::StatsQueueSize);
  base::Chan<base::Unit> quit(1);
  std::thread sender([&] { aggregator::SendToAggregator(uris, proto == "bin", agent, q, quit, nullptr); });
  for (long i = 0; i < samples; ++i) {
    telemetry::Sample s;
    s.Host = host;
    s.Timestamp = uint32_t(base::Now().Unix() - (past ? 1 : 0));
    for (long j = 0; j < points; ++j) {
      std::string name = "aggr_send.p" + std::to_string(j) + ".";
      if (long(name.size()) < nameLen) name.resize(size_t(nameLen), 'x');
      s.Set(name, double(j + 1), telemetry::TypeCount);
    }
    q.Send(std::move(s));
    if (intervalMs > 0) base::Sleep(intervalMs * base::Millisecond);
  }
  q.Close();
  quit.Recv();
  sender.join();
  return 0;
}
