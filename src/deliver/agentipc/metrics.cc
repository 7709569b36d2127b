/*
 * Runs both directions of the metrics-agent link. ConnectToMetrics works out the socket path,
 * hands one or two communication functions to ConnectAgents, leaves the exit request in the slot
 * and blocks until the connection has finished. The reader moves decoded records onto the state
 * queue and the forwarder turns queued samples into writes; both stop waiting on their queue when
 * the restart signal is raised, and their return code asks for a restart or a stop. Decoder and
 * encoder are made inside each call, because gob type definitions hold for one stream only.
 */
#include "agentipc/metrics.h"

#include "agentipc/decoder.h"
#include "agentipc/encoder.h"
#include "base/format.h"
#include "log/log.h"

namespace qm::agentipc {

MetricStateChan& MetricState() {
  // Allocated once and never freed, so tasks still running at process exit can go on using it.
  static auto* q = new MetricStateChan(MetricStateQueueSize);
  return *q;
}

void ExitRequestSlot::Store(base::Chan<bool> exitRequest) {
  std::lock_guard<std::mutex> g(mu_);
  ch_ = exitRequest;
  // Covers a Close that came first: the flag remembers it, and the mutex keeps either order from
  // losing the request.
  if (closed_) exitRequest.CloseOnce();
}

void ExitRequestSlot::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  if (ch_) ch_->CloseOnce();
}

std::pair<std::string, base::Error> MetricsSocketPath(const std::string& runDir, const std::string& name,
                                                      uint64_t hostId) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {"", base::Errorf("metrics-agent-name %q must be a single path component", name)};
  std::string dir = runDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Root keeps its slash and an empty run-dir gives a relative path. With name m and host 1, "/"
  // yields "/m_1/ipc" and "run" yields "run/m_1/ipc".
  std::string path = dir.empty() ? "" : dir == "/" ? "/" : dir + "/";
  path += base::Sprintf("%s_%d", name, hostId) + "/ipc";
  return {path, {}};
}

CommFunc ServerVarReader(MetricStateChan metricState, Checkin checkin) {
  return [metricState, checkin](const ConnPtr& c, const MultiClosePtr& restart) -> CommFuncExitcode {
    checkin::StatePtr st = checkin.start("collectServerVars");
    st->Warn("");
    RecordDecoder dec;
    base::Error err;
    for (;;) {
      // A new record per turn, as the send below moves the old one away.
      MetricAgentData m;
      err = dec.Next(*c, m);
      if (err) break;
      if (m.Type != MetricAgentDataNone) {
        // Waits while the queue is full, but not past a restart.
        bool restarted = false;
        base::Select()
            .Send(metricState, std::move(m), [](bool) {})
            .Recv(restart->Ch, [&](std::optional<base::Unit>) { restarted = true; })
            .Wait();
        if (restarted) {
          err = base::Error("connection restarted");
          break;
        }
      }
      st->Ok();
    }
    // Format errors alone ask for a pause before the redial; the end of the stream or a failed
    // read does not.
    if (err.Kind() == MalformedStream) c->RequestRedialPause();
    st->Error(err.Text());
    log::Warnln("error reading server vars:", err);
    st->Exit();
    return CommFuncRestart;
  };
}

CommFunc SampleForwarder(apiclient::QuerySampleChan samples, Checkin checkin) {
  return [samples, checkin](const ConnPtr& c, const MultiClosePtr& restart) -> CommFuncExitcode {
    checkin::StatePtr st = checkin.start("forwardSamples");
    st->Warn("");
    SampleEncoder enc;
    std::string buf;
    CommFuncExitcode code = CommFuncRestart;
    for (;;) {
      bool restarted = false, closed = false;
      apiclient::QuerySamplePtr s;
      base::Select()
          .Recv(restart->Ch, [&](std::optional<base::Unit>) { restarted = true; })
          .Recv(samples,
                [&](std::optional<apiclient::QuerySamplePtr> v) {
                  if (!v) closed = true;
                  else s = std::move(*v);
                })
          .Wait();
      if (restarted) break;
      if (closed) {
        code = CommFuncStop;
        break;
      }
      // Takes what else is queued (a bounded batch) into one write.
      buf.clear();
      if (s) enc.Encode(*s, buf);
      // Up to 32 more, so one write carries at most 33 samples. An empty or closed queue ends the
      // batch; closure is then seen by the next Select.
      for (int k = 0; k < 32; ++k) {
        auto [more, rs] = samples.TryRecv();
        if (rs != base::RecvStatus::Ok) break;
        if (*more) enc.Encode(**more, buf);
      }
      // Null pointers encode nothing; with no bytes there is neither a write nor an Ok.
      if (buf.empty()) continue;
      if (base::Error e = c->Write(buf)) {
        st->Error(e.Text());
        log::Warnln("error encoding sample:", e);
        break;
      }
      st->Ok();
    }
    st->Exit();
    return code;
  };
}

void ConnectToMetrics(apiclient::QuerySampleChan samples, const std::string& runDir, uint64_t hostId,
                      MetricStateChan metricState, ExitRequestSlot& connectMetricsExitRequest,
                      const MetricsOptions& opts) {
  std::vector<CommFunc> funcs{ServerVarReader(metricState, opts.connect.checkin)};
  if (!samples.IsNil()) funcs.push_back(SampleForwarder(samples, opts.connect.checkin));
  ConnectOptions co = opts.connect;
  auto [path, perr] = MetricsSocketPath(runDir, opts.metricsAgentName, hostId);
  if (perr) {
    // No socket to dial: the connection keeps failing (and reporting it) until
    // the exit request stops it.
    log::Warnln("metrics agent connection:", perr);
    co.dial = [perr = perr](const std::string&) { return std::pair<ConnPtr, base::Error>{nullptr, perr}; };
  }
  Connection conn = ConnectAgents(path, "connectToMetrics", nullptr, std::move(funcs), co);
  connectMetricsExitRequest.Store(conn.exitRequest);
  conn.exitCompleted.Wait();
}

}  // namespace qm::agentipc
