// The HTTPS client of the remote API: JSON bodies (gzip-compressed by
// default), a bearer token, no redirects, a 60 s limit per request, byte
// counters per endpoint, and a read-only (dry-run) mode that sends only GET and
// HEAD. Connections go through the process-wide set-up of netsetup (proxy, TLS
// roots), applied to every request.
//
//   auto api = apiclient::NewClient(token, apiUri);      // apiUri: ".../api"
//   api->Log = [](const std::string& l) { log::Warnln(l); };
//   auto [resp, err] = api->Events.Create(ev);
//   auto [resp2, err2] = api->Queries.BulkCreate(queries);  // PUT /queries
//
// A client may be used by several tasks at once. Errors are returned, never
// retried. Response bodies are read up to 8 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apiclient/records.h"
#include "base/error.h"

namespace qm::apiclient {

inline constexpr const char* kUserAgent = "quillmarrow-api-client/v0.2.4";
inline constexpr size_t kMaxResponseBody = 8 << 20;

// An HTTP answer whose body has been read (up to kMaxResponseBody).
struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::map<std::string, std::string> Header;  // lower-case names
  std::string Body;
};

class Client;

// Where a response body goes: nowhere (an unexpected body is logged), a JSON
// object of texts, or the raw bytes with the Accept / Accept-Encoding asked for.
struct ResponseTarget {
  std::map<std::string, std::string>* json = nullptr;
  std::string* sink = nullptr;
  std::string sinkContentType;
  std::string sinkContentEncoding;
};

// A request body: raw bytes with their type and encoding; gzipIt compresses
// them when the client has gzip on.
struct Stream {
  std::string bytes;
  std::string contentType = "application/json";
  std::string contentEncoding;
  bool gzipIt = true;
};

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  // POST /hosts/{host}/agents/{agent}/checkin
  std::pair<Response, base::Error> CheckIn(uint64_t host, const std::string& agent, int64_t pid,
                                           const std::string& version, uint32_t started, const std::string& sha,
                                           uint32_t ts, const std::vector<AgentTaskStatus>& tasks);
  // POST /hosts/{host}/agents/{agent}/features
  std::pair<Response, base::Error> PublishFeatures(uint64_t host, const std::string& agent,
                                                   const std::vector<AgentFeature>& features);
  // GET /hosts/{host}/agents/{agent}/config (body "{}"): the API's settings.
  std::tuple<std::map<std::string, std::string>, Response, base::Error> GetConfig(uint64_t host,
                                                                                  const std::string& agent);
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1. Elements marked
  // sensitive, and non-empty "secret-..." options, are sent as "secret".
  std::pair<Response, base::Error> ReportConfig(uint64_t host, const std::string& agent, const ConfigData& config);
  // POST /hosts/{host}/agents/{agent}/profiles/{name}: the bytes as a base64 JSON string.
  std::pair<Response, base::Error> SendProfile(uint64_t host, const std::string& agent, const std::string& name,
                                               const std::string& bytes);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // POST /events. Sends inline: tasks that must not wait hand events to an
  // EventSender (eventsender.h) instead.
  std::pair<Response, base::Error> Create(const Event& event);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // PUT /queries with the list of new digests.
  std::pair<Response, base::Error> BulkCreate(const std::vector<Query>& queries);

 private:
  Client* c_;
};

// Services without operations, kept for the record.
struct EmptyService {
  Client* c = nullptr;
};

struct ClientStats {
  uint64_t requestCount = 0;
  uint64_t bytesSentTotal = 0;
  std::map<std::string, uint64_t> bytesSent;  // per first path segment
};

class Client {
 public:
  Client(std::string token, std::string baseURI);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sent with every request (defaults: Accept, Cache-Control, Pragma,
  // Authorization: Bearer <token>, User-Agent). Set before concurrent use.
  std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  EmptyService Asserts{this}, Hosts{this}, Metrics{this}, Ping{this}, Tokens{this};
  EventsService Events{this};
  QueriesService Queries{this};

  // Receives the "unexpected payload" warnings (already formatted).
  std::function<void(const std::string&)> Log;

  void SetReadOnly(bool flag) { readOnly_ = flag; }
  bool ReadOnly() const { return readOnly_; }
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  void SetGzip(bool on) { gzipEnabled_ = on; }
  const std::string& BaseURI() const { return base_; }

  ClientStats GetStats() const;

  // One request. body: none, a JSON value already encoded (sent gzip-compressed
  // when gzip is on), or a Stream. params are URL-encoded in key order.
  struct Body {
    enum Kind { None, JSON, Raw } kind = None;
    std::string json;
    Stream stream;
  };
  std::pair<Response, base::Error> Do(const std::string& method, const std::string& path,
                                      const std::map<std::string, std::string>& params, const Body& body,
                                      const ResponseTarget* target = nullptr);

 private:
  struct Pool;
  // Counts the request and the bytes it sent under its first path segment.
  void count(const std::string& path, int64_t sentBytes);

  std::string token_;
  std::string base_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  mutable std::mutex statsMux_;
  uint64_t requestCount_ = 0;
  std::map<std::string, uint64_t> bytesSent_;
  std::unique_ptr<Pool> pool_;
};

// A new client (also added to the process-wide list of clients).
std::shared_ptr<Client> NewClient(const std::string& token, const std::string& baseURI);

// Statistics summed over every client created.
ClientStats GetStats();

// The first path segment under which bytes are counted ("_" when none).
std::string PathSegment(const std::string& path);

}  // namespace qm::apiclient
