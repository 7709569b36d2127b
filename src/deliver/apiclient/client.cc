/*
 * Sends JSON API requests over libcurl and turns each answer into a Response with an error beside
 * it. The service methods build a path and a JSON body and pass them to Client::Do, which encodes
 * the body, sets up a pooled handle, runs the transfer and then judges, decodes and counts the
 * result. While libcurl runs, its callbacks fill one Exchange that lives on Do's stack. Each
 * client has its own handle pool and its own counters, both behind mutexes. Clients made by
 * NewClient also join a process-wide list, which the free GetStats adds up.
 */
#include "apiclient/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "log/log.h"
#include "netsetup/netsetup.h"

namespace qm::apiclient {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The function-local static runs curl_global_init once, even when several threads build their
// first client together. The Client constructor calls this, so it comes before the pool creates a
// handle.
void curlInit() { static CurlGlobal g; }

// Compresses the whole input with a single deflate call. Window bits of 15 + 16 make zlib write a
// gzip header and trailer instead of the zlib ones.
std::pair<std::string, base::Error> gzipBytes(const std::string& in, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {"", base::Error("gzip: invalid compression level " + std::to_string(level))};
  std::string out;
  // deflateBound needs the initialised stream, as its answer depends on the settings above. With
  // that much room Z_FINISH can end in one call, so no output loop is needed.
  out.resize(deflateBound(&zs, uLong(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // Checked only after deflateEnd, so the stream's memory is released on the failure path too.
  if (rc != Z_STREAM_END) return {"", base::Error("gzip: compression failed")};
  out.resize(n);
  return {out, {}};
}

// Encodes for a query string, not for a path: a space becomes '+', and "a b/c" becomes "a+b%2Fc".
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  // Read as unsigned so that bytes above 127 are valid for isalnum and give a shift result from 0
  // to 15 as the index into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      r += char(c);
    } else if (c == ' ') {
      r += '+';
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

// Used when a status line carries no reason, as in HTTP/2. A code not listed gives an empty text,
// and the Status is then the bare number.
std::string statusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// State of one transfer, shared by Do and the two libcurl callbacks. It must stay in place until
// the handle is reset or destroyed.
struct Exchange {
  Response* resp;
  bool keepAll;        // a target reads the body: keep it whole (up to the cap)
  size_t received = 0;  // body bytes seen
  // Tells a transfer that onBody stopped on purpose from a real write error, as libcurl reports
  // both with the same code.
  bool tooLarge = false;
};

// libcurl calls this once per header line, status lines included. It must return the full length,
// since any other value aborts the transfer.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (also after a proxy's CONNECT answer or a 100).
    x->resp->Header.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" here, so code is 404, i stops at 3 and the
    // reason starts at 4. "HTTP/2 503 " has an empty reason, and statusText makes it "503 Service
    // Unavailable".
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
    std::string reason = i < rest.size() ? std::string(rest.substr(i + 1)) : "";
    if (reason.empty()) reason = statusText(code);
    x->resp->StatusCode = code;
    x->resp->Status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  } else if (auto c = line.find(':'); c != std::string_view::npos) {
    std::string name(line.substr(0, c));
    // Names are stored in lower case, which the lookup of "location" in answerError relies on.
    // When a name repeats, the last value replaces the earlier one.
    name = base::Lower(name);
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    x->resp->Header[name] = std::string(v);
  }
  return size * n;
}

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  // Counts bytes that are not kept as well, so the log of an unexpected payload can show the true
  // size.
  x->received += len;
  if (x->keepAll) {
    // Tested before appending, so the kept body never grows past the cap; a body of exactly
    // kMaxResponseBody bytes still passes.
    if (x->resp->Body.size() + len > kMaxResponseBody) {
      x->tooLarge = true;
      return 0;  // ends the transfer
    }
    x->resp->Body.append(p, len);
  } else if (x->resp->Body.size() < 50) {
    // An unexpected payload: only its first 50 bytes are kept.
    x->resp->Body.append(p, std::min(len, 50 - x->resp->Body.size()));
  }
  return len;
}

std::string base64(const std::string& in) {
  std::string out;
  // Every 3 input bytes, or a part of 3, give 4 characters, and EVP_EncodeBlock adds a NUL that
  // its result leaves out. For 5 bytes this is 4 * 2 + 1 = 9, cut to 8 below.
  out.resize(4 * ((in.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// Allocated and never freed, so the mutex stays usable while other static objects are being
// destroyed at exit. The list below is kept the same way.
std::mutex& clientsMux() {
  static auto* m = new std::mutex;
  return *m;
}
// Hold clientsMux while using the list. Entries are only added, so a client from NewClient lives
// until the process ends.
std::vector<std::shared_ptr<Client>>& clients() {
  static auto* v = new std::vector<std::shared_ptr<Client>>;
  return *v;
}

// Host 7, agent "a" and tail "/config" give "/hosts/7/agents/a/config". The agent goes in as it
// stands, without URL encoding.
std::string hostAgentPath(uint64_t host, const std::string& agent, const char* tail) {
  return "/hosts/" + std::to_string(host) + "/agents/" + agent + tail;
}

// A connection that could not be opened (to the API host, or to the proxy in
// between) is logged at debug level with the limits it was opened with.
void logDialFailure(CURL* h, CURLcode rc, const std::string& url, const std::string& proxy, const char* errbuf) {
  double connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connected);
  // A timeout counts as a dial failure only if the connect time is still 0; one that strikes after
  // connecting is a slow answer, not a failed dial.
  const bool dialing = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                       rc == CURLE_COULDNT_RESOLVE_PROXY || (rc == CURLE_OPERATION_TIMEDOUT && connected == 0);
  if (!dialing || !log::Enabled(log::DEBUG)) return;
  // With a proxy in use, the proxy is the peer being dialled, so its address is the one logged.
  auto [u, err] = netsetup::ParseURL(proxy.empty() ? url : proxy);
  std::string port = u.port;
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "socks5" || u.scheme == "socks5h" ? "1080" : "80";
  // A hostname containing ':' is an IPv6 address and needs brackets to set it apart from the port:
  // "::1" with 443 becomes "[::1]:443".
  const std::string address = err ? std::string("?") : u.hostname.find(':') != std::string::npos
                                                            ? "[" + u.hostname + "]:" + port
                                                            : u.hostname + ":" + port;
  log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", true, "tcp", address, netsetup::kDialTimeout,
              netsetup::kClientTimeout, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

// Idle easy handles, reused so that connections are kept open between requests.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  // Hands out the handle returned last. A new one is created outside the lock, so other requests
  // don't wait for it; the result may be null, which Do checks.
  CURL* take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Ends a transfer whose request was cancelled: its connection is closed
  // rather than kept for the next request.
  void discard(CURL* h) { curl_easy_cleanup(h); }
  void give(CURL* h) {
    // The reset drops the options, and with them the pointers into the finished request's stack,
    // but keeps the handle's open connections for reuse.
    curl_easy_reset(h);
    std::lock_guard<std::mutex> g(mu);
    // At most 4 handles stay idle. More may be in use at once; the surplus is destroyed on return,
    // which closes its connections.
    if (idle.size() < 4) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

// Trailing slashes are cut from the base so that adding "/v2" does not produce a double slash. The
// token is written into the Authorization header once, here.
Client::Client(std::string token, std::string baseURI)
    : token_(std::move(token)), base_(std::move(baseURI)), pool_(std::make_unique<Pool>()) {
  curlInit();
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = kUserAgent;
}

// Defaulted in this file because Pool is a complete type only here, and destroying pool_ needs its
// destructor.
Client::~Client() = default;

// Registers the client for the process-wide GetStats; a client constructed directly is not
// included in those sums.
std::shared_ptr<Client> NewClient(const std::string& token, const std::string& baseURI) {
  auto c = std::make_shared<Client>(token, baseURI);
  std::lock_guard<std::mutex> g(clientsMux());
  clients().push_back(c);
  return c;
}

ClientStats Client::GetStats() const {
  std::lock_guard<std::mutex> g(statsMux_);
  ClientStats s;
  s.requestCount = requestCount_;
  s.bytesSent = bytesSent_;
  // The total is not stored but summed from the per-segment counts under the same lock, so the two
  // agree.
  for (const auto& [k, v] : bytesSent_) s.bytesSentTotal += v;
  return s;
}

// Takes the list lock first and then each client's own statistics lock. Code that needs both must
// keep this order to avoid a deadlock.
ClientStats GetStats() {
  std::lock_guard<std::mutex> g(clientsMux());
  ClientStats all;
  for (const auto& c : clients()) {
    ClientStats s = c->GetStats();
    all.requestCount += s.requestCount;
    all.bytesSentTotal += s.bytesSentTotal;
    for (const auto& [k, v] : s.bytesSent) all.bytesSent[k] += v;
  }
  return all;
}

// Groups the byte counts by the first part of the path: "/hosts/7/agents" gives "hosts" and
// "/queries?x=1" gives "queries". An empty path, "/", "//a" or a path without a leading slash
// gives "_".
std::string PathSegment(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/") return "_";
  auto e = path.find('/', 1);
  std::string seg = path.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  auto q = seg.find('?');
  if (q != std::string::npos) seg.resize(q);
  return seg.empty() ? "_" : seg;
}

namespace {

// A request body as it leaves: its bytes, type and encoding.
struct Payload {
  std::string bytes;
  // Also goes out with requests that have no body, since requestHeaders sets Content-Type in every
  // case.
  std::string contentType = "application/json";
  std::string contentEncoding;
  // Tells an empty body, which is still sent as one, from no body at all.
  bool present = false;
};

// The body to send: a JSON value gets a final newline unless it is gzipped;
// a body is gzipped when gzip is on and the body allows it.
std::pair<Payload, base::Error> payloadOf(const Client::Body& body, bool gzip, int level) {
  Payload p;
  if (body.kind == Client::Body::None) return {std::move(p), {}};
  Stream st;
  if (body.kind == Client::Body::JSON) {
    st.bytes = body.json;
    if (!gzip) st.bytes += '\n';
  } else {
    st = body.stream;
  }
  p.contentType = st.contentType;
  p.contentEncoding = st.contentEncoding;
  // A stream can opt out of compression through gzipIt and then keeps the encoding it came with;
  // otherwise "gzip" replaces that encoding.
  if (gzip && st.gzipIt) {
    auto [z, err] = gzipBytes(st.bytes, level);
    if (err) return {Payload{}, err};
    p.bytes = std::move(z);
    p.contentEncoding = "gzip";
  } else {
    p.bytes = std::move(st.bytes);
  }
  p.present = true;
  return {std::move(p), {}};
}

// base + "/v2" + path, with params URL-encoded in key order.
std::string requestURL(const std::string& base, const std::string& path,
                       const std::map<std::string, std::string>& params) {
  std::string url = base + "/v2" + path;
  // The first parameter follows '?' and later ones '&'; with no parameters the URL ends at the
  // path.
  char sep = '?';
  for (const auto& [k, v] : params) {
    url += sep;
    sep = '&';
    url += urlEncode(k) + "=" + urlEncode(v);
  }
  return url;
}

// The client's headers with the body's type and encoding and the target's
// Accept forms; "Expect:" keeps libcurl from waiting for a 100 answer.
curl_slist* requestHeaders(const std::map<std::string, std::string>& common, const Payload& p,
                           const ResponseTarget* target) {
  // Works on a copy, so the settings of one request don't leak into the client's common headers.
  // Being a map, it lets a later value replace the common one instead of sending the header twice.
  std::map<std::string, std::string> hdr = common;
  hdr["Content-Type"] = p.contentType;
  if (!p.contentEncoding.empty()) hdr["Content-Encoding"] = p.contentEncoding;
  if (target && target->sink) {
    if (!target->sinkContentType.empty()) hdr["Accept"] = target->sinkContentType;
    if (!target->sinkContentEncoding.empty()) hdr["Accept-Encoding"] = target->sinkContentEncoding;
  }
  curl_slist* list = nullptr;
  // libcurl copies the text, so the temporary string may go away. The finished list belongs to the
  // caller, who must free it.
  for (const auto& [k, v] : hdr) list = curl_slist_append(list, (k + ": " + v).c_str());
  return curl_slist_append(list, "Expect:");
}

// Prepares a pooled handle for the request; returns the proxy chosen.
std::string prepareHandle(CURL* h, const std::string& method, const std::string& url, curl_slist* headers,
                          const Payload& p, Exchange& x, char* errbuf, netsetup::PhaseLimits& limits) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  std::string proxy = netsetup::ApplyTo(h, url, limits);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // With null, libcurl neither asks for compression nor undoes it, so a sink that requested an
  // encoding receives the bytes still encoded.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !p.present) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the method word. A GET with a body, such as the one from GetConfig, comes
    // through here so that the fields set below don't turn it into a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (p.present && method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.bytes.data());
    // The explicit size is needed because a gzipped body may contain NUL bytes, where libcurl
    // would otherwise stop measuring.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(p.bytes.size()));
  }
  return proxy;
}

// The error of an answer that arrived: none, a redirect, a failure status or
// a body past the cap.
base::Error answerError(const Response& resp, const Exchange& x, const std::string& method, const std::string& path,
                        size_t sentBytes) {
  if (resp.StatusCode == 0) return base::Error("HTTP nil response");
  // Only a 3xx with a Location header counts as a redirect; a 304 without one falls through to the
  // status error below.
  if (resp.StatusCode >= 300 && resp.StatusCode < 400 && resp.Header.count("location"))
    return base::Error("api-client does not follow HTTP redirects");
  if (resp.StatusCode > 299) return base::Errorf("HTTP Status Code: %s [sending %d bytes]", resp.Status, sentBytes);
  // Comes last, so an oversized body with a failure status is reported by its status.
  if (x.tooLarge) return base::Errorf("%s %s: response body larger than %d bytes", method, path, kMaxResponseBody);
  return {};
}

// A JSON object whose values are texts (null: empty).
std::map<std::string, std::string> textObject(const std::string& body) {
  // Malformed JSON throws here, and decodeInto catches it. {"a":"x","b":null} gives a = "x" and b
  // = "", while a number or a nested object throws.
  auto j = nlohmann::json::parse(body);
  if (!j.is_object()) throw std::runtime_error("not an object");
  std::map<std::string, std::string> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) {
      m[it.key()] = it.value().get<std::string>();
    } else if (it.value().is_null()) {
      m[it.key()] = "";
    } else {
      throw std::runtime_error("value of " + it.key() + " is not a text");
    }
  }
  return m;
}

// Hands the body to the target (raw, or as a JSON object of texts); true when
// the target took it. A JSON body that does not decode sets err unless the
// request had already failed.
bool decodeInto(const ResponseTarget* target, const std::string& method, const Response& resp, const Exchange& x,
                base::Error& err) {
  if (!target || method == "HEAD" || x.tooLarge) return false;
  // The sink receives the body even when the request failed, so callers must check the error
  // before using it.
  if (target->sink) {
    *target->sink = resp.Body;
    return true;
  }
  // An empty body is not a decoding error and leaves the target map as it was.
  if (!target->json || resp.Body.empty()) return false;
  try {
    *target->json = textObject(resp.Body);
  } catch (const std::exception& e) {
    // An earlier error, such as a failure status, is kept because it explains more than an error
    // page that is not JSON. The map stays unchanged, as textObject throws before the assignment.
    if (!err) err = base::Error(std::string("json: cannot decode the answer: ") + e.what());
  }
  return true;
}

// The first 50 bytes of an answer nobody asked for, non-printables as '.'.
std::string unexpectedPayload(const std::string& method, const std::string& path, const Exchange& x,
                              const Response& resp) {
  std::string shown = resp.Body.substr(0, 50);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  // The number in brackets is the full size received: a 1200-byte body shows as payload[1200] with
  // 50 characters of text.
  return base::Sprintf("%s %s unexpected payload[%d] %q", method, path, x.received, shown);
}

}  // namespace

// Runs one request from start to end. A read-only skip or a compression failure returns before a
// handle is taken and is not counted; from then on the request is counted whether it succeeds or
// not.
std::pair<Response, base::Error> Client::Do(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& params, const Body& body,
                                            const ResponseTarget* target) {
  // Read-only: only GET and HEAD leave the process; the others succeed here.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    return {r, {}};
  }
  auto [payload, perr] = payloadOf(body, gzipEnabled_, compressionLevel_);
  if (perr) return {Response{}, perr};
  const std::string url = requestURL(base_, path, params);
  curl_slist* headers = requestHeaders(Headers, payload, target);

  Response resp;
  // Without a json or sink target, onBody keeps just enough of the body for the log message.
  Exchange x{&resp, target != nullptr && (target->json || target->sink)};
  base::Error err;
  if (CURL* h = pool_->take(); !h) {
    err = base::Error("api-client: cannot create a transfer");
  } else {
    char errbuf[CURL_ERROR_SIZE] = {0};
    netsetup::PhaseLimits limits;
    const std::string proxy = prepareHandle(h, method, url, headers, payload, x, errbuf, limits);
    // A preflight error skips the transfer, and the unused handle goes back to the pool.
    if (base::Error pre = netsetup::Preflight(proxy, url)) {
      // A write error caused by the size cap is let through to answerError, since the status has
      // arrived by then and should decide the message.
      err = pre;
    } else if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.tooLarge)) {
      err = base::Error(base::Sprintf("%s %q: %s", method, netsetup::RedactURL(url),
                                      netsetup::ErrorText(h, rc, proxy, errbuf, &limits)));
      // Reads the connect time from the handle, so it must run before the handle is discarded
      // below.
      logDialFailure(h, rc, url, proxy, errbuf);
      if (rc == CURLE_OPERATION_TIMEDOUT || !limits.expired.empty()) {
        // Past a time limit: the request is cancelled with its connection.
        const std::string shown = netsetup::RedactURL(url);
        log::Warnf("Cancelling request with uri %q", shown);
        const base::Time cancelled = base::Now();
        pool_->discard(h);
        // Keeps the code below from giving a destroyed handle back to the pool.
        h = nullptr;
        log::Warnf("Request with uri %q successfully cancelled after %v", shown, base::Since(cancelled));
      }
    } else {
      err = answerError(resp, x, method, path, payload.bytes.size());
    }
    if (h) pool_->give(h);
  }
  // Freed only after the handle was reset or destroyed, because until then the handle still points
  // to this list.
  curl_slist_free_all(headers);

  const bool decoded = decodeInto(target, method, resp, x, err);
  if (!err && !decoded && Log && x.received > 0 && !x.keepAll) Log(unexpectedPayload(method, path, x, resp));
  // Counts the bytes as sent, after compression, and also for transfers that failed.
  count(path, payload.present ? int64_t(payload.bytes.size()) : 0);
  return {resp, err};
}

