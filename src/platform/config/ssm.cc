/*
 * Finds AWS credentials and a region, then reads configuration values page by page from the SSM
 * parameter store. NewSsmClient resolves the region first, then the credentials and the endpoint,
 * and gives them to an SsmClient that keeps them for its lifetime. ReadParameterStore drives that
 * client, following page tokens and turning parameter names into option names. Metadata, container
 * and SSM calls share one blocking curl routine, which returns transport failures as errors and
 * leaves the HTTP status to its caller. The two resolvers read the process environment on each
 * call and cache no result.
 */
#include "config/ssm.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace qm::config {

namespace {

// 8 << 20 is 8388608 bytes (8 MiB), the limit for one response body; a profile file may hold 1 <<
// 20 (1048576) bytes.
constexpr size_t kMaxResponse = 8 << 20;
constexpr size_t kMaxProfileFile = 1 << 20;
constexpr int kMaxPages = 1000;  // a path of 10000 parameters and more is not a configuration

// An unset variable and one set to the empty string look the same to callers, so an empty value
// falls through to the next source.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// libcurl's global setup has to come before the first handle; call_once makes concurrent first
// requests wait until it is done.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  // The SSM call keeps these limits; the metadata and container lookups set shorter ones, so a
  // host without those services fails quickly.
  long connectTimeoutMs = 10000;
  long timeoutMs = 30000;
  std::string sigv4;  // "aws:amz:<region>:<service>" to sign the request
  std::string user, password;
  bool direct = false;  // bypass any proxy from the environment
};

struct HttpResponse {
  // A long because curl_easy_getinfo writes one for the response code; it stays 0 when the
  // transfer fails.
  long status = 0;
  std::string body;
};

// curl may call this many times for one response. The size is checked before the append, so the
// body never grows past kMaxResponse.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* out = static_cast<std::string*>(ud);
  const size_t len = size * n;
  if (out->size() + len > kMaxResponse) return 0;  // ends the transfer with a write error
  out->append(p, len);
  return len;
}

// Runs one blocking request. A reply with status 404 or 500 is still a success here, so callers
// must test status as well as the error.
std::pair<HttpResponse, base::Error> httpDo(const HttpRequest& req) {
  curlInit();
  HttpResponse resp;
  CURL* h = curl_easy_init();
  if (!h) return {resp, base::Error("cannot create HTTP handle")};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& hd : req.headers) hdrs = curl_slist_append(hdrs, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The URL can come from environment variables, so curl's other schemes, such as file, are
  // refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  // An empty proxy string makes curl ignore http_proxy and its relatives; a proxy would ask its
  // own metadata service, not this host's.
  if (req.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the body, so req must stay unchanged until the
    // transfer ends. The explicit size spares curl from measuring the string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.sigv4.empty()) {
    // curl builds the signature itself, taking the access key ID as user name and the secret as
    // password; the secret is the signing key and is not sent.
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  base::Error err;
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // onBody is the one place here that refuses data, so a write error means that the size limit
    // was hit.
    if (rc == CURLE_WRITE_ERROR) msg = "response larger than " + std::to_string(kMaxResponse) + " bytes";
    err = base::Error(msg);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  }
  // curl reads the header list during the transfer, so it can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return {std::move(resp), err};
}

// Reads a small text file; empty when missing, unreadable or too large.
std::string readSmallFile(const std::string& path) {
  std::string data;
  if (path.empty()) return data;
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, size_t(n));
    if (data.size() > kMaxProfileFile) {
      // An oversized file is dropped whole, since a cut-off file could end in half a key or value.
      data.clear();
      break;
    }
  }
  ::close(fd);
  return data;
}

// The keys of one section of an INI-style shared file.
std::map<std::string, std::string> iniSection(const std::string& data, const std::string& section) {
  // Sections with the same name are merged and a repeated key takes its last value. Keys before
  // the first header are ignored, and only whole-line comments are recognised: a '#' after a value
  // stays part of it.
  std::map<std::string, std::string> out;
  bool in = false;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    std::string line(base::TrimSpace(std::string_view(data).substr(start, nl - start)));
    start = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A line that starts with '[' and ends with ']' has at least two characters, so size() - 2
    // below cannot wrap around.
    if (line.front() == '[' && line.back() == ']') {
      in = base::TrimSpace(std::string_view(line).substr(1, line.size() - 2)) == section;
      continue;
    }
    if (!in) continue;
    // Splits at the first '=', so a value may contain more of them: "k = a=b" gives key "k" and
    // value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[std::string(base::TrimSpace(std::string_view(line).substr(0, eq)))] = base::TrimSpace(std::string_view(line).substr(eq + 1));
  }
  return out;
}

