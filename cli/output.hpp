#pragma once
// Command output: JSON documents on standard output and the JSON error
// document of the JSON-mode error exit.

#include <cstdio>
#include <string_view>

#include "cli/api_error.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tolvu::cli {

// Two-space indented JSON and a newline on standard output. Maps are written
// with sorted keys, records (ordered Json built in declared order) in order.
Status PrintJson(const JsonValue& value);
Status PrintJson(const Json& value);

// The text and a newline on standard output.
Status PrintLine(std::string_view text);

// {"error": body, "status": status}, indented by two spaces, and a newline.
void WriteJsonError(std::FILE* out, int status, const JsonValue& body);

}  // namespace tolvu::cli
