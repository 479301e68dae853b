#pragma once
// The daemon's client of the hosted control plane's REST API: is the server
// registered, join with a join token, report that the server is alive, leave.
// Every call is one HTTPS request (verified TLS only, no redirects) bounded by
// the client's timeout, and blocks the calling thread until it ends. The
// tokens it carries are never written to the log.
// Ownership: a client owns copies of its URL, token and options; results are
// plain values. Threads: no mutable state after construction, so one client
// may be used from several threads at once.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::plugins::cloud {

struct CloudRegion {
  std::string id;
  std::string name;
  std::string domain;
};

// The server record the control plane answers with.
struct CloudServer {
  std::string id;
  std::string name;
  std::string domain;
  std::optional<Time> createdAt;
  std::optional<Time> updatedAt;
  std::optional<Time> seenAt;
  std::optional<Time> deletedAt;
  CloudRegion region;
  std::vector<std::string> peers;
};

// The body of a join; every value travels as a JSON string.
struct CloudJoinRequest {
  std::string joinToken;
  std::string apiHost;
  std::string apiPort;
  std::string apiToken;
  std::string clusterHost;
  std::string clusterPort;
  std::string clusterToken;

  Json ToJson() const;
};

struct CloudClientOptions {
  Duration timeout = std::chrono::seconds(10);
  // Extra trusted roots (PEM) beside the system's.
  std::string ca_file;
  // Cancels a request in flight (the status task's stop).
  std::stop_token stop;
};

class CloudClient {
 public:
  // `base_url` loses its trailing "/"; `token` is the bearer token sent with
  // every call except the join.
  CloudClient(std::string base_url, std::string token, CloudClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

  // True when GET /v2/servers/<id> answers 2xx; every failure is false.
  bool CheckConnection(const std::string& server_id) const;
  Result<CloudServer> Join(const CloudJoinRequest& request) const;
  // Reports the server as seen now; the answer is the control plane's record.
  Result<CloudServer> UpdateServer(const std::string& server_id) const;
  Status Leave(const std::string& server_id) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Result<Answer> Send(const std::string& method, const std::string& url, std::vector<std::string> headers,
                      std::optional<std::string> body) const;

  std::string base_url_;
  std::string token_;
  CloudClientOptions options_;
};

// The server id a join token names: the part before ":" when the token is
// two parts joined by one ":" with a non-empty first part, else the part
// before "-" when it is two parts joined by one "-", else "".
std::string ServerIdFromJoinToken(std::string_view token);

// The record of an answer body; times are RFC 3339 or null/absent.
Result<CloudServer> ParseCloudServer(std::string_view body);

// The failure text of a refused join: the status, then " - " and the body's
// "message", then " - " and the "message" texts of its "errors" entries.
std::string JoinFailureDetail(int status, std::string_view body);

// One URL path segment with everything but unreserved characters
// percent-encoded, so an id can never add segments or a query to a URL.
std::string EscapePathSegment(std::string_view segment);

}  // namespace tolvu::plugins::cloud
