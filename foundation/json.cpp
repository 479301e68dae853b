#include "foundation/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "foundation/base64.hpp"
#include "foundation/byte_words.hpp"

namespace tolvu {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

template <typename J>
void WriteValue(std::string& out, const J& v, int indent, int depth) {
  using nlohmann::detail::value_t;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case value_t::number_float:
      out += JsonFormatFloat(v.template get<double>());
      return;
    case value_t::string:
      JsonAppendString(out, v.template get_ref<const typename J::string_t&>());
      return;
    case value_t::binary: {
      const auto& bin = v.get_binary();
      JsonAppendString(out, Base64StdEncode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      return;
    }
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        JsonAppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        WriteValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

// ASCII written as it is inside a JSON string, by table: the scan for a plain
// run is the whole cost of most strings.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();
bool IsPlainJsonByte(unsigned char b) { return kPlainJsonByte[b]; }

// Whether none of eight bytes needs a look of its own (a control byte, a
// byte of 0x80 or more, '"', '\\', '<', '>', '&'); a "no" only sends the
// bytes to the table, so the test may be coarse but never says "yes" wrongly.
bool PlainJsonWord(uint64_t v) {
  return (WordHasByteBelow(v, 0x20) | WordHasHighByte(v) | WordHasByte(v, '"') | WordHasByte(v, '\\') |
          WordHasByte(v, '<') | WordHasByte(v, '>') | WordHasByte(v, '&')) == 0;
}

}  // namespace

void JsonAppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escape: copy such a run at once.
    size_t run = i;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    run = SkipPlainWords(bytes, run, s.size(), PlainJsonWord);
    while (run < s.size() && IsPlainJsonByte(bytes[run])) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JsonFormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as the shortest exponent form.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string JsonWrite(const Json& value, int indent) {
  std::string out;
  WriteValue(out, value, indent, 0);
  return out;
}

std::string JsonWrite(const nlohmann::json& value, int indent) {
  std::string out;
  WriteValue(out, value, indent, 0);
  return out;
}

Result<Json> JsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kJsonParse));
  }
}

}  // namespace tolvu
