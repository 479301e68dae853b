#pragma once
// Declarative request-body validation: per-field chains of transforms and
// rules, plus rules that apply when another field holds a given value.
// Validators are built at start-up and only read afterwards.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/validation_rules.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tolvu::api {

class Request;
class Validator;

using TransformFunc = std::function<Json(const Json&)>;

class FieldRule {
 public:
  std::string name;
  std::vector<RulePtr> rules;
  bool required = false;
  std::string message;  // replaces every failure text of this field when set
  std::vector<TransformFunc> transforms;

  explicit FieldRule(std::string field_name = {}) : name(std::move(field_name)) {}

  FieldRule& Required();
  FieldRule& Optional();
  FieldRule& String();
  FieldRule& NotString();
  FieldRule& Number();
  FieldRule& NotNumber();
  FieldRule& Email();
  FieldRule& Domain();
  FieldRule& MinLength(int64_t n);
  FieldRule& MaxLength(int64_t n);
  FieldRule& Min(double v);
  FieldRule& Max(double v);
  FieldRule& Regex(std::string_view pattern);
  FieldRule& NoRegex(std::string_view pattern);
  FieldRule& Decimal(int64_t places);
  template <typename... V>
  FieldRule& Enum(V&&... values) {
    return EnumValues({Json(std::forward<V>(values))...});
  }
  template <typename... V>
  FieldRule& NotEnum(V&&... values) {
    return NotEnumValues({Json(std::forward<V>(values))...});
  }
  FieldRule& EnumValues(std::vector<Json> values);
  FieldRule& NotEnumValues(std::vector<Json> values);
  FieldRule& Date();
  FieldRule& DateTime();
  FieldRule& Bool();
  FieldRule& IPv4();
  FieldRule& IPv6();
  FieldRule& IP();
  FieldRule& URL();
  FieldRule& UUID();
  FieldRule& Array();
  FieldRule& Object(const Validator& nested);
  FieldRule& Custom(CheckFunc check);
  FieldRule& Trim();
  FieldRule& ToLower();
  FieldRule& ToUpper();
  FieldRule& ToCamelCase();
  FieldRule& ToSnakeCase();
  FieldRule& ToPascalCase();
  FieldRule& Transform(TransformFunc f);
  FieldRule& ErrorMessage(std::string text);

  // The value after transforms, or the field's failure text.
  Result<Json> Apply(const Json& value) const;
};

struct ConditionalFieldRule {
  std::string condition_field;
  Json expected;
  std::string target_field;
  FieldRule rule;
};

class ConditionalRule {
 public:
  FieldRule& Then(std::string target);

 private:
  friend class Validator;
  ConditionalRule(Validator* v, std::string field, Json expected)
      : validator_(v), field_(std::move(field)), expected_(std::move(expected)) {}
  Validator* validator_;
  std::string field_;
  Json expected_;
};

// Field name -> message, in ascending name order.
using ValidationErrors = std::map<std::string, std::string>;

struct ValidationResult {
  std::optional<Json> cleaned;  // absent when there are errors
  ValidationErrors errors;
  bool ok() const { return errors.empty(); }
};

class Validator {
 public:
  Validator() = default;
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;
  // Movable while it is being built; one handed to FieldRule::Object is
  // referred to and must stay where it is.
  Validator(Validator&&) = default;
  Validator& operator=(Validator&&) = default;

  FieldRule& Field(std::string name);
  ConditionalRule When(std::string field, Json expected);

  ValidationResult Validate(const Json& data) const;
  // Errors under "_error" when the text is not one JSON object.
  ValidationResult ValidateJSON(std::string_view text) const;
  // Reads the body (through the request's size limit), parses and validates:
  // "failed to read body: ...", "invalid JSON: ...", "validation errors: map[a:... b:...]".
  Result<Json> ValidateRequest(Request& request) const;

  const std::map<std::string, FieldRule>& fields() const { return fields_; }

 private:
  friend class ConditionalRule;
  std::map<std::string, FieldRule> fields_;
  std::deque<ConditionalFieldRule> conditionals_;  // references handed out stay valid
};

inline std::unique_ptr<Validator> NewValidator() { return std::make_unique<Validator>(); }

// "map[a:msg b:msg]".
std::string FormatValidationErrors(const ValidationErrors& errors);

// The case transforms on texts (code point aware).
std::string CamelCase(std::string_view s);
std::string PascalCase(std::string_view s);
std::string SnakeCase(std::string_view s);

}  // namespace tolvu::api
