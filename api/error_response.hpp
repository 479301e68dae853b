#pragma once
// The single form of error answer: a compact JSON ErrorResponse for
// programs, the HTML error page (embedded template) for browsers.

#include <cstdint>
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

// Whether RenderErrorBody answers `accept` with the HTML page.
bool ErrorBodyIsHtml(std::string_view accept);

// An error body rendered once for (status, message, kind), into which the two
// fields that differ per request (request id, client address) are spliced:
// AppendTo gives the very bytes RenderErrorBody gives for the same inputs.
class ErrorBodyTemplate {
 public:
  ErrorBodyTemplate() = default;
  ErrorBodyTemplate(int status, std::string_view message, bool html);

  std::string_view content_type() const { return html_ ? "text/html" : "application/json"; }
  void AppendTo(std::string& out, std::string_view request_id, std::string_view client_address) const;
  // The same, noting in `id_places` where in `out` the request id's bytes
  // begin each time it goes in. False when the id needed an escape, and so
  // cannot be written over at those places by another id of its length.
  bool AppendTo(std::string& out, std::string_view request_id, std::string_view client_address,
                std::vector<size_t>& id_places) const;

 private:
  enum class Field : uint8_t { kRequestId, kClientIp };
  bool Render(std::string& out, std::string_view request_id, std::string_view client_address,
              std::vector<size_t>* id_places) const;
  struct Piece {
    size_t end;  // the fixed text up to here comes before the field
    Field field;
  };
  bool html_ = false;
  std::string text_;           // the fixed parts, one after the other
  std::vector<Piece> pieces_;  // in body order
};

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
