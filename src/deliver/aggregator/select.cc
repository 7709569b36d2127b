// Address selection and the sender task.
#include <cerrno>

#include "aggregator/client.h"
#include "aggregator/sender.h"
#include "base/format.h"
#include "log/log.h"

namespace qm::aggregator {

namespace {
constexpr base::Duration GiveUpAfter = 4 * base::Second;
constexpr base::Duration RetryEvery = 300 * base::Millisecond;

bool isStreamAddress(const std::string& uri) { return uri != DummyAddress && !uri.empty() && uri[0] == '/'; }

// Creates a client, writes an empty probe and closes it.
base::Error probe(const std::string& uri) {
  // The empty write is what tests the address: a Unix client connects on its first Write, so
  // creating one proves nothing. A UDP receiver sees an empty datagram.
  auto [c, err] = NewClient("auto", uri);
  if (err) return err;
  auto [n, werr] = c->Write(std::span<const uint8_t>());
  c->Close();
  return werr;
}
}  // namespace

Selection SelectAddress(const std::vector<std::string>& uris, bool binary, base::Duration giveUpAfter,
                        base::Duration retryEvery) {
  Selection sel;
  // The clock starts once for the whole list. If the first address uses up the time, a later one
  // still gets one probe but no retry.
  const int64_t t0 = base::MonoNow();
  for (const std::string& uri : uris) {
    if (!binary && isStreamAddress(uri)) {
      // The plain protocol is datagrams only: a socket path cannot carry it.
      base::Error err("the plain protocol needs a datagram address");
      log::Printf("Ignoring aggregator URI %s: %v", uri, err);
      sel.ignored.emplace_back(uri, err);
      continue;
    }
    for (;;) {
      base::Error err = probe(uri);
      if (!err) {
        sel.uri = uri;
        return sel;
      }
      // The time is checked after a failed probe. With 4 s, 300 ms and probes that fail at once,
      // tries run at 0, 0.3, ... 3.9 and 4.2 s, and the last one gives up.
      if (err.Kind() == ESOCKTNOSUPPORT || base::MonoNow() - t0 >= giveUpAfter.ns) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, err);
        sel.ignored.emplace_back(uri, err);
        break;
      }
      base::Sleep(retryEvery);
    }
  }
  return sel;
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentName,
                      telemetry::SampleChan samples, base::Chan<base::Unit> quit, checkin::StatePtr state) {
  // A destructor makes the Exit call, so it also happens when a sender throws and the stack
  // unwinds. It runs after the sender has signalled quit.
  struct ExitOnReturn {
    checkin::StatePtr s;
    ~ExitOnReturn() {
      if (s) s->Exit();
    }
  } exitOnReturn{state};
  Selection sel = SelectAddress(uris, binary, GiveUpAfter, RetryEvery);
  if (sel.uri.empty()) log::Fatalln("No valid aggregator URIs");
  log::Printf("Using aggregator URI %s", sel.uri);
  if (binary) {
    core::SendGobsToAggregator(samples, quit, sel.uri, agentName);
  } else {
    core::SendToAggregator(samples, quit, sel.uri, agentName);
  }
}

}  // namespace qm::aggregator
