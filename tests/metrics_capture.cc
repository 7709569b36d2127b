// Writes a capture of N identical finds on one client connection, each
// answered after a fixed latency; the last E replies carry error code 11000.
//
//   qm-metrics-capture <path> <N> <latency-us> <E>
//
// Server 10.2.0.1:27017, client 10.2.0.2:52000, database "shop", collection
// "orders". The end-to-end metrics test derives the expected points from it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mongo/wiretest.h"
#include "pcap/testutil/pcapwriter.h"

namespace tu = qm::pcap::testutil;
using namespace qm::mongo::test;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <path> <N> <latency-us> <E>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int n = std::atoi(argv[2]);
  const int64_t latencyUs = std::atoll(argv[3]);
  const int errors = std::atoi(argv[4]);
  tu::PcapWriter w(path, 1);
  int64_t us = int64_t(1765800000) * 1000000;
  tu::TcpConnWriter conn(w, us, {10, 2, 0, 2}, 52000, {10, 2, 0, 1}, 27017);
  conn.Open();
  for (int i = 0; i < n; ++i) {
    const int32_t req = i + 1;
    conn.Segment(true, 0x18,
        OpMsg(req, 0, D().Str("find", "orders").Doc("filter", D().Str("status", "A")).Str("$db", "shop").Bytes()),
        1000);
    std::string reply;
    if (i >= n - errors) {
      reply = OpMsg(100000 + req, req,
                    D().Double("ok", 0).Str("errmsg", "E11000 duplicate key").Int32("code", 11000).Str("codeName", "DuplicateKey").Bytes());
    } else {
      reply = OpMsg(100000 + req, req,
                    D().Doc("cursor", D().Arr("firstBatch", D()).Int64("id", 0).Str("ns", "shop.orders"))
                        .Double("ok", 1)
                        .Bytes());
    }
    conn.Segment(false, 0x18, reply, latencyUs);
  }
  conn.Close();
  w.Close();
  return 0;
}
