#pragma once
// The HTTP server engine: HTTP/1.1 and HTTP/2 (ALPN "h2") over TLS 1.3, on
// any number of TCP and unix-socket listeners. Requests are answered by a
// transport-neutral Handler on a worker pool, off the I/O threads, so a slow
// handler never stalls other connections, or by an AsyncHandler on the
// connection's own I/O thread. It knows nothing of what it serves.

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
#include "http/listener.hpp"
#include "http/tls_context.hpp"
#include "http/transport.hpp"

namespace tolvu::http {

struct ServerOptions {
  Handler handler;
  // When set, requests are answered by this coroutine on the connection's
  // event loop instead of `handler` on the worker pool.
  AsyncHandler async_handler;
  // The same in two steps (a request answered at once costs no coroutine);
  // wins over both handlers above.
  AsyncStartHandler async_start;
  // TLS for every listener. Without it the engine speaks plain HTTP/1.1.
  std::shared_ptr<TlsContext> tls;
  // Without TLS: a connection that opens with the HTTP/2 client preface
  // ("PRI * HTTP/2.0...", prior knowledge) gets an HTTP/2 session with the
  // same handler; every other one HTTP/1.1.
  bool http2_prior_knowledge = false;

  // Waiting for a request head (and the TLS handshake), and each wait for
  // request body bytes.
  Duration read_timeout = std::chrono::seconds(30);
  // Each wait for the client to take response bytes; also how long an
  // HTTP/2 stream may go without the client taking any of its response
  // before it is reset (and a connection holding only such streams closed).
  Duration write_timeout = std::chrono::seconds(30);
  // A keep-alive connection with no request in progress is closed after this.
  Duration idle_timeout = std::chrono::seconds(120);
  // Request line plus header fields (HTTP/1.1); the header list (HTTP/2).
  size_t max_header_bytes = 1 << 20;
  // A plain HTTP/1.1 request head goes through a quick scanner of its own;
  // off, every head goes through the full parser (which answers every head
  // the scanner declines either way).
  bool scan_heads = true;
  // HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS; also the number of handlers one
  // connection may have running at once.
  uint32_t max_concurrent_streams = 250;
  // Per-stream HTTP/2 receive window (request body bytes buffered per stream).
  uint32_t stream_window_bytes = 1 << 20;
  // Connection-wide HTTP/2 receive window.
  uint32_t connection_window_bytes = 16 << 20;

  // Response bytes all engines of the process may hold in memory together
  // (bodies waiting for slow clients); past it new requests are refused
  // (HTTP/2 REFUSED_STREAM, HTTP/1.1 503) instead of piling up.
  size_t max_buffered_response_bytes = size_t{256} << 20;

  // When stopping, how long work already under way may end by itself before
  // each connection is asked to finish: a connection just accepted brings its
  // first request in this time instead of being closed as idle under it.
  Duration drain_grace = std::chrono::seconds(1);

  // Event-loop threads (0: one per core, at most 4).
  size_t io_threads = 0;
  // Serve on these loops (the process's, shared by its engines) instead of
  // threads of this server's own; io_threads is then unused.
  std::shared_ptr<EventLoops> loops;
  // Upper bound of handler threads; the pool grows on demand up to this.
  size_t max_workers = 1024;

  // Internal error log lines (TLS handshake failures, accept errors, handler
  // exceptions), written the way the HTTPS error log expects them. Default:
  // HttpErrorLogWriter.
  std::function<void(std::string_view)> error_log;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  // Shuts down with no drain time when still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the I/O threads and accepts on every listener (taking ownership).
  // Returns at once; fails when called twice or without a handler.
  Status Start(std::vector<Listener> listeners);

  // Stops accepting at once (connections the listener already accepted are
  // still served; the listening socket itself is closed only through this
  // server's descriptor, so a duplicate held elsewhere keeps queueing), lets
  // in-flight requests finish until the deadline (after the drain grace, idle
  // keep-alive connections close and HTTP/2 connections get a GOAWAY), then
  // closes every connection and waits for running handlers to return. Fails
  // with "shutdown deadline exceeded" when requests were cut. Calling it again
  // is a no-op.
  Status Shutdown(Duration deadline);

  // The listeners' addresses, in Start order.
  std::vector<std::string> Addresses() const;
  // Open connections (hijacked ones excluded).
  size_t ActiveConnections() const;
  // Live connections on each of the server's loops (on shared loops: those of
  // every server on them), hijacked ones excluded.
  std::vector<size_t> ConnectionsPerLoop() const;
  bool running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Reason phrase for a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace tolvu::http
