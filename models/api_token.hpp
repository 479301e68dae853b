#pragma once
// ApiToken: a stored API token, "/api-tokens/" + id. Clients present it as
// id + "-" + secret (73 characters). Only the SHA-256 digest of the secret
// (lower-case hex) is stored in "token": the secret itself is known only to
// the object NewApiToken made, so it can be shown once, in the answer to the
// token's creation (GetFormattedToken), and a stored record never reveals a
// usable token.

#include <optional>
#include <string>
#include <string_view>

#include "models/base_model.hpp"

namespace tolvu::models {

inline constexpr std::string_view kTokenTypeRead = "read";
inline constexpr std::string_view kTokenTypeWrite = "write";
inline constexpr std::string_view kTokenTypeMaster = "master";

class ApiToken : public Record<ApiToken> {
 public:
  static constexpr std::string_view kSchemaName = "ApiToken";

  std::string name;
  std::string token;              // SHA-256 hex of the secret
  std::string type;               // "read", "write", "master"; empty reads as "read"
  std::optional<Time> expiresAt;  // null: never expires

  static const FieldTable<ApiToken>& Fields();
  KeyPath KeyParts() const { return {{"/api-tokens/", id, "id"}}; }
  void ApplyDefaults(const Json& decoded);

  // expiresAt is set and has passed.
  bool IsExpired() const;
  // Stores the secret's digest and keeps the secret in this object only.
  void SetSecret(std::string secret);
  // id + "-" + secret while the secret is known (a new token), else "".
  std::string GetFormattedToken() const;
  // Whether the presented secret's digest equals the stored one, compared in
  // constant time.
  bool MatchesSecret(std::string_view secret) const;

 private:
  std::string secret_;  // never stored
};

// New random id and secret (UUIDs), both times now, no expiry.
ApiToken NewApiToken(const std::string& name, const std::string& type);

// Lower-case hex SHA-256 of the text.
std::string HashTokenSecret(std::string_view secret);
// Equal texts, in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tolvu::models
