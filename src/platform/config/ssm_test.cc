/*
 * Tests the credential and region chain, request signing, paging and error texts against a small
 * HTTP server on the loopback interface. Each test runs in a fixture that clears the AWS and proxy
 * variables, then points the code at a LocalServer through the endpoint variables. The server's
 * thread records each complete request before it calls the test's handler, so a test can inspect
 * the requests once the client has its replies. Signatures are recomputed with OpenSSL,
 * independently of curl. One test goes through Config::Parse to check how the store ranks against
 * other sources.
 */
#include "config/ssm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"

namespace qm::config {
namespace {

struct HttpReq {
  std::string method, path;
  // A repeated header keeps its last value, since the map holds one entry per name.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
struct HttpResp {
  int status = 200;
  std::string body;
};

// A one-request-per-connection HTTP/1.1 server on 127.0.0.1 for the tests.
class LocalServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for URL(). The
  // thread starts last, when the socket, the port and the other members are ready.
  explicit LocalServer(std::function<HttpResp(const HttpReq&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On failure no thread is started, so the destructor checks joinable() before it joins.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptor is closed, so run() never polls a closed socket. An
  // idle server notices stop_ within one poll interval, about 100 ms.
  ~LocalServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the server thread may still be adding requests.
  std::vector<HttpReq> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void run() {
    // An idle round lasts 100 ms, so 3000 rounds make 300 seconds. Connections are served one
    // after another on this thread.
    for (int rounds = 0; !stop_ && rounds < 3000; rounds++) {  // at most ~5 minutes
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  // Appends what one read delivers. It gives up after 2 seconds without data, when the peer
  // closes, or once the buffer reaches 1 MiB, so a broken client cannot hang the test.
  bool readMore(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return buf.size() < (1 << 20);
  }
  // Reads one request, records it and writes the handler's reply. A request that breaks off early
  // is neither recorded nor answered; the connection is just closed.
  void serve(int c) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, buf)) return;
    HttpReq req;
    std::string head = buf.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    req.method = first.substr(0, first.find(' '));
    // Takes the text between the first and the last space: in "POST / HTTP/1.1" they are at 4 and
    // 6, so one character from position 5 gives "/".
    req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive in HTTP; one spelling lets the tests look them up
      // directly.
      for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // The reads that found the end of the headers may already have brought in part of the body, so
    // that part is kept and only the rest is awaited.
    std::string body = buf.substr(end + 4);
    while (body.size() < want)
      if (!readMore(c, body)) return;
    req.body = body.substr(0, want);
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before the reply is written, so a client that has its answer is sure to find its
      // request in Requests(). The block ends the lock before the handler runs.
      requests_.push_back(req);
    }
    HttpResp r = handler_(req);
    // Content-Length and "Connection: close" tell curl where the body ends and that the connection
    // will not be reused, as the server handles one request on each.
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/x-amz-json-1.1\r\n" +
                      "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    (void)!::write(c, out.data(), out.size());
  }

