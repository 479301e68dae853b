#pragma once
// The proxies API under "/v2/proxies": stored proxy records (create, list,
// get, replace, patch, delete) with their checks, purges of the response
// cache, the access log "proxy.log" (paged and tail, all or one proxy) and
// a proxy's metric windows.
//
// Ownership: the routes keep a pointer to the ProxyRoutesDeps given, which
// must outlive the router's use of them (the plugin's running service).
// Threads: handlers run concurrently on API request threads; everything they
// touch (database, cache, metrics, files) is safe for that.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/config.hpp"
#include "foundation/result.hpp"

namespace tolvu::api {
class ApiContext;
class Router;
}  // namespace tolvu::api
namespace tolvu::store {
class Database;
}
namespace tolvu::proxy {
class ProxyMetrics;
}

namespace tolvu::plugins::proxy {

struct ProxyRoutesDeps {
  std::function<std::shared_ptr<store::Database>()> db;
  std::function<ConfigData()> config;
  // Deletes the cached responses of hosts beginning with the prefix ("" all); the count removed.
  std::function<size_t(std::string_view host_prefix)> purge;
  tolvu::proxy::ProxyMetrics* metrics = nullptr;
};

void RegisterProxyRoutes(api::Router& router, ProxyRoutesDeps& deps);

// A port from 1024 to 65000 that no stored proxy (of any type) and none of
// the daemon's own ports uses: random tries first, then a scan.
Result<int> FindFreePort(store::Database& db, const ConfigData& config);

}  // namespace tolvu::plugins::proxy
