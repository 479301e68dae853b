#include "models/identifier_checks.hpp"

#include <algorithm>

namespace tolvu::models {

Status ValidateId(std::string_view id) {
  if (id.empty()) return Fail("ID cannot be empty");
  if (id.size() > 64) return Fail("ID cannot exceed 64 characters");
  auto bad = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '\\' || c == '\0';
  };
  if (std::any_of(id.begin(), id.end(), bad))
    return Fail("invalid ID format: cannot contain space, slash, backslash, or null characters");
  return Ok();
}

Status ValidateDomain(std::string_view domain) {
  if (domain.empty()) return Fail("domain cannot be empty");
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '*';
  };
  if (domain.size() > 255 || !std::all_of(domain.begin(), domain.end(), allowed)) return Fail("invalid domain format");
  if (domain.find("..") != std::string_view::npos) return Fail("domain contains invalid pattern: ..");
  return Ok();
}

}  // namespace tolvu::models
