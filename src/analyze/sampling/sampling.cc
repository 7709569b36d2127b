/*
 * Takes a query event through the digest queue, then the filter chain, then the sample queue,
 * noting outcomes in pending_ until Flush hands them over as one batch. The digest and sample
 * halves are independent: an event whose sample is dropped may still have its digest queued.
 * pending_ has no lock, so one thread at a time may use a sampler.
 */
#include "sampling/sampling.h"

#include <array>

#include "base/task.h"
#include "log/log.h"

namespace qm::sampling {

void NormalizeSampleLengths(int64_t& maxSampleLength, int64_t& maxImportantSampleLength) {
  maxSampleLength = query::ClampSampleLength(maxSampleLength);
  maxImportantSampleLength = query::ClampSampleLength(maxImportantSampleLength);
  // Runs after both clamps, since a clamp can raise the normal length: 0 and 16384 first become
  // 63488 and 16384, then both are 63488.
  if (maxImportantSampleLength < maxSampleLength) maxImportantSampleLength = maxSampleLength;
}

// settings is kept by reference and must outlive the sampler.
Sampler::Sampler(std::shared_ptr<DigestQueue> digests, apiclient::QuerySampleChan samples, StateChan outcomes,
                 bool truncateOnTruncatedDigest, const SampleSettings& settings)
    : digests_(std::move(digests)),
      samples_(std::move(samples)),
      outcomes_(std::move(outcomes)),
      truncateOnTruncatedDigest_(truncateOnTruncatedDigest),
      s_(settings),
      chain_(filter::AssembleChain(settings.filters, settings.optionalFilters, settings.uniform)) {}

void Sampler::Process(query::QueryEvent& e, base::Time now) {
  if (e.IsBlacklisted()) return;
  const uint64_t id = e.QueryID();

  // The digest.
  const std::string& digest = e.Digest();
  if (!digest.empty() && digests_ && !s_.dryRun) {
    QueueStatus st = digests_->QueueQueryDigest(id, 0, "", digest);
    switch (st) {
      case Queued:
        outcome(DigestSent);
        // Tied to Queued, so a digest still known is not logged again, while one forgotten by the
        // queue is logged anew when it is queued again.
        if (s_.queryLog) {
          if (base::Error err = s_.queryLog->Write(QueryLog::QueryFields(e.Timestamp(), id, digest, e.Text())))
            log::Debugf("Couldn't log query %v", id);
        }
        break;
      case QueueFull:
        outcome(DigestDiscarded);
        break;
      case NothingToDo:
        break;
      default:
        log::Debugln("Unknown status queueing digest:", int(st));
    }
  }
  // Without a sample queue the work ends here, after the digest part and before the filters run.
  if (samples_.IsNil()) return;

  // The verdict.
  filter::Result v;
  // This application name skips the chain and carries the drop bit alone, so SampleDropped is the
  // one outcome noted here.
  if (std::string_view(e.ApplicationName()) == "ORU")
    v = filter::Result(filter::Result::DropBit);
  else
    v = chain_.Check(now, e);
  // One verdict can give several codes: a repeated error gives SampleImportant, SampleRateLimited,
  // then SampleDropped.
  if (v.Important()) outcome(SampleImportant);
  if (v.Audit()) outcome(SampleAudit);
  if (v.RateLimited()) outcome(SampleRateLimited);
  if (v.Drop()) {
    outcome(SampleDropped);
    return;
  }
  if (!v.Sample() || id == 0) return;

  // The text.
  std::string text = e.Text();
  const std::string& action = e.Action();
  const bool digestTruncated = truncateOnTruncatedDigest_ && e.DigestIsTruncated();
  // The cast needs normalized lengths: a negative one would turn into a huge limit and nothing
  // would be cut.
  const size_t limit = size_t(v.Important() ? s_.maxImportantSampleLength : s_.maxSampleLength);
  const char* kind = v.Important() ? "important query" : "query";
  bool truncated = false;
  if (digestTruncated || text.size() > limit) {
    truncated = true;
    // When only the digest was cut, the text stays whole and the sample is just marked as
    // truncated.
    if (text.size() > limit) {
      text.resize(limit);
      log::Debugf("Sample text for %s %016x/%s is too long, truncating sample.", kind, id, action);
    } else {
      log::Debugf("Sample text for %s %016x/%s was truncated.", kind, id, action);
    }
  } else {
    log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", id, action, e.Database(),
                text.size(), e.Warnings() != 0, !e.Error().empty(), e.Tags().size());
  }

  auto qs = std::make_shared<apiclient::QuerySample>();
  qs->Query = id;
  qs->Database = e.Database();
  qs->User = e.User();
  qs->Origin = e.Origin();
  qs->ApplicationName = e.ApplicationName();
  qs->ConnectionId = e.ConnectionId();
  qs->Host = s_.hostId;
  qs->Ts = uint32_t(e.Timestamp().Unix());
  qs->Latency = e.Duration().Seconds();
  qs->SampleError = e.Error();
  qs->SampleWarnings = e.Warnings();
  qs->Text = std::move(text);
  qs->TextEmptyReason = e.TextEmptyReason();
  qs->Truncated = truncated;
  if (auto* in = dynamic_cast<query::QueryEventInternal*>(&e)) {
    if (auto m = in->Internal()) qs->Internal = std::move(*m);
  }
  // TrySend does not wait for room, so a full sample queue costs this sample and does not hold up
  // the calling thread.
  if (samples_.TrySend(std::move(qs)) == base::SendStatus::Sent) {
    outcome(SampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", id, action);
    outcome(SampleFailedSend);
  }
}

void Sampler::Flush() {
  if (pending_.empty()) return;
  outcomes_.SendBatch(pending_);
  pending_.clear();
}

}  // namespace qm::sampling
