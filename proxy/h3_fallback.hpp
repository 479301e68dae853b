#pragma once
// The outgoing transport of the proxy's clients: hosts that announced HTTP/3
// (Alt-Svc "h3=") are remembered for the life of the plugin, and an exchange
// with one of them tries HTTP/3 first. This build carries no HTTP/3 client
// yet, so that try always fails and the exchange goes over HTTP/1.1 or
// HTTP/2, as it would after any HTTP/3 failure.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "foundation/result.hpp"
#include "http/async_upstream.hpp"

namespace tolvu::proxy {

class H3FallbackTransport {
 public:
  explicit H3FallbackTransport(http::AsyncUpstreamClient* fallback) : fallback_(fallback) {}

  // `host` is the URL's host with its port (the request's Host when empty).
  boost::asio::awaitable<Result<std::unique_ptr<http::AsyncUpstreamResponse>>> RoundTrip(
      boost::asio::any_io_executor loop, const http::UpstreamTarget& target, std::string_view host,
      const http::UpstreamRequest& request);

  bool KnowsH3(std::string_view host) const;

 private:
  http::AsyncUpstreamClient* fallback_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> h3_hosts_;  // insert only
};

}  // namespace tolvu::proxy