std::string profileName() {
  std::string p = env("AWS_PROFILE");
  if (p.empty()) p = env("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

// The variable's value is used as it stands. With neither it nor HOME set the result is empty,
// which readSmallFile treats as a missing file.
std::string homeFile(const char* envName, const char* rel) {
  std::string p = env(envName);
  if (!p.empty()) return p;
  std::string home = env("HOME");
  return home.empty() ? std::string() : home + rel;
}

std::map<std::string, std::string> configProfile() {
  const std::string name = profileName();
  const std::string data = readSmallFile(homeFile("AWS_CONFIG_FILE", "/.aws/config"));
  // The config file writes its sections as "[profile ops]" but the default one as plain
  // "[default]"; the credentials file uses the bare name for both.
  return iniSection(data, name == "default" ? name : "profile " + name);
}

bool metadataDisabled() {
  // Only the word "true", in either case, turns metadata off; a value such as "1" does not.
  return base::EqualFold(env("AWS_EC2_METADATA_DISABLED"), "true");
}

std::string imdsEndpoint() {
  std::string e = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (e.empty()) e = "http://169.254.169.254";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// Instance metadata (IMDSv2 session token when available, else plain reads).
class Imds {
 public:
  // Returns the body and true only for status 200. The session token is requested once per object,
  // on the first call, and then sent with each read.
  std::pair<std::string, bool> get(const std::string& path) {
    if (!triedToken_) {
      triedToken_ = true;
      HttpRequest req;
      req.method = "PUT";
      req.url = imdsEndpoint() + "/latest/api/token";
      req.headers = {"X-aws-ec2-metadata-token-ttl-seconds: 21600"};
      req.connectTimeoutMs = 1000;
      req.timeoutMs = 2000;
      req.direct = true;
      auto [resp, err] = httpDo(req);
      if (err) {
        // A transport failure marks the service as absent, so later calls return at once and do
        // not wait for another timeout. Any HTTP reply other than 200 leaves the token empty, and
        // the reads go out without it.
        unreachable_ = true;
      } else if (resp.status == 200) {
        token_ = base::TrimSpace(resp.body);
      }
    }
    if (unreachable_) return {"", false};
    HttpRequest req;
    req.url = imdsEndpoint() + path;
    if (!token_.empty()) req.headers = {"X-aws-ec2-metadata-token: " + token_};
    req.connectTimeoutMs = 1000;
    req.timeoutMs = 2000;
    req.direct = true;
    auto [resp, err] = httpDo(req);
    if (err || resp.status != 200) return {"", false};
    return {resp.body, true};
  }

 private:
  bool triedToken_ = false;
  bool unreachable_ = false;
  std::string token_;
};

bool credsFromJSON(const std::string& body, const std::string& source, AwsCredentials* out) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and is rejected by the next line.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  auto str = [&](const char* k) {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AwsCredentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), source};
  // Both halves of the key are required, while the session token may be empty. On failure *out is
  // left untouched.
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) return false;
  *out = std::move(c);
  return true;
}

