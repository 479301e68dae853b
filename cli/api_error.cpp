#include "cli/api_error.hpp"

#include <fmt/format.h>

#include "foundation/json.hpp"

namespace tolvu::cli {
namespace {
// The kind holds the status and body after this prefix: "api-error:<body JSON>".
constexpr std::string_view kPrefix = "api-error:";
}  // namespace

Error ApiError::WithMessage(std::string message) const {
  return Error(std::move(message), std::string(kPrefix) + JsonWrite(body), status);
}

Error ApiError::ToError() const { return WithMessage(fmt::format("request failed with status {}", status)); }

Error ApiError::ToResponseError() const {
  return WithMessage(fmt::format("API error (status {}):\n{}", status, JsonWrite(body, 2)));
}

std::optional<ApiError> AsApiError(const Error& e) {
  const std::string& kind = e.kind();
  if (kind.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  ApiError out;
  out.status = e.code();
  try {
    out.body = JsonValue::parse(kind.substr(kPrefix.size()));
  } catch (const std::exception&) {
    out.body = nullptr;
  }
  return out;
}

}  // namespace tolvu::cli
