#pragma once
// Outgoing HTTP/1.1 exchanges with pooled keep-alive connections per target
// (host, port, TLS, verify mode). The caller's thread blocks on each step,
// bounded by the time limits; response bodies are read piece by piece, so a
// slow reader holds one buffer, not the body.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/transport.hpp"

namespace tolvu::http {

struct UpstreamTarget {
  std::string host;  // name or address, no brackets
  uint16_t port = 80;
  bool tls = false;
  bool verify = true;  // check the peer certificate and name (TLS)
  std::string Key() const;
  void AppendKey(std::string& out) const;  // Key() added to `out`
};

struct UpstreamOptions {
  Duration connect_timeout = std::chrono::seconds(10);
  Duration header_timeout = std::chrono::seconds(30);  // from the request's end to the answer's head
  Duration io_timeout = std::chrono::seconds(30);      // each wait for body bytes either way
  Duration idle_lifetime = std::chrono::seconds(90);
  size_t max_idle_per_target = 1024;
  size_t max_header_bytes = 131072;
};

struct UpstreamConn;
struct UpstreamPoolState;

class UpstreamResponse {
 public:
  UpstreamResponse(std::shared_ptr<UpstreamPoolState> pool, std::unique_ptr<UpstreamConn> conn);
  ~UpstreamResponse();
  UpstreamResponse(const UpstreamResponse&) = delete;
  UpstreamResponse& operator=(const UpstreamResponse&) = delete;

  int status = 0;
  Header headers;
  int64_t content_length = -1;  // -1 when not declared

  // Body bytes; 0 at the end. The connection goes back to the pool once the
  // body was read to its end and both sides keep it alive.
  Result<size_t> Read(std::span<char> buf);

 private:
  friend class UpstreamPool;
  std::shared_ptr<UpstreamPoolState> pool_;
  std::unique_ptr<UpstreamConn> conn_;
  bool done_ = false;
};

class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamOptions options = {});
  ~UpstreamPool();

  // Sends method target (origin form) with the headers (Host included, no
  // framing headers: they follow the body) and the body: `prefix` then, when
  // `rest` is set, everything it yields (with Content-Length when
  // body_length >= 0, else chunked). A reused connection the target had
  // closed is retried once on a fresh one when nothing of the body came from
  // `rest`. Errors of name resolution read "lookup <host>: ...".
  Result<std::unique_ptr<UpstreamResponse>> RoundTrip(const UpstreamTarget& target, std::string_view method,
                                                      std::string_view request_target, const Header& headers,
                                                      std::string_view prefix, BodyReader* rest, int64_t body_length);

  size_t IdleConnections() const;

 private:
  std::shared_ptr<UpstreamPoolState> impl_;
};

}  // namespace tolvu::http
