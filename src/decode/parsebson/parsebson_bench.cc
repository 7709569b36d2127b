// Digesting one typical OP_MSG find command: decode + ParseBSON + query id.
#include <benchmark/benchmark.h>

#include "bson/bson.h"
#include "bson/bsontest.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"

namespace {

using qm::bson::test::D;

// Key order is that of a real command, with the command name first, since the digest takes method
// and collection from the first element. The 16-byte and 20-byte binaries have the sizes of a real
// session id and signature hash.
std::string typicalFind() {
  return D()
      .Str("find", "users")
      .Doc("filter", D().Doc("age", D().Int32("$gt", 30)).Str("status", "A"))
      .Doc("sort", D().Int32("age", -1))
      .Doc("projection", D().Int32("name", 1).Int32("age", 1).Int32("_id", 0))
      .Int32("limit", 10)
      .Int32("batchSize", 10)
      .Str("comment", "app=web user=42")
      .Doc("lsid", D().Bin("id", 4, std::string(16, '\x5a')))
      .Doc("$clusterTime", D().Timestamp("clusterTime", (uint64_t(1700000000) << 32) | 3)
                               .Doc("signature", D().Bin("hash", 0, std::string(20, '\0')).Int64("keyId", 0)))
      .Str("$db", "test")
      .Bytes();
}

// The bytes are the same on each pass, so once the command is kept in the digest cache the later
// passes measure the cached path. Summing the ids into sink keeps the work from being optimised
// away.
void BM_DigestFind(benchmark::State& state) {
  const std::string doc = typicalFind();
  uint64_t sink = 0;
  for (auto _ : state) {
    auto r = qm::parsebson::QueryDigestBytes(doc, false);
    sink += qm::mongodigest::QueryID(r.digest);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["doc_bytes"] = double(doc.size());
}
BENCHMARK(BM_DigestFind);

void BM_DecodeOnly(benchmark::State& state) {
  const std::string doc = typicalFind();
  for (auto _ : state) {
    qm::bson::Document d;
    benchmark::DoNotOptimize(qm::bson::DecodeDocument(doc, d));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

// BsonD stays empty and the bytes go into BsonBin, so decoding and the copy of doc are part of the
// measured time.
void BM_SampleText(benchmark::State& state) {
  const std::string doc = typicalFind();
  for (auto _ : state) {
    qm::parsebson::BsonStringer s{{}, doc, "users", "", true};
    benchmark::DoNotOptimize(s.String());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleText);

}  // namespace

BENCHMARK_MAIN();
