/*
 * Picks the protocol for an outgoing exchange from what earlier answers announced. RoundTrip looks
 * the host text up and sends a remembered TLS host to TryH3, anything else straight to the
 * fallback client. Exchanges over the fallback carry a watch pointing at Seen, which fills the
 * host set that KnowsH3 reads, so a host's first exchange goes out without HTTP/3. The mutex
 * guards that set.
 */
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
  std::string_view h = host.empty() ? http::SentField(request, "Host") : host;
  http::AnswerWatch watch{&H3FallbackTransport::Seen, this, h};
  if (target.tls && !request.rest && KnowsH3(h)) return TryH3(std::move(loop), target, watch, request);
  return fallback_->RoundTrip(std::move(loop), target, request, watch);
}

boost::asio::awaitable<Result<std::unique_ptr<http::AsyncUpstreamResponse>>> H3FallbackTransport::TryH3(
    boost::asio::any_io_executor loop, const http::UpstreamTarget& target, http::AnswerWatch watch,
    const http::UpstreamRequest& request) {
  if (!h3_) {
    LogDebug("Proxy: H3 failed for {}, falling back to H1/H2: {}", watch.host, "no HTTP/3 transport");
  } else {
    // The HTTP/3 client reads one map: fields held apart are merged into it.
    http::Header merged;
    http::UpstreamRequest flat = request;
    // `merged` and `flat` both live in this coroutine's frame, so the pointer to the merged map
    // holds across the wait. `request` stays unchanged, since the fallback below sends it with its
    // separate fields.
    if (!request.fields.empty() || request.filter) {
      merged = http::MergedFields(request);
      flat.fields = {};
      flat.filter = nullptr;
      flat.headers = &merged;
    }
    auto r = co_await h3_->RoundTrip(loop, target, flat);
    if (r) co_return r;
    LogDebug("Proxy: H3 failed for {}, falling back to H1/H2: {}", watch.host, r.error());
  }
  co_return co_await fallback_->RoundTrip(std::move(loop), target, request, watch);
}

void H3FallbackTransport::Seen(void* self, std::string_view host, const http::AsyncUpstreamResponse& answer) {
  if (answer.Lacks(http::kLacksAltSvc)) return;
  std::string_view alt = answer.headers.GetView("Alt-Svc");
  // `h3=":443"` matches, while a draft name such as `h3-29=":443"` does not.
  if (alt.find("h3=") == std::string_view::npos) return;
  auto* t = static_cast<H3FallbackTransport*>(self);
  bool added;
  {
    std::lock_guard l(t->mu_);
    added = t->h3_hosts_.insert(std::string(host)).second;
  }
  // Said once per host: every answer of such a host carries the field.
  if (added) LogDebug("Proxy: Host {} supports H3 (Alt-Svc: {})", host, alt);
}

}  // namespace tolvu::proxy
