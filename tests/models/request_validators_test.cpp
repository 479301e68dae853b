/*
 * Feeds request bodies to the volume, API token, cloud and DNS validators, and plain strings to
 * ValidateId and ValidateDomain, and compares the exact error texts. Most body checks are rows of
 * a table that RunCases sends through ValidateJSON, matching the whole error set and, where a row
 * gives it, the text of the cleaned object. Two further tests go round the table: one calls
 * Validate on Json values built in place, the other goes through ValidateRequest, which joins the
 * field errors into one message. No state is shared between tests, so a row can be added or moved
 * freely.
 */
#include "models/request_validators.hpp"

#include <gtest/gtest.h>

#include "api/request.hpp"
#include "foundation/strings.hpp"
#include "models/identifier_checks.hpp"
#include "models_test_env.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::models {
namespace {

using api::Validator;

// One row of a validator table. The errors are compared as a whole set, so a row fails on an extra
// error as well as on a missing one.
struct Case {
  std::string name;
  const Validator* validator;
  std::string body;
  api::ValidationErrors errors;  // empty: passes
  std::string cleaned;           // when given: the cleaned object's text
};

// A wrong error set is noted and the loop goes on to the next row. A missing cleaned object
// returns from this function at once, skipping the rows left, because it could not be dereferenced
// on the next line.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = c.validator->ValidateJSON(c.body);
    EXPECT_EQ(r.errors, c.errors) << c.name << ": " << c.body;
    // An empty text means the cleaned object is not compared, so a row that expects an object
    // without fields has to say "{}", as the "leave" row does.
    if (!c.cleaned.empty()) {
      ASSERT_TRUE(r.cleaned) << c.name;
      EXPECT_EQ(JsonWrite(*r.cleaned), c.cleaned) << c.name;
    }
  }
}

TEST(RequestValidators, Volumes) {
  const auto* create = &VolumeCreateValidator();
  const auto* update = &VolumeUpdateValidator();
  // Sits exactly on the name limit: 64 bytes pass, and the next row adds one x inside the JSON
  // text to make 65.
  std::string n64(64, 'n');
  // A size may come as a number or as numeric text ("10" passes), but true is refused. Optional
  // fields that were not sent appear as null in the cleaned object, while a field the validator
  // does not know, such as name on update, is dropped without an error.
  RunCases({
      {"64-byte name", create, R"({"name":")" + n64 + R"("})", {}, ""},
      {"65-byte name", create, R"({"name":")" + n64 + R"(x"})", {{"name", "name: must be at most 64 characters"}}, ""},
      {"only a name", create, R"({"name":"data"})", {}, R"({"name":"data","sizeGb":null,"type":null})"},
      {"no name", create, R"({"type":"local"})", {{"name", "name is required"}}, ""},
      {"name not text", create, R"({"name":5})", {{"name", "name: must be a string"}}, ""},
      {"type not text", create, R"({"name":"a","type":1})", {{"type", "type: must be a string"}}, ""},
      {"negative size", create, R"({"name":"a","sizeGb":-1})", {{"sizeGb", "sizeGb: must be at least 0"}}, ""},
      {"zero size", create, R"({"name":"a","sizeGb":0})", {}, ""},
      {"size as text", create, R"({"name":"a","sizeGb":"10"})", {}, ""},
      {"size not a number", create, R"({"name":"a","sizeGb":true})", {{"sizeGb", "sizeGb: must be a number"}}, ""},
      {"update ignores name", update, R"({"name":"x"})", {}, R"({"sizeGb":null,"type":null})"},
  });
}

