#pragma once
// The one error type for answers of the daemon's API with an error status. It
// travels inside an Error (kind, code and detail survive wrapping), so the exit
// handler can report the daemon's status and body whatever context was added.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/result.hpp"

namespace tolvu::cli {

// Decoded answers are generic values; objects keep their keys sorted.
using JsonValue = nlohmann::json;

struct ApiError {
  int status = 0;
  JsonValue body;  // decoded JSON, the answer's text as a string, or null for an empty body

  // "request failed with status %d"
  Error ToError() const;
  // The client's form: "API error (status %d):\n" + the body indented by two spaces.
  Error ToResponseError() const;
  // An error with the given text that still carries this status and body.
  Error WithMessage(std::string message) const;
};

// The API error an error carries, if any (also after Wrap).
std::optional<ApiError> AsApiError(const Error& e);

}  // namespace tolvu::cli
