#include "models/api_token.hpp"

#include <openssl/crypto.h>

#include "foundation/ids.hpp"
#include "foundation/sha256.hpp"

namespace tolvu::models {

const FieldTable<ApiToken>& ApiToken::Fields() {
  static const FieldTable<ApiToken> t = WithBaseFields<ApiToken>({
      MakeField<ApiToken, &ApiToken::name>("name", "Name"),
      MakeField<ApiToken, &ApiToken::token>("token", "Token"),
      MakeField<ApiToken, &ApiToken::type>("type", "Type"),
      MakeField<ApiToken, &ApiToken::expiresAt>("expiresAt", "ExpiresAt"),
  });
  return t;
}

void ApiToken::ApplyDefaults(const Json&) {
  if (type.empty()) type = kTokenTypeRead;
}

bool ApiToken::IsExpired() const { return expiresAt && Time::Now() > *expiresAt; }

void ApiToken::SetSecret(std::string secret) {
  token = HashTokenSecret(secret);
  secret_ = std::move(secret);
}

std::string ApiToken::GetFormattedToken() const { return secret_.empty() ? std::string() : id + "-" + secret_; }

bool ApiToken::MatchesSecret(std::string_view secret) const {
  return ConstantTimeEquals(HashTokenSecret(secret), token);
}

ApiToken NewApiToken(const std::string& name, const std::string& type) {
  ApiToken t;
  t.id = NewId();
  t.SetSecret(NewId());
  t.createdAt = Time::Now();
  t.updatedAt = t.createdAt;
  t.name = name;
  t.type = type;
  return t;
}

std::string HashTokenSecret(std::string_view secret) {
  std::string hex = Sha256Hex(secret);
  // A failed digest never matches a stored one (those are 64 hex digits).
  return hex.empty() ? "!" : hex;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvu::models