TEST(RequestValidators, ApiTokensAndCloud) {
  const auto* create = &ApiTokenCreateValidator();
  const auto* update = &ApiTokenUpdateValidator();
  // Two missing fields give two errors from one call. Token types match by exact case, so "READ"
  // is refused where "read" would pass. The leave validator takes any field and cleans to an empty
  // object, yet the body must still be an object: an array is reported under the key _error, since
  // no field can carry it.
  RunCases({
      {"token", create, R"({"name":"ci","type":"write","expiresAt":"2030-01-01T00:00:00Z"})", {}, ""},
      {"token without expiry", create, R"({"name":"ci","type":"master"})", {}, ""},
      {"token missing fields", create, "{}", {{"name", "name is required"}, {"type", "type is required"}}, ""},
      {"token bad type",
       create,
       R"({"name":"ci","type":"admin"})",
       {{"type", "type: must be one of: read, write, master"}},
       ""},
      {"token bad expiry",
       create,
       R"({"name":"ci","type":"read","expiresAt":"tomorrow"})",
       {{"expiresAt", "expiresAt: must be a valid datetime (RFC3339 format)"}},
       ""},
      {"token long name",
       create,
       R"({"name":")" + std::string(256, 'x') + R"(","type":"read"})",
       {{"name", "name: must be at most 255 characters"}},
       ""},
      {"update empty", update, "{}", {}, ""},
      {"update bad type", update, R"({"type":"READ"})", {{"type", "type: must be one of: read, write, master"}}, ""},
      {"join", &CloudJoinValidator(), R"({"apiUrl":"https://x","joinToken":"t"})", {}, ""},
      {"join without url", &CloudJoinValidator(), R"({"joinToken":"t"})", {{"apiUrl", "apiUrl is required"}}, ""},
      {"join short url",
       &CloudJoinValidator(),
       R"({"apiUrl":"ab","joinToken":"t"})",
       {{"apiUrl", "apiUrl: must be at least 3 characters"}},
       ""},
      {"leave", &CloudLeaveValidator(), R"({"anything":1})", {}, "{}"},
      {"leave not an object",
       &CloudLeaveValidator(),
       "[1]",
       {{"_error", "invalid JSON: cannot unmarshal array into an object"}},
       ""},
  });
}

TEST(RequestValidators, DnsZonesAndRecords) {
  const auto* zone = &DnsCreateValidator();
  const auto* create = &DnsRecordCreateValidator();
  const auto* update = &DnsRecordUpdateValidator();
  // Used for both sides of the limit. With two spaces before and after it the text is 259 bytes
  // and still passes, so trimming comes before the length check; with one more n it is 256 and
  // fails.
  std::string name255(255, 'n');
  // An empty value counts as missing on create but is accepted on update for text types. The ttl
  // row is one above 2147483647, and the message prints that limit in exponent form. An IPv4
  // address mapped into IPv6 does not pass for AAAA. A type outside the known ones, such as caa,
  // passes with its value unchecked against an address form. The update row for MX shows that type
  // steers the check but is left out of the cleaned object.
  RunCases({
      {"zone", zone, R"({"domain":"example.com"})", {}, ""},
      {"zone short", zone, R"({"domain":"ab"})", {{"domain", "domain: must be at least 3 characters"}}, ""},
      {"zone missing", zone, "{}", {{"domain", "domain is required"}}, ""},
      {"zone update optional", &DnsUpdateValidator(), "{}", {}, ""},
      {"A record", create, R"({"name":"www","type":"A","value":"192.0.2.1","ttl":300})", {}, ""},
      {"A with IPv6",
       create,
       R"({"name":"www","type":"A","value":"2001:db8::1"})",
       {{"value", "value: must be a valid IPv4 address"}},
       ""},
      {"AAAA with IPv4",
       create,
       R"({"name":"www","type":"AAAA","value":"192.0.2.1"})",
       {{"value", "value: must be a valid IPv6 address"}},
       ""},
      {"AAAA with mapped IPv4",
       create,
       R"({"name":"www","type":"AAAA","value":"::ffff:192.0.2.1"})",
       {{"value", "value: must be a valid IPv6 address"}},
       ""},
      // A type sent in lower case is checked as its upper-case type.
      {"lower-case a with a non-address",
       create,
       R"({"name":"www","type":"a","value":"not-an-ip"})",
       {{"value", "value: must be a valid IPv4 address"}},
       ""},
      {"mixed-case aAaA with IPv4",
       create,
       R"({"name":"www","type":"aAaA","value":"192.0.2.1"})",
       {{"value", "value: must be a valid IPv6 address"}},
       ""},
      {"lower-case a with an address",
       create,
       R"({"name":"www","type":"a","value":"192.0.2.1"})",
       {},
       R"({"name":"www","ttl":null,"type":"A","value":"192.0.2.1"})"},
      {"TXT empty on create", create, R"({"name":"t","type":"TXT","value":""})", {{"value", "value is required"}}, ""},
      {"TXT empty on update", update, R"({"type":"TXT","value":""})", {}, ""},
      {"cname empty on update", update, R"({"type":"cname","value":""})", {}, ""},
      {"cname number on update", update, R"({"type":"cname","value":5})", {{"value", "value: must be a string"}}, ""},
      {"negative ttl",
       create,
       R"({"name":"t","type":"TXT","value":"x","ttl":-1})",
       {{"ttl", "ttl: must be at least 0"}},
       ""},
      {"ttl as text", create, R"({"name":"t","type":"TXT","value":"x","ttl":"300"})", {}, ""},
      {"ttl too large",
       create,
       R"({"name":"t","type":"TXT","value":"x","ttl":2147483648})",
       {{"ttl", "ttl: must be at most 2.147483647e+09"}},
       ""},
      {"priority too large", update, R"({"priority":65536})", {{"priority", "priority: must be at most 65535"}}, ""},
      {"trimmed long name", create, R"({"name":"  )" + name255 + R"(  ","type":"NS","value":"ns1"})", {}, ""},
      {"too long name",
       create,
       R"({"name":")" + name255 + R"(n","type":"NS","value":"ns1"})",
       {{"name", "name: must be at most 255 characters"}},
       ""},
      {"unknown type", create, R"({"name":"x","type":"caa","value":"v"})", {}, ""},
      {"update type not cleaned",
       update,
       R"({"type":"MX","value":"mail"})",
       {},
       R"({"name":null,"priority":null,"ttl":null,"value":"mail"})"},
  });
}

// Every text type, spelt in upper or lower case: a value that is not text is
// refused on update, and a create body cleans to the upper-case type name.
TEST(RequestValidators, DnsTextTypes) {
  for (std::string type : {"ALIAS", "CNAME", "MX", "NS", "TXT", "SOA", "SRV", "PTR"}) {
    std::string lower = AsciiLower(type);
    for (const auto& spelling : {type, lower}) {
      // The number is passed as a double in a Json value, so the text check is reached without
      // parsing a body. The type must be present, as it selects the check for value.
      auto number = DnsRecordUpdateValidator().Validate(Json{{"type", spelling}, {"value", 5.0}});
      EXPECT_EQ(number.errors, (api::ValidationErrors{{"value", "value: must be a string"}})) << spelling;
      auto ok = DnsRecordCreateValidator().Validate(Json{{"name", "x"}, {"type", spelling}, {"value", "v"}});
      EXPECT_TRUE(ok.ok()) << spelling;
      // Compared with the upper-case name for both spellings: "cname" must come out as "CNAME".
      EXPECT_EQ((*ok.cleaned)["type"], type) << spelling;
    }
  }
}

TEST(RequestValidators, ValidateRequestReportsAllFieldsSorted) {
  // The body lacks name and has a bad value and a bad ttl, in that order, so the sorted message
  // (name, ttl, value) differs from the order in which the fields were sent.
  test::MemoryRequest m("POST", "/v2/dns/example.com/records", R"({"type":"A","value":"x","ttl":-5})");
  auto req = api::AcquireRequest(&m.in);
  auto r = DnsRecordCreateValidator().ValidateRequest(**req);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "validation errors: map[name:name is required ttl:ttl: must be at least 0 value:value: must be a valid IPv4 "
      "address]");
}

