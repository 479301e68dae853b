#pragma once
// The one JSON writer of the system. Strings escape "<", ">" and "&" (and
// U+2028/U+2029), invalid UTF-8 becomes U+FFFD, numbers are written in their
// shortest round-trip form ("1", "0.1", "1e+21"), binary values as standard
// base64. Objects keep their member order: build records as ordered_json in
// declared order; plain nlohmann::json (and std::map) sorts keys.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

using Json = nlohmann::ordered_json;

// Compact when indent < 0; otherwise indented by `indent` blanks per level.
std::string JsonWrite(const Json& value, int indent = -1);
std::string JsonWrite(const nlohmann::json& value, int indent = -1);

// Parses JSON text; an error carries the parser's message.
Result<Json> JsonParse(std::string_view text);

// Escapes one string as a JSON string literal (with the quotes).
void JsonAppendString(std::string& out, std::string_view s);

// Shortest round-trip text of a float as JSON writes it; non-finite values give "null".
std::string JsonFormatFloat(double v);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string SanitizeUtf8(std::string_view s);

}  // namespace tolvu
