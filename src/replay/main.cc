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
  return std::fflush(stdout) == 0 ? 0 : 1;
}
