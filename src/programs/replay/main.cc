// qm-replay: prints the query events of a capture file as JSON lines.
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log/log.h"
#include "prof/heapmap.h"
#include "replay/replay.h"
#include "report/report.h"

namespace {

// A run that decoded nothing says on standard error what the capture held instead.
void explainNothingFound(const qm::replay::Options& o, const qm::replay::Summary& sum) {
  for (const auto& line : qm::replay::NothingFound(o, sum)) std::fprintf(stderr, "qm-replay: %s\n", line.c_str());
}

// What was read is printed; scripts learn from the status 2 that the file did
// not end where it should. True when it did not.
bool reportReadError(const qm::replay::Options& o, const qm::replay::Summary& sum) {
  if (sum.readError.empty()) return false;
  if (sum.CutShort()) {
    std::fprintf(stderr, "qm-replay: %s is cut short in the middle of a packet: %s\n", o.file.c_str(),
                 sum.readError.c_str());
  } else {
    std::fprintf(stderr, "qm-replay: %s could not be read to its end: %s\n", o.file.c_str(), sum.readError.c_str());
  }
  return true;
}

// The report of the events of o.file: one pass, rows bounded; a progress line on
// standard error for a large file when standard error is a terminal.
int runReport(const qm::replay::Options& o) {
  using namespace qm;
  report::Builder builder;
  struct stat st{};
  const bool progress = ::isatty(2) && ::stat(o.file.c_str(), &st) == 0 && st.st_size > 50LL * 1024 * 1024;
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> done{false};
  std::thread ticker;
  if (progress)
    ticker = std::thread([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::fprintf(stderr, "\rqm-replay: %llu events...", (unsigned long long)seen.load());
      }
      std::fprintf(stderr, "\r\033[K");
    });
  report::Event ev;
  replay::ReportFeed feed;
  auto [sum, err] = replay::Run(o, [&](query::QueryEvent& e) {
    feed.Fill(e, ev);
    builder.Add(ev);
    seen.fetch_add(1, std::memory_order_relaxed);
  });
  done = true;
  if (ticker.joinable()) ticker.join();
  if (err) {
    std::fprintf(stderr, "qm-replay: %s\n", err.Text().c_str());
    return 1;
  }
  report::SortBy by = report::SortBy::Total;
  report::ParseSortBy(o.sort, by);
  report::CaptureInfo info{o.file == "-" ? "(standard input)" : o.file, sum.connections, sum.requests, sum.events,
                           sum.decodeErrors};
  report::Report r = builder.Finish(info, by, size_t(o.top));
  std::string out = o.report == "json" ? report::JSON(r) : o.report == "html" ? report::HTML(r) : report::Text(r);
  std::fwrite(out.data(), 1, out.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  explainNothingFound(o, sum);
  if (reportReadError(o, sum)) return 2;
  return flushed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  prof::MapNewHeapEagerly();
  std::vector<std::string> args(argv + 1, argv + argc);
  replay::Options o;
  bool help = false;
  if (base::Error err = replay::ParseArgs(args, o, help)) {
    std::fprintf(stderr, "qm-replay: %s\n\n%s", err.Text().c_str(), replay::Usage().c_str());
    return 2;
  }
  if (help) {
    std::fputs(replay::Usage().c_str(), stdout);
    return 0;
  }
  log::SetLevel(log::WARN);
  if (base::Error err = replay::ApplySettings(o)) {
    std::fprintf(stderr, "qm-replay: %s\n", err.Text().c_str());
    return 2;
  }
  if (!o.report.empty()) return runReport(o);
  std::string line;
  auto [sum, err] = replay::Run(o, [&](query::QueryEvent& e) {
    line = replay::EventJSON(e, o.text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  if (err) {
    std::fflush(stdout);
    std::fprintf(stderr, "qm-replay: %s\n", err.Text().c_str());
    return 1;
  }
  line = replay::SummaryJSON(sum) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  explainNothingFound(o, sum);
  if (reportReadError(o, sum)) return 2;
  return flushed ? 0 : 1;
}
