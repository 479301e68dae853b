#pragma once
// The rule kinds of the validation framework. A value is a decoded JSON value;
// numbers parsed from JSON are floats, while program code may put integers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace re2 {
class RE2;
}

namespace tolvu::api {

class Validator;

class ValidationRule {
 public:
  virtual ~ValidationRule() = default;
  virtual std::string String() const = 0;                // the kind's name ("minLength")
  virtual Status Validate(const Json& value) const = 0;  // the error text is the rule's message
};
using RulePtr = std::shared_ptr<const ValidationRule>;

using CheckFunc = std::function<Status(const Json&)>;

RulePtr RequiredRule();
RulePtr StringRule();
RulePtr NotStringRule();
RulePtr NumberRule();
RulePtr NotNumberRule();
RulePtr EmailRule();
RulePtr DomainRule();
RulePtr MinLengthRule(int64_t min);
RulePtr MaxLengthRule(int64_t max);
RulePtr MinRule(double min);
RulePtr MaxRule(double max);
// The pattern must compile (the program ends otherwise: patterns are fixed texts).
RulePtr RegexRule(std::string_view pattern);
RulePtr NoRegexRule(std::string_view pattern);
RulePtr DecimalRule(int64_t places);
RulePtr EnumRule(std::vector<Json> values);
RulePtr NotEnumRule(std::vector<Json> values);
RulePtr DateRule();
RulePtr DateTimeRule();
RulePtr BoolRule();
RulePtr IPv4Rule();
RulePtr IPv6Rule();
RulePtr IPRule();
RulePtr URLRule();
RulePtr UUIDRule();
RulePtr ArrayRule();
RulePtr ObjectRule(const Validator& nested);
RulePtr CustomRule(CheckFunc check);

// Same kind and same value: a float never equals an integer, texts compare exactly.
bool SameValue(const Json& a, const Json& b);
// "%v" of a float: shortest form, exponent form below 1e-4 and from 1e6 on ("1e+06").
std::string FormatFloatV(double v);
// "%v" of any value as the messages print it.
std::string FormatValueV(const Json& v);
// Finite 64-bit float from text, or the parser's description of the fault.
Result<double> ParseFloatText(std::string_view s);

}  // namespace tolvu::api