// The region becomes part of a host name and of the signing scope, so characters such as ':', '/'
// or '.' are refused.
bool validRegion(const std::string& r) {
  if (r.empty() || r.size() > 64) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// The first source that has both an ID and a secret wins; a source with only one of them is passed
// over, and halves from different sources are not combined.
std::pair<AwsCredentials, base::Error> ResolveCredentials() {
  {
    std::string id = env("AWS_ACCESS_KEY_ID");
    if (id.empty()) id = env("AWS_ACCESS_KEY");
    std::string secret = env("AWS_SECRET_ACCESS_KEY");
    if (secret.empty()) secret = env("AWS_SECRET_KEY");
    if (!id.empty() && !secret.empty()) return {{id, secret, env("AWS_SESSION_TOKEN"), "environment"}, {}};
  }
  const std::string profile = profileName();
  for (int i = 0; i < 2; i++) {
    std::map<std::string, std::string> keys =
        i == 0 ? iniSection(readSmallFile(homeFile("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials")), profile)
               : configProfile();
    // operator[] gives an empty string for a missing key, so an absent file, section or key all
    // lead on to the next source.
    const std::string id = keys["aws_access_key_id"], secret = keys["aws_secret_access_key"];
    if (!id.empty() && !secret.empty())
      return {{id, secret, keys["aws_session_token"], i == 0 ? "shared credentials file" : "shared config file"},
              {}};
  }
  {
    std::string url = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    const std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    if (url.empty() && !rel.empty()) url = "http://169.254.170.2" + rel;
    // Once a container endpoint is configured the chain ends here: a failed read is an error and
    // does not fall back to instance metadata.
    if (!url.empty()) {
      HttpRequest req;
      req.url = url;
      const std::string auth = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
      if (!auth.empty()) req.headers = {"Authorization: " + auth};
      req.connectTimeoutMs = 2000;
      req.timeoutMs = 5000;
      req.direct = true;
      auto [resp, err] = httpDo(req);
      AwsCredentials c;
      if (!err && resp.status == 200 && credsFromJSON(resp.body, "container credentials", &c)) return {c, {}};
      return {{}, base::Error("failed to create ssm client: cannot read container credentials")};
    }
  }
  if (!metadataDisabled()) {
    Imds imds;
    auto [roles, ok] = imds.get("/latest/meta-data/iam/security-credentials/");
    if (ok) {
      // The listing may hold several lines; the first is taken as the role, so "agent-role\n"
      // gives "agent-role". A name with '/' is refused because it is appended to the path of the
      // next request.
      std::string role(base::TrimSpace(roles.substr(0, roles.find('\n'))));
      if (!role.empty() && role.find('/') == std::string::npos) {
        auto [body, ok2] = imds.get("/latest/meta-data/iam/security-credentials/" + role);
        AwsCredentials c;
        if (ok2 && credsFromJSON(body, "instance metadata", &c)) return {c, {}};
      }
    }
  }
  return {{},
          base::Error("failed to create ssm client: no AWS credentials found in the environment, the shared "
                      "files, container credentials or instance metadata")};
}

std::pair<std::string, base::Error> ResolveRegion() {
  std::string region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (region.empty()) region = configProfile()["region"];
  if (region.empty() && !metadataDisabled()) {
    Imds imds;
    auto [body, ok] = imds.get("/latest/meta-data/placement/region");
    if (ok) region = base::TrimSpace(body);
  }
  if (region.empty()) return {"", base::Error("failed to create ssm client: no AWS region configured (set AWS_REGION)")};
  // The check covers each source, including the environment variables, before the value can reach
  // an endpoint or a signature.
  if (!validRegion(region)) return {"", base::Errorf("failed to create ssm client: invalid AWS region %q", region)};
  return {region, {}};
}

std::string ResolveSsmEndpoint(const std::string& region) {
  std::string e = env("AWS_ENDPOINT_URL_SSM");
  if (e.empty()) e = env("AWS_ENDPOINT_URL");
  if (e.empty()) e = "https://ssm." + region + ".amazonaws.com";
  return e;
}

std::pair<std::unique_ptr<SsmClient>, base::Error> NewSsmClient() {
  auto [region, rerr] = ResolveRegion();
  if (rerr) return {nullptr, rerr};
  auto [creds, cerr] = ResolveCredentials();
  if (cerr) return {nullptr, cerr};
  std::unique_ptr<SsmClient> client =
      std::make_unique<SsmClient>(std::move(creds), region, ResolveSsmEndpoint(region));
  return {std::move(client), base::Error()};
}

SsmClient::SsmClient(AwsCredentials creds, std::string region, std::string endpoint)
    : creds_(std::move(creds)), region_(std::move(region)), endpoint_(std::move(endpoint)) {}

SsmClient::~SsmClient() = default;

std::pair<std::optional<GetParametersByPathOutput>, base::Error> SsmClient::GetParametersByPath(
    const GetParametersByPathInput& in) {
  nlohmann::json body = {{"Path", in.Path}, {"Recursive", in.Recursive}, {"WithDecryption", in.WithDecryption}};
  if (!in.NextToken.empty()) body["NextToken"] = in.NextToken;

  HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  // A bare scheme://host[:port] gets the root path.
  if (size_t scheme = req.url.find("://"); scheme != std::string::npos &&
                                           req.url.find('/', scheme + 3) == std::string::npos)
    req.url += '/';
  req.body = body.dump();
  // "Expect:" without a value removes curl's own Expect header, which could otherwise make it wait
  // for a 100 reply before sending a larger body.
  req.headers = {"Content-Type: application/x-amz-json-1.1", "X-Amz-Target: AmazonSSM.GetParametersByPath",
                 "Expect:"};
  // Temporary credentials are valid only together with their token, and adding it as a header
  // before the transfer lets curl sign it too.
  if (!creds_.SessionToken.empty()) req.headers.push_back("X-Amz-Security-Token: " + creds_.SessionToken);
  req.sigv4 = "aws:amz:" + region_ + ":ssm";
  req.user = creds_.AccessKeyId;
  req.password = creds_.SecretAccessKey;

  const std::string what = "ssm GetParametersByPath " + in.Path;
  auto [resp, err] = httpDo(req);
  if (err) return {std::nullopt, base::Error(what + ": " + err.Text())};

  // Parsed before the status is checked, because error replies also carry JSON; a body that is not
  // JSON just leaves the type and message out of the error text.
  auto doc = nlohmann::json::parse(resp.body, nullptr, false);
  if (resp.status != 200) {
    std::string type, message;
    if (doc.is_object()) {
      if (auto it = doc.find("__type"); it != doc.end() && it->is_string()) type = it->get<std::string>();
      for (const char* k : {"message", "Message"})
        if (auto it = doc.find(k); it != doc.end() && it->is_string()) message = it->get<std::string>();
    }
    // Drops the namespace: "com.amazonaws.ssm#AccessDeniedException" becomes
    // "AccessDeniedException".
    if (size_t hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
    std::string text = what + ": HTTP status " + std::to_string(resp.status);
    if (!type.empty()) text += ": " + type;
    if (!message.empty()) text += ": " + message;
    return {std::nullopt, base::Error(text)};
  }
  if (resp.body.empty()) return {std::nullopt, {}};
  if (!doc.is_object()) return {std::nullopt, base::Error(what + ": malformed reply")};

  GetParametersByPathOutput out;
  if (auto it = doc.find("Parameters"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      auto name = p.find("Name");
      // An entry without a usable name is skipped; one without a string value is kept with Value
      // unset.
      if (name == p.end() || !name->is_string()) continue;
      SsmParameter param;
      param.Name = name->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) param.Value = v->get<std::string>();
      out.Parameters.push_back(std::move(param));
    }
  }
  if (auto it = doc.find("NextToken"); it != doc.end() && it->is_string()) out.NextToken = it->get<std::string>();
  return {std::move(out), {}};
}

std::pair<std::map<std::string, std::string>, base::Error> ReadParameterStore(SsmClient* client,
                                                                             const std::string& prefixes) {
  std::map<std::string, std::string> result;
  // A null client means that there is no store to read: the result is empty and there is no error.
  if (!client) return {result, {}};
  size_t start = 0;
  // "<=" lets the scan reach an empty last piece, as in "/a,"; the step to comma + 1 then passes
  // the end and stops the loop.
  while (start <= prefixes.size()) {
    size_t comma = prefixes.find(',', start);
    if (comma == std::string::npos) comma = prefixes.size();
    std::string prefix(base::TrimSpace(std::string_view(prefixes).substr(start, comma - start)));
    start = comma + 1;
    if (prefix.empty()) continue;
    // "/qm" becomes "/qm/", so that cutting the prefix from "/qm/max-conn" leaves "max-conn"
    // without a slash.
    if (prefix.back() != '/') prefix += '/';

    // Built anew for each prefix, so paging starts again with an empty token.
    GetParametersByPathInput in;
    in.Path = prefix;
    in.WithDecryption = true;
    for (int page = 0; page < kMaxPages; page++) {
      auto [out, err] = client->GetParametersByPath(in);
      // An error on any page or prefix discards the values already gathered, so the caller never
      // gets a partial configuration along with an error.
      if (err) return {{}, err};
      if (!out) return {{}, base::Error("unexpected EOF")};
      for (const auto& p : out->Parameters) {
        // A name no longer than the prefix would leave no option name: "/qm/" under the prefix
        // "/qm/" is dropped.
        if (p.Name.size() <= prefix.size()) continue;
        // A longer name outside the prefix is kept in full, so "/elsewhere/x" becomes the key
        // "/elsewhere/x".
        std::string key = p.Name.compare(0, prefix.size(), prefix) == 0 ? p.Name.substr(prefix.size()) : p.Name;
        // emplace does not overwrite, which is how earlier pages and earlier prefixes take
        // precedence. A missing value is stored as an empty string.
        result.emplace(std::move(key), p.Value.value_or(""));
      }
      // A server that repeats the token it was sent would make the loop fetch the same page again,
      // so a repeat counts as the end.
      if (out->NextToken.empty() || out->NextToken == in.NextToken) break;
      in.NextToken = out->NextToken;
    }
  }
  return {result, {}};
}

}  // namespace qm::config
