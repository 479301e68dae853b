/*
 * Renders error answers as JSON or as an HTML page, chosen from the Accept value. RenderErrorBody
 * does it in one go: JSON through a temporary ErrorBodyTemplate, HTML through FillTemplate. A kept
 * ErrorBodyTemplate splits the work: its constructor renders the fixed text and notes where the
 * request id and client address belong, and Render splices those in per call. Both HTML ways share
 * WalkTemplate and the page text that ErrorPageTemplate loads once, so their values and escaping
 * must stay alike.
 */
#include "api/error_response.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "embed/embed.hpp"
#include "foundation/build_info.hpp"
#include "foundation/strings.hpp"
#include "http/server.hpp"

namespace tolvu::api {
namespace {

constexpr std::string_view kFallbackTemplate =
    "<html><body><h1>{{status}} {{title}}</h1><p>{{message}}</p></body></html>";

// Every error answer asks this of its Accept. A match has its slash four
// bytes in, so only slashes are looked at, and the letters either side are
// folded four at a time: no byte but a letter's capital gives the letter
// with the 0x20 bit set.
bool HasTextHtml(std::string_view s) {
  // memcpy reads four bytes at any alignment. The constants below come from char arrays by
  // bit_cast, so both sides have the machine's own byte order.
  auto folded = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w | 0x20202020u;
  };
  static constexpr uint32_t kText = std::bit_cast<uint32_t>(std::array<char, 4>{'t', 'e', 'x', 't'});
  static constexpr uint32_t kHtml = std::bit_cast<uint32_t>(std::array<char, 4>{'h', 't', 'm', 'l'});
  // The bound keeps four bytes readable after the slash: in "text/html" the slash is at 4, and 4 +
  // 4 < 9 holds. A slash that fails it ends the search, as later ones have even less room.
  for (size_t at = s.find('/', 4); at != std::string_view::npos && at + 4 < s.size(); at = s.find('/', at + 1))
    if (folded(s.data() + at - 4) == kText && folded(s.data() + at + 1) == kHtml) return true;
  return false;
}

}  // namespace

TypeRef ErrorDetail::SchemaType() {
  return MakeRecordType("ErrorDetail", {{"Message", "message", TypeOf<std::string>()}});
}

// The second string of each entry is the JSON key. It has to agree with ToJson and with the
// literal text in ErrorBodyTemplate's constructor.
TypeRef ErrorResponse::SchemaType() {
  return MakeRecordType("ErrorResponse", {{"Name", "name", TypeOf<std::string>()},
                                          {"Version", "version", TypeOf<std::string>()},
                                          {"Message", "message", TypeOf<std::string>()},
                                          {"RequestId", "requestId", TypeOf<std::string>()},
                                          {"ClientIp", "clientIp", TypeOf<std::string>()},
                                          {"Errors", "errors", TypeOf<std::vector<ErrorDetail>>()}});
}

Json ErrorResponse::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["version"] = version;
  j["message"] = message;
  j["requestId"] = requestId;
  j["clientIp"] = clientIp;
  Json list = Json::array();
  for (const auto& e : errors) {
    Json d = Json::object();
    d["message"] = e.message;
    list.push_back(std::move(d));
  }
  j["errors"] = std::move(list);
  return j;
}

// Looks at single input characters, so the ampersands it writes are not escaped again within the
// call. Running it on its own result would do that: "&lt;" becomes "&amp;lt;".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The first call loads the page while concurrent callers wait; the text does not change
// afterwards, so the reference can be kept.
const std::string& ErrorPageTemplate() {
  static std::once_flag once;
  static std::string tmpl;
  std::call_once(once, [] {
    auto file = embed::ReadFile("error.html");
    tmpl = file ? std::string(*file) : std::string(kFallbackTemplate);
  });
  return tmpl;
}

namespace {

// Walks `tmpl`, passing each text run and each "{{key}}" place on; an
// unclosed "{{" is text.
template <typename OnText, typename OnKey>
void WalkTemplate(std::string_view tmpl, OnText on_text, OnKey on_key) {
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      on_text(tmpl.substr(pos));
      return;
    }
    on_text(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      on_text(tmpl.substr(open));
      return;
    }
    // For "a{{k}}b", open is 1 and close is 4: after the text "a" comes key "k" with place
    // "{{k}}", and pos moves to 6 for "b".
    on_key(tmpl.substr(open + 2, close - open - 2), tmpl.substr(open, close + 2 - open));
    pos = close + 2;
  }
}

const TemplateValue* FindValue(const std::vector<TemplateValue>& values, std::string_view key) {
  auto it = std::find_if(values.begin(), values.end(), [&](const TemplateValue& v) { return v.key == key; });
  return it == values.end() ? nullptr : &*it;
}

}  // namespace

// Only the template is scanned, not the values put in, so a message containing "{{version}}"
// appears literally.
std::string FillTemplate(std::string_view tmpl, const std::vector<TemplateValue>& values) {
  size_t total = tmpl.size();
  for (const auto& v : values) total += v.value.size();
  std::string out;
  out.reserve(total);
  WalkTemplate(
      tmpl, [&](std::string_view text) { out.append(text); },
      [&](std::string_view key, std::string_view place) {
        const TemplateValue* v = FindValue(values, key);
        out.append(v ? std::string_view(v->value) : place);
      });
  return out;
}

bool ErrorBodyIsHtml(std::string_view accept) { return accept.empty() || HasTextHtml(accept); }

