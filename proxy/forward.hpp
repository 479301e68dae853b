#pragma once
// HTTP forwarding of a request whose record was found: targets in order with
// failover, the hop count and loop checks, the headers both ways, and the
// backend's answer streamed to the client.

#include <memory>
#include <string>
#include <vector>

#include "http/transport.hpp"
#include "http/upstream.hpp"
#include "models/proxy.hpp"
#include "proxy/entry.hpp"
#include "proxy/targets.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

struct ForwardDeps {
  http::UpstreamPool* pool = nullptr;
  store::Cache* cache = nullptr;  // health marks and remembered orders; may be null
  std::string server_header;      // Molvex-Server
  int http_port = 80;             // a target on one of these ports of this host is a loop
  int https_port = 443;
  std::vector<std::string> own_addresses;  // besides loopback
};

class Forwarder {
 public:
  explicit Forwarder(ForwardDeps deps) : deps_(std::move(deps)), health_(deps_.cache) {}

  void Forward(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record, const EntryInfo& info);

  // Answers from the response cache when the request would be served from it
  // (no early rule answer, no loop or framing refusal) and nothing in it can
  // block; false: nothing written.
  bool ServeCached(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                   const EntryInfo& info);

  // A target naming this server on one of the proxy's own ports.
  bool IsLoopTarget(std::string_view target) const;

 private:
  ForwardDeps deps_;
  TargetHealth health_;
};

}  // namespace tolvu::proxy