  std::function<HttpResp(const HttpReq&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpReq> requests_;
};

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // High four bits first, in lower case as the signature format needs: the byte 0xAF gives "af".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hexOf(md, sizeof md);
}
// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step. The
// length is passed on, so zero bytes inside the digest are kept.
std::string hmac(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md,
       &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Checks the request's Signature Version 4 against the secret; returns a
// description of the first problem, or empty.
std::string verifySigV4(const HttpReq& r, const std::string& accessKey, const std::string& secret,
                        const std::string& region) {
  // A missing header reads as an empty string, so the checks below report a problem where
  // headers.at would throw.
  auto h = [&](const char* n) { return r.headers.count(n) ? r.headers.at(n) : std::string(); };
  const std::string auth = h("authorization");
  if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0) return "no AWS4-HMAC-SHA256 authorization: " + auth;
  const std::string date = h("x-amz-date");
  // The time stamp has the form YYYYMMDDTHHMMSSZ, 16 characters; its first eight are the date used
  // in the scope and in the key.
  if (date.size() != 16) return "bad x-amz-date: " + date;
  // Cuts one "name=value" part out of the Authorization header, up to the next comma or, for the
  // last part, to the end.
  auto field = [&](const std::string& name) {
    size_t p = auth.find(name + "=");
    if (p == std::string::npos) return std::string();
    p += name.size() + 1;
    size_t e = auth.find(',', p);
    return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
  };
  const std::string scope = date.substr(0, 8) + "/" + region + "/ssm/aws4_request";
  if (field("Credential") != accessKey + "/" + scope) return "bad credential: " + field("Credential");
  const std::string signedHeaders = field("SignedHeaders");
  std::string canonHeaders;
  size_t start = 0;
  std::vector<std::string> names;
  // Splits the list at ';' and keeps its order, since the canonical headers must follow the order
  // given in SignedHeaders.
  while (start <= signedHeaders.size()) {
    size_t e = signedHeaders.find(';', start);
    if (e == std::string::npos) e = signedHeaders.size();
    names.push_back(signedHeaders.substr(start, e - start));
    start = e + 1;
  }
  for (const auto& n : names) canonHeaders += n + ":" + h(n.c_str()) + "\n";
  // A header left out of the signature could be changed without notice, so those that matter must
  // be in the list; the session token is required only if it was sent.
  for (const char* need : {"host", "x-amz-date", "x-amz-target"})
    if (std::find(names.begin(), names.end(), need) == names.end()) return std::string("unsigned header ") + need;
  if (r.headers.count("x-amz-security-token") &&
      std::find(names.begin(), names.end(), "x-amz-security-token") == names.end())
    return "unsigned session token";
  // The empty line after the path stands for the empty query string. Each canonical header ends
  // with a newline of its own, so the "\n" after them makes the blank line that the format
  // requires.
  const std::string canon =
      r.method + "\n" + r.path + "\n\n" + canonHeaders + "\n" + signedHeaders + "\n" + sha256Hex(r.body);
  const std::string sts = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256Hex(canon);
  // The signing key is derived in four steps from the secret: date, region, service and a fixed
  // ending. A mistake in any of them changes the final signature.
  std::string key = hmac("AWS4" + secret, date.substr(0, 8));
  key = hmac(key, region);
  key = hmac(key, "ssm");
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, sts);
  const std::string want = hexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  if (field("Signature") != want) return "signature mismatch";
  return "";
}

// Sets AWS variables for one test and restores the environment afterwards.
class AwsEnv : public testing::Test {
 protected:
  // Proxy variables are listed because the SSM request, unlike the metadata ones, obeys them; a
  // proxy set on the test machine could catch the calls to 127.0.0.1.
  static constexpr const char* kVars[] = {
      "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY", "AWS_SESSION_TOKEN",
      "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_REGION",
      "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SSM", "AWS_EC2_METADATA_DISABLED",
      "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
      "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN", "http_proxy", "HTTP_PROXY",
      "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // After clearing the variables, both shared files are pointed at missing paths and metadata is
  // turned off, so a test sees neither the user's own AWS profile nor a real metadata service.
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
    setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  void TearDown() override {
    // Everything is unset first, so a variable that a test added and that did not exist before
    // does not stay behind.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  void staticCreds(bool withToken) {
    setenv("AWS_ACCESS_KEY_ID", "AKIDTEST", 1);
    // The '/' and '+' check that the secret goes into the signature as it is, without URL
    // encoding.
    setenv("AWS_SECRET_ACCESS_KEY", "secretkey/with+chars", 1);
    if (withToken) setenv("AWS_SESSION_TOKEN", "sess-token", 1);
    setenv("AWS_REGION", "us-west-2", 1);
  }
  std::map<std::string, std::string> saved_;
};

// A null value leaves the "Value" key out entirely, which differs from sending an empty string.
std::string param(const std::string& name, const char* value) {
  nlohmann::json p = {{"Name", name}, {"Type", "String"}, {"Version", 1}};
  if (value) p["Value"] = value;
  return p.dump();
}

// Two pages: the second repeats the token it was sent, which ends the paging.
HttpResp twoPages(const HttpReq& r) {
  auto in = nlohmann::json::parse(r.body, nullptr, false);
  // The first page has a normal parameter pair, a name equal to the prefix, which must be dropped,
  // and a name from another path, which must be kept whole. The second repeats max-conn with 999
  // to show that the earlier 100 stays.
  if (in.value("NextToken", "") == "")
    return {200, R"({"Parameters":[)" + param("/qm/max-conn", "100") + "," + param("/qm/name", "from-ps") + "," +
                     param("/qm/", "short") + "," + param("/elsewhere/x", "y") + R"(],"NextToken":"tok1"})"};
  return {200, R"({"Parameters":[)" + param("/qm/max-conn", "999") + "," + param("/qm/on", nullptr) + "," +
                   param("/qm/rate", "2.5") + R"(],"NextToken":"tok1"})"};
}

TEST_F(AwsEnv, TwoSignedPagesMergedFirstValueWins) {
  staticCreds(true);
  LocalServer srv(twoPages);
  setenv("AWS_ENDPOINT_URL_SSM", srv.URL().c_str(), 1);
  auto [client, err] = NewSsmClient();
  ASSERT_FALSE(err) << err.Text();
  // The prefix is given without its final slash on purpose; the requests checked below must carry
  // "/qm/".
  auto [values, rerr] = ReadParameterStore(client.get(), "/qm");
  ASSERT_FALSE(rerr) << rerr.Text();
  // "short" is missing because its name is just the prefix, and "on" is empty because the server
  // sent no value for it.
  std::map<std::string, std::string> want = {
      {"max-conn", "100"}, {"name", "from-ps"}, {"/elsewhere/x", "y"}, {"on", ""}, {"rate", "2.5"}};
  EXPECT_EQ(values, want);

  auto reqs = srv.Requests();
  // Exactly two requests show that the token from the first page was followed and that its
  // repetition ended the paging.
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); i++) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("x-amz-target"), "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-amz-json-1.1");
    EXPECT_EQ(r.headers.at("x-amz-security-token"), "sess-token");
    EXPECT_EQ(verifySigV4(r, "AKIDTEST", "secretkey/with+chars", "us-west-2"), "") << i;
    // The same request checked with a wrong secret must fail, which shows that the verifier really
    // depends on the key.
    EXPECT_EQ(verifySigV4(r, "AKIDTEST", "another-secret", "us-west-2"), "signature mismatch");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["Path"], "/qm/");
    EXPECT_EQ(body["WithDecryption"], true);
    EXPECT_EQ(body["Recursive"], false);
    EXPECT_EQ(body.value("NextToken", ""), i == 0 ? "" : "tok1");
  }
}

