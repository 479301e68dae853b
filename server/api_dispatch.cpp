/*
 * Runs the plugin hooks ahead of routing and tests the response's ended flag between steps, so a
 * finished answer is left alone.
 */
#include "server/api_dispatch.hpp"

#include <fmt/format.h>

namespace tolvu::server {

void DispatchApiRequest(const std::vector<std::shared_ptr<Plugin>>& plugins, const api::Router& router,
                        ApiContext& ctx) {
  for (const auto& p : plugins) {
    if (ctx.response().ended) return;
    p->OnApiRequest(ctx);
  }
  // The check inside the loop misses a response ended by the last plugin.
  if (ctx.response().ended) return;
  if (!router.Execute(ctx)) {
    ctx.Error(fmt::format("Not found: No matching API route found for path '{}'", ctx.request().path), 404);
    return;
  }
  ctx.response().End();
}

}  // namespace tolvu::server
