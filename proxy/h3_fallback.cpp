#include "proxy/h3_fallback.hpp"

#include "foundation/log.hpp"

namespace tolvu::proxy {

bool H3FallbackTransport::KnowsH3(std::string_view host) const {
  std::lock_guard l(mu_);
  return h3_hosts_.contains(std::string(host));
}

boost::asio::awaitable<Result<std::unique_ptr<http::AsyncUpstreamResponse>>> H3FallbackTransport::RoundTrip(
    boost::asio::any_io_executor loop, const http::UpstreamTarget& target, std::string_view host,
    const http::UpstreamRequest& request) {
  std::string h(host);
  if (h.empty()) h = std::string(http::SentField(request, "Host"));
  if (target.tls && !request.rest && KnowsH3(h)) {
    if (!h3_) {
      LogDebug("Proxy: H3 failed for {}, falling back to H1/H2: {}", h, "no HTTP/3 transport");
    } else {
      // The HTTP/3 client reads one map: fields held apart are merged into it.
      http::Header merged;
      http::UpstreamRequest flat = request;
      if (!request.fields.empty() || request.filter) {
        merged = http::MergedFields(request);
        flat.fields = {};
        flat.filter = nullptr;
        flat.headers = &merged;
      }
      auto r = co_await h3_->RoundTrip(loop, target, flat);
      if (r) co_return r;
      LogDebug("Proxy: H3 failed for {}, falling back to H1/H2: {}", h, r.error());
    }
  }
  auto resp = co_await fallback_->RoundTrip(std::move(loop), target, request);
  if (!resp) co_return resp;
  std::string_view alt = (*resp)->headers.GetView("Alt-Svc");
  if (alt.find("h3=") != std::string::npos) {
    bool added;
    {
      std::lock_guard l(mu_);
      added = h3_hosts_.insert(h).second;
    }
    // Said once per host: every answer of such a host carries the field.
    if (added) LogDebug("Proxy: Host {} supports H3 (Alt-Svc: {})", h, alt);
  }
  co_return resp;
}

}  // namespace tolvu::proxy
