#pragma once
// Request: the program's record of one incoming HTTP request, on the API road
// and on the proxy road. Records are pooled; a RequestHandle hands the record
// back to its pool when it goes out of scope.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "http/transport.hpp"

namespace tolvu::api {

// Body limit used where the caller names none (10 MiB).
inline constexpr int64_t kDefaultBodyLimit = 10485760;

using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

class Request;

struct RequestReleaser {
  void operator()(Request* r) const;
};
using RequestHandle = std::unique_ptr<Request, RequestReleaser>;

// API road: a pooled record filled from the request (an empty record when
// none is given). Never fails; the Result is kept for callers that check.
Result<RequestHandle> AcquireRequest(http::IncomingRequest* in = nullptr);
// Proxy road: the same filling from exactly one request.
Result<RequestHandle> AcquireProxyRequest(http::IncomingRequest* in);

class Request {
 public:
  std::string method;                     // as received: "GET"
  std::string url;                        // request target as received: "/v2/proxies?limit=10"
  std::string path;                       // decoded path of the target
  std::shared_ptr<http::Header> headers;  // the incoming request's own map (shared)
  std::string host;                       // Host / :authority, with the port when sent
  std::string proto;                      // "HTTP/1.1", "HTTP/2.0"
  std::string scheme;                     // scheme of an absolute target; the proxy sets "https" on TLS
  std::string port;                       // the target's port, else "443"/"80" by scheme, else ""
  std::string client_ip;                  // host part of the peer address (whole address when it has no port)
  std::string connection_kind;            // "tcp" or "socket" on the API road
  http::IncomingRequest* raw = nullptr;   // the request this record was made from

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void Reset();
  // Sets the scheme (the proxy marks TLS requests "https") and, unless the
  // target named a port, the default port that goes with it.
  void SetScheme(std::string value);
  // An independent copy, never pooled (dropping the handle deletes it).
  RequestHandle Clone() const;
  // "METHOD URL PROTO".
  std::string String() const;

  // Reads the whole body once and keeps it. The limit is the first value
  // given; none (or 0 and below) means kDefaultBodyLimit. A failed read is
  // remembered: later calls report the same failure.
  // The view stays valid until the body is replaced or the record released.
  Result<std::string_view> Body(std::optional<int64_t> max_size = std::nullopt);
  // The stream to read the body from now: the incoming stream while unread,
  // a fresh reader over the kept bytes after Body/SetBody, else an empty one.
  std::shared_ptr<http::BodyReader> BodyReader() const;
  void SetBody(std::string bytes);
  void SetBodyReader(std::shared_ptr<http::BodyReader> reader);
  void ReleaseBufferedBody();
  bool HasBufferedBody() const { return body_bytes_ != nullptr; }

  std::string GetHeader(std::string_view name) const;
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string GetContentType() const { return GetHeader("Content-Type"); }
  std::string GetUserAgent() const { return GetHeader("User-Agent"); }
  std::string GetReferer() const { return GetHeader("Referer"); }
  std::string GetAuthorization() const { return GetHeader("Authorization"); }
  std::string GetForwardedFor() const { return GetHeader("X-Forwarded-For"); }

  // Query parameters, parsed from the target on first use. The writing
  // operations change the parsed map only, never `url`.
  std::string GetQuery(std::string_view name);
  void SetQuery(std::string_view name, std::string value);
  void AddQuery(std::string_view name, std::string value);
  void DelQuery(std::string_view name);
  const QueryValues& Query();

  bool IsHTTPS() const { return scheme == "https"; }
  bool IsHTTP() const { return scheme == "http"; }
  bool IsHTTP2() const { return proto.starts_with("HTTP/2"); }
  bool IsHTTP3() const { return proto.starts_with("HTTP/3"); }
  // First X-Forwarded-For element, else client_ip.
  std::string GetRealIP() const;

 private:
  friend struct RequestReleaser;
  friend Result<RequestHandle> AcquireRequest(http::IncomingRequest*);
  friend Result<RequestHandle> AcquireProxyRequest(http::IncomingRequest*);
  void Fill(http::IncomingRequest* in);
  QueryValues& EnsureQuery();

  std::optional<QueryValues> query_;
  std::shared_ptr<const std::string> body_bytes_;
  std::shared_ptr<http::BodyReader> body_reader_;
  std::optional<Error> body_error_;
  bool pooled_ = true;
  bool explicit_port_ = false;
};

// Helpers shared with the proxy road.
// "192.0.2.7:51234" -> "192.0.2.7", "[2001:db8::1]:443" -> "2001:db8::1"; nullopt without a port.
std::optional<std::string> SplitHostFromAddress(std::string_view addr);
// Percent-decoding of a path ("+" stays); nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Query-string parsing: "&"-separated pairs, "+" is a blank, bad pairs skipped.
QueryValues ParseQueryString(std::string_view raw);

}  // namespace tolvu::api
