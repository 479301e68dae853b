/*
 * Builds the rule objects that test one JSON value and return either success or the message to
 * show. A factory wraps a lambda in SimpleRule through Make, or through TextRule when the value
 * must be text, and returns it as a shared pointer to const. The number rules lean on
 * ParseFloatText, which lets numeric text count as a number, while messages print limits and
 * values through FormatFloatV and FormatValueV. Patterns are compiled when a rule is built, so a
 * bad one ends the program then and not during validation.
 */
#include "api/validation_rules.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/time_layouts.hpp"
#include "api/validator.hpp"
#include "foundation/go_quote.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::api {
namespace {

enum class Kind { Null, Bool, Float, Int, String, Array, Object };

// Signed and unsigned integers share one kind. The float test must come before is_number, which is
// true for floats as well.
Kind KindOf(const Json& v) {
  if (v.is_null()) return Kind::Null;
  if (v.is_boolean()) return Kind::Bool;
  if (v.is_number_float()) return Kind::Float;
  if (v.is_number()) return Kind::Int;
  if (v.is_string()) return Kind::String;
  if (v.is_array()) return Kind::Array;
  return Kind::Object;
}

// The unsigned case is read separately because a value above the int64_t maximum would turn
// negative if read as signed. Integers beyond 2^53 may be rounded.
double IntAsDouble(const Json& v) {
  return v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
}

std::unexpected<Error> Msg(std::string text) { return Fail(std::move(text)); }

// The numeric value of Min/Max: integers, finite floats and texts that parse.
std::optional<double> NumericValue(const Json& v) {
  switch (KindOf(v)) {
    case Kind::Int:
      return IntAsDouble(v);
    case Kind::Float: {
      double d = v.get<double>();
      return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    case Kind::String: {
      auto p = ParseFloatText(v.get_ref<const std::string&>());
      return p ? std::optional<double>(*p) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// RE2's own error logging is off because Fatal already reports the pattern and the reason. The
// result is shared and const, so rule lambdas can keep it alive and match with it from several
// threads.
std::shared_ptr<const RE2> Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) Fatal("invalid validation pattern {}: {}", GoQuote(pattern), re->error());
  return re;
}

// Turns a callable into a ValidationRule. Each lambda has its own type, so each gets its own
// instantiation, and RulePtr hides the difference from the callers.
template <typename F>
class SimpleRule final : public ValidationRule {
 public:
  SimpleRule(std::string name, F check) : name_(std::move(name)), check_(std::move(check)) {}
  std::string String() const override { return name_; }
  Status Validate(const Json& v) const override { return check_(v); }

 private:
  std::string name_;
  F check_;
};

template <typename F>
RulePtr Make(std::string name, F check) {
  return std::make_shared<SimpleRule<F>>(std::move(name), std::move(check));
}

// A rule that needs a text; other kinds fail with "must be a string".
template <typename F>
RulePtr TextRule(std::string name, F check) {
  // The check receives a reference to the string inside the JSON value, so it must not keep it
  // after the call.
  return Make(std::move(name), [check = std::move(check)](const Json& v) -> Status {
    if (!v.is_string()) return Msg("must be a string");
    return check(v.get_ref<const std::string&>());
  });
}

struct ParsedIp {
  bool ok = false;
  bool v4 = false;  // dotted IPv4 or IPv4-mapped IPv6
};

ParsedIp ParseIp(const std::string& s) {
  unsigned char buf[16];
  // An IPv6 address with a zone, such as "fe80::1%eth0", is refused here, whatever inet_pton would
  // make of it.
  if (s.find('%') != std::string::npos) return {};
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {true, true};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return {true, std::memcmp(buf, kMapped, 12) == 0};
  }
  return {};
}

// Splits a URL reference as a permissive parser does; false when it does not parse.
bool SplitUrl(const std::string& s, std::string& scheme, std::string& host) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both characters after "%" must exist and be hex digits, so "%4" at the end of the text
    // fails.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
  }
  std::string_view rest(s);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", "." before the first ":".
  size_t colon = rest.find(':');
  size_t first_special = rest.find_first_of("/?#");
  // Only a colon before the first "/" or "?" can end a scheme. In "a/b:c" the colon belongs to the
  // path, and the text is a relative reference.
  if (colon != std::string_view::npos && (first_special == std::string_view::npos || colon < first_special)) {
    if (colon == 0) return false;  // missing protocol scheme
    bool valid = std::isalpha(static_cast<unsigned char>(rest[0]));
    for (size_t i = 1; i < colon && valid; ++i) {
      char c = rest[i];
      valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (valid) {
      scheme = std::string(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    } else {
      return false;  // a colon in the first path segment
    }
  }
  // The query goes before the authority is cut out, so "//host?x=/y" does not take the query as
  // part of the host.
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // The last "@" ends the user part, so an earlier "@" in a name or password does not cut the
    // host short.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    // An IPv6 host contains colons itself, so a port is looked for only after the closing bracket.
    // The brackets stay in the host: "[::1]:80" gives "[::1]".
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port = after.substr(1);
      }
      host = std::string(authority.substr(0, close + 1));
    } else {
      auto c = authority.rfind(':');
      if (c != std::string_view::npos) {
        port = authority.substr(c + 1);
        authority = authority.substr(0, c);
      }
      host = std::string(authority);
    }
    // An empty port passes, as in "host:"; the port's range is not checked.
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<double> ParseFloatText(std::string_view s) {
  auto syntax = [&] { return Failf("strconv.ParseFloat: parsing {}: invalid syntax", GoQuote(s)); };
  std::string_view t = s;
  bool neg = false;
  // The sign is taken off by hand because from_chars does not accept a leading "+". A second sign
  // is refused below, since from_chars would accept "+-5" once the "+" is gone.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return syntax();
  std::string lower = AsciiLower(t);
  // from_chars would read these words as valid values, so they are caught first and get a message
  // of their own.
  if (lower == "inf" || lower == "infinity" || lower == "nan")
    return Failf("strconv.ParseFloat: parsing {}: not a finite number", GoQuote(s));
  if (!(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) return syntax();
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be used up: "12abc" stops at "a" and is a syntax error. A value out of
  // range still counts as well formed here and is sorted out next.
  if (p != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as a tiny value or zero; overflow is an error.
    std::string copy(t);
    // from_chars leaves v unchanged when the value is out of range, so strtod tells the two cases
    // apart: "1e-400" gives a tiny value or zero and passes, "1e400" gives infinity and fails.
    v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return Failf("strconv.ParseFloat: parsing {}: value out of range", GoQuote(s));
  }
  return neg ? -v : v;
}

// Takes the shortest digits that read back as the same double from to_chars, then places the
// decimal point by the exponent. The scientific form is used as the source because it yields
// digits and exponent separately: 1234.5 is "1.2345e+03", so the digits are "12345" and the
// exponent is 3.
std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  // 1500000 has digits "15" and exponent 6, which prints "1.5e+06".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  // The exponent is -4 to -1 here: 0.00012 has digits "12" and exponent -4, so three zeros go
  // between the point and the digits.
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Calls itself for nested values and prints texts without quotes: {"b":[1.5,"x"],"a":null} becomes
// "map[a:<nil> b:[1.5 x]]".
std::string FormatValueV(const Json& v) {
  switch (KindOf(v)) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return v.get<bool>() ? "true" : "false";
    case Kind::Float:
      return FormatFloatV(v.get<double>());
    case Kind::Int:
      return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    case Kind::String:
      return v.get<std::string>();
    case Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        out += FormatValueV(e);
      }
      return out + "]";
    }
    case Kind::Object: {
      // Collecting the entries in a std::map fixes the order by key, whatever order the JSON
      // object uses, so messages are repeatable.
      std::map<std::string, std::string> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = FormatValueV(it.value());
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, s] : sorted) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + s;
      }
      return out + "]";
    }
  }
  return {};
}