ErrorBodyTemplate::ErrorBodyTemplate(int status, std::string_view message, bool html) : html_(html) {
  // For "not found: no such app", `first` is "not found". With no separator, sep is npos and
  // `first` is the whole message.
  size_t sep = message.find(": ");
  std::string_view first = message.substr(0, sep);
  // A piece records how long text_ is at this moment, which is where Render cuts to insert the
  // field. Text and fields must therefore be added in body order.
  auto field = [&](Field f) { pieces_.push_back({text_.size(), f}); };
  if (!html) {
    text_ += "{\"name\":";
    JsonAppendString(text_, BuildInfo.ProductName);
    text_ += ",\"version\":";
    JsonAppendString(text_, BuildInfo.Version);
    text_ += ",\"message\":";
    JsonAppendString(text_, first);
    text_ += ",\"requestId\":";
    field(Field::kRequestId);
    text_ += ",\"clientIp\":";
    field(Field::kClientIp);
    text_ += ",\"errors\":[{\"message\":";
    JsonAppendString(text_, message);
    text_ += "}]}";
    return;
  }
  std::string detail = sep == std::string_view::npos ? std::string() : std::string(message.substr(sep + 2));
  // A message without ": ", or with nothing after it, falls back to the status text as its detail.
  if (detail.empty()) detail = std::string(http::StatusText(status));
  // FillTemplate's walk, with the two per-request keys left as places.
  std::vector<TemplateValue> values = {
      {"name", HtmlEscape(BuildInfo.ProductName)}, {"title", HtmlEscape(Trim(first))},
      {"status", std::to_string(status)},          {"message", HtmlEscape(detail)},
      {"version", HtmlEscape(BuildInfo.Version)},
  };
  WalkTemplate(
      ErrorPageTemplate(), [&](std::string_view text) { text_.append(text); },
      [&](std::string_view key, std::string_view place) {
        // The fixed values are escaped already and become part of text_. The two request keys
        // become pieces, which Render escapes once it has their values.
        if (const TemplateValue* v = FindValue(values, key))
          text_.append(v->value);
        else if (key == "requestId")
          field(Field::kRequestId);
        else if (key == "clientIp")
          field(Field::kClientIp);
        else
          text_.append(place);
      });
}

void ErrorBodyTemplate::AppendTo(std::string& out, std::string_view request_id, std::string_view client_address) const {
  (void)Render(out, request_id, client_address, nullptr);
}

bool ErrorBodyTemplate::AppendTo(std::string& out, std::string_view request_id, std::string_view client_address,
                                 std::vector<size_t>& id_places) const {
  return Render(out, request_id, client_address, &id_places);
}

bool ErrorBodyTemplate::Render(std::string& out, std::string_view request_id, std::string_view client_address,
                               std::vector<size_t>* id_places) const {
  // Only an estimate: doubling leaves room for some escapes, and `out` still grows if they need
  // more.
  out.reserve(out.size() + text_.size() + 2 * (request_id.size() + client_address.size()) + 8);
  size_t at = 0;
  bool id_as_written = true;
  for (const Piece& p : pieces_) {
    out.append(text_, at, p.end - at);
    at = p.end;
    bool id = p.field == Field::kRequestId;
    std::string_view v = id ? request_id : client_address;
    size_t start = out.size();
    // A JSON string brings its own quotes, so the id's bytes begin one past `start`; in HTML they
    // begin at it.
    size_t quotes = html_ ? 0 : 1;
    if (html_)
      out += HtmlEscape(v);
    else
      JsonAppendString(out, v);
    if (!id || !id_places) continue;
    id_places->push_back(start + quotes);
    // In JSON the id `abc` takes 5 bytes, 3 + 2, and compares equal. The id `a"b` takes 6, because
    // its quote is escaped, so the result is false.
    if (out.size() - start != v.size() + 2 * quotes || out.compare(start + quotes, v.size(), v) != 0)
      id_as_written = false;
  }
  out.append(text_, at, std::string::npos);
  return id_as_written;
}

ErrorBody RenderErrorBody(int status, std::string_view message, std::string_view accept, std::string_view request_id,
                          std::string_view client_address) {
  bool html = ErrorBodyIsHtml(accept);

  size_t sep = message.find(": ");
  std::string_view first = message.substr(0, sep);
  if (!html) {
    // The same bytes as JsonWrite(ErrorResponse::ToJson()), without the tree.
    std::string out;
    ErrorBodyTemplate(status, message, false).AppendTo(out, request_id, client_address);
    return {"application/json", std::move(out)};
  }
  std::string detail = sep == std::string_view::npos ? std::string() : std::string(message.substr(sep + 2));
  if (detail.empty()) detail = std::string(http::StatusText(status));
  // These are the constructor's values plus the two request fields. A change to one list belongs
  // in the other too, or the two ways give different bytes.
  std::vector<TemplateValue> values = {
      {"name", HtmlEscape(BuildInfo.ProductName)}, {"title", HtmlEscape(Trim(first))},
      {"status", std::to_string(status)},          {"message", HtmlEscape(detail)},
      {"version", HtmlEscape(BuildInfo.Version)},  {"clientIp", HtmlEscape(client_address)},
      {"requestId", HtmlEscape(request_id)},
  };
  return {"text/html", FillTemplate(ErrorPageTemplate(), values)};
}

}  // namespace tolvu::api
