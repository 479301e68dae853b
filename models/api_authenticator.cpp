#include "models/api_authenticator.hpp"

#include <cctype>
#include <optional>

#include "api/api_context.hpp"
#include "api/request.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "models/api_token.hpp"
#include "store/database.hpp"

namespace tolvu::models {

namespace {

constexpr size_t kIdLength = 36;

std::string BearerToken(const std::string& header) {
  auto space = header.find(' ');
  if (space == std::string::npos) return {};
  if (std::string_view(header).substr(0, space) != "Bearer") return {};
  return std::string(Trim(std::string_view(header).substr(space + 1)));
}

std::string CookieValue(const api::Request& req, std::string_view name) {
  if (!req.headers) return {};
  const auto* values = req.headers->Values("Cookie");
  if (!values) return {};
  for (const auto& line : *values) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

Error Forbidden(std::string message) { return Error(std::move(message), ErrorKind::kForbidden, 403); }
Error Invalid() { return Forbidden("Forbidden: Invalid API Token"); }

}  // namespace

std::string RequestToken(api::ApiContext& ctx) {
  auto& req = ctx.request();
  std::string token = BearerToken(req.GetHeader("Authorization"));
  if (token.empty()) token = CookieValue(req, "authorization");
  if (token.empty()) token = req.GetQuery("token");
  return token;
}

TokenSource RequestTokenSource(api::ApiContext& ctx) {
  auto& req = ctx.request();
  if (!BearerToken(req.GetHeader("Authorization")).empty()) return TokenSource::kHeader;
  if (!CookieValue(req, "authorization").empty()) return TokenSource::kCookie;
  if (!req.GetQuery("token").empty()) return TokenSource::kQuery;
  return TokenSource::kNone;
}

ApiAuthenticator::ApiAuthenticator(store::Database& db, MasterTokenSource master_token)
    : db_(&db), master_token_(std::move(master_token)) {}

Status ApiAuthenticator::AuthenticateRequest(api::ApiContext& ctx) const {
  std::string token = RequestToken(ctx);
  if (token.empty()) return Fail(Error("Unauthorized: Missing authorization token", ErrorKind::kUnauthorized, 401));

  std::string master = master_token_ ? master_token_() : std::string();
  if (!master.empty() && ConstantTimeEquals(token, master)) {
    ApiToken m;
    m.name = kTokenTypeMaster;
    m.type = kTokenTypeMaster;
    ctx.auth.token = std::move(m);
    return {};
  }

  // The stored form: a 36-character id, "-", the secret.
  std::string id;
  std::string_view secret;
  if (token.size() > kIdLength && token[kIdLength] == '-') {
    id = token.substr(0, kIdLength);
    secret = std::string_view(token).substr(kIdLength + 1);
  }
  std::optional<ApiToken> found;
  if (!id.empty()) {
    auto value = db_->Get("/api-tokens/" + id);
    if (!value) {
      LogDebug("Failed to look up token: {}", value.error());
      return Fail(Invalid());
    }
    if (!*value) {
      LogDebug("Token ID not found: {}", id);
    } else {
      ApiToken record;
      if (auto s = record.FromJsonText(**value); !s) {
        LogDebug("Failed to parse token: {}", s.error());
      } else if (!record.MatchesSecret(secret)) {
        LogDebug("Token secret mismatch for ID: {}", id);
      } else {
        found = std::move(record);
      }
    }
  }
  if (!found) {
    LogDebug("Token not found in database");
    return Fail(Invalid());
  }
  if (found->IsExpired()) {
    LogDebug("Token expired: {}", found->id);
    return Fail(Forbidden("Forbidden: API Token is expired"));
  }
  LogDebug("Authenticated with API token: {}", found->id);
  ctx.auth.token = std::move(*found);
  return {};
}

api::RouteHandler ApiAuthenticator::AuthMiddleware() const {
  return [this](api::ApiContext& ctx) {
    if (auto r = AuthenticateRequest(ctx); !r) ctx.Error(r.error().message(), r.error().code());
  };
}

}  // namespace tolvu::models