// The kinds are compared first because JSON equality alone treats 1 and 1.0 as equal. Signed and
// unsigned integers are one kind and still compare by value.
bool SameValue(const Json& a, const Json& b) { return KindOf(a) == KindOf(b) && a == b; }

RulePtr RequiredRule() {
  return Make("required", [](const Json& v) -> Status {
    if (v.is_null()) return Msg("field is required");
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Text made up only of ASCII white space counts as missing, and so does the empty text, for
      // which find_first_not_of also returns npos.
      if (s.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return Msg("field is required");
    }
    return Ok();
  });
}

RulePtr StringRule() {
  return Make("string", [](const Json& v) -> Status { return v.is_string() ? Ok() : Msg("must be a string"); });
}

RulePtr NotStringRule() {
  return Make("notString", [](const Json& v) -> Status { return v.is_string() ? Msg("must not be a string") : Ok(); });
}

RulePtr NumberRule() {
  return Make("number", [](const Json& v) -> Status {
    switch (KindOf(v)) {
      case Kind::Int:
        return Ok();
      case Kind::Float:
        return std::isfinite(v.get<double>()) ? Ok() : Msg("must be a number");
      case Kind::String: {
        auto p = ParseFloatText(v.get_ref<const std::string&>());
        // Text that is not a number reports the parser's own description, while other kinds get
        // the fixed message.
        if (!p) return Fail(p.error());
        return Ok();
      }
      default:
        return Msg("must be a number");
    }
  });
}