TEST_F(AwsEnv, ParseAppliesTheStoreBelowOtherSources) {
  staticCreds(false);
  LocalServer srv(twoPages);
  setenv("AWS_ENDPOINT_URL", srv.URL().c_str(), 1);  // the general override works too
  Config c;
  c.Name = "prog";
  c.EnvPrefix = "QM";
  // This list supplies the environment for the options only; the AWS variables are still read from
  // the process environment, set above.
  c.SetEnviron({"QM_NAME=from-env"});
  c.Init();
  // The starting values differ from what the store sends, so the checks can tell an applied value
  // from an untouched default.
  int64_t maxConn = 4000;
  std::string name;
  double rate = 1;
  bool on = true;
  c.Add(&maxConn, "max-conn", "");
  c.Add(&name, "name", "");
  c.Add(&rate, "rate", "");
  c.Add(&on, "on", "");
  ASSERT_FALSE(c.Parse(std::vector<std::string>{"-parameter-store-prefix", "/qm"}));
  EXPECT_EQ(maxConn, 100);
  EXPECT_EQ(c.SourceOf("max-conn"), "awsps");
  // The store offers "from-ps" for this option as well, so the result shows that the environment
  // outranks it.
  EXPECT_EQ(name, "from-env");
  EXPECT_EQ(c.SourceOf("name"), "environ");
  EXPECT_EQ(rate, 2.5);
  EXPECT_TRUE(on) << "an empty value the option rejects is ignored";
  EXPECT_EQ(c.SourceOf("on"), "");
  // Offers 5 after the store has set 100; the lower-ranking source must not replace it even though
  // it comes later.
  c.SetMultipleWithSource("api", {{"max-conn", "5"}});
  EXPECT_EQ(maxConn, 100) << "the API comes below the parameter store";
  for (const auto& r : srv.Requests()) EXPECT_EQ(verifySigV4(r, "AKIDTEST", "secretkey/with+chars", "us-west-2"), "");
}

