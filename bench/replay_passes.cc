// Runs the offline replay pipeline over one capture file several times in one
// process and prints the resident memory after each pass, so growth with the
// number of queries shows as a difference between the first and last pass.
//
//   replay_passes FILE BINDING [PASSES]
//
// Prints "pass N: events E rss_kb R" for every pass, then
// "rss_growth_mb: X" (last pass minus first).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "log/log.h"
#include "replay/replay.h"

namespace {

long residentKb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: replay_passes FILE BINDING [PASSES]\n");
    return 2;
  }
  qm::log::SetLevel(qm::log::WARN);
  qm::replay::Options o;
  o.file = argv[1];
  o.binding = argv[2];
  const int passes = argc > 3 ? std::atoi(argv[3]) : 5;
  if (auto err = qm::replay::ApplySettings(o)) {
    std::fprintf(stderr, "replay_passes: %s\n", err.Text().c_str());
    return 2;
  }
  long first = 0, last = 0;
  for (int p = 1; p <= passes; p++) {
    uint64_t events = 0;
    auto [sum, err] = qm::replay::Run(o, [&](qm::query::QueryEvent&) { events++; });
    if (err) {
      std::fprintf(stderr, "replay_passes: %s\n", err.Text().c_str());
      return 1;
    }
    last = residentKb();
    if (p == 1) first = last;
    std::printf("pass %d: events %llu rss_kb %ld\n", p, (unsigned long long)events, last);
  }
  std::printf("rss_growth_mb: %.2f\n", double(last - first) / 1024.0);
  return 0;
}