void Client::count(const std::string& path, int64_t sentBytes) {
  std::lock_guard<std::mutex> g(statsMux_);
  ++requestCount_;
  // A request without a body raises the request count but creates no entry for its segment.
  if (sentBytes > 0) bytesSent_[PathSegment(path)] += uint64_t(sentBytes);
}

namespace {
// The text must already be serialised JSON; payloadOf does not check it.
Client::Body jsonBody(std::string s) {
  Client::Body b;
  b.kind = Client::Body::JSON;
  b.json = std::move(s);
  return b;
}
}  // namespace

std::pair<Response, base::Error> AgentsService::CheckIn(uint64_t host, const std::string& agent, int64_t pid,
                                                        const std::string& version, uint32_t started,
                                                        const std::string& sha, uint32_t ts,
                                                        const std::vector<AgentTaskStatus>& tasks) {
  // Filled by position, so the order here must follow the order of the fields in AgentStatus.
  AgentStatus st{pid, version, started, sha, ts, tasks};
  return c_->Do("POST", hostAgentPath(host, agent, "/checkin"), {}, jsonBody(ToJSON(st)));
}

std::pair<Response, base::Error> AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                                                const std::vector<AgentFeature>& features) {
  return c_->Do("POST", hostAgentPath(host, agent, "/features"), {}, jsonBody(ToJSON(features)));
}

