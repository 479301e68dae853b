#pragma once
// The outgoing transport of the proxy's clients: hosts that announced HTTP/3
// (Alt-Svc "h3=") are remembered for the life of the plugin, and an exchange
// with one of them tries HTTP/3 first; when that fails the exchange goes over
// HTTP/1.1 or HTTP/2. A request whose body is still to be streamed goes
// straight to the fallback: a failed HTTP/3 try could not send it again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "foundation/result.hpp"
#include "http/async_upstream.hpp"
#include "http/h3_upstream.hpp"

namespace tolvu::proxy {

class H3FallbackTransport {
 public:
  // Without `h3` every HTTP/3 try fails at once ("no HTTP/3 transport").
  explicit H3FallbackTransport(http::AsyncUpstreamClient* fallback, http::H3UpstreamClient* h3 = nullptr)
      : fallback_(fallback), h3_(h3) {}

  // `host` is the URL's host with its port (the request's Host when empty);
  // it, `target` and `request` must outlive the exchange. An exchange that
  // tries no HTTP/3 is the fallback's own coroutine, not one around it.
  boost::asio::awaitable<Result<std::unique_ptr<http::AsyncUpstreamResponse>>> RoundTrip(
      boost::asio::any_io_executor loop, const http::UpstreamTarget& target, std::string_view host,
      const http::UpstreamRequest& request);

  bool KnowsH3(std::string_view host) const;

 private:
  boost::asio::awaitable<Result<std::unique_ptr<http::AsyncUpstreamResponse>>> TryH3(
      boost::asio::any_io_executor loop, const http::UpstreamTarget& target, http::AnswerWatch watch,
      const http::UpstreamRequest& request);
  // Every answer of the fallback: a host announcing HTTP/3 is remembered.
  static void Seen(void* self, std::string_view host, const http::AsyncUpstreamResponse& answer);

  http::AsyncUpstreamClient* fallback_;
  http::H3UpstreamClient* h3_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> h3_hosts_;  // insert only
};

}  // namespace tolvu::proxy
