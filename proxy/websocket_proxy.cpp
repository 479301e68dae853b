/*
 * Carries a websocket upgrade to a backend by writing the HTTP/1.1 request as text and, on a 101,
 * joining the two connections. ForwardWebSocket walks the candidates in the order OrderTargets
 * gives, checks each for a loop, builds its URL with WebSocketTargetUrl and passes that to
 * ProxyWebSocket, which parses it, dials and splices. A failed attempt comes back as a Status, not
 * as an answer to the client, and that is what makes failover possible; ForwardWebSocket alone
 * writes error pages. TargetHealth carries the outcome of an attempt.
 */
#include "proxy/websocket_proxy.hpp"

#include <chrono>

#include "foundation/log.hpp"
#include "http/upstream.hpp"
#include "http/websocket.hpp"
#include "proxy/built_answer.hpp"

namespace tolvu::proxy {
namespace {

// Copied from the client even when preserveHeaders is off: the backend computes its accept value
// from the client's key, and since frames pass through unread, both ends must agree on protocol
// and extensions directly.
constexpr std::string_view kHandshakeHeaders[] = {"Sec-Websocket-Key", "Sec-Websocket-Version",
                                                  "Sec-Websocket-Protocol", "Sec-Websocket-Extensions"};

// host_header keeps the authority as written, with brackets and port, while target.host is the
// bare name to dial.
struct WsUrl {
  http::UpstreamTarget target;
  std::string path_and_query = "/";
  std::string host_header;
};

// Five digits at most keep v within 99999, so the int cannot overflow; "70000" passes the length
// test and fails the range test. `port` is written only on success.
bool ParsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

Result<WsUrl> ParseWsUrl(std::string_view url) {
  WsUrl u;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    u.target.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return Fail(fmt::format("parse \"{}\": unsupported scheme", url));
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    u.path_and_query = std::string(rest.substr(slash));
    if (u.path_and_query.front() == '?') u.path_and_query = "/" + u.path_and_query;
  }
  if (authority.empty()) return Fail(fmt::format("parse \"{}\": missing host", url));
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '\x7f')
      return Fail(fmt::format("parse \"{}\": invalid character in host", url));
  u.host_header = std::string(authority);
  // The scheme's default port, which stays unless the authority names one.
  u.target.port = u.target.tls ? 443 : 80;
  std::string_view host = authority;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("parse \"{}\": missing ']' in host", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !ParsePort(after.substr(1), u.target.port)))
      return Fail(fmt::format("parse \"{}\": invalid port", url));
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!ParsePort(authority.substr(colon + 1), u.target.port))
      return Fail(fmt::format("parse \"{}\": invalid port", url));
  }
  if (host.empty()) return Fail(fmt::format("parse \"{}\": missing host", url));
  u.target.host = std::string(host);
  return u;
}

// Line breaks in a value become spaces, so that a value cannot start a header line of its own or
// end the head early.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\r\n";
}

// One candidate: nothing reaches the client unless the backend said 101.
asio::awaitable<Status> ProxyWebSocket(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                       const models::Proxy& record, const EntryInfo& info, const ForwardDeps& deps,
                                       const std::string& url) {
  auto parsed = ParseWsUrl(url);
  if (!parsed) co_return Fail("invalid target URL: " + parsed.error().message());
  http::Header out;
  if (record.preserveHeaders) CopyProxyHeaders(*req.headers, out);
  SetForwardedHeaders(out, deps.server_header, info.address.client, req.host, info.tls);
  // Set after the client's headers were copied, so these values replace whatever came with the
  // request.
  out.Set("Connection", "Upgrade");
  out.Set("Upgrade", "websocket");
  for (auto name : kHandshakeHeaders) {
    std::string v = req.headers->Get(name);
    if (!v.empty()) out.Set(name, v);
  }
  // The head gets its Host line separately below; a copied one would make two.
  out.Del("Host");
  std::string head = req.method + " " + parsed->path_and_query + " HTTP/1.1\r\n";
  AppendHeader(head, "Host", record.preserveHost ? StripDefaultPort(req.host, info.tls) : parsed->host_header);
  for (const auto& [name, values] : out)
    for (const auto& v : values) AppendHeader(head, name, v);
  head += "\r\n";

  http::UpgradeDial dial;
  dial.host = parsed->target.host;
  dial.port = parsed->target.port;
  dial.tls = parsed->target.tls;
  dial.verify = record.verifyTls;
  dial.request = std::move(head);
  dial.timeout = deps.connect_timeout;
  auto answer = co_await http::DialUpgrade(w, std::move(dial));
  if (!answer) co_return Fail(answer.error());
  // The answer is dropped here, not relayed, so the caller can still try the next target.
  if (answer->status != 101)
    co_return Fail(fmt::format("backend rejected websocket upgrade, status {}", answer->status));

  std::string client_head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, values] : answer->headers) {
    // A 101 has no body, hence no Content-Length. Connection is let past the hop-by-hop filter
    // because the client checks it before accepting the upgrade.
    if ((IsHopByHopHeader(name) && name != "Connection") || name == "Content-Length") continue;
    for (const auto& v : values) AppendHeader(client_head, name, v);
  }
  client_head += "\r\n";
  co_return co_await http::SpliceUpgrade(w, std::move(client_head), std::move(answer->backend));
}

}  // namespace

