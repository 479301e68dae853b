#pragma once
// Outgoing HTTP/3 exchanges as coroutines on the caller's event loop: one
// QUIC connection per exchange (GnuTLS, ALPN "h3"), the answer's body read
// under flow control as the caller takes it. It knows nothing of Tolvu.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/async_upstream.hpp"
#include "http/upstream.hpp"

namespace tolvu::http {

struct H3UpstreamOptions {
  Duration connect_timeout = std::chrono::seconds(10);  // name lookup and handshake
  Duration idle_timeout = std::chrono::seconds(30);     // QUIC idle time-out
  Duration header_timeout = std::chrono::seconds(30);   // from the request to the answer's head
  Duration io_timeout = std::chrono::seconds(30);       // each wait for body bytes
  size_t max_header_bytes = 131072;
  // Trusted CAs in PEM for verifying targets; empty: the system's.
  std::string ca_file;
};

class H3UpstreamClient {
 public:
  explicit H3UpstreamClient(H3UpstreamOptions options = {});
  ~H3UpstreamClient();
  H3UpstreamClient(const H3UpstreamClient&) = delete;
  H3UpstreamClient& operator=(const H3UpstreamClient&) = delete;

  // One exchange with an https target over HTTP/3. The request body (prefix
  // and rest) is read whole before it is sent. The answer's `protocol` is "HTTP/3".
  boost::asio::awaitable<Result<std::unique_ptr<AsyncUpstreamResponse>>> RoundTrip(boost::asio::any_io_executor loop,
                                                                                   const UpstreamTarget& target,
                                                                                   const UpstreamRequest& request);

  const H3UpstreamOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvu::http
