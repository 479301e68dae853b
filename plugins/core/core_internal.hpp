#pragma once
// Helpers the core plugin's handler files share.

#include <memory>
#include <string_view>

#include "api/api_context.hpp"
#include "foundation/json.hpp"

namespace tolvu::store {
class Database;
}

namespace tolvu::plugins::core {

// The body size the write endpoints read at most.
inline constexpr int64_t kBodyLimit = 10 * 1024 * 1024;

// A JSON object whose only key "error" holds the message, with that status.
void ErrorObject(api::ApiContext& ctx, int status, std::string_view message);
// The database, or a 500 answer (null) while it is closed for a reopen.
std::shared_ptr<store::Database> DatabaseOrError(api::ApiContext& ctx);
// Whole-database access (raw records, tokens included) is for master callers
// only; answers 403 and returns false for anyone else.
bool RequireMaster(api::ApiContext& ctx);

}  // namespace tolvu::plugins::core