RulePtr NotNumberRule() {
  return Make("notNumber", [](const Json& v) -> Status {
    switch (KindOf(v)) {
      case Kind::Int:
        return Msg("must not be a number");
      case Kind::Float:
        // Infinity and NaN do not count as numbers, so they pass here and fail in NumberRule.
        return std::isfinite(v.get<double>()) ? Msg("must not be a number") : Ok();
      case Kind::String:
        return ParseFloatText(v.get_ref<const std::string&>()) ? Msg("must not be a number") : Ok();
      default:
        return Ok();
    }
  });
}

RulePtr EmailRule() {
  // Compiled once, on the first call, and shared by the rules built later. The pattern is anchored
  // at both ends, so PartialMatch has to cover the whole text.
  static const auto re = Compile(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
  return TextRule("email", [](const std::string& s) -> Status {
    return RE2::PartialMatch(s, *re) ? Ok() : Msg("must be a valid email");
  });
}

RulePtr DomainRule() {
  // A label is one letter or digit, or up to 63 characters (1 + 61 + 1) that begin and end with
  // one. At least two labels are needed, so "localhost" fails, and the last may hold letters only.
  static const auto re = Compile(R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}$)");
  return TextRule("domain", [](const std::string& s) -> Status {
    return RE2::PartialMatch(s, *re) ? Ok() : Msg("must be a valid domain");
  });
}

RulePtr MinLengthRule(int64_t min) {
  return TextRule("minLength", [min](const std::string& s) -> Status {
    // size() counts UTF-8 bytes, so "é" counts as two. The cast keeps the comparison signed;
    // otherwise a negative limit would turn into a huge one.
    return static_cast<int64_t>(s.size()) >= min ? Ok() : Msg(fmt::format("must be at least {} characters", min));
  });
}

RulePtr MaxLengthRule(int64_t max) {
  return TextRule("maxLength", [max](const std::string& s) -> Status {
    return static_cast<int64_t>(s.size()) <= max ? Ok() : Msg(fmt::format("must be at most {} characters", max));
  });
}

// The limit itself is allowed. Numeric text is compared by its value, so "12.5" passes a minimum
// of 12; null, booleans and non-finite floats fail as not being numbers.
RulePtr MinRule(double min) {
  return Make("min", [min](const Json& v) -> Status {
    auto n = NumericValue(v);
    if (!n) return Msg("must be a number");
    return *n >= min ? Ok() : Msg("must be at least " + FormatFloatV(min));
  });
}

RulePtr MaxRule(double max) {
  return Make("max", [max](const Json& v) -> Status {
    auto n = NumericValue(v);
    if (!n) return Msg("must be a number");
    return *n <= max ? Ok() : Msg("must be at most " + FormatFloatV(max));
  });
}

// The match may lie anywhere in the text, so a pattern that must cover all of it needs its own "^"
// and "$".
RulePtr RegexRule(std::string_view pattern) {
  auto re = Compile(pattern);
  return TextRule("regex", [re](const std::string& s) -> Status {
    return RE2::PartialMatch(s, *re) ? Ok() : Msg("must match the required format");
  });
}

RulePtr NoRegexRule(std::string_view pattern) {
  auto re = Compile(pattern);
  return TextRule("noRegex", [re](const std::string& s) -> Status {
    return RE2::PartialMatch(s, *re) ? Msg("must not match the pattern") : Ok();
  });
}

// Works on the written form of the number and counts the characters after the point. Text is taken
// as sent, so "1.50" has two places, while the float 1.5 has one.
RulePtr DecimalRule(int64_t places) {
  return Make("decimal", [places](const Json& v) -> Status {
    std::string text;
    switch (KindOf(v)) {
      case Kind::Int:
        text = FormatValueV(v);
        break;
      case Kind::Float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) return Msg("must be a number");
        // Fixed notation avoids an exponent, which would hide the places: 1e-7 is written
        // "0.0000001" and has seven. The largest finite double needs 309 digits before the point,
        // so the buffer needs this size.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        text.assign(buf, r.ptr);
        break;
      }
      case Kind::String:
        text = v.get<std::string>();
        break;
      default:
        return Msg("must be a number");
    }
    if (!ParseFloatText(text)) return Msg("must be a number");
    auto dot = text.find('.');
    if (dot == std::string::npos) return Ok();
    if (static_cast<int64_t>(text.size() - dot - 1) > places)
      return Msg(fmt::format("must have at most {} decimal places", places));
    return Ok();
  });
}

namespace {
std::string JoinValues(const std::vector<Json>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += FormatValueV(values[i]);
  }
  return out;
}
}  // namespace

