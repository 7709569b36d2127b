// Writes a capture of messages that carry secrets, one client connection per
// case and opcode, each with a marker secret of its own:
//
//   qm-secrets-capture <path>
//
// prints one line per connection: "<marker> <case> <opcode>". Server
// 10.3.0.1:27017; clients 10.3.0.2, ports from 40001 up. The secrets end-to-end
// test looks for every marker (in clear, hex and base64) in every output of the
// agent and of qm-replay.
#include <cstdio>
#include <string>
#include <vector>

#include "mongo/wiretest.h"
#include "pcap/testutil/pcapwriter.h"

namespace tu = qm::pcap::testutil;
using namespace qm::mongo::test;
using qm::bson::test::Builder;

namespace {

enum class Op { Query, Msg, Command, Raw };

const char* opName(Op o) {
  switch (o) {
    case Op::Query: return "OP_QUERY";
    case Op::Msg: return "OP_MSG";
    case Op::Command: return "OP_COMMAND";
    case Op::Raw: return "raw";
  }
  return "?";
}

std::string base64(std::string_view s) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
    o += a[v >> 18];
    o += a[(v >> 12) & 63];
    o += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
    o += i + 2 < s.size() ? a[v & 63] : '=';
  }
  return o;
}

// One command: its name and its document (the name first) for the given
// marker. OP_MSG adds $db; OP_QUERY wraps it when the case asks for it.
struct Case {
  const char* name;
  const char* db;
  std::vector<Op> ops;
  Builder (*doc)(const std::string& marker);
  bool wrapInQuery = false;
  // Raw cases: the bytes the client sends.
  std::string (*raw)(const std::string& marker) = nullptr;
  // OP_COMMAND: the command's name when it is not the document's first name.
  const char* commandName = nullptr;
};

Builder saslPlainAuthz(const std::string& m) {
  return D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, std::string("admin\0alice\0", 12) + m)
      .Bool("autoAuthorize", true);
}
Builder saslGssapi(const std::string& m) {
  return D().Int32("saslStart", 1).Str("mechanism", "GSSAPI").Bin("payload", 0, "\x60\x82\x02\x10krb5" + m);
}
Builder x509WithKey(const std::string& m) {
  return D().Int32("authenticate", 1).Str("mechanism", "MONGODB-X509").Str("key", m).Str("nonce", m);
}
Builder oidcHandshake(const std::string& m) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9." + m + ".c2ln";
  return D().Int32("isMaster", 1).Doc("client", D().Doc("driver", D().Str("name", "crafted")))
      .Doc("speculativeAuthenticate", D().Int32("saslStart", 1).Str("mechanism", "MONGODB-OIDC")
                                          .Bin("payload", 0, D().Str("jwt", jwt).Bytes())
                                          .Str("db", "$external"));
}
Builder ldapPassword(const std::string& m) {
  return D().Int32("setParameter", 1).Str("ldapQueryUser", "cn=query").Str("ldapQueryPassword", m);
}
Builder createUser(const std::string& m) {
  return D().Str("createUser", "bob").Str("pwd", m).Arr("roles", D());
}
Builder userAndPassword(const std::string& m) { return D().Str("user", "bob").Str("pwd", m); }
// A login whose document breaks after its payload: the message does not parse.
std::string brokenSaslContinue(const std::string& m) {
  std::string body = D().Int32("saslContinue", 1).Bin("payload", 0, "c=biws,r=x,p=" + m).Int32("conversationId", 1)
                         .Str("$db", "admin").Bytes();
  body[body.size() - 1] = '\x7b';  // not the document's terminator
  return OpMsg(11, 0, body);
}
std::string httpGet(const std::string& m) {
  return "GET /status HTTP/1.1\r\nHost: 10.3.0.1:27017\r\nAuthorization: Basic " + base64("alice:" + m) +
         "\r\nProxy-Authorization: Bearer " + m + "\r\nCookie: session=" + m + "; theme=dark\r\n\r\n";
}
std::string httpPost(const std::string& m) {
  return "POST /login HTTP/1.1\r\nHost: 10.3.0.1:27017\r\nAuthorization: Bearer " + m +
         "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path>\n", argv[0]);
    return 2;
  }
  const std::vector<Case> cases = {
      {"plain-authzid", "$external", {Op::Query, Op::Msg, Op::Command}, saslPlainAuthz},
      {"gssapi", "$external", {Op::Query, Op::Msg, Op::Command}, saslGssapi},
      {"x509-with-key", "$external", {Op::Query, Op::Msg, Op::Command}, x509WithKey},
      {"speculative-oidc", "admin", {Op::Query, Op::Msg, Op::Command}, oidcHandshake, true},
      {"setparameter-ldap", "admin", {Op::Query, Op::Msg, Op::Command}, ldapPassword},
      {"createuser", "admin", {Op::Query, Op::Msg, Op::Command}, createUser},
      {"name-apart-from-document", "admin", {Op::Command}, userAndPassword, false, nullptr, "createUser"},
      {"unparsable-login", "admin", {Op::Raw}, nullptr, false, brokenSaslContinue},
      {"http-headers", "", {Op::Raw}, nullptr, false, httpGet},
      {"http-post", "", {Op::Raw}, nullptr, false, httpPost},
  };
  tu::PcapWriter w(argv[1], 1);
  const tu::Bytes server{10, 3, 0, 1}, client{10, 3, 0, 2};
  int64_t us = int64_t(1765900000) * 1000000;
  uint16_t port = 40001;
  for (const Case& c : cases) {
    for (Op op : c.ops) {
      const uint16_t sport = port++;
      char marker[32];
      std::snprintf(marker, sizeof marker, "Qm5ecr3t%04dZ", int(sport) - 40000);
      std::printf("%s %s %s\n", marker, c.name, opName(op));
      // every connection in a second of its own: each first sighting is sampled
      us += 1100000;
      tu::TcpConnWriter conn(w, us, client, sport, server, 27017);
      conn.Open();
      const Builder ok = D().Double("ok", 1);
      std::string req, reply;
      switch (op) {
        case Op::Query: {
          const Builder d = c.doc(marker);
          const std::string q = c.wrapInQuery ? D().Doc("$query", d).Doc("$readPreference", D().Str("mode", "primary")).Bytes()
                                              : d.Bytes();
          req = OpQuery(7, std::string(c.db) + ".$cmd", q);
          reply = OpReply(8, 7, {ok.Bytes()});
          break;
        }
        case Op::Msg: {
          Builder d = c.doc(marker);
          req = OpMsg(7, 0, d.Str("$db", c.db).Bytes());
          reply = OpMsg(8, 7, ok.Bytes());
          break;
        }
        case Op::Command: {
          const Builder d = c.doc(marker);
          const std::string bytes = d.Bytes();
          // the command's name is the document's first element's name
          const std::string name = c.commandName ? c.commandName : bytes.c_str() + 5;
          req = OpCommand(7, c.db, name, bytes);
          reply = OpCommandReply(8, 7, ok.Bytes());
          break;
        }
        case Op::Raw:
          req = c.raw(marker);
          break;
      }
      conn.Segment(true, 0x18, req, 1000);
      if (!reply.empty()) conn.Segment(false, 0x18, reply, 2000);
      conn.Close();
    }
  }
  w.Close();
  return 0;
}
