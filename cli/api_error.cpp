#include "cli/api_error.hpp"

#include <fmt/format.h>

#include "foundation/json.hpp"

namespace tolvu::cli {
Error ApiError::WithMessage(std::string message) const {
  return Error(std::move(message), ErrorKind::kApiAnswer, status).WithDetail(JsonWrite(body));
}

Error ApiError::ToError() const { return WithMessage(fmt::format("request failed with status {}", status)); }

Error ApiError::ToResponseError() const {
  return WithMessage(fmt::format("API error (status {}):\n{}", status, JsonWrite(body, 2)));
}

std::optional<ApiError> AsApiError(const Error& e) {
  if (!e.Is(ErrorKind::kApiAnswer)) return std::nullopt;
  ApiError out;
  out.status = e.code();
  try {
    out.body = JsonValue::parse(e.detail());
  } catch (const std::exception&) {
    out.body = nullptr;
  }
  return out;
}

}  // namespace tolvu::cli
