#pragma once
// Router: the daemon's one table of REST API routes. Routes are added while
// plugins start (before requests are served) and matched in registration
// order, without a lock; the first match runs.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_context.hpp"
#include "api/route_doc.hpp"
#include "foundation/result.hpp"

namespace re2 {
class RE2;
}

namespace tolvu::api {

using RouteHandler = std::function<void(ApiContext&)>;

struct CompiledPattern {
  std::shared_ptr<const re2::RE2> regex;
  std::string expression;  // "^/v2/db/keys/(.+)$"
  std::vector<std::string> param_names;
  std::vector<std::string> required_params;
  std::string literal_prefix;  // every matching path starts with it
  bool exact = false;          // the pattern is all literal: the path must equal it
};

// ":name" one segment, ":name*" the rest (slashes included), ":name?" optional
// name, "*" anything, "seg?" an optional literal segment; otherwise exact.
CompiledPattern CompileRoutePattern(std::string_view pattern);

struct Route {
  std::string method;  // "GET" ...; "*" matches every method
  std::string path;    // the pattern as registered
  RouteHandler handler;
  std::shared_ptr<const re2::RE2> pattern;
  std::vector<std::string> param_names;
  std::vector<std::string> required_params;
  std::vector<RouteHandler> middleware;
  std::optional<RouteDoc> doc;
  std::string literal_prefix;  // cheap pre-check before the expression runs
  bool exact = false;

  bool Matches(std::string_view path, std::vector<std::string>* groups) const;
};

class Router {
 public:
  Router& Get(std::string_view pattern, RouteHandler h) { return AddRoute("GET", pattern, std::move(h)); }
  Router& Post(std::string_view pattern, RouteHandler h) { return AddRoute("POST", pattern, std::move(h)); }
  Router& Put(std::string_view pattern, RouteHandler h) { return AddRoute("PUT", pattern, std::move(h)); }
  Router& Delete(std::string_view pattern, RouteHandler h) { return AddRoute("DELETE", pattern, std::move(h)); }
  Router& Patch(std::string_view pattern, RouteHandler h) { return AddRoute("PATCH", pattern, std::move(h)); }
  Router& Options(std::string_view pattern, RouteHandler h) { return AddRoute("OPTIONS", pattern, std::move(h)); }
  Router& Head(std::string_view pattern, RouteHandler h) { return AddRoute("HEAD", pattern, std::move(h)); }
  Router& Match(const std::vector<std::string>& methods, std::string_view pattern, const RouteHandler& h);
  Router& All(std::string_view pattern, const RouteHandler& h);
  Router& AddRoute(std::string_view method, std::string_view pattern, RouteHandler h);

  // These act on the route added last; nothing on an empty router.
  Router& Use(RouteHandler middleware);
  Router& Doc(RouteDoc doc);
  Router& DontDoc();

  const std::vector<Route>& GetRoutes() const { return routes_; }
  void Clear() {
    routes_.clear();
    Touch();
  }
  size_t Count() const { return routes_.size(); }

  // Runs the first matching route; false when none matched (context untouched).
  bool Execute(ApiContext& ctx) const;

  // GET route answering the OpenAPI document of the routes registered at the
  // time of the request. The route refers to this router, which must stay
  // where it is.
  Router& ServeOpenApiJson(std::string_view route_path);
  // That document (build information's title, description and version),
  // generated again only after the routes or the schema registry changed.
  Result<std::shared_ptr<const std::string>> OpenApiJson() const;
  // GET route answering one embedded file with its extension's content type.
  Router& ServeEmbedFile(std::string_view file_name, std::string_view route_path);

  // The document (see openapi.hpp), keys sorted at every level.
  nlohmann::json GenerateOpenAPI(std::string_view title, std::string_view description, std::string_view version) const;
  Result<std::string> GenerateOpenApiJson(std::string_view title, std::string_view description,
                                          std::string_view version) const;

 private:
  struct DocCache;
  // The route table changed: the cached document is stale.
  void Touch();

  std::vector<Route> routes_;
  uint64_t stamp_ = 0;  // unique per table state across all routers
  std::shared_ptr<DocCache> doc_cache_;
};

// MIME type for a file name's extension ("text/html; charset=utf-8"); "" when unknown.
std::string MimeTypeForName(std::string_view file_name);

}  // namespace tolvu::api
