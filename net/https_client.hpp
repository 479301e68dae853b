#pragma once
// Outward HTTPS requests on libcurl: HTTP/1.1, verified TLS, a total time
// limit, optional unix-socket transport, and a body read piece by piece.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::net {

// An open answer whose body the caller reads.
class HttpsStream {
 public:
  virtual ~HttpsStream() = default;
  virtual int status() const = 0;
  virtual std::string content_type() const = 0;
  // The next piece of the body; empty at its end. A failure (time limit,
  // connection lost) is an error.
  virtual Result<std::string> Read() = 0;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::string socket_path;  // non-empty: every connection goes to this unix socket
  // Trusted roots: the certificates of ca_file, plus the system's roots when
  // system_roots is set. With an unreadable ca_file only the system's remain.
  std::string ca_file;
  bool system_roots = true;
  Duration timeout = std::chrono::seconds(10);
  std::stop_token stop;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool has_body = false;
  bool allow_http = false;  // plain http (never for requests carrying secrets)
};

// Opens the request and waits for the answer's headers. Transport failures
// are errors with the errno of the failing system call in Error::code().
Result<std::unique_ptr<HttpsStream>> OpenHttps(HttpsRequest request);

struct HttpsResponse {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A whole answer, refusing bodies above max_bytes.
Result<HttpsResponse> FetchHttps(HttpsRequest request, size_t max_bytes);

}  // namespace tolvu::net
