#pragma once
// The client through which commands talk to the daemon's REST API: HTTPS over
// the daemon's unix socket by default, or over TCP to an explicit https URL,
// with the certificate verified, HTTP/1.1, and a 10-second limit per request
// covering connect, request and body.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/api_error.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "net/https_client.hpp"

namespace tolvu::cli {

// One decoded answer.
struct ApiReply {
  int status = 0;                   // 0 when no answer arrived
  std::optional<JsonValue> result;  // decoded JSON, or the text for a text/plain answer; none for an empty body
  bool is_text = false;
  Status error;  // an ApiError for status >= 400, a transport or decoding failure otherwise
};

// An open answer whose body the caller reads.
using ApiStream = net::HttpsStream;

class ApiClient {
 public:
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

  // Base URL "unix://" + the configured socket, no token, CA file from the configuration.
  ApiClient();

  void SetApiToken(std::string token) { token_ = std::move(token); }
  // "unix://<socket path>" or an https URL; anything else makes every request
  // fail, so a token never travels in the clear.
  void SetApiUrl(std::string url);
  void SetCaFile(std::string path) { ca_file_ = std::move(path); }
  void SetTimeout(Duration limit) { timeout_ = limit; }

  const std::string& base_url() const { return base_url_; }
  const std::string& ca_file() const { return ca_file_; }
  // The socket path of a "unix://" base URL, else empty.
  std::string SocketPath() const;
  // The URL a request for `path` goes to.
  std::string RequestUrl(const std::string& path) const;

  // Sends one request (Accept: application/json) and decodes the answer.
  ApiReply Request(const std::string& method, const std::string& path, const JsonValue* body = nullptr) const;

  // Sends one request and returns the open answer; the caller judges the status.
  Result<std::unique_ptr<ApiStream>> Stream(const std::string& method, const std::string& path, const JsonValue* body,
                                            const std::string& accept) const;
  // The same, cancelled when `stop` is requested.
  Result<std::unique_ptr<ApiStream>> StreamWithContext(std::stop_token stop, const std::string& method,
                                                       const std::string& path, const JsonValue* body,
                                                       const std::string& accept) const;

 private:
  std::string base_url_;
  std::string token_;
  std::string ca_file_;
  Duration timeout_ = kDefaultTimeout;
  std::optional<Error> url_error_;
};

struct ApiTarget;
// A client with the group's API connection values: the token and then the URL
// are set only when given.
ApiClient ClientWithOverrides(const ApiTarget& target);

// Socket failures in words a user can act on: "cannot connect ..." for a
// refused connection or a missing socket, "permission denied ..." for no
// access; other errors unchanged. The errno travels in Error::code().
Error ExplainConnectionError(const Error& err, const std::string& socket_path);

}  // namespace tolvu::cli
