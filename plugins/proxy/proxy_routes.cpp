#include "plugins/proxy/proxy_routes.hpp"

#include <cmath>
#include <random>
#include <set>

#include "api/api_context.hpp"
#include "api/list_query.hpp"
#include "api/log_files.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "api/router.hpp"
#include "foundation/json.hpp"
#include "models/identifier_checks.hpp"
#include "models/proxy.hpp"
#include "models/proxy_ports.hpp"
#include "models/repository.hpp"
#include "proxy/metrics.hpp"
#include "proxy/request_log.hpp"
#include "proxy/target_validation.hpp"
#include "store/database.hpp"

namespace tolvu::plugins::proxy {
namespace {

using models::Proxy;

void Answer(api::ApiContext& ctx, const Json& body) {
  auto& res = ctx.response();
  res.status = 200;
  if (auto st = res.WriteJson(body); !st) ctx.Error("failed to write response: " + st.error().message(), 500);
}

std::optional<Json> ReadBody(api::ApiContext& ctx) {
  auto body = ctx.request().Body();
  if (!body) {
    ctx.Error("Failed to read request body", 400);
    return std::nullopt;
  }
  auto parsed = JsonParse(*body);
  if (!parsed || !parsed->is_object()) {
    ctx.Error("Invalid request body", 400);
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The domain path parameter, checked; "" after answering 400.
std::string DomainParam(api::ApiContext& ctx) {
  std::string d = ctx.Param("domain");
  if (d.empty()) {
    ctx.Error("Missing domain parameter", 400);
    return "";
  }
  if (auto s = models::ValidateDomain(d); !s) {
    ctx.Error("Invalid domain: " + s.error().message(), 400);
    return "";
  }
  return d;
}

const std::string* String(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* NonEmpty(const Json& j, const char* key) {
  const std::string* s = String(j, key);
  return s && !s->empty() ? s : nullptr;
}

std::optional<bool> Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string FoldStrategy(std::string s) {
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

// What the body asks of `port`: nothing, a port, or a refusal already answered.
struct PortField {
  bool present = false;
  bool bad = false;
  int64_t value = 0;
};

PortField ReadPort(api::ApiContext& ctx, const Json& j) {
  PortField p;
  auto it = j.find("port");
  if (it == j.end() || !it->is_number()) return p;
  p.present = true;
  double v = it->get<double>();
  if (!std::isfinite(v) || std::trunc(v) < 1 || std::trunc(v) > 65535) {
    ctx.Error("Invalid port: must be between 1 and 65535", 400);
    p.bad = true;
    return p;
  }
  p.value = static_cast<int64_t>(std::trunc(v));
  return p;
}

bool CheckTargets(api::ApiContext& ctx, const std::string& target) {
  if (auto s = tolvu::proxy::ValidateTargets(target); !s) {
    ctx.Error(s.error().message(), 400);
    return false;
  }
  return true;
}

bool CheckType(api::ApiContext& ctx, const std::string& type) {
  if (type == "http" || type == "tcp" || type == "udp") return true;
  ctx.Error("Invalid type: must be 'http', 'tcp', or 'udp'", 400);
  return false;
}

// Checks and converts "rules" when present; false after answering 400.
bool ApplyRules(api::ApiContext& ctx, const Json& body, Proxy& p, bool mark) {
  auto it = body.find("rules");
  if (it == body.end() || !it->is_array()) return true;
  if (auto s = models::ValidateProxyRules(*it); !s) {
    ctx.Error("Invalid rules: " + s.error().message(), 400);
    return false;
  }
  Json j = p.ToJson();
  j["rules"] = *it;
  Proxy converted;
  if (auto s = converted.FromJson(j); !s) {
    ctx.Error("Invalid rules: " + s.error().message(), 400);
    return false;
  }
  p.rules = std::move(converted.rules);
  if (mark) p.MarkDirty("Rules");
  return true;
}

void ApplyBooleans(const Json& body, Proxy& p, bool mark) {
  struct B {
    const char* key;
    const char* change;
    bool Proxy::*field;
  };
  static const B kFields[] = {
      {"verifyTls", "VerifyTls", &Proxy::verifyTls},
      {"preserveHost", "PreserveHost", &Proxy::preserveHost},
      {"preserveQuery", "PreserveQuery", &Proxy::preserveQuery},
      {"preservePath", "PreservePath", &Proxy::preservePath},
      {"preserveHeaders", "PreserveHeaders", &Proxy::preserveHeaders},
      {"followRedirects", "FollowRedirects", &Proxy::followRedirects},
      {"enforceHttps", "EnforceHttps", &Proxy::enforceHttps},
  };
  for (const auto& f : kFields) {
    if (auto v = Bool(body, f.key)) {
      p.*(f.field) = *v;
      if (mark) p.MarkDirty(f.change);
    }
  }
}

std::string FoldedKey(const std::string& domain) {
  return "/proxies/" + (domain.starts_with("*.") ? domain.substr(1) : domain);
}

std::shared_ptr<store::Database> Db(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  auto db = d.db ? d.db() : nullptr;
  if (!db) ctx.Error("database is not available", 500);
  return db;
}

// The port for a new or replaced record; false after answering.
bool ChoosePort(api::ApiContext& ctx, ProxyRoutesDeps& d, store::Database& db, const PortField& asked, Proxy& p) {
  if (asked.present) {
    p.port = asked.value;
  } else if (p.type == "http") {
    p.port = 80;
  } else {
    auto port = FindFreePort(db, d.config());
    if (!port) {
      ctx.Error("Failed to find a free port: " + port.error().message(), 500);
      return false;
    }
    p.port = *port;
  }
  return true;
}

// A TCP/UDP port the daemon or another proxy holds; false after answering 400.
bool CheckPort(api::ApiContext& ctx, ProxyRoutesDeps& d, store::Database& db, const Proxy& p) {
  if (p.type != "tcp" && p.type != "udp") return true;
  auto stored = models::Repository<Proxy>(db).List("/proxies");
  if (!stored) {
    ctx.Error("Failed to list proxies: " + stored.error().message(), 500);
    return false;
  }
  if (auto s = models::CheckProxyPort(p, models::DaemonPorts(d.config()), *stored); !s) {
    ctx.Error("Invalid port: " + s.error().message(), 400);
    return false;
  }
  return true;
}

void HandleCreateProxy(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  auto body = ReadBody(ctx);
  if (!body) return;
  const std::string* domain = NonEmpty(*body, "domain");
  if (!domain) return ctx.Error("domain field is required", 400);
  const std::string* type = NonEmpty(*body, "type");
  if (!type) return ctx.Error("type field is required", 400);
  const std::string* target = NonEmpty(*body, "target");
  if (!target) return ctx.Error("target field is required", 400);
  if (auto s = models::ValidateDomain(*domain); !s) return ctx.Error("Invalid domain: " + s.error().message(), 400);
  if (!CheckType(ctx, *type) || !CheckTargets(ctx, *target)) return;
  PortField port = ReadPort(ctx, *body);
  if (port.bad) return;

  Proxy p = models::NewProxy(*domain, *type, *target);
  ApplyBooleans(*body, p, false);
  if (const std::string* s = NonEmpty(*body, "strategy")) p.strategy = FoldStrategy(*s);
  if (!ApplyRules(ctx, *body, p, false)) return;

  auto db = Db(ctx, d);
  if (!db) return;
  models::Repository<Proxy> repo(*db);
  if (repo.Get(FoldedKey(*domain)))
    return ctx.Error(fmt::format("Proxy with domain '{}' already exists", *domain), 409);
  if (!ChoosePort(ctx, d, *db, port, p) || !CheckPort(ctx, d, *db, p)) return;
  if (auto s = repo.Create(p); !s) return ctx.Error("Failed to create proxy: " + s.error().message(), 500);
  Answer(ctx, p.ToJson());
}

void HandleListProxies(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  auto db = Db(ctx, d);
  if (!db) return;
  auto list = models::Repository<Proxy>(*db).List("/proxies");
  if (!list) return ctx.Error("Failed to list proxies: " + list.error().message(), 500);
  Json out = Json::array();
  for (const auto& p : *list) out.push_back(p.ToJson());
  Answer(ctx, out);
}

void HandleGetProxy(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  std::string domain = DomainParam(ctx);
  if (domain.empty()) return;
  auto db = Db(ctx, d);
  if (!db) return;
  auto p = models::Repository<Proxy>(*db).Get("/proxies/" + domain);
  if (!p) return ctx.Error("Proxy not found", 404);
  Answer(ctx, p->ToJson());
}

void HandleUpsertProxy(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  std::string domain = DomainParam(ctx);
  if (domain.empty()) return;
  auto body = ReadBody(ctx);
  if (!body) return;
  const std::string* type = NonEmpty(*body, "type");
  if (!type) return ctx.Error("type field is required", 400);
  const std::string* target = NonEmpty(*body, "target");
  if (!target) return ctx.Error("target field is required", 400);
  if (!CheckType(ctx, *type) || !CheckTargets(ctx, *target)) return;
  PortField port = ReadPort(ctx, *body);
  if (port.bad) return;

  Proxy p = models::NewProxy(domain, *type, *target);
  ApplyBooleans(*body, p, false);
  if (const std::string* s = NonEmpty(*body, "strategy")) p.strategy = FoldStrategy(*s);
  if (const std::string* s = NonEmpty(*body, "status")) p.status = *s;
  if (!ApplyRules(ctx, *body, p, false)) return;

  auto db = Db(ctx, d);
  if (!db) return;
  if (!ChoosePort(ctx, d, *db, port, p) || !CheckPort(ctx, d, *db, p)) return;
  if (auto s = models::Repository<Proxy>(*db).Upsert(p); !s)
    return ctx.Error("Failed to upsert proxy: " + s.error().message(), 500);
  Answer(ctx, p.ToJson());
}

void HandleUpdateProxy(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  std::string domain = DomainParam(ctx);
  if (domain.empty()) return;
  auto body = ReadBody(ctx);
  if (!body) return;
  auto db = Db(ctx, d);
  if (!db) return;
  models::Repository<Proxy> repo(*db);
  auto found = repo.Get("/proxies/" + domain);
  if (!found) return ctx.Error("Proxy not found", 404);
  Proxy p = std::move(*found);
  const std::string old_key = p.Key();

  if (const std::string* s = NonEmpty(*body, "domain")) {
    if (auto v = models::ValidateDomain(*s); !v) return ctx.Error("Invalid domain: " + v.error().message(), 400);
    p.domain = *s;
    p.MarkDirty("Domain");
  }
  // Writing under another domain's key would overwrite that proxy.
  if (p.Key() != old_key)
    return ctx.Error("Changing the domain is not supported: create the proxy under the new domain and delete this one",
                     400);
  if (const std::string* s = NonEmpty(*body, "target")) {
    if (!CheckTargets(ctx, *s)) return;
    p.target = *s;
    p.MarkDirty("Target");
  }
  if (const std::string* s = NonEmpty(*body, "status")) {
    p.status = *s;
    p.MarkDirty("Status");
  }
  if (const std::string* s = NonEmpty(*body, "strategy")) {
    p.strategy = FoldStrategy(*s);
    p.MarkDirty("Strategy");
  }
  ApplyBooleans(*body, p, true);
  if (const std::string* s = NonEmpty(*body, "type")) {
    if (!CheckType(ctx, *s)) return;
    p.type = *s;
    p.MarkDirty("Type");
  }
  PortField port = ReadPort(ctx, *body);
  if (port.bad) return;
  if (port.present) {
    p.port = port.value;
    p.MarkDirty("Port");
  }
  if (!ApplyRules(ctx, *body, p, true)) return;
  if (!CheckPort(ctx, d, *db, p)) return;
  if (auto s = repo.Update(p); !s) return ctx.Error("Failed to update proxy: " + s.error().message(), 500);
  Answer(ctx, p.ToJson());
}

void HandleDeleteProxy(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  std::string domain = DomainParam(ctx);
  if (domain.empty()) return;
  auto db = Db(ctx, d);
  if (!db) return;
  if (auto s = models::Repository<Proxy>(*db).Delete("/proxies/" + domain); !s)
    return ctx.Error("Failed to delete proxy: " + s.error().message(), 500);
  Json out = Json::object();
  out["message"] = "Proxy deleted";
  Answer(ctx, out);
}

void HandlePurgeAllCaches(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  size_t n = d.purge ? d.purge("") : 0;
  Json out = Json::object();
  out["message"] = "Cache purged for all proxies";
  out["purged"] = n;
  Answer(ctx, out);
}

void HandlePurgeProxyCache(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  std::string id = ctx.Param("proxyId");
  if (id.empty()) return ctx.Error("Missing proxyId parameter", 400);
  size_t n = d.purge ? d.purge(id) : 0;
  Json out = Json::object();
  out["message"] = fmt::format("Cache purged for {}", id);
  out["purged"] = n;
  Answer(ctx, out);
}

void StreamProxyLogs(api::ApiContext& ctx, ProxyRoutesDeps& d, bool by_id, bool paged) {
  std::string id;
  if (by_id) {
    id = ctx.Param("proxyId");
    if (id.empty()) return ctx.Error("Missing proxyId parameter", 400);
  }
  api::Pagination page{0, 100};
  if (paged) {
    auto pg = api::ParsePagination(ctx);
    if (!pg) return ctx.Error(pg.error().message(), 400);
    page = *pg;
  }
  auto filter = api::ParseLogFilter(ctx);
  if (!filter) return ctx.Error(filter.error().message(), 400);
  const std::string path = d.config().logsDir + "/proxy.log";
  // The whole window first, so a read failure is answered before any line.
  std::vector<std::string> lines;
  auto st = api::ReadLogFileFiltered(path, page.offset, page.limit, [&](std::string_view line) -> Status {
    if (by_id && !tolvu::proxy::LogLineHasProxyId(line, id)) return Ok();
    if (!filter->Matches(line)) return Ok();
    lines.emplace_back(line);
    return Ok();
  });
  if (!st) return ctx.Error("Failed to read proxy logs: " + st.error().message(), 500);
  auto& res = ctx.response();
  res.EnableStreaming();
  res.headers.Set("Content-Type", "text/plain");
  for (auto& line : lines) {
    line += "\r\n";
    if (auto w = res.Write(line); !w) return;  // the client has gone
    res.Flush();
  }
}

void HandleProxyLogs(api::ApiContext& ctx, ProxyRoutesDeps& d) { StreamProxyLogs(ctx, d, false, true); }
void HandleTailProxyLogs(api::ApiContext& ctx, ProxyRoutesDeps& d) { StreamProxyLogs(ctx, d, false, false); }
void HandleProxyLogsById(api::ApiContext& ctx, ProxyRoutesDeps& d) { StreamProxyLogs(ctx, d, true, true); }
void HandleTailProxyLogsById(api::ApiContext& ctx, ProxyRoutesDeps& d) { StreamProxyLogs(ctx, d, true, false); }

void HandleProxyMetrics(api::ApiContext& ctx, ProxyRoutesDeps& d) {
  std::string id = ctx.Param("proxyId");
  if (id.empty()) return ctx.Error("Missing proxyId parameter", 400);
  if (!d.metrics) return ctx.Error("Server error: proxy metrics are not running", 500);
  Answer(ctx, d.metrics->ReadProxyMetrics(id));
}

}  // namespace

Result<int> FindFreePort(store::Database& db, const ConfigData& config) {
  auto stored = models::Repository<Proxy>(db).List("/proxies");
  if (!stored) return Fail(stored.error());
  std::set<int64_t> used;
  for (const auto& p : *stored)
    if (p.port) used.insert(*p.port);
  for (const auto& own : models::DaemonPorts(config)) used.insert(own.port);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 63975);
  for (int i = 0; i < 1000; ++i) {
    int candidate = 1024 + pick(rng);
    if (!used.contains(candidate)) return candidate;
  }
  for (int port = 1024; port <= 65000; ++port)
    if (!used.contains(port)) return port;
  return Fail("no free ports available in range 1024-65000");
}

void RegisterProxyRoutes(api::Router& r, ProxyRoutesDeps& deps) {
  auto doc = [](std::string summary, std::string description) {
    api::RouteDoc d;
    d.documented = true;
    d.summary = std::move(summary);
    d.description = std::move(description);
    d.tag = "Proxies";
    d.tag_description = "HTTP/HTTPS, TCP, and UDP reverse proxy configuration";
    d.bearer = true;
    return d;
  };
  auto err = [](std::string text) {
    return api::ResponseDoc{.description = std::move(text), .schema = "ErrorResponse"};
  };
  ProxyRoutesDeps* dp = &deps;
  auto bind = [dp](void (*h)(api::ApiContext&, ProxyRoutesDeps&)) {
    return [dp, h](api::ApiContext& ctx) { h(ctx, *dp); };
  };
  const std::string wildcard_hint = " (for a wildcard domain *.example.com use .example.com in the path)";
  auto str = [](const char* description, bool required = false) {
    return api::BodyFieldDoc{.type = "string", .description = description, .required = required};
  };
  auto boolean = [](const char* description) {
    return api::BodyFieldDoc{.type = "boolean", .description = description};
  };

  auto create = doc("Create proxy configuration", "Creates a new proxy configuration for a domain");
  create.body = api::RequestBodyDoc{
      .description = "Proxy creation request",
      .fields = {
          {"domain", str("Domain to proxy (e.g. example.com)", true)},
          {"type", str("Proxy type: 'http', 'tcp', or 'udp'", true)},
          {"target", str("Backend target URL(s) - comma-separated for multiple targets with failover (e.g. "
                         "http://localhost:8080 or http://10.0.0.1:8080,http://10.0.0.2:8080)",
                         true)},
          {"strategy", str("Load balancing strategy: 'round_robin' (default) or 'primary_failover'")},
          {"verifyTls", boolean("Verify TLS certificate for HTTPS targets")},
          {"preserveHost", boolean("Keep original Host header instead of replacing with target host (default: true)")},
          {"preserveQuery", boolean("Keep query string parameters (default: true)")},
          {"preservePath", boolean("Keep original request path (default: true)")},
          {"preserveHeaders", boolean("Keep all original request headers (default: true)")},
          {"followRedirects", boolean("Follow redirects from backend targets (default: false)")},
          {"enforceHttps", boolean("Redirect all HTTP requests to HTTPS (default: false)")},
      }};
  create.responses[200] = {.description = "Created proxy configuration", .schema = "Proxy"};
  create.responses[400] = err("Invalid request");
  create.responses[409] = err("Proxy already exists");
  create.responses[500] = err("Failed to create proxy");
  r.Post("/v2/proxies", bind(HandleCreateProxy)).Doc(create);

  auto list = doc("List proxy configurations", "Returns all proxy configurations");
  list.responses[200] = {.description = "List of proxy configurations", .schema = "Proxy", .is_array = true};
  list.responses[500] = err("Failed to list proxies");
  r.Get("/v2/proxies", bind(HandleListProxies)).Doc(list);

  auto logs =
      doc("Stream proxy logs", "Streams proxy request logs from disk with optional query filters and pagination");
  logs.parameters = api::ListQueryParameters(true);
  logs.responses[200] = {.description = "Proxy log stream"};
  logs.responses[400] = err("Invalid log window");
  logs.responses[500] = err("Failed to read proxy logs");
  r.Get("/v2/proxies/logs", bind(HandleProxyLogs)).Doc(logs);

  auto tail = doc("Stream recent proxy logs for all proxies",
                  "Returns recent log entries (last 100 by default) for all proxies with optional query filters");
  tail.parameters = api::ListQueryParameters(false);
  tail.responses[200] = {.description = "Proxy log stream"};
  tail.responses[500] = err("Failed to read proxy logs");
  r.Get("/v2/proxies/logs/tail", bind(HandleTailProxyLogs)).Doc(tail);

  auto purge_all = doc("Purge cache for all proxies", "Purges all cached responses across every proxy");
  purge_all.responses[200] = {.description = "Cache purged"};
  r.Post("/v2/proxies/purge", bind(HandlePurgeAllCaches)).Doc(purge_all);

  auto purge = doc("Purge cache for a proxy", "Purges cached responses for a single proxy (domain)");
  purge.responses[200] = {.description = "Cache purged"};
  purge.responses[400] = err("Missing proxyId parameter");
  r.Post("/v2/proxies/:proxyId/purge", bind(HandlePurgeProxyCache)).Doc(purge);

  auto id_logs = doc("Stream logs for a specific proxy",
                     "Returns proxy logs for a specific proxy with optional query filters and pagination");
  id_logs.parameters = api::ListQueryParameters(true);
  id_logs.responses[200] = {.description = "Proxy log stream"};
  id_logs.responses[400] = err("Invalid proxyId or log window");
  id_logs.responses[500] = err("Failed to read proxy logs");
  r.Get("/v2/proxies/:proxyId/logs", bind(HandleProxyLogsById)).Doc(id_logs);

  auto id_tail =
      doc("Stream recent logs for a specific proxy",
          "Returns recent log entries (last 100 by default) for a specific proxy with optional query filters");
  id_tail.parameters = api::ListQueryParameters(false);
  id_tail.responses[200] = {.description = "Proxy log stream"};
  id_tail.responses[400] = err("Invalid proxyId");
  id_tail.responses[500] = err("Failed to read proxy logs");
  r.Get("/v2/proxies/:proxyId/logs/tail", bind(HandleTailProxyLogsById)).Doc(id_tail);

  auto get = doc("Get proxy configuration", "Returns a specific proxy configuration by domain" + wildcard_hint);
  get.responses[200] = {.description = "Proxy configuration", .schema = "Proxy"};
  get.responses[400] = err("Invalid request");
  get.responses[404] = err("Proxy not found");
  r.Get("/v2/proxies/:domain", bind(HandleGetProxy)).Doc(get);

  auto upsert = doc("Upsert proxy configuration", "Creates or updates a proxy configuration by domain" + wildcard_hint);
  upsert.body = api::RequestBodyDoc{
      .description = "Proxy upsert request",
      .fields = {
          {"type", str("Proxy type: 'http', 'tcp', or 'udp'", true)},
          {"target", str("Backend target URL(s) - comma-separated for multiple targets with failover", true)},
          {"strategy", str("Load balancing strategy: 'round_robin' or 'primary_failover'")},
          {"verifyTls", boolean("Verify TLS certificate for HTTPS targets")},
          {"preserveHost", boolean("Keep original Host header instead of replacing with target host")},
          {"preserveQuery", boolean("Keep query string parameters")},
          {"preservePath", boolean("Keep original request path")},
          {"preserveHeaders", boolean("Keep original request headers")},
          {"followRedirects", boolean("Follow redirects from backend targets")},
          {"enforceHttps", boolean("Redirect all HTTP requests to HTTPS")},
      }};
  upsert.responses[200] = {.description = "Upserted proxy configuration", .schema = "Proxy"};
  upsert.responses[400] = err("Invalid request");
  upsert.responses[500] = err("Failed to upsert proxy");
  r.Put("/v2/proxies/:domain", bind(HandleUpsertProxy)).Doc(upsert);

  auto patch = doc("Update proxy configuration",
                   "Partially updates an existing proxy configuration. Returns error if not found.");
  patch.body = api::RequestBodyDoc{.description = "Proxy partial update request",
                                   .fields = {
                                       {"domain", str("Updated domain")},
                                       {"target", str("Updated backend target(s)")},
                                       {"status", str("Updated status")},
                                       {"strategy", str("Load balancing strategy")},
                                       {"verifyTls", boolean("Updated TLS verification setting")},
                                       {"preserveHost", boolean("Keep original Host header")},
                                       {"preserveQuery", boolean("Keep query string parameters")},
                                       {"preservePath", boolean("Keep original request path")},
                                       {"preserveHeaders", boolean("Keep original request headers")},
                                       {"followRedirects", boolean("Follow redirects setting")},
                                       {"enforceHttps", boolean("Redirect all HTTP requests to HTTPS setting")},
                                   }};
  patch.responses[200] = {.description = "Updated proxy configuration", .schema = "Proxy"};
  patch.responses[400] = err("Invalid request");
  patch.responses[404] = err("Proxy not found");
  patch.responses[500] = err("Failed to update proxy");
  r.Patch("/v2/proxies/:domain", bind(HandleUpdateProxy)).Doc(patch);

  auto del = doc("Delete proxy configuration", "Deletes a proxy configuration by domain" + wildcard_hint);
  del.responses[200] = {.description = "Proxy deleted"};
  del.responses[400] = err("Invalid request");
  del.responses[500] = err("Failed to delete proxy");
  r.Delete("/v2/proxies/:domain", bind(HandleDeleteProxy)).Doc(del);

  auto metrics = doc("Get proxy metrics",
                     "Returns aggregated metrics for a proxy across all time windows (30s, 1h, 7days, 30days) and all "
                     "servers. Response is an object with window names as keys.");
  metrics.responses[200] = {.description = "Proxy metrics for all windows"};
  metrics.responses[400] = err("Invalid request");
  metrics.responses[500] = err("Server error");
  r.Get("/v2/proxies/:proxyId/metrics", bind(HandleProxyMetrics)).Doc(metrics);
}

}  // namespace tolvu::plugins::proxy