TEST_F(AwsEnv, StoreErrorsAreReturned) {
  staticCreds(false);
  {
    // A handler that always refuses: the text must name the first prefix, the status, the error
    // type without its namespace, and the message. "/b/" does not appear, because reading stops at
    // the first error.
    LocalServer srv([](const HttpReq&) {
      return HttpResp{400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"not allowed"})"};
    });
    setenv("AWS_ENDPOINT_URL_SSM", srv.URL().c_str(), 1);
    auto [client, err] = NewSsmClient();
    ASSERT_FALSE(err);
    auto [values, rerr] = ReadParameterStore(client.get(), "/a/,/b/");
    ASSERT_TRUE(rerr);
    EXPECT_EQ(rerr.Text(), "ssm GetParametersByPath /a/: HTTP status 400: AccessDeniedException: not allowed");
    // The secret must not leak into a message that may end up in a log.
    EXPECT_EQ(rerr.Text().find("secretkey"), std::string::npos);
  }
  {
    // Status 200 with an empty body gives an absent output without an error, which
    // ReadParameterStore turns into "unexpected EOF".
    LocalServer srv([](const HttpReq&) { return HttpResp{200, ""}; });
    setenv("AWS_ENDPOINT_URL_SSM", srv.URL().c_str(), 1);
    auto [client, err] = NewSsmClient();
    auto [values, rerr] = ReadParameterStore(client.get(), "/a");
    ASSERT_TRUE(rerr);
    EXPECT_EQ(rerr.Text(), "unexpected EOF");
  }
  {
    // Status 200 with a body that is not JSON must be an error and not an empty parameter list.
    LocalServer srv([](const HttpReq&) { return HttpResp{200, "<html>"}; });
    setenv("AWS_ENDPOINT_URL_SSM", srv.URL().c_str(), 1);
    auto [client, err] = NewSsmClient();
    auto [values, rerr] = ReadParameterStore(client.get(), "/a");
    ASSERT_TRUE(rerr);
    EXPECT_EQ(rerr.Text(), "ssm GetParametersByPath /a/: malformed reply");
  }
  // Port 1 normally has no listener, so the connection itself fails. curl's wording can vary, so
  // only the start of the text, up to the prefix, is compared.
  setenv("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1", 1);
  auto [client, err] = NewSsmClient();
  ASSERT_FALSE(err);
  auto [values, rerr] = ReadParameterStore(client.get(), "/a");
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Text().rfind("ssm GetParametersByPath /a/: ", 0), 0u) << rerr.Text();
}