std::tuple<std::map<std::string, std::string>, Response, base::Error> AgentsService::GetConfig(
    uint64_t host, const std::string& agent) {
  std::map<std::string, std::string> out;
  ResponseTarget t;
  t.json = &out;
  // Do fills out through the target. If the request or the decoding fails without usable JSON, the
  // map comes back empty beside the error.
  auto [r, err] = c_->Do("GET", hostAgentPath(host, agent, "/config"), {}, jsonBody("{}"), &t);
  return {out, r, err};
}

std::pair<Response, base::Error> AgentsService::ReportConfig(uint64_t host, const std::string& agent,
                                                             const ConfigData& config) {
  // Values are masked in a copy, so the caller's configuration keeps its real ones.
  ConfigData d = config;
  for (auto& [name, e] : d.Elems) {
    // "secret-key" with value "abc" is reported as "secret". With an empty or absent value it is
    // left alone, so the report still shows that it is unset; an element marked Sensitive is
    // masked either way.
    bool secretName = name.rfind("secret-", 0) == 0 && e.Value && !e.Value->empty();
    if (e.Sensitive || secretName) e.Value = "secret";
  }
  // The answer's texts are not used, but asking for them has the body checked as a JSON object of
  // texts and keeps it out of the unexpected payload log.
  std::map<std::string, std::string> ignored;
  ResponseTarget t;
  t.json = &ignored;
  return c_->Do("PUT", hostAgentPath(host, agent, "/config/current"), {{"version", "1"}}, jsonBody(ToJSON(d)), &t);
}

std::pair<Response, base::Error> AgentsService::SendProfile(uint64_t host, const std::string& agent,
                                                            const std::string& name, const std::string& bytes) {
  // The Base64 alphabet has no character that JSON must escape, so plain quotes make a valid JSON
  // string.
  return c_->Do("POST", hostAgentPath(host, agent, ("/profiles/" + name).c_str()), {}, jsonBody("\"" + base64(bytes) + "\""));
}

std::pair<Response, base::Error> EventsService::Create(const Event& event) {
  // No target is passed, so if a successful answer has a body, its first bytes go to Log when one
  // is set.
  return c_->Do("POST", "/events", {}, jsonBody(ToJSON(event)));
}

std::pair<Response, base::Error> QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_->Do("PUT", "/queries", {}, jsonBody(ToJSON(queries)));
}

}  // namespace qm::apiclient
