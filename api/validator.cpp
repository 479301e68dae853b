/*
 * Checks a JSON object field by field and collects either a cleaned copy or one message per
 * failing field. Callers describe the fields through chained FieldRule calls, which fill a list of
 * transforms and a list of rules. Validator::Validate then runs FieldRule::Apply for the plain
 * fields first and for the conditional ones after them. The JSON and request entry points parse
 * the text, turn its numbers into floats and go through the same Validate. The text helpers at the
 * top serve the transforms and work on code points, so multi-byte characters stay whole.
 */
#include "api/validator.hpp"

#include <fmt/format.h>

#include "api/request.hpp"
#include "api/unicode_text.hpp"

namespace tolvu::api {
namespace {

// White space alone is not empty here; RequiredRule catches that case later.
bool IsEmptyValue(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  size_t pos = 0;
  while (pos < s.size()) {
    std::string_view raw;
    char32_t cp = NextCodePoint(s, pos, &raw);
    if (IsSpaceCodePoint(cp)) {
      // The moved-from string has no guaranteed content, so the clear below is needed before the
      // next word starts.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      // Appending the raw bytes keeps invalid UTF-8 exactly as it came.
      cur.append(raw);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string ReplaceSeparators(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '_' || c == '-') c = ' ';
  return out;
}

// First code point upper-cased, the rest lower-cased.
std::string Capitalised(std::string_view word) {
  // The word must not be empty, because NextCodePoint reads its first byte at once. Words never
  // yields an empty word.
  size_t pos = 0;
  std::string_view raw;
  char32_t cp = NextCodePoint(word, pos, &raw);
  std::string out;
  // This is the mark NextCodePoint sets on an invalid byte, which is copied and not encoded.
  if (cp & 0x80000000u)
    out.append(raw);
  else
    AppendCodePoint(out, ToUpperCodePoint(cp));
  out += Utf8Lower(word.substr(pos));
  return out;
}

std::string TrimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t p = b;
    if (!IsSpaceCodePoint(NextCodePoint(s, p))) break;
    b = p;
  }
  // Walk back code point by code point from the end.
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    char32_t cp = NextCodePoint(s, p);
    // If decoding does not end exactly at e, the tail holds broken bytes and trimming stops, so
    // that a space in front of them is kept.
    if (p != e || !IsSpaceCodePoint(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

TransformFunc TextTransform(std::string (*f)(std::string_view)) {
  return [f](const Json& v) -> Json {
    // Values of other kinds pass through unchanged and are left for the rules to judge.
    if (!v.is_string()) return v;
    return Json(f(v.get_ref<const std::string&>()));
  };
}

}  // namespace

// Words are split only at separators and white space, not at capitals: "user_id-value" gives
// "userIdValue", but "userName" gives "username". Text with nothing but separators comes back as
// spaces.
std::string CamelCase(std::string_view s) {
  if (s.empty()) return {};
  std::string replaced = ReplaceSeparators(s);
  auto words = Words(replaced);
  if (words.empty()) return replaced;
  std::string out = Utf8Lower(words[0]);
  for (size_t i = 1; i < words.size(); ++i) out += Capitalised(words[i]);
  return out;
}

std::string PascalCase(std::string_view s) {
  std::string out;
  for (const auto& w : Words(ReplaceSeparators(s))) out += Capitalised(w);
  return out;
}

std::string SnakeCase(std::string_view s) {
  std::string text(s);
  for (auto& c : text)
    if (c == '-') c = '_';
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  char32_t prev = 0;
  bool first = true;
  while (pos < text.size()) {
    std::string_view raw;
    char32_t cp = NextCodePoint(text, pos, &raw);
    if (cp == ' ') {
      out.push_back('_');
    } else {
      // An underscore goes before each capital except at the start or after a separator:
      // "userName" gives "user_name", "user-Name" also gives "user_name", and "HTTPServer" gives
      // "h_t_t_p_server". Lower-casing waits until the end because this test needs the original
      // capitals.
      if (!first && !(cp & 0x80000000u) && IsUpperCodePoint(cp) && prev != '_' && prev != ' ') out.push_back('_');
      out.append(raw);
    }
    prev = cp;
    first = false;
  }
  return Utf8Lower(out);
}

// The flag and the rule cover different cases: the flag makes Apply refuse null and empty text,
// and the rule refuses text that is only white space or that a transform has emptied.
FieldRule& FieldRule::Required() {
  required = true;
  rules.push_back(RequiredRule());
  return *this;
}
FieldRule& FieldRule::Optional() {
  // Clears the flag only. A rule added by an earlier Required() stays in the list and still runs
  // on values that are not empty.
  required = false;
  return *this;
}
// Rules run in the order of these calls and the first failure ends the check, so cheap or basic
// rules such as this one belong early in the chain.
FieldRule& FieldRule::String() { return rules.push_back(StringRule()), *this; }
FieldRule& FieldRule::NotString() { return rules.push_back(NotStringRule()), *this; }
FieldRule& FieldRule::Number() { return rules.push_back(NumberRule()), *this; }
FieldRule& FieldRule::NotNumber() { return rules.push_back(NotNumberRule()), *this; }
FieldRule& FieldRule::Email() { return rules.push_back(EmailRule()), *this; }
FieldRule& FieldRule::Domain() { return rules.push_back(DomainRule()), *this; }
FieldRule& FieldRule::MinLength(int64_t n) { return rules.push_back(MinLengthRule(n)), *this; }
FieldRule& FieldRule::MaxLength(int64_t n) { return rules.push_back(MaxLengthRule(n)), *this; }
FieldRule& FieldRule::Min(double v) { return rules.push_back(MinRule(v)), *this; }
FieldRule& FieldRule::Max(double v) { return rules.push_back(MaxRule(v)), *this; }
FieldRule& FieldRule::Regex(std::string_view p) { return rules.push_back(RegexRule(p)), *this; }
FieldRule& FieldRule::NoRegex(std::string_view p) { return rules.push_back(NoRegexRule(p)), *this; }
FieldRule& FieldRule::Decimal(int64_t places) { return rules.push_back(DecimalRule(places)), *this; }
FieldRule& FieldRule::EnumValues(std::vector<Json> values) {
  return rules.push_back(EnumRule(std::move(values))), *this;
}
FieldRule& FieldRule::NotEnumValues(std::vector<Json> values) {
  return rules.push_back(NotEnumRule(std::move(values))), *this;
}
FieldRule& FieldRule::Date() { return rules.push_back(DateRule()), *this; }
FieldRule& FieldRule::DateTime() { return rules.push_back(DateTimeRule()), *this; }
FieldRule& FieldRule::Bool() { return rules.push_back(BoolRule()), *this; }
FieldRule& FieldRule::IPv4() { return rules.push_back(IPv4Rule()), *this; }
FieldRule& FieldRule::IPv6() { return rules.push_back(IPv6Rule()), *this; }
FieldRule& FieldRule::IP() { return rules.push_back(IPRule()), *this; }
FieldRule& FieldRule::URL() { return rules.push_back(URLRule()), *this; }
FieldRule& FieldRule::UUID() { return rules.push_back(UUIDRule()), *this; }
FieldRule& FieldRule::Array() { return rules.push_back(ArrayRule()), *this; }
FieldRule& FieldRule::Object(const Validator& nested) { return rules.push_back(ObjectRule(nested)), *this; }
FieldRule& FieldRule::Custom(CheckFunc check) { return rules.push_back(CustomRule(std::move(check))), *this; }
// Transforms are kept apart from the rules and all run before them, wherever they stand in the
// chain: MinLength(3).Trim() measures the trimmed text.
FieldRule& FieldRule::Trim() { return transforms.push_back(TextTransform(TrimText)), *this; }
FieldRule& FieldRule::ToLower() { return transforms.push_back(TextTransform(Utf8Lower)), *this; }
FieldRule& FieldRule::ToUpper() { return transforms.push_back(TextTransform(Utf8Upper)), *this; }
FieldRule& FieldRule::ToCamelCase() { return transforms.push_back(TextTransform(CamelCase)), *this; }
FieldRule& FieldRule::ToSnakeCase() { return transforms.push_back(TextTransform(SnakeCase)), *this; }
FieldRule& FieldRule::ToPascalCase() { return transforms.push_back(TextTransform(PascalCase)), *this; }
FieldRule& FieldRule::Transform(TransformFunc f) { return transforms.push_back(std::move(f)), *this; }
// Replaces the message of every failure of this field, including a missing value. An empty text
// brings the default messages back.
FieldRule& FieldRule::ErrorMessage(std::string text) {
  message = std::move(text);
  return *this;
}

Result<Json> FieldRule::Apply(const Json& value) const {
  // Tests the value as sent, before the transforms. An empty optional value is returned as it is,
  // so neither transforms nor rules see it.
  if (IsEmptyValue(value)) {
    if (required) return Fail(message.empty() ? fmt::format("{} is required", name) : message);
    return value;
  }
  // Transforms work on a copy, so the caller's data stays unchanged, and each one receives the
  // result of the one before.
  Json v = value;
  for (const auto& t : transforms)
    if (t) v = t(v);
  for (const auto& rule : rules) {
    auto s = rule->Validate(v);
    if (!s) return Fail(message.empty() ? fmt::format("{}: {}", name, s.error().message()) : message);
  }
  return v;
}

FieldRule& ConditionalRule::Then(std::string target) {
  FieldRule rule(target);
  // The field and the expected value are copied, so Then can be called again for the same
  // condition. The returned reference is the stored rule, so the chained calls that follow change
  // the validator itself.
  validator_->conditionals_.push_back(ConditionalFieldRule{field_, expected_, std::move(target), std::move(rule)});
  return validator_->conditionals_.back().rule;
}

FieldRule& Validator::Field(std::string name) {
  FieldRule rule(name);
  // Naming a field twice replaces its earlier rule, with the rules and transforms collected so
  // far.
  auto [it, inserted] = fields_.insert_or_assign(std::move(name), std::move(rule));
  return it->second;
}

ConditionalRule Validator::When(std::string field, Json expected) {
  // The result holds a pointer to this validator and must not be used after the validator is gone.
  return ConditionalRule(this, std::move(field), std::move(expected));
}

ValidationResult Validator::Validate(const Json& data) const {
  static const Json kNull;
  // A missing key reads as null, and so does each field when data is not an object. Required
  // fields then fail and optional ones appear as null in the cleaned object. The null is static
  // because a reference to it is returned.
  auto lookup = [&](const std::string& key) -> const Json& {
    if (!data.is_object()) return kNull;
    auto it = data.find(key);
    return it == data.end() ? kNull : *it;
  };
  ValidationResult result;
  Json cleaned = Json::object();
  for (const auto& [name, rule] : fields_) {
    auto r = rule.Apply(lookup(name));
    if (r)
      cleaned[name] = std::move(*r);
    else
      result.errors[name] = r.error().message();
  }
  for (const auto& c : conditionals_) {
    if (!data.is_object()) break;
    auto it = data.find(c.condition_field);
    // The condition looks at the raw input, not at the cleaned value, and must match in kind too:
    // a number from a JSON body needs an expected value of 1.0, not 1.
    if (it == data.end() || !SameValue(*it, c.expected)) continue;
    auto r = c.rule.Apply(lookup(c.target_field));
    if (r) {
      // Replaces what a plain rule for the same field stored. An error that rule recorded stays,
      // even when the conditional rule passes.
      cleaned[c.target_field] = std::move(*r);
    } else {
      result.errors[c.target_field] = r.error().message();
    }
  }
  // Set only when nothing failed, so callers never get a partly checked object.
  if (result.errors.empty()) result.cleaned = std::move(cleaned);
  return result;
}

namespace {

// Numbers in a JSON body are 64-bit floats, as the rules expect.
void NumbersToFloat(Json& v) {
  // True for unsigned integers as well. Integers beyond 2^53 may be rounded: 9007199254740993
  // becomes 9007199254740992.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& e : v) NumbersToFloat(e);
  }
}

Result<Json> ParseObject(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed) return Fail(parsed.error());
  // A body of "null" counts as an object without fields, so it fails only through the required
  // ones.
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) {
    std::string kind = parsed->is_array()     ? "array"
                       : parsed->is_string()  ? "string"
                       : parsed->is_boolean() ? "bool"
                                              : "number";
    return Failf("cannot unmarshal {} into an object", kind);
  }
  NumbersToFloat(*parsed);
  return std::move(*parsed);
}

}  // namespace

ValidationResult Validator::ValidateJSON(std::string_view text) const {
  auto obj = ParseObject(text);
  if (!obj) {
    ValidationResult r;
    // Parse failures have no field, so they are filed under "_error"; cleaned stays unset.
    r.errors["_error"] = "invalid JSON: " + obj.error().message();
    return r;
  }
  return Validate(*obj);
}

// Prints the entries in the order of the map, for example "map[age:age is required]".
std::string FormatValidationErrors(const ValidationErrors& errors) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, message] : errors) {
    if (!first) out += " ";
    first = false;
    out += name + ":" + message;
  }
  return out + "]";
}

// Reading, parsing and validating each fail with their own prefix, and the first failure ends the
// call. All field errors are folded into one text; use ValidateJSON to get them by field.
Result<Json> Validator::ValidateRequest(Request& request) const {
  auto body = request.Body();
  if (!body) return WrapFail("failed to read body: ", body.error());
  auto obj = ParseObject(*body);
  if (!obj) return WrapFail("invalid JSON: ", obj.error());
  auto r = Validate(*obj);
  if (!r.ok()) return Failf("validation errors: {}", FormatValidationErrors(r.errors));
  return std::move(*r.cleaned);
}

}  // namespace tolvu::api
