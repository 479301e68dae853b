#pragma once
// Websocket pass-through: a proxied upgrade request is carried to the
// record's targets in order with failover; the first target that answers 101
// gets the client connection spliced to it, byte for byte, until one side
// closes. Rules, the cache, compression and the hop count do not apply.
//
// Ownership: the caller keeps the deps alive for the call; the upgraded pair
// then belongs to the http/ pump. Threads: called on a request handler's
// thread, which it holds only for the connect and the handshake.

#include <string>
#include <string_view>

#include "http/transport.hpp"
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

// Answers every outcome itself (502 pages for failures).
void ForwardWebSocket(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                      const EntryInfo& info, const ForwardDeps& deps, TargetHealth& health, const Forwarder& forwarder);

}  // namespace tolvu::proxy