TEST_F(AwsEnv, CredentialAndRegionChain) {
  {
    // With just the fixture's settings each source is empty, so both resolvers have to run to
    // their final errors, and NewSsmClient must return no client.
    auto [creds, err] = ResolveCredentials();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("no AWS credentials found"), std::string::npos);
    auto [region, rerr] = ResolveRegion();
    ASSERT_TRUE(rerr);
    EXPECT_EQ(rerr.Text(), "failed to create ssm client: no AWS region configured (set AWS_REGION)");
    auto [client, cerr] = NewSsmClient();
    EXPECT_TRUE(cerr);
    EXPECT_EQ(client, nullptr);
  }
  const std::string dir = testing::TempDir();
  const std::string credFile = dir + "/aws-credentials", cfgFile = dir + "/aws-config";
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before it is read. Keys appear with and without spaces around '=' to exercise the trimming.
  std::ofstream(credFile) << "[default]\naws_access_key_id = DEFID\naws_secret_access_key = DEFSECRET\n\n"
                             "# comment\n[ops]\naws_access_key_id=OPSID\naws_secret_access_key = OPSSECRET\n"
                             "aws_session_token = OPSTOKEN\n";
  std::ofstream(cfgFile) << "[default]\nregion = eu-west-1\n[profile ops]\nregion = ap-south-1\n"
                            "[profile cfgonly]\naws_access_key_id = CID\naws_secret_access_key = CSECRET\n"
                            "region = bad:region\n";
  setenv("AWS_SHARED_CREDENTIALS_FILE", credFile.c_str(), 1);
  setenv("AWS_CONFIG_FILE", cfgFile.c_str(), 1);
  struct Case {
    const char* profile;
    const char* id;
    const char* token;
    const char* region;  // nullptr: region error
  };
  // The row without a profile has to come first, because AWS_PROFILE stays set from one row to the
  // next. "cfgonly" is absent from the credentials file, so its keys come from the config file,
  // and its region is refused for the ':'.
  const Case cases[] = {{nullptr, "DEFID", "", "eu-west-1"},
                        {"ops", "OPSID", "OPSTOKEN", "ap-south-1"},
                        {"cfgonly", "CID", "", nullptr}};
  for (const auto& c : cases) {
    if (c.profile) setenv("AWS_PROFILE", c.profile, 1);
    auto [creds, err] = ResolveCredentials();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(creds.AccessKeyId, c.id);
    EXPECT_EQ(creds.SessionToken, c.token);
    auto [region, rerr] = ResolveRegion();
    if (c.region) {
      EXPECT_EQ(region, c.region);
    } else {
      ASSERT_TRUE(rerr);
      EXPECT_EQ(rerr.Text(), "failed to create ssm client: invalid AWS region \"bad:region\"");
    }
  }
  // AWS_PROFILE is still "cfgonly" here, so these variables must win over a profile that has keys
  // of its own and a region that would be rejected.
  setenv("AWS_REGION", "us-east-2", 1);
  setenv("AWS_ACCESS_KEY_ID", "ENVID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  EXPECT_EQ(ResolveCredentials().first.AccessKeyId, "ENVID") << "the environment comes first";
  EXPECT_EQ(ResolveRegion().first, "us-east-2");
  EXPECT_EQ(ResolveSsmEndpoint("us-east-2"), "https://ssm.us-east-2.amazonaws.com");
  // The overrides are added from general to specific: each step must replace the previous answer,
  // and the region no longer matters once one is set.
  setenv("AWS_ENDPOINT_URL", "http://general", 1);
  EXPECT_EQ(ResolveSsmEndpoint("us-east-2"), "http://general");
  setenv("AWS_ENDPOINT_URL_SSM", "http://specific", 1);
  EXPECT_EQ(ResolveSsmEndpoint("us-east-2"), "http://specific");
}

TEST_F(AwsEnv, InstanceMetadataCredentialsAndRegion) {
  // Plays the metadata service in its token mode: any read without the token from the PUT gets
  // 401, so the test passes only if the token is fetched first and then sent.
  LocalServer imds([](const HttpReq& r) {
    if (r.method == "PUT" && r.path == "/latest/api/token") return HttpResp{200, "imds-token"};
    if (!r.headers.count("x-aws-ec2-metadata-token") || r.headers.at("x-aws-ec2-metadata-token") != "imds-token")
      return HttpResp{401, ""};
    // The newline after the role name must be trimmed before the name goes into the next path, or
    // that request would not match.
    if (r.path == "/latest/meta-data/iam/security-credentials/") return HttpResp{200, "agent-role\n"};
    if (r.path == "/latest/meta-data/iam/security-credentials/agent-role")
      return HttpResp{200, R"({"Code":"Success","AccessKeyId":"IMDSID","SecretAccessKey":"IMDSSECRET","Token":"IT"})"};
    if (r.path == "/latest/meta-data/placement/region") return HttpResp{200, "sa-east-1"};
    return HttpResp{404, ""};
  });
  // The fixture turned metadata off, so it has to be allowed again here; the sources before it in
  // the chain are all empty and lead on to it.
  unsetenv("AWS_EC2_METADATA_DISABLED");
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL().c_str(), 1);
  auto [creds, err] = ResolveCredentials();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(creds.AccessKeyId, "IMDSID");
  EXPECT_EQ(creds.SecretAccessKey, "IMDSSECRET");
  EXPECT_EQ(creds.SessionToken, "IT");
  // The region lookup uses a metadata session of its own, so it requests a new token before
  // reading the region.
  auto [region, rerr] = ResolveRegion();
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(region, "sa-east-1");
}

}  // namespace
}  // namespace qm::config
