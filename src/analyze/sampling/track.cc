/*
 * Turns a stream of sample and digest outcomes into running totals and watches how fast new
 * digests appear. TrackSamplesDigests drives one Tracker: batches of outcomes go to Count, which
 * adds to the totals and feeds the rate detector, and ticks go to Tick, which reports both as a
 * telemetry sample. When the detector reports a high rate, Tick may also raise the digest level,
 * post an event and start a new detector.
 */
#include "apiclient/ts.h"
#include "base/format.h"
#include "base/task.h"
#include "log/log.h"
#include "ratedetector/ratedetector.h"
#include "sampling/sampling.h"

namespace qm::sampling {

namespace {
// Indexed by the numeric value of the outcome, as totals_ is, so the order here must follow those
// values: 0 is counted as .samples_sent.tput, 6 as .digests_sent.tput.
const char* const kOutcomeNames[8] = {".samples_sent.tput",       ".samples_failedsend.tput",
                                      ".samples_audit.tput",      ".samples_important.tput",
                                      ".samples_ratelimited.tput", ".samples_dropped.tput",
                                      ".digests_sent.tput",       ".digests_discarded.tput"};
}  // namespace

Tracker::Tracker(const TrackSettings& settings)
    : s_(settings),
      clock_(settings.clock ? settings.clock : base::Now),
      prefix_(std::string("agents.") + AgentComponent),
      avgName_(prefix_ + ".digests.avg_tput"),
      detector_(std::make_unique<ratedetector::Detector>(settings.maxAvgDigestRate, clock_())) {}

Tracker::~Tracker() = default;

void Tracker::Count(const std::vector<SampleDigestState>& outcomes, base::Time now) {
  for (SampleDigestState o : outcomes) {
    if (const auto k = uint8_t(o); k < 8) {
      totals_[k]++;
    } else {
      log::Warnln("Unknown Sample status sent to TrackSamplesDigests", int(o));
    }
    // Outcomes other than DigestSent, unknown ones included, still pass their time to the
    // detector, with an increment of 0.
    detector_->Inc(now, o == DigestSent ? 1 : 0);
  }
}

telemetry::Sample Tracker::Tick(base::Time t) {
  telemetry::Sample s;
  s.Host = s_.hostId;
  s.Timestamp = uint32_t(t.Unix());
  // The values are totals since the tracker was made, not differences: two sent samples give 2,
  // and one more before the next tick gives 3.
  for (int k = 0; k < 8; ++k) s.Set(prefix_ + kOutcomeNames[k], double(totals_[k]), telemetry::TypeDelta);
  const double rate = detector_->Rate();
  s.Set(avgName_, rate, telemetry::TypeGauge);
  if (detector_->HighRate()) {
    s.Set(prefix_ + ".digests.high_rate", 1, telemetry::TypeGauge);
    // The callback runs only with autolimiting on. When it returns false the level was not raised,
    // so no event is made and the detector is kept, free to report a high rate again on the next
    // tick.
    if (s_.autolimitDigestRate && s_.increaseDigestLevel && s_.increaseDigestLevel()) {
      apiclient::Event ev;
      ev.Start = uint32_t(clock_().Unix());
      ev.UUID = apiclient::NewUUID();
      ev.Host = s_.hostId;
      ev.Type = "High Distinct Query Rate";
      ev.Metric = avgName_;
      ev.Level = "warn";
      ev.Message = base::Sprintf(
          "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been "
          "increased in the agent to limit the number of distinct queries. Please contact Quillmarrow "
          "for support.",
          rate);
      base::Error err = s_.createEvent ? s_.createEvent(ev) : base::Error("no API client");
      if (err) {
        log::Warnln("Failed to send high distinct query rate event:", err);
        log::Println(ev.Message);
      }
      // Rates measured at the old digest level must not trigger another raise at once. The
      // detector is replaced even if the event could not be sent.
      detector_ = std::make_unique<ratedetector::Detector>(s_.maxAvgDigestRate, clock_());
    }
  }
  return s;
}

void TrackSamplesDigests(StateChan outcomes, Ticks ticks, telemetry::SampleChan stats, const TrackSettings& settings) {
  base::RunAsBatchWork();
  Tracker tracker(settings);
  auto clock = settings.clock ? settings.clock : base::Now;
  base::CountBatchesBetweenTicks(
      ticks, outcomes,
      [&](base::Time t) {
        // A dry run still ticks the tracker, so it can raise the level and create events; only the
        // sample is held back.
        telemetry::Sample s = tracker.Tick(t);
        if (!settings.dryRun) stats.Send(std::move(s));
      },
      // One clock reading serves the outcomes queued together.
      [&](std::vector<SampleDigestState>& batch) { tracker.Count(batch, clock()); });
}

}  // namespace qm::sampling
