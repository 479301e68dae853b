/*
 * Turns route patterns into RE2 expressions, keeps the routes in one list and runs the first that
 * fits a request. AddRoute compiles the pattern and appends the route, and Use, Doc and DontDoc
 * then change that last entry. Execute tests method and path, fills `ctx.params`, and runs the
 * middleware and then the handler. Adding or documenting a route gives the router a new stamp,
 * which OpenApiJson compares with that of its cached document to see if it must generate it again.
 * The list has no lock, so routes must be complete before requests are served.
 */
#include "api/router.hpp"

#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "api/openapi.hpp"
#include "embed/embed.hpp"
#include "foundation/build_info.hpp"
#include "foundation/json.hpp"
#include "foundation/strings.hpp"

namespace tolvu::api {
namespace {

// Escapes the characters that are special in a regular expression.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

CompiledPattern CompileRoutePattern(std::string_view pattern) {
  CompiledPattern out;
  // Without a special character the path must equal the pattern, trailing slash included. The
  // other branch drops empty segments, so "/a//:id/" becomes "^/a/([^/]+)$".
  if (pattern.find_first_of(":*?") == std::string_view::npos) {
    out.expression = "^" + QuoteMeta(pattern) + "$";
    out.literal_prefix = std::string(pattern);
    out.exact = true;
  } else {
    // The prefix grows until the first segment that is not plain text: "/v2/keys/:key*" gives the
    // expression "^/v2/keys/(.+)$", the prefix "/v2/keys/" and the parameter "key".
    bool literal = true;
    out.literal_prefix = "/";
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= pattern.size()) {
      size_t slash = pattern.find('/', pos);
      std::string_view seg =
          pattern.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      pos = slash == std::string_view::npos ? pattern.size() + 1 : slash + 1;
      if (seg.empty()) continue;
      bool plain = !seg.starts_with(':') && seg != "*" && seg.find('?') == std::string_view::npos;
      if (literal && plain) {
        if (!parts.empty()) out.literal_prefix += "/";
        out.literal_prefix.append(seg);
      } else if (literal) {
        if (!parts.empty()) out.literal_prefix += "/";
        literal = false;
      }
      if (seg.starts_with(':')) {
        std::string name(seg.substr(1));
        bool optional = false, wildcard = false;
        // The marks are read from the end, "?" before "*", so ":rest*?" sets both.
        if (name.ends_with('?')) {
          name.pop_back();
          optional = true;
        }
        if (name.ends_with('*')) {
          name.pop_back();
          wildcard = true;
        }
        out.param_names.push_back(name);
        if (!optional) out.required_params.push_back(name);
        parts.push_back(wildcard ? "(.+)" : "([^/]+)");
      } else if (seg == "*") {
        parts.push_back(".*");
      } else if (seg.find('?') != std::string_view::npos) {
        std::string plain;
        for (char c : seg)
          if (c != '?') plain.push_back(c);
        // The group does not capture, so capture numbers stay in step with param_names: "/a/b?"
        // becomes "^/a/(?:b)?$", which matches "/a/b" and "/a/".
        parts.push_back("(?:" + QuoteMeta(plain) + ")?");
      } else {
        parts.push_back(QuoteMeta(seg));
      }
    }
    out.expression = "^/";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out.expression += "/";
      out.expression += parts[i];
    }
    out.expression += "$";
  }
  RE2::Options opts;
  // RE2 does not log a bad expression; Matches checks ok() and lets such a route match nothing.
  opts.set_log_errors(false);
  out.regex = std::make_shared<const RE2>(out.expression, opts);
  return out;
}

bool Route::Matches(std::string_view p, std::vector<std::string>* groups) const {
  if (!pattern || !pattern->ok()) return false;
  if (!p.starts_with(literal_prefix)) return false;
  if (exact) {
    if (p.size() != literal_prefix.size()) return false;
    if (groups) groups->clear();
    return true;
  }
  int n = pattern->NumberOfCapturingGroups();
  // Entry 0 is the whole match and the captures follow from 1. They point into the request path,
  // so `groups` gets copies.
  std::vector<re2::StringPiece> subs(static_cast<size_t>(n) + 1);
  if (!pattern->Match(re2::StringPiece(p.data(), p.size()), 0, p.size(), RE2::ANCHOR_BOTH, subs.data(),
                      static_cast<int>(subs.size())))
    return false;
  if (groups) {
    groups->clear();
    for (int i = 1; i <= n; ++i)
      groups->emplace_back(subs[static_cast<size_t>(i)].data(), subs[static_cast<size_t>(i)].size());
  }
  return true;
}

namespace {
// Shared by the routers, so each Touch gives a number that no other router's change has used.
std::atomic<uint64_t> g_router_stamps{0};
}  // namespace

struct Router::DocCache {
  std::mutex mu;
  uint64_t stamp = 0;
  uint64_t schemas = 0;
  // Handed out as a shared pointer, so a response still sending the old document keeps it alive
  // after a new one takes its place.
  std::shared_ptr<const std::string> doc;
};

void Router::Touch() { stamp_ = ++g_router_stamps; }

