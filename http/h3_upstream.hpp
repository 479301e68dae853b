#pragma once
// Outgoing HTTP/3 exchanges as coroutines on the caller's event loop. Each
// loop keeps its own QUIC connections per target (host, port, verify mode;
// the server name is the host), and one connection carries many exchanges
// at once on its streams; an exchange never changes thread. A connection
// left without exchanges is closed after the idle lifetime, and one the
// target closed (or that timed out) leaves the pool at once. The answer's
// body is read under flow control as the caller takes it. It knows nothing
// of Tolvu.
//
// The client must go before the loops it ran on are destroyed; its
// connections are closed on their own loops.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/async_upstream.hpp"
#include "http/upstream.hpp"

namespace tolvu::http {

struct H3UpstreamOptions {
  Duration connect_timeout = std::chrono::seconds(10);  // name lookup and handshake
  Duration idle_timeout = std::chrono::seconds(30);     // QUIC idle time-out
  // A pooled connection without exchanges is closed after this long (or
  // earlier, when the target's idle time-out is shorter).
  Duration idle_lifetime = std::chrono::seconds(25);
  Duration header_timeout = std::chrono::seconds(30);  // from the request to the answer's head
  Duration io_timeout = std::chrono::seconds(30);      // each wait for body bytes
  size_t max_header_bytes = 131072;
  // Trusted CAs in PEM for verifying targets; empty: the system's.
  std::string ca_file;
};

struct H3UpstreamStats {
  std::atomic<uint64_t> dials{0};            // QUIC connections opened
  std::atomic<uint64_t> reuses{0};           // exchanges on a connection that carried one before
  std::atomic<uint64_t> retries{0};          // exchanges sent again on a fresh connection
  std::atomic<int64_t> open_connections{0};  // connections in the pools
  std::atomic<int64_t> active_exchanges{0};  // exchanges not yet finished or dropped
};

class H3UpstreamClient {
 public:
  explicit H3UpstreamClient(H3UpstreamOptions options = {});
  ~H3UpstreamClient();
  H3UpstreamClient(const H3UpstreamClient&) = delete;
  H3UpstreamClient& operator=(const H3UpstreamClient&) = delete;

  // One exchange with an https target over HTTP/3, on `loop` (the caller's
  // own executor). The request body (prefix and rest) is read whole before
  // it is sent. An idempotent request whose pooled connection the target had
  // closed before answering is sent once more on a fresh connection. The
  // answer's `protocol` is "HTTP/3".
  boost::asio::awaitable<Result<std::unique_ptr<AsyncUpstreamResponse>>> RoundTrip(boost::asio::any_io_executor loop,
                                                                                   const UpstreamTarget& target,
                                                                                   const UpstreamRequest& request);

  const H3UpstreamOptions& options() const;
  const H3UpstreamStats& stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvu::http
