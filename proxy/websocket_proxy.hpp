#pragma once
// Websocket pass-through: a proxied upgrade request is carried to the
// record's targets in order with failover; the first target that answers 101
// gets the client connection spliced to it, byte for byte, until one side
// closes. Rules, the cache and the hop count do not apply.
//
// Ownership: the caller keeps the deps alive for the call; the upgraded pair
// then belongs to the http/ pump. Threads: a coroutine on the loop that owns
// the client's connection; the dial, the handshake and the pumps run there
// too, so an upgrade holds no pool thread at any point.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/async_handler.hpp"
#include "models/proxy.hpp"
#include "proxy/entry.hpp"
#include "proxy/forward.hpp"
#include "proxy/targets.hpp"

namespace tolvu::proxy {

// The backend URL: "http://" becomes "ws://", "https://" "wss://", "ws://" and
// "wss://" stay, anything else gets "wss://" behind a TLS client connection
// and "ws://" otherwise; then the path and the query as BuildTargetUrl.
std::string WebSocketTargetUrl(std::string_view target, std::string_view path, std::string_view request_uri,
                               bool client_tls, bool preserve_path, bool preserve_query);

// Whether a target names this server; a failure means the server is stopping.
using LoopTargetCheck = std::function<boost::asio::awaitable<Result<bool>>(std::string_view target)>;

// Answers every outcome itself (502 pages for failures, built as the
// record's `compress` asks).
boost::asio::awaitable<void> ForwardWebSocket(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                              const models::Proxy& record, const EntryInfo& info,
                                              const ForwardDeps& deps, TargetHealth& health, LoopTargetCheck is_loop);

}  // namespace tolvu::proxy
