#include "store/stored_value.hpp"

#include "foundation/base64.hpp"

namespace tolvu::store {
namespace {

Result<Time> TimeMember(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return Time{};
  if (!it->is_string()) return Failf("stored value: \"{}\" is not a time string", name);
  auto t = Time::ParseRfc3339(it->get_ref<const std::string&>());
  if (!t) return WrapFail(fmt::format("stored value: \"{}\": ", name), t.error());
  return *t;
}

}  // namespace

std::string NormalizeKey(std::string_view key) {
  if (key.empty()) return "/";
  if (key.front() != '/') return "/" + std::string(key);
  return std::string(key);
}

Json StoredValueToJson(const StoredValue& v) {
  Json j = Json::object();
  if (v.value) {
    j["value"] = Base64StdEncode(*v.value);
  } else {
    j["value"] = nullptr;
  }
  j["createdAt"] = v.created_at.ToRfc3339Nano();
  j["updatedAt"] = v.updated_at.ToRfc3339Nano();
  j["deletedAt"] = v.deleted_at.ToRfc3339Nano();
  j["serverId"] = v.server_id;
  j["expiresAt"] = v.expires_at.ToRfc3339Nano();
  return j;
}

std::string EncodeStoredValue(const StoredValue& v) { return JsonWrite(StoredValueToJson(v)); }

Result<StoredValue> StoredValueFromJson(const Json& j) {
  if (!j.is_object()) return Fail("stored value is not a JSON object");
  StoredValue v;
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("stored value: \"value\" is not a string");
    auto bytes = Base64StdDecode(it->get_ref<const std::string&>());
    if (!bytes) return WrapFail("stored value: \"value\": ", bytes.error());
    v.value = std::move(*bytes);
  }
  if (auto it = j.find("serverId"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("stored value: \"serverId\" is not a string");
    v.server_id = it->get<std::string>();
  }
  auto c = TimeMember(j, "createdAt");
  if (!c) return std::unexpected(c.error());
  auto u = TimeMember(j, "updatedAt");
  if (!u) return std::unexpected(u.error());
  auto d = TimeMember(j, "deletedAt");
  if (!d) return std::unexpected(d.error());
  auto e = TimeMember(j, "expiresAt");
  if (!e) return std::unexpected(e.error());
  v.created_at = *c;
  v.updated_at = *u;
  v.deleted_at = *d;
  v.expires_at = *e;
  return v;
}

Result<StoredValue> DecodeStoredValue(std::string_view text) {
  auto j = JsonParse(text);
  if (!j) return std::unexpected(j.error());
  return StoredValueFromJson(*j);
}

}  // namespace tolvu::store