TEST(IdentifierChecks, ValidateId) {
  const std::string bad_format = "invalid ID format: cannot contain space, slash, backslash, or null characters";
  std::string two_byte;
  for (int i = 0; i < 40; ++i) two_byte += "\xc3\xa9";  // 40 characters, 80 bytes
  // Local to the test, hiding the table row type above; an empty error means the ID passes. The
  // row with a null byte gives its length of 3, because a plain C string would end at the null and
  // leave "a", a valid ID. The two_byte row shows that the limit counts bytes, although its
  // message says characters.
  struct Case {
    std::string id, error;
  } cases[] = {
      {"", "ID cannot be empty"},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "ID cannot exceed 64 characters"},
      {std::string(65, '/'), "ID cannot exceed 64 characters"},  // length comes before the pattern
      {two_byte, "ID cannot exceed 64 characters"},
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a2b3c4d5e6f", ""},
      {"sub.example-site.com", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"a/b", bad_format},
      {"a\\b", bad_format},
      {std::string("a\0b", 3), bad_format},
      {"a b", bad_format},
      {"a\tb", bad_format},
      {"a\rb", bad_format},
      {"a\nb", bad_format},
      {"a\fb", bad_format},
      {"a\vb", ""},  // not white space in the pattern's sense
  };
  for (const auto& c : cases) {
    auto s = ValidateId(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.id;
    } else {
      // Stops here if the ID passed, as there is no error to read then.
      ASSERT_FALSE(s) << c.id;
      EXPECT_EQ(s.error().message(), c.error) << c.id;
    }
  }
}

// The length limit is for the whole name: 255 bytes pass and 256 do not, while a 64-byte label is
// accepted. "example..com" is made of permitted characters, so it gets the separate message about
// the double dot rather than the format one. Leading and trailing single dots and a star in any
// place are let through.
TEST(IdentifierChecks, ValidateDomain) {
  struct Case {
    std::string domain, error;
  } cases[] = {
      {"", "domain cannot be empty"},
      {"example.com", ""},
      {"*.example.com", ""},
      {".leading.and.trailing.", ""},
      {"a*b", ""},
      {std::string(64, 'a') + ".com", ""},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "invalid domain format"},
      {"exa mple.com", "invalid domain format"},
      {"example.com/path", "invalid domain format"},
      {"ex_ample.com", "invalid domain format"},
      {"\xc3\xa9.com", "invalid domain format"},
      {"example..com", "domain contains invalid pattern: .."},
  };
  for (const auto& c : cases) {
    auto s = ValidateDomain(c.domain);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.domain;
    } else {
      ASSERT_FALSE(s) << c.domain;
      EXPECT_EQ(s.error().message(), c.error) << c.domain;
    }
  }
}

}  // namespace
}  // namespace tolvu::models
