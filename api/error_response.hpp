#pragma once
// The single form of error answer: a compact JSON ErrorResponse for
// programs, the HTML error page (embedded template) for browsers.

#include <string>
#include <string_view>
#include <vector>

#include "api/openapi.hpp"
#include "foundation/json.hpp"

namespace tolvu::api {

struct ErrorDetail {
  std::string message;
  static TypeRef SchemaType();
};

struct ErrorResponse {
  std::string name;
  std::string version;
  std::string message;
  std::string requestId;
  std::string clientIp;
  std::vector<ErrorDetail> errors;

  Json ToJson() const;
  // For RegisterSchema("ErrorResponse", ...).
  static TypeRef SchemaType();
};

struct ErrorBody {
  std::string content_type;
  std::string body;
};

// HTML when Accept (lower-cased) holds "text/html" or is empty, JSON otherwise.
ErrorBody RenderErrorBody(int status, std::string_view message, std::string_view accept, std::string_view request_id,
                          std::string_view client_address);

// The page template: embedded "error.html", or a one-line fallback.
const std::string& ErrorPageTemplate();

// Fills "{{key}}" placeholders in one pass; unknown keys and unclosed braces stay as written.
struct TemplateValue {
  std::string_view key;
  std::string value;
};
std::string FillTemplate(std::string_view tmpl, const std::vector<TemplateValue>& values);

// "&", "'", "<", ">", '"' -> "&amp;", "&#39;", "&lt;", "&gt;", "&#34;".
std::string HtmlEscape(std::string_view s);

}  // namespace tolvu::api