std::string WebSocketTargetUrl(std::string_view target, std::string_view path, std::string_view request_uri,
                               bool client_tls, bool preserve_path, bool preserve_query) {
  std::string url;
  if (target.starts_with("http://"))
    url = "ws://" + std::string(target.substr(7));
  else if (target.starts_with("https://"))
    url = "wss://" + std::string(target.substr(8));
  else if (target.starts_with("ws://") || target.starts_with("wss://"))
    url = std::string(target);
  else
    url = (client_tls ? "wss://" : "ws://") + std::string(target);
  if (preserve_path) url += path;
  if (preserve_query) {
    size_t q = request_uri.find('?');
    if (q != std::string_view::npos) url += request_uri.substr(q);
  }
  return url;
}

asio::awaitable<void> ForwardWebSocket(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                       const models::Proxy& record, const EntryInfo& info, const ForwardDeps& deps,
                                       TargetHealth& health, LoopTargetCheck is_loop) {
  // The lambda is a coroutine that captures by reference, so its result must be awaited while this
  // frame is alive, as the calls below do. `message` is taken by value to live in the coroutine's
  // own frame.
  auto fail = [&](int status, std::string message) -> asio::awaitable<void> {
    BeforeWriteHook hook;
    hook.Set(record.compress, req);
    LoopAnswerWriter reply(w, std::move(hook));
    WriteErrorPage(reply, req, status, message, info.address.client);
    co_await reply.Finish();
  };
  const auto& targets = record.GetTargets();
  if (targets.empty()) co_return co_await fail(502, "No targets configured");
  // Over HTTP/2 or HTTP/3 nothing can be taken over: refused before any target
  // is contacted, so no target is marked down for it.
  if (!http::CanUpgrade(w)) co_return co_await fail(502, "Bad gateway: " + std::string(http::kNoHijackText));

  std::string path(TargetPath(req.target));
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Holds positions in `targets`, not the targets themselves.
  auto order = OrderTargets(deps.cache, health, record.id, targets, record.strategy, now_ns);
  std::string last_error;
  for (size_t pos : order) {
    const std::string& candidate = targets[pos];
    auto loop = co_await is_loop(candidate);
    if (!loop) co_return co_await fail(503, "Service Unavailable: the server is stopping");
    // A loop ends the whole request; the remaining candidates are not tried.
    if (*loop) {
      LogWarn("Proxy: Detected recursive loop for target {}, blocking request with 508 Loop Detected", candidate);
      co_return co_await fail(508,
                              "Loop Detected: The backend target resolves to one of our own server IP addresses. "
                              "Internal recursion is prohibited.");
    }
    std::string url =
        WebSocketTargetUrl(candidate, path, req.target, info.tls, record.preservePath, record.preserveQuery);
    auto st = co_await ProxyWebSocket(w, req, record, info, deps, url);
    if (st) {
      health.MarkHealthy(record.id, candidate);
      co_return;
    }
    health.MarkUnhealthy(record.id, candidate);
    LogWarn("Proxy - WebSocket proxy to {} failed: {}", candidate, st.error());
    // The text also steers control flow: the prefix test below must keep matching the wording used
    // where writing to the client fails.
    last_error = st.error().message();
    // Once the client connection was taken over there is nobody left to answer.
    if (last_error.starts_with("failed to write response to frontend")) co_return;
  }
  // Empty when no candidate was tried, in which case the general message below is used.
  if (!last_error.empty()) co_return co_await fail(502, "Bad gateway: " + last_error);
  co_await fail(502, "Bad gateway: All targets failed");
}

}  // namespace tolvu::proxy
