#pragma once
// HTTP/3 over QUIC on UDP, on the process's event loops. Every loop has its
// own socket bound to the same address with SO_REUSEPORT, so the kernel
// spreads datagrams over the loops without a lock; a datagram that lands on a
// loop other than the one owning its connection (the connection ids this
// server hands out carry the owner's number) is passed to the owner. Requests
// are answered by the same AsyncHandler the TCP engine serves, with the TLS
// flag set. It knows nothing of what it serves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/async_handler.hpp"
#include "http/event_loops.hpp"
#include "http/tls_certificate.hpp"

namespace tolvu::http {

struct H3ServerOptions {
  AsyncHandler handler;
  // The loops to serve on; unset: the process's.
  std::shared_ptr<EventLoops> loops;
  // The certificate of handshakes the selector leaves to the default.
  std::string cert_pem;
  std::string key_pem;
  CertificateSelector select_certificate;
  // Application protocols; empty: "h3" alone.
  std::vector<std::string> alpn;

  // The request's header block (names, values and 32 bytes per field).
  size_t max_header_bytes = 65536;
  // Request streams a client may have open at once.
  uint32_t max_concurrent_streams = 250;
  // A connection with nothing sent or received for this long is dropped.
  Duration idle_timeout = std::chrono::seconds(30);
  // Each wait of a handler for request body bytes, and for the client to take response bytes.
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  // Flow-control windows: request body bytes buffered per stream and per connection.
  uint32_t stream_window_bytes = 1 << 20;
  uint32_t connection_window_bytes = 16 << 20;
  // Connections one loop holds before new ones must first prove their
  // address with a Retry round trip (so spoofed Initials cost little);
  // 0: every new connection does.
  size_t retry_above = 1024;

  // Internal error lines (handler exceptions). Default: the log at ERROR.
  std::function<void(std::string_view)> error_log;
};

struct H3ServerStats {
  std::atomic<uint64_t> connections{0};  // accepted (handshake begun)
  std::atomic<uint64_t> retries_sent{0};
  std::atomic<uint64_t> routed{0};   // datagrams passed to the owning loop
  std::atomic<uint64_t> dropped{0};  // datagrams that fit no connection and could open none
  std::atomic<uint64_t> streams{0};  // requests handed to the handler
};

class H3Server {
 public:
  explicit H3Server(H3ServerOptions options);
  // Stops when still running.
  ~H3Server();
  H3Server(const H3Server&) = delete;
  H3Server& operator=(const H3Server&) = delete;

  // Binds "host:port" ("[v6]:port"; port 0 picks one, shared by every loop's
  // socket) and serves. Fails on a bad address, a bound port or a certificate
  // that does not load.
  Status Start(std::string_view address);

  // Closes every connection with a CONNECTION_CLOSE (no error), frees the
  // sockets and waits until running handlers have returned (they see their
  // client gone). Calling it again is a no-op.
  void Stop();

  // "127.0.0.1:4433"; "" before Start.
  std::string Address() const;
  size_t ActiveConnections() const;
  const H3ServerStats& stats() const;
  bool running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvu::http
