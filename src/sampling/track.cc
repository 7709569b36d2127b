/*
 * Counts the sampler's outcomes and, on every tick, turns the counts into one telemetry sample.
 * Outcomes arrive in batches that raise the totals and feed a rate detector; the tick callback
 * reads both. The two callbacks share this state without a lock, so they must not run at the same
 * time. A high rate can also raise the digest level and report an event.
 */
#include "apiclient/ts.h"
#include "base/format.h"
#include "base/task.h"
#include "log/log.h"
#include "ratedetector/ratedetector.h"
#include "sampling/sampling.h"

namespace qm::sampling {

void TrackSamplesDigests(StateChan outcomes, Ticks ticks, telemetry::SampleChan stats, const TrackSettings& settings) {
  base::RunAsBatchWork();
  // Indexed by the numeric value of SampleDigestState, as totals is, so the order here must follow
  // that enum.
  static const char* const names[8] = {".samples_sent.tput",       ".samples_failedsend.tput",
                                       ".samples_audit.tput",      ".samples_important.tput",
                                       ".samples_ratelimited.tput", ".samples_dropped.tput",
                                       ".digests_sent.tput",       ".digests_discarded.tput"};
  const std::string prefix = std::string("agents.") + AgentComponent;
  const std::string avgName = prefix + ".digests.avg_tput";
  auto clock = settings.clock ? settings.clock : base::Now;
  auto detector = std::make_unique<ratedetector::Detector>(settings.maxAvgDigestRate, clock());
  std::array<uint64_t, 8> totals{};
  base::CountBatchesBetweenTicks(
      ticks, outcomes,
      [&](base::Time t) {
        telemetry::Sample s;
        s.Host = settings.hostId;
        s.Timestamp = uint32_t(t.Unix());
        // The totals are never reset: with 5 outcomes before one tick and 3 before the next, the
        // points carry 5, then 8.
        for (int k = 0; k < 8; ++k) s.Set(prefix + names[k], double(totals[k]), telemetry::TypeDelta);
        const double rate = detector->Rate();
        s.Set(avgName, rate, telemetry::TypeGauge);
        if (detector->HighRate()) {
          s.Set(prefix + ".digests.high_rate", 1, telemetry::TypeGauge);
          // The callback runs only during a high rate with autolimit on, and an event follows only
          // when it returns true.
          if (settings.autolimitDigestRate && settings.increaseDigestLevel && settings.increaseDigestLevel()) {
            apiclient::Event ev;
            ev.Start = uint32_t(clock().Unix());
            ev.UUID = apiclient::NewUUID();
            ev.Host = settings.hostId;
            ev.Type = "High Distinct Query Rate";
            ev.Metric = avgName;
            ev.Level = "warn";
            ev.Message = base::Sprintf(
                "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been "
                "increased in the agent to limit the number of distinct queries. Please contact Quillmarrow "
                "for support.",
                rate);
            // Without createEvent the error path is taken too, so the message still reaches the
            // log.
            base::Error err = settings.createEvent ? settings.createEvent(ev) : base::Error("no API client");
            if (err) {
              log::Warnln("Failed to send high distinct query rate event:", err);
              log::Println(ev.Message);
            }
            // A fresh detector drops the rate measured before the level was raised.
            detector = std::make_unique<ratedetector::Detector>(settings.maxAvgDigestRate, clock());
          }
        }
        // A dry run skips only this send; the level change and event above still happen.
        if (!settings.dryRun) stats.Send(std::move(s));
      },
      [&](std::vector<SampleDigestState>& batch) {
        // One clock reading serves the outcomes queued together.
        const base::Time now = clock();
        for (SampleDigestState o : batch) {
          if (o < 8) {
            totals[o]++;
          } else {
            log::Warnln("Unknown Sample status sent to TrackSamplesDigests", int(o));
          }
          // Other outcomes add 0 but still hand the detector the time.
          detector->Inc(now, o == DigestSent ? 1 : 0);
        }
      });
}

}  // namespace qm::sampling
