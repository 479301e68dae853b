/*
 * Builds one validator per kind of request body and hands them out by const reference. They all
 * live in a single Registry, constructed by the first call to Validators, which
 * InitRequestValidators can trigger early. The accessors merely pick a member, so a new validator
 * needs a Registry member, its rules in the constructor and an accessor.
 */
#include "models/request_validators.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "foundation/strings.hpp"

namespace tolvu::models {

namespace {

using api::Validator;

// Every spelling of a type in upper and lower case letters.
std::vector<std::string> CaseVariants(std::string_view upper) {
  // Starts with one empty prefix; with an empty list the loop would have nothing to extend. Each
  // letter doubles the list, so "NS" yields "NS", "Ns", "nS" and "ns", and a five-letter type
  // yields 32.
  std::vector<std::string> out{""};
  for (char c : upper) {
    std::vector<std::string> next;
    for (const auto& prefix : out) {
      next.push_back(prefix + c);
      char lower = AsciiLower(c);
      // A character without a lower case form is added once, which avoids duplicate spellings.
      if (lower != c) next.push_back(prefix + lower);
    }
    out = std::move(next);
  }
  return out;
}

// Ties the check of "value" to the "type" sent beside it, with one conditional rule per spelling:
// 122 for the ten types. A must hold an IPv4 address, AAAA an IPv6 address, and the others a
// non-empty string.
void AddRecordValueRules(Validator& v) {
  const char* types[] = {"A", "AAAA", "ALIAS", "CNAME", "MX", "NS", "TXT", "SOA", "SRV", "PTR"};
  for (const char* type : types) {
    for (const auto& spelling : CaseVariants(type)) {
      auto& rule = v.When("type", Json(spelling)).Then("value");
      // Wrapping in string_view compares the text; comparing the bare pointers would not.
      if (std::string_view(type) == "A")
        rule.IPv4();
      else if (std::string_view(type) == "AAAA")
        rule.IPv6();
      else
        rule.String().MinLength(1);
    }
  }
}

// Create and update differ only in whether name and type must be present; the limits below apply
// to both. The name reference is used after further Field calls, so Field has to return references
// that stay valid as fields are added.
void TokenFields(Validator& v, bool create) {
  auto& name = v.Field("name");
  auto& type = v.Field("type");
  if (create) {
    name.Required();
    type.Required();
  } else {
    name.Optional();
    type.Optional();
  }
  name.String().MinLength(1).MaxLength(255);
  type.String().Enum("read", "write", "master");
  v.Field("expiresAt").Optional().String().DateTime();
}

struct Registry {
  Validator cloud_join, cloud_leave, token_create, token_update, dns_create, dns_update, record_create, record_update,
      volume_create, volume_update;

  Registry() {
    cloud_join.Field("apiUrl").Required().String().MinLength(3).MaxLength(255);
    cloud_join.Field("joinToken").Required().String().MinLength(1).MaxLength(255);

    TokenFields(token_create, true);
    TokenFields(token_update, false);

    dns_create.Field("domain").Required().String().MinLength(3).MaxLength(255);
    dns_update.Field("domain").String().MinLength(3).MaxLength(255);

    record_create.Field("name").Required().String().MaxLength(255).Trim();
    record_create.Field("type").Required().String().ToUpper();
    record_create.Field("value").Required().String().MaxLength(1024);
    record_create.Field("ttl").Number().Min(0).Max(2147483647);
    AddRecordValueRules(record_create);

    record_update.Field("name").String().MaxLength(255).Trim();
    record_update.Field("value").String().MaxLength(1024);
    record_update.Field("ttl").Number().Min(0).Max(2147483647);
    record_update.Field("priority").Number().Min(0).Max(65535);
    // The update validator has no rule for "type" itself, yet these conditions still look at it to
    // choose the check for "value".
    AddRecordValueRules(record_update);

    volume_create.Field("name").Required().String().MinLength(1).MaxLength(64);
    volume_create.Field("type").String();
    volume_create.Field("sizeGb").Number().Min(0);
    volume_update.Field("type").String();
    volume_update.Field("sizeGb").Number().Min(0);
  }
};

// The static makes construction happen once even under concurrent first calls, and const keeps the
// shared rules from being changed afterwards.
const Registry& Validators() {
  static const Registry registry;
  return registry;
}

}  // namespace

void InitRequestValidators() { (void)Validators(); }

const Validator& CloudJoinValidator() { return Validators().cloud_join; }
const Validator& CloudLeaveValidator() { return Validators().cloud_leave; }
const Validator& ApiTokenCreateValidator() { return Validators().token_create; }
const Validator& ApiTokenUpdateValidator() { return Validators().token_update; }
const Validator& DnsCreateValidator() { return Validators().dns_create; }
const Validator& DnsUpdateValidator() { return Validators().dns_update; }
const Validator& DnsRecordCreateValidator() { return Validators().record_create; }
const Validator& DnsRecordUpdateValidator() { return Validators().record_update; }
const Validator& VolumeCreateValidator() { return Validators().volume_create; }
const Validator& VolumeUpdateValidator() { return Validators().volume_update; }

}  // namespace tolvu::models
