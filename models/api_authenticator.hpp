#pragma once
// ApiAuthenticator: finds the token of an API request and checks it against
// the configured master token and the stored ApiToken records.
//
// Wiring (the core plugin's gate, for requests that are neither socket
// requests nor public paths):
//
//   models::ApiAuthenticator auth(db, [server] { return server->config().api.masterToken; });
//   if (auto r = auth.AuthenticateRequest(ctx); !r) {
//     ctx.Error(r.error().message(), r.error().code());   // 401 or 403
//     return;
//   }
//   // ctx.auth.token holds a models::ApiToken (type "master" for the master token)
//
// or use AuthMiddleware(), which answers the refusal itself. The token comes
// from "Authorization: Bearer <token>", else the "authorization" cookie, else
// the "token" query parameter. A stored token is presented as id + "-" +
// secret. Reasons of a refusal are only logged at DEBUG and never name a secret.

#include <functional>
#include <string>

#include "api/router.hpp"

namespace tolvu::store {
class Database;
}
namespace tolvu::server {
class ApiContext;
}

namespace tolvu::models {

// Returns the configured master token ("" when none); called on every request.
using MasterTokenSource = std::function<std::string()>;

class ApiAuthenticator {
 public:
  ApiAuthenticator(store::Database& db, MasterTokenSource master_token);

  // On success the token record is stored in ctx.auth.token (a models::ApiToken).
  // A refusal is an ErrorKind::kUnauthorized (no token, 401) or kForbidden
  // (403) error whose code() is the HTTP status.
  Status AuthenticateRequest(api::ApiContext& ctx) const;
  // A handler that authenticates its context and answers a refusal with the
  // error's message and status. It refers to this authenticator, which
  // must outlive it.
  api::RouteHandler AuthMiddleware() const;

 private:
  store::Database* db_;
  MasterTokenSource master_token_;
};

// The request's token by header, cookie, query (exposed for the tests and
// for handlers that need to know where it came from); "" when there is none.
std::string RequestToken(api::ApiContext& ctx);

// Where RequestToken found the token.
enum class TokenSource { kNone, kHeader, kCookie, kQuery };
TokenSource RequestTokenSource(api::ApiContext& ctx);

}  // namespace tolvu::models