// Matching goes through SameValue, so kinds matter: numbers from a JSON body arrive as floats, and
// a list meant for them must hold 1.0, not 1. An empty list refuses every value.
RulePtr EnumRule(std::vector<Json> values) {
  return Make("enum", [values = std::move(values)](const Json& v) -> Status {
    for (const auto& a : values)
      if (SameValue(a, v)) return Ok();
    return Msg("must be one of: " + JoinValues(values));
  });
}

RulePtr NotEnumRule(std::vector<Json> values) {
  return Make("notEnum", [values = std::move(values)](const Json& v) -> Status {
    for (const auto& a : values)
      if (SameValue(a, v)) return Msg("must not be one of: " + JoinValues(values));
    return Ok();
  });
}

RulePtr DateRule() {
  return TextRule("date", [](const std::string& s) -> Status {
    return IsCalendarDate(s) ? Ok() : Msg("must be a valid date (YYYY-MM-DD)");
  });
}

// Tries RFC 3339 first and then the two forms without a zone, with "T" or a space. Only validity
// is tested and the parsed time is dropped, so the text stays as it was sent.
RulePtr DateTimeRule() {
  return TextRule("datetime", [](const std::string& s) -> Status {
    if (Time::ParseRfc3339(s)) return Ok();
    if (ParseDateTimeNoZone(s, 'T', ZoneRule::Utc)) return Ok();
    if (ParseDateTimeNoZone(s, ' ', ZoneRule::Utc)) return Ok();
    return Msg("must be a valid datetime (RFC3339 format)");
  });
}

RulePtr BoolRule() {
  return Make("bool", [](const Json& v) -> Status {
    switch (KindOf(v)) {
      case Kind::Bool:
        return Ok();
      // Numbers from a JSON body arrive here as floats. An integer put in by program code reaches
      // the default case and is refused, even 0 or 1.
      case Kind::Float: {
        double d = v.get<double>();
        return d == 0 || d == 1 ? Ok() : Msg("must be a boolean");
      }
      case Kind::String: {
        std::string s = AsciiLower(v.get<std::string>());
        if (s == "true" || s == "false" || s == "1" || s == "0" || s == "yes" || s == "no") return Ok();
        return Msg("must be a boolean (true, false, 1, 0, yes, or no)");
      }
      default:
        return Msg("must be a boolean");
    }
  });
}

RulePtr IPv4Rule() {
  return TextRule("ipv4", [](const std::string& s) -> Status {
    auto ip = ParseIp(s);
    return ip.ok && ip.v4 ? Ok() : Msg("must be a valid IPv4 address");
  });
}

RulePtr IPv6Rule() {
  return TextRule("ipv6", [](const std::string& s) -> Status {
    auto ip = ParseIp(s);
    return ip.ok && !ip.v4 ? Ok() : Msg("must be a valid IPv6 address");
  });
}

RulePtr IPRule() {
  return TextRule("ip", [](const std::string& s) -> Status {
    return ParseIp(s).ok ? Ok() : Msg("must be a valid IPv4 or IPv6 address");
  });
}

RulePtr URLRule() {
  return TextRule("url", [](const std::string& s) -> Status {
    std::string scheme, host;
    if (!SplitUrl(s, scheme, host)) return Msg("must be a valid URL");
    // Relative references and forms such as "mailto:x" do parse, but they lack a scheme or a host,
    // so they get this second message.
    if (scheme.empty() || host.empty()) return Msg("must be a valid URL with scheme and host");
    return Ok();
  });
}

RulePtr UUIDRule() {
  static const auto re = Compile(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return TextRule("uuid", [](const std::string& s) -> Status {
    return RE2::PartialMatch(s, *re) ? Ok() : Msg("must be a valid UUID");
  });
}

RulePtr ArrayRule() {
  return Make("array", [](const Json& v) -> Status { return v.is_array() ? Ok() : Msg("must be an array"); });
}

// Keeps only a pointer, so the nested validator must outlive the rule. One nested error is
// reported, with its field name in front. The nested cleaned values are dropped, so transforms in
// the nested validator affect its own checks but not the object the outer validator returns.
RulePtr ObjectRule(const Validator& nested) {
  const Validator* n = &nested;
  return Make("object", [n](const Json& v) -> Status {
    if (!v.is_object()) return Msg("must be an object");
    auto r = n->Validate(v);
    if (r.errors.empty()) return Ok();
    const auto& [name, message] = *r.errors.begin();
    return Msg(name + ": " + message);
  });
}

RulePtr CustomRule(CheckFunc check) {
  // An empty function counts as a check that passes.
  return Make("custom", [check = std::move(check)](const Json& v) -> Status { return check ? check(v) : Ok(); });
}

}  // namespace tolvu::api
