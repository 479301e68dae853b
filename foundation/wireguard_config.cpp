#include "foundation/wireguard_config.hpp"

#include <limits>
#include <map>

namespace tolvu {

Json WireGuardConfig::ToJson() const {
  // Sorted: the known members and the extra ones interleaved by name.
  std::map<std::string, Json> m;
  for (const auto& [k, v] : extra.items()) m[k] = v;
  if (enabled)
    m["enabled"] = true;
  else
    m.erase("enabled");
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty())
      m[k] = v;
    else
      m.erase(k);
  };
  str("privateKey", privateKey);
  str("publicKey", publicKey);
  str("interfaceIP", interfaceIP);
  str("interfaceIP6", interfaceIP6);
  str("ipv4Subnet", ipv4Subnet);
  str("ipv6Subnet", ipv6Subnet);
  if (listenPort != 0)
    m["listenPort"] = listenPort;
  else
    m.erase("listenPort");
  m["updatedAt"] = updatedAt.ToRfc3339Nano();
  Json j = Json::object();
  for (auto& [k, v] : m) j[k] = std::move(v);
  return j;
}

Status WireGuardConfig::MergeJson(const Json& j) {
  if (!j.is_object()) return Fail("\"wireguard\": expected an object");
  for (const auto& [k, v] : j.items()) {
    auto type_error = [&](const char* want) {
      return Failf("\"wireguard\".\"{}\": expected {}, got {}", k, want, v.type_name());
    };
    auto set_str = [&](std::string& field) -> Status {
      if (v.is_null()) return Ok();
      if (!v.is_string()) return type_error("a string");
      field = v.get<std::string>();
      return Ok();
    };
    Status s = Ok();
    if (k == "enabled") {
      if (!v.is_null() && !v.is_boolean()) return type_error("a boolean");
      if (v.is_boolean()) enabled = v.get<bool>();
    } else if (k == "privateKey") {
      s = set_str(privateKey);
    } else if (k == "publicKey") {
      s = set_str(publicKey);
    } else if (k == "interfaceIP") {
      s = set_str(interfaceIP);
    } else if (k == "interfaceIP6") {
      s = set_str(interfaceIP6);
    } else if (k == "ipv4Subnet") {
      s = set_str(ipv4Subnet);
    } else if (k == "ipv6Subnet") {
      s = set_str(ipv6Subnet);
    } else if (k == "listenPort") {
      if (v.is_null()) continue;
      if (!v.is_number_integer() && !v.is_number_unsigned()) return type_error("an integer");
      auto n = v.get<int64_t>();
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return type_error("an integer in range");
      if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return type_error("an integer in range");
      listenPort = static_cast<int>(n);
    } else if (k == "updatedAt") {
      if (v.is_null()) continue;
      if (!v.is_string()) return type_error("a time text");
      auto t = Time::ParseRfc3339(v.get<std::string>());
      if (!t) return Failf("\"wireguard\".\"updatedAt\": {}", t.error().message());
      updatedAt = *t;
    } else {
      extra[k] = v;
    }
    if (!s) return s;
  }
  return Ok();
}

Result<WireGuardConfig> WireGuardConfig::FromJson(const Json& j) {
  WireGuardConfig c;
  if (auto s = c.MergeJson(j); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace tolvu
