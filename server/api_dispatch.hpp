#pragma once
// The core of answering one API request once its context exists: plugin
// request hooks in registration order until one ends the response, then the
// router, the 404 answer when no route matched, and the final End.

#include <memory>
#include <vector>

#include "api/api_context.hpp"
#include "api/router.hpp"
#include "server/plugin.hpp"

namespace tolvu::server {

void DispatchApiRequest(const std::vector<std::shared_ptr<Plugin>>& plugins, const api::Router& router,
                        ApiContext& ctx);

}  // namespace tolvu::server