Result<std::shared_ptr<const std::string>> Router::OpenApiJson() const {
  auto cache = doc_cache_;
  // Until ServeOpenApiJson has made the cache, one made for this call alone is used, and the
  // document is generated each time.
  if (!cache) cache = std::make_shared<DocCache>();
  // Read before generating: a schema registered meanwhile leaves an older number in the cache, and
  // the next call generates again.
  uint64_t schemas = SchemaRegistryVersion();
  // Held while generating, so requests that arrive together wait for one result instead of each
  // making its own.
  std::lock_guard lock(cache->mu);
  if (cache->doc && cache->stamp == stamp_ && cache->schemas == schemas) return cache->doc;
  auto made = GenerateOpenApiJson(BuildInfo.ApiTitle, BuildInfo.ApiDescription, BuildInfo.Version);
  if (!made) return std::unexpected(made.error());
  cache->doc = std::make_shared<const std::string>(std::move(*made));
  cache->stamp = stamp_;
  cache->schemas = schemas;
  return cache->doc;
}

Router& Router::AddRoute(std::string_view method, std::string_view pattern, RouteHandler h) {
  Touch();
  auto compiled = CompileRoutePattern(pattern);
  Route r;
  r.method = std::string(method);
  r.path = std::string(pattern);
  r.handler = std::move(h);
  r.pattern = std::move(compiled.regex);
  r.param_names = std::move(compiled.param_names);
  r.required_params = std::move(compiled.required_params);
  r.literal_prefix = std::move(compiled.literal_prefix);
  r.exact = compiled.exact;
  routes_.push_back(std::move(r));
  return *this;
}

// Each method gets a route of its own, so a Use or Doc that follows changes only the last: after
// All, the HEAD route.
Router& Router::Match(const std::vector<std::string>& methods, std::string_view pattern, const RouteHandler& h) {
  for (const auto& m : methods) AddRoute(m, pattern, h);
  return *this;
}

Router& Router::All(std::string_view pattern, const RouteHandler& h) {
  return Match({"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}, pattern, h);
}

Router& Router::Use(RouteHandler middleware) {
  if (!routes_.empty()) routes_.back().middleware.push_back(std::move(middleware));
  return *this;
}

Router& Router::Doc(RouteDoc doc) {
  Touch();
  if (!routes_.empty()) routes_.back().doc = std::move(doc);
  return *this;
}

Router& Router::DontDoc() {
  Touch();
  if (!routes_.empty()) routes_.back().doc = RouteDoc{};
  return *this;
}

bool Router::Execute(ApiContext& ctx) const {
  Request& req = ctx.request();
  std::vector<std::string> groups;
  for (const auto& route : routes_) {
    // Methods are compared exactly: a HEAD request does not fall back to a GET route.
    if (route.method != req.method && route.method != "*") continue;
    if (!route.Matches(req.path, &groups)) continue;
    std::map<std::string, std::string, std::less<>> params;
    for (size_t i = 0; i < route.param_names.size() && i < groups.size(); ++i) params[route.param_names[i]] = groups[i];
    std::string missing;
    for (const auto& name : route.required_params) {
      auto it = params.find(name);
      if (it == params.end() || it->second.empty()) missing += "Missing required parameter " + name + ", ";
    }
    if (!missing.empty()) {
      ctx.Error(missing, 400);
      // True, as the 400 is the answer: no later route is tried.
      return true;
    }
    ctx.params = std::move(params);
    for (const auto& mw : route.middleware) {
      mw(ctx);
      // Middleware stops the request by ending the response; later middleware and the handler are
      // then skipped.
      if (ctx.response().ended) return true;
    }
    if (route.handler) route.handler(ctx);
    return true;
  }
  return false;
}

Router& Router::ServeOpenApiJson(std::string_view route_path) {
  if (!doc_cache_) doc_cache_ = std::make_shared<DocCache>();
  return Get(route_path, [this](ApiContext& ctx) {
    auto doc = OpenApiJson();
    if (!doc) {
      ctx.Error("Failed to generate OpenAPI spec", 500);
      return;
    }
    auto& r = ctx.response();
    r.headers.Set("Content-Type", "application/json");
    r.SetBodySource(http::SharedBytesBody(std::move(*doc)));  // the cached document itself, not a copy
    r.End();
  });
}

Router& Router::ServeEmbedFile(std::string_view file_name, std::string_view route_path) {
  // The handler outlives this call, so it keeps its own copy of the name.
  std::string name(file_name);
  return Get(route_path, [name](ApiContext& ctx) {
    auto data = embed::ReadFile(name);
    if (!data) {
      ctx.Error("Failed to read embed file", 500);
      return;
    }
    auto& r = ctx.response();
    r.headers.Set("Content-Type", MimeTypeForName(name));
    r.SetBodySource(http::StaticBytesBody(*data));  // embedded bytes live as long as the process
    r.End();
  });
}

std::string MimeTypeForName(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the last extension counts, in lower case: "app.min.JS" looks up ".js", while "a.tar.gz"
  // looks up ".gz" and gives "".
  std::string ext = AsciiLower(file_name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return {};
}

}  // namespace tolvu::api
