#pragma once
// The envelope stored as the engine value of every database key, and the key
// normalisation every keyed operation applies.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::store {

// JSON members, in this order: "value" (standard base64; null when absent),
// "createdAt", "updatedAt", "deletedAt", "serverId", "expiresAt". Times are
// RFC 3339 with nanoseconds and the local offset; the zero time means "not set".
struct StoredValue {
  std::optional<std::string> value;
  Time created_at;
  Time updated_at;
  Time deleted_at;
  std::string server_id;
  Time expires_at;

  bool IsTombstone() const { return !deleted_at.IsZero(); }
  bool IsExpired(Time now) const { return !expires_at.IsZero() && now > expires_at; }
  bool HasValue() const { return value.has_value() && !value->empty(); }
  // Live: not deleted, non-empty value, not expired.
  bool IsLive(Time now) const { return !IsTombstone() && HasValue() && !IsExpired(now); }

  bool operator==(const StoredValue&) const = default;
};

Json StoredValueToJson(const StoredValue& v);
Result<StoredValue> StoredValueFromJson(const Json& j);
std::string EncodeStoredValue(const StoredValue& v);
Result<StoredValue> DecodeStoredValue(std::string_view text);
// For readers that only need the value, deletedAt and expiresAt: createdAt
// and updatedAt are left zero (and not checked).
Result<StoredValue> DecodeStoredValueForRead(std::string_view text);
// The general JSON path DecodeStoredValue falls back to (tests compare both).
Result<StoredValue> DecodeStoredValueSlow(std::string_view text);

// "" -> "/", "a/b" -> "/a/b"; nothing else changes.
std::string NormalizeKey(std::string_view key);

}  // namespace tolvu::store
