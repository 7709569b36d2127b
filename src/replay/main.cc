// qm-replay: prints the query events of a capture file as JSON lines.
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "replay/replay.h"

int main(int argc, char** argv) {
  using namespace qm;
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
  if (!sum.readError.empty()) {
    // What was read is printed; scripts learn from the status that the file
    // did not end where it should.
    if (sum.CutShort()) {
      std::fprintf(stderr, "qm-replay: %s is cut short in the middle of a packet: %s\n", o.file.c_str(),
                   sum.readError.c_str());
    } else {
      std::fprintf(stderr, "qm-replay: %s could not be read to its end: %s\n", o.file.c_str(), sum.readError.c_str());
    }
    return 2;
  }
  return flushed ? 0 : 1;
}
