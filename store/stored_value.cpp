/*
 * Converts a stored value to and from its JSON envelope, where the bytes are base64 and the times
 * RFC 3339 text. Both DecodeStoredValue and DecodeStoredValueForRead try the scanner FastDecode
 * first and turn to DecodeStoredValueSlow, which builds a JSON tree, when it returns false; error
 * messages therefore come only from the slow path. A new member has to go into both encoders and
 * both decoders to keep the paths equal.
 */
#include "store/stored_value.hpp"

#include "foundation/base64.hpp"

namespace tolvu::store {
namespace {

Result<Time> ParseTimeText(std::string_view text);

// A missing or null member gives the zero time, not an error. Another type or unreadable text
// gives an error that names the member.
Result<Time> TimeMember(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return Time{};
  if (!it->is_string()) return Failf("stored value: \"{}\" is not a time string", name);
  auto t = ParseTimeText(it->get_ref<const std::string&>());
  if (!t) return WrapFail(fmt::format("stored value: \"{}\": ", name), t.error());
  return *t;
}

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

Result<Time> ParseTimeText(std::string_view text) {
  // Matching the zero time's text first gives exactly Time{} without running the parser.
  if (text == kZeroTimeText) return Time{};
  return Time::ParseRfc3339(text);
}

void SkipWs(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// A string without escapes; false for anything else.
bool PlainString(std::string_view t, size_t& i, std::string_view& out) {
  if (i >= t.size() || t[i] != '"') return false;
  size_t start = ++i;
  while (i < t.size() && t[i] != '"') {
    // A backslash or control character hands the text to the full parser. Without the cast, bytes
    // from 0x80 up would be negative where char is signed, and UTF-8 text would never pass.
    if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) return false;
    ++i;
  }
  if (i >= t.size()) return false;
  out = t.substr(start, i - start);
  ++i;
  return true;
}

// The envelopes this system writes are flat objects of plain strings (and
// null); reading them without building a JSON tree keeps scans fast. Anything
// else returns false and goes through the full parser.
bool FastDecode(std::string_view t, StoredValue& v, bool all_times) {
  size_t i = 0;
  SkipWs(t, i);
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  SkipWs(t, i);
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    while (true) {
      std::string_view name, text;
      SkipWs(t, i);
      if (!PlainString(t, i, name)) return false;
      SkipWs(t, i);
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      SkipWs(t, i);
      bool null = false;
      // i is at most t.size() here, so substr cannot throw; near the end it just yields a shorter
      // piece.
      if (t.substr(i, 4) == "null") {
        null = true;
        i += 4;
      } else if (!PlainString(t, i, text)) {
        return false;
      }
      if (name == "value") {
        if (null) {
          v.value.reset();
        } else {
          auto bytes = Base64StdDecode(text);
          // Bad base64 is not reported here: the slow path meets it again and builds the error.
          if (!bytes) return false;
          v.value = std::move(*bytes);
        }
      } else if (name == "serverId") {
        v.server_id = null ? std::string() : std::string(text);
      } else {
        // An unknown name leaves target null and its text is passed over, as the tree path ignores
        // unknown members too.
        Time* target = name == "createdAt"   ? &v.created_at
                       : name == "updatedAt" ? &v.updated_at
                       : name == "deletedAt" ? &v.deleted_at
                       : name == "expiresAt" ? &v.expires_at
                                             : nullptr;
        if (target && !all_times && (target == &v.created_at || target == &v.updated_at)) {
          target = nullptr;  // the reader does not need them
        }
        if (target) {
          if (null) {
            *target = Time{};
          } else {
            auto tm = ParseTimeText(text);
            if (!tm) return false;
            *target = *tm;
          }
        }
      }
      SkipWs(t, i);
      // A trailing comma is refused, since the next round wants a quoted name and finds '}'.
      if (i < t.size() && t[i] == ',') {
        ++i;
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  SkipWs(t, i);
  return i == t.size();
}

}  // namespace

std::string NormalizeKey(std::string_view key) {
  if (key.empty()) return "/";
  if (key.front() != '/') return "/" + std::string(key);
  return std::string(key);
}

// An absent value is written as null and an empty one as an empty string, so the two stay apart.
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

// Same text as JsonWrite(StoredValueToJson(v)), without the tree.
std::string EncodeStoredValue(const StoredValue& v) {
  std::string out;
  // Base64 turns three bytes into four characters, so a value of 300 bytes reserves 160 + 400 =
  // 560. This is only a starting size; the string grows if it needs more.
  out.reserve(160 + (v.value ? v.value->size() * 4 / 3 : 0));
  out += "{\"value\":";
  if (v.value) {
    out += '"';
    out += Base64StdEncode(*v.value);
    out += '"';
  } else {
    out += "null";
  }
  auto time = [&](const char* name, Time t) {
    out += ",\"";
    out += name;
    out += "\":\"";
    out += t.ToRfc3339Nano();
    out += '"';
  };
  time("createdAt", v.created_at);
  time("updatedAt", v.updated_at);
  time("deletedAt", v.deleted_at);
  out += ",\"serverId\":";
  JsonAppendString(out, v.server_id);
  time("expiresAt", v.expires_at);
  out += '}';
  return out;
}

// Unknown members are ignored, and missing or null ones leave the field at its default, so "{}" is
// accepted.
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
  // v lives only inside the if, so one half filled by a failed FastDecode is dropped and the slow
  // path starts afresh.
  if (StoredValue v; FastDecode(text, v, true)) return v;
  return DecodeStoredValueSlow(text);
}

Result<StoredValue> DecodeStoredValueForRead(std::string_view text) {
  if (StoredValue v; FastDecode(text, v, false)) return v;
  auto v = DecodeStoredValueSlow(text);
  // FastDecode leaves these two unset when all_times is false, so they are cleared here to give
  // the reader the same result from either path.
  if (v) v->created_at = v->updated_at = Time{};
  return v;
}

Result<StoredValue> DecodeStoredValueSlow(std::string_view text) {
  auto j = JsonParse(text);
  if (!j) return std::unexpected(j.error());
  return StoredValueFromJson(*j);
}

}  // namespace tolvu::store
