/*
 * Fixes the behaviour and exact error texts of a JSON validator at three levels. Single rules are
 * run directly and return a bare message; fields chain rules and transforms in order and put their
 * name before the message; a validator gathers one error per field and hands out a cleaned object
 * when there are none. Conditional rules look at the raw input, before any transform. The last
 * tests cover request bodies, the case transforms and the text form of an error map.
 */
#include "api/validator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/request.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::api {
namespace {

// Runs one rule the way a field does and returns its message ("" on success).
std::string Check(const RulePtr& rule, const Json& v) {
  auto s = rule->Validate(v);
  // The empty text stands for success, so a rule that failed with an empty message would look like
  // a pass here.
  return s ? std::string() : s.error().message();
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ValidationRules, NamesAndMessages) {
  Validator nested;
  nested.Field("port").Required().Number();
  // Each rule must accept good and refuse bad with exactly this message. Some pairs show finer
  // points: the number 1.10 has one decimal place, since a double keeps no trailing zero, while
  // the text "1.100" counts three. An IPv4 address mapped into IPv6 form passes as IPv4 and is
  // refused as IPv6. The boolean rule names the accepted words when a text is wrong, but not for a
  // wrong number.
  struct Case {
    RulePtr rule;
    std::string name;
    Json good;
    Json bad;
    std::string message;
  } cases[] = {
      {RequiredRule(), "required", Json("x"), Json("   "), "field is required"},
      {StringRule(), "string", Json("x"), Json(nullptr), "must be a string"},
      {NotStringRule(), "notString", Json(nullptr), Json("x"), "must not be a string"},
      {NumberRule(), "number", Json("1.5e3"), Json(true), "must be a number"},
      {NotNumberRule(), "notNumber", Json("abc"), Json("12"), "must not be a number"},
      {EmailRule(), "email", Json("a.b+c@example.org"), Json("a@b"), "must be a valid email"},
      {DomainRule(), "domain", Json("sub.example.com"), Json("-bad.com"), "must be a valid domain"},
      {MinLengthRule(3), "minLength", Json("abc"), Json("ab"), "must be at least 3 characters"},
      {MaxLengthRule(2), "maxLength", Json("ab"), Json("abc"), "must be at most 2 characters"},
      {MinRule(1), "min", Json("1.5"), Json(0.5), "must be at least 1"},
      {MaxRule(65535), "max", Json(65535.0), Json(65536), "must be at most 65535"},
      {MaxRule(1e6), "max", Json(1e6), Json(1e6 + 1), "must be at most 1e+06"},
      {MinRule(0.00001), "min", Json(1.0), Json(0.0), "must be at least 1e-05"},
      {MinRule(0.0001), "min", Json(1.0), Json(0.0), "must be at least 0.0001"},
      {RegexRule("^[a-z]+$"), "regex", Json("abc"), Json("ab1"), "must match the required format"},
      {NoRegexRule("[0-9]"), "noRegex", Json("abc"), Json("ab1"), "must not match the pattern"},
      {DecimalRule(2), "decimal", Json(1.10), Json("1.100"), "must have at most 2 decimal places"},
      {EnumRule({Json("read"), Json("write")}), "enum", Json("read"), Json("Read"), "must be one of: read, write"},
      {NotEnumRule({Json("root"), Json(5), Json(2.5)}), "notEnum", Json("user"), Json(2.5),
       "must not be one of: root, 5, 2.5"},
      {DateRule(), "date", Json("2024-02-29"), Json("2023-02-29"), "must be a valid date (YYYY-MM-DD)"},
      {DateTimeRule(), "datetime", Json("2024-01-02T03:04:05Z"), Json("2024-01-02"),
       "must be a valid datetime (RFC3339 format)"},
      {BoolRule(), "bool", Json("YES"), Json(2.0), "must be a boolean"},
      {BoolRule(), "bool", Json(1.0), Json("maybe"), "must be a boolean (true, false, 1, 0, yes, or no)"},
      {IPv4Rule(), "ipv4", Json("::ffff:192.0.2.1"), Json("192.0.2.01"), "must be a valid IPv4 address"},
      {IPv6Rule(), "ipv6", Json("2001:db8::1"), Json("::ffff:192.0.2.1"), "must be a valid IPv6 address"},
      {IPRule(), "ip", Json("192.0.2.1"), Json("fe80::1%eth0"), "must be a valid IPv4 or IPv6 address"},
      {URLRule(), "url", Json("https://example.com:8443/x?y=1"), Json("/just/a/path"),
       "must be a valid URL with scheme and host"},
      {URLRule(), "url", Json("http://[::1]/"), Json("http://bad host%zz/"), "must be a valid URL"},
      {UUIDRule(), "uuid", Json("3F2B8C1E-9D4A-4F6B-8E2C-1A2B3C4D5E6F"), Json("3f2b8c1e-9d4a-4f6b-8e2c"),
       "must be a valid UUID"},
      {ArrayRule(), "array", Json::array(), Json::object(), "must be an array"},
      {ObjectRule(nested), "object", Json{{"port", 80.0}}, Json::array(), "must be an object"},
      {ObjectRule(nested), "object", Json{{"port", 80.0}}, Json{{"port", "x"}},
       // The nested field's own text already names it.
       "port: port: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {CustomRule([](const Json& v) -> Status { return v == Json("ok") ? Ok() : Fail("not ok"); }), "custom",
       Json("ok"), Json("no"), "not ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule->String(), c.name);
    EXPECT_EQ(Check(c.rule, c.good), "") << c.name << " " << c.good.dump();
    EXPECT_EQ(Check(c.rule, c.bad), c.message) << c.name << " " << c.bad.dump();
  }
}

// Every rule here meets every value, so the check for text has to come before a rule's own test.
// This matters most for NoRegexRule and MaxLengthRule, where a value that is not text could
// otherwise slip through as not matching or not too long.
TEST(ValidationRules, TextRulesRefuseNonText) {
  for (const auto& rule :
       {EmailRule(), DomainRule(), MinLengthRule(1), MaxLengthRule(1), RegexRule("x"), NoRegexRule("x"), DateRule(),
        DateTimeRule(), IPv4Rule(), IPv6Rule(), IPRule(), URLRule(), UUIDRule()})
    for (const Json& v : {Json(nullptr), Json(5), Json(1.5), Json(true), Json::array()})
      EXPECT_EQ(Check(rule, v), "must be a string") << rule->String() << " " << v.dump();
}

TEST(ValidationRules, NumbersAndNonFiniteValues) {
  // A text that does not parse: Min says "must be a number", Number passes the parser's text.
  EXPECT_EQ(Check(MinRule(1), Json("abc")), "must be a number");
  EXPECT_EQ(Check(NumberRule(), Json("abc")), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  // A text too large for a double is an error, unlike one too small, which is accepted further
  // down as zero.
  EXPECT_EQ(Check(NumberRule(), Json("1e999")), "strconv.ParseFloat: parsing \"1e999\": value out of range");
  // These are texts that number parsers commonly accept. The bounds of 1e300 and -1e300 are wide
  // on purpose: "Inf" lies above the minimum and "-Inf" below the maximum, and NaN compares false
  // with everything, so a bound alone would not refuse them. The rules must check that the value
  // is finite first.
  for (const char* text : {"NaN", "nan", "Inf", "-Inf", "+infinity"}) {
    EXPECT_NE(Check(NumberRule(), Json(text)), "") << text;
    EXPECT_EQ(Check(MinRule(-1e300), Json(text)), "must be a number") << text;
    EXPECT_EQ(Check(MaxRule(1e300), Json(text)), "must be a number") << text;
    EXPECT_EQ(Check(DecimalRule(2), Json(text)), "must be a number") << text;
    EXPECT_EQ(Check(NotNumberRule(), Json(text)), "") << text;
  }
  for (double d : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(Check(NumberRule(), Json(d)), "must be a number");
    EXPECT_EQ(Check(MinRule(0), Json(d)), "must be a number");
    EXPECT_EQ(Check(MaxRule(0), Json(d)), "must be a number");
  }
  // Integers from program code count like numbers.
  EXPECT_EQ(Check(MinRule(5), Json(int64_t{4})), "must be at least 5");
  EXPECT_EQ(Check(NumberRule(), Json(int64_t{4})), "");
  EXPECT_EQ(Check(NumberRule(), Json("+1.5")), "");
  EXPECT_EQ(Check(NumberRule(), Json("1e-400")), "");  // underflow reads as zero
  EXPECT_EQ(Check(NumberRule(), Json("0x10")), "strconv.ParseFloat: parsing \"0x10\": invalid syntax");
  EXPECT_EQ(Check(NumberRule(), Json(nullptr)), "must be a number");
  // An integer has no decimal places and so passes even a limit of 0.
  EXPECT_EQ(Check(DecimalRule(0), Json(int64_t{12})), "");
  EXPECT_EQ(Check(DecimalRule(3), Json(0.1 + 0.2)), "must have at most 3 decimal places");  // 0.30000000000000004
  EXPECT_EQ(Check(DecimalRule(2), Json(1e21)), "");  // written out plainly, no exponent
  EXPECT_EQ(Check(DecimalRule(2), Json(true)), "must be a number");
}

TEST(ValidationRules, FloatPrinting) {
  // The exponent form starts at 1e6 and below 0.0001: 123456 is written plainly and 1234567 is
  // not. The exponent has at least two digits, and the digits are the fewest that read back as the
  // same double, which is why 0.1 + 0.2 shows its rounding error. Messages of the minimum and
  // maximum rules print their limits in this form.
  struct Case {
    double v;
    std::string text;
  } cases[] = {{65535, "65535"},
               {1e6, "1e+06"},
               {123456, "123456"},
               {1234567, "1.234567e+06"},
               {0.5, "0.5"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {-2.5, "-2.5"},
               {1e21, "1e+21"},
               {1e100, "1e+100"},
               {0, "0"},
               {100, "100"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloatV(c.v), c.text);
}

TEST(ValidationRules, EnumEqualityNeedsSameKind) {
  // Integers, floats and texts are different kinds, and equality across kinds is false even when
  // the values agree. An enum built from integers therefore refuses 1.0 but accepts 2 as an
  // integer.
  auto ints = EnumRule({Json(int64_t{1}), Json(int64_t{2})});
  EXPECT_EQ(Check(ints, Json(1.0)), "must be one of: 1, 2");  // a JSON number is a float
  EXPECT_EQ(Check(ints, Json(int64_t{2})), "");
  auto texts = EnumRule({Json("1")});
  EXPECT_NE(Check(texts, Json(1.0)), "");
  // The boolean rule follows the same line: the float 1.0 passes as true, but the integer 1 does
  // not.
  EXPECT_EQ(Check(BoolRule(), Json(int64_t{1})), "must be a boolean");
  EXPECT_EQ(Check(BoolRule(), Json(nullptr)), "must be a boolean");
}

TEST(ValidationRules, DateTimeLayouts) {
  // With a T between date and time the zone may be there or not; with a space it must be absent. A
  // fraction may follow the seconds in either form.
  for (const char* ok : {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05+02:00", "2024-01-02T03:04:05.123456789-07:30",
                         "2024-01-02T03:04:05", "2024-01-02 03:04:05", "2024-01-02 03:04:05.5", "2024-02-29T00:00:00Z"})
    EXPECT_EQ(Check(DateTimeRule(), Json(ok)), "") << ok;
  // Refused are a missing time, dates that do not exist, hour 24, an offset hour of one digit,
  // missing seconds, a point without digits, a space together with a zone, and a fraction of ten
  // digits where nine is the most.
  for (const char* bad : {"2024-01-02", "2024-13-02T03:04:05Z", "2023-02-29T00:00:00Z", "2024-01-02T24:00:00Z",
                          "2024-01-02T03:04:05+2:00", "2024-01-02T03:04", "2024-01-02T03:04:05.Z",
                          "2024-01-02 03:04:05Z", "2024-01-02T03:04:05.1234567890"})
    EXPECT_EQ(Check(DateTimeRule(), Json(bad)), "must be a valid datetime (RFC3339 format)") << bad;
  // The date needs exactly four, two and two digits with hyphens and a day that exists in that
  // month; surrounding space is not trimmed.
  for (const char* bad : {"2024-1-02", "24-01-02", "2024-04-31", "2024-01-02 ", "2024/01/02"})
    EXPECT_NE(Check(DateRule(), Json(bad)), "") << bad;
}

TEST(FieldRule, RequiredOptionalAndCustomMessage) {
  Validator v;
  v.Field("name").Required().String();
  v.Field("trimmed").Trim().Required();
  v.Field("nick").String().MinLength(3).ToUpper();
  v.Field("note").ToUpper();
  v.Field("code").Required().Regex("^[0-9]+$").ErrorMessage("code must be digits");
  // An empty raw value gives "name is required" without a colon. Three spaces are not empty, so
  // "trimmed" enters its chain, and the rule fails after the trim with its own text behind the
  // field name.
  auto r = v.Validate(Json{{"name", ""}, {"trimmed", "   "}, {"nick", ""}, {"code", "12a"}});
  EXPECT_EQ(r.errors.at("name"), "name is required");
  EXPECT_EQ(r.errors.at("trimmed"), "trimmed: field is required");
  EXPECT_EQ(r.errors.at("code"), "code must be digits");
  EXPECT_FALSE(r.errors.count("nick"));
  // One failing field is enough to withhold the cleaned object, so a caller cannot pick up a
  // half-checked result.
  EXPECT_FALSE(r.cleaned);

  auto missing = v.Validate(Json{{"trimmed", " x "}, {"name", "n"}});
  EXPECT_EQ(missing.errors.at("code"), "code must be digits");  // the custom text replaces "is required" too

  auto ok = v.Validate(Json{{"name", "n"}, {"trimmed", " x "}, {"nick", ""}, {"code", "42"}, {"extra", 1}});
  ASSERT_TRUE(ok.ok()) << FormatValidationErrors(ok.errors);
  const Json& c = *ok.cleaned;
  EXPECT_EQ(c["nick"], "");          // optional empty text passes unchanged, no transform ran
  EXPECT_TRUE(c["note"].is_null());  // absent optional field is present as null
  EXPECT_EQ(c["trimmed"], "x");
  EXPECT_FALSE(c.contains("extra"));  // undeclared keys are not copied
}

TEST(FieldRule, FirstFailingRuleWinsAndTransformsChain) {
  Validator v;
  v.Field("s").String().MaxLength(64);
  v.Field("n")
      .Transform([](const Json& x) { return x.is_string() ? Json(x.get<std::string>() + "!") : x; })
      .ToUpper()
      .Enum("AB!");
  auto r = v.Validate(Json{{"s", std::string(80, 'x')}, {"n", "ab"}});
  EXPECT_EQ(r.errors.at("s"), "s: must be at most 64 characters");
  EXPECT_FALSE(r.errors.count("n"));
  // Forty two-byte characters are 80 bytes.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xc3\xa9";
  // Length is counted in bytes and not in characters, so 40 characters of two bytes each exceed
  // 64.
  EXPECT_EQ(v.Validate(Json{{"s", wide}, {"n", "ab"}}).errors.at("s"), "s: must be at most 64 characters");
  EXPECT_EQ(v.Validate(Json{{"s", 5}, {"n", "ab"}}).errors.at("s"), "s: must be a string");
}

TEST(Validator, BuiltByAFunctionAndMoved) {
  // The validator is returned by value from the function that builds it, so its fields must stay
  // intact on the way out. Being const and static, it also shows that Validate changes nothing in
  // the validator and can be called again and again.
  static const Validator kToken = [] {
    Validator v;
    v.Field("name").Required().String().MinLength(1).MaxLength(255);
    v.Field("type").Required().Enum("read", "write", "master");
    v.Field("expiresAt").DateTime();
    return v;
  }();
  EXPECT_TRUE(kToken.Validate(Json{{"name", "ci"}, {"type", "read"}}).ok());
  // Both faults are reported in one pass, with one error for each field. In the call above, the
  // absent expiresAt is no fault because it is optional.
  EXPECT_EQ(kToken.Validate(Json{{"name", "ci"}, {"type", "admin"}, {"expiresAt", "never"}}).errors,
            (ValidationErrors{{"expiresAt", "expiresAt: must be a valid datetime (RFC3339 format)"},
                              {"type", "type: must be one of: read, write, master"}}));
}

TEST(FieldRule, FieldReplacesEarlierDeclaration) {
  Validator v;
  v.Field("a").Required();
  v.Field("a").String();
  // The second declaration starts from nothing: the Required of the first is gone, so an object
  // without the field passes.
  EXPECT_TRUE(v.Validate(Json::object()).ok());
}

TEST(Validator, ConditionalRulesUseRawValues) {
  Validator v;
  v.Field("type").Required().ToLower().Enum("a", "b");
  v.Field("target").String();
  // One condition can carry rules for several fields, so it is kept in a variable and used twice.
  auto when = v.When("type", "A");
  when.Then("target").Required().IP();
  when.Then("port").Required().Min(1).Max(65535);
  // A second condition may name the same target field with other rules; the value of "type"
  // decides which of them apply.
  v.When("type", "b").Then("target").Required().Domain();

  // Raw "A" matches the condition although the cleaned value is "a".
  auto r = v.Validate(Json{{"type", "A"}, {"target", "example.com"}});
  EXPECT_EQ(r.errors.at("target"), "target: must be a valid IPv4 or IPv6 address");
  // A conditional field is checked for presence as well, although it is not declared outside the
  // condition.
  EXPECT_EQ(r.errors.at("port"), "port is required");
  auto ok = v.Validate(Json{{"type", "A"}, {"target", "192.0.2.1"}, {"port", 80.0}});
  ASSERT_TRUE(ok.ok()) << FormatValidationErrors(ok.errors);
  EXPECT_EQ((*ok.cleaned)["type"], "a");
  // A field known only through a condition is copied into the cleaned object once that condition
  // holds.
  EXPECT_EQ((*ok.cleaned)["port"], 80.0);
  // Lower-case "a" does not meet the condition "A".
  EXPECT_TRUE(v.Validate(Json{{"type", "a"}, {"target", "anything"}}).ok());
  EXPECT_EQ(v.Validate(Json{{"type", "b"}, {"target", "1.2.3.4"}}).errors.at("target"),
            "target: must be a valid domain");
  // The condition compares kinds too: 1 (float) is not "1".
  Validator k;
  k.When("n", Json(1.0)).Then("x").Required();
  EXPECT_FALSE(k.Validate(Json{{"n", 1.0}}).ok());
  EXPECT_TRUE(k.Validate(Json{{"n", "1"}}).ok());
}

TEST(Validator, ValidateJsonParsesFirst) {
  Validator v;
  v.Field("n").Enum(int64_t{1});
  auto bad = v.ValidateJSON("{not json");
  ASSERT_EQ(bad.errors.size(), 1u);
  // The text after the prefix comes from the parser, so only the beginning is compared; rfind with
  // position 0 tests for a prefix. The key "_error" stands alone, as no field is checked after a
  // parse failure.
  EXPECT_EQ(bad.errors.at("_error").rfind("invalid JSON: ", 0), 0u);
  // A JSON null counts as an object without fields here, and the single field is optional.
  EXPECT_TRUE(v.ValidateJSON("null").ok());
  // Every JSON number is a float, so an integer enum refuses it.
  EXPECT_EQ(v.ValidateJSON(R"({"n": 1})").errors.at("n"), "n: must be one of: 1");
}

TEST(Validator, ValidateRequestReport) {
  Validator v;
  v.Field("zeta").Required();
  v.Field("alpha").Required().String();
  v.Field("mid").Number();
  // Request and body live only inside the lambda, so the returned result must stand on its own. r
  // is declared after m and is released first, while the request it refers to still exists.
  auto run = [&](std::string body) {
    test::MemoryRequest m("POST", "/", std::move(body));
    auto r = AcquireRequest(&m.in);
    return v.ValidateRequest(**r);
  };
  auto two = run(R"({"alpha": 5, "mid": "x"})");
  ASSERT_FALSE(two);
  // The fields appear sorted by name and not in the order of declaration, where zeta came first,
  // which keeps the text the same from run to run.
  EXPECT_EQ(two.error().message(),
            "validation errors: map[alpha:alpha: must be a string mid:mid: strconv.ParseFloat: parsing \"x\": invalid "
            "syntax zeta:zeta is required]");
  // An array is valid JSON but not an object, and it gets the same prefix as an empty or a cut-off
  // body.
  for (std::string body : {std::string("[1,2]"), std::string(""), std::string("{")}) {
    auto r = run(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << body << " -> " << r.error().message();
  }
  auto ok = run(R"({"alpha": "a", "zeta": true})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["alpha"], "a");

  // The body goes through the request's size limit.
  auto huge = run("{\"alpha\": \"" + std::string(kDefaultBodyLimit, 'a') + "\"}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "failed to read body: request body exceeds maximum size of 10485760 bytes");
}

TEST(CaseTransforms, AsciiAndNonAscii) {
  // Camel and Pascal case join words at underscores, hyphens and spaces and lower the rest, so an
  // inner capital is lost: "userName" gives "username". Snake case keeps that boundary as
  // "user_name", puts no underscore before a leading capital, and replaces separators one for one,
  // so doubled ones stay doubled. A text of separators alone turns into spaces in camel case and
  // into nothing in Pascal case.
  struct Case {
    std::string in, camel, pascal, snake;
  } cases[] = {
      {"hello_world-again", "helloWorldAgain", "HelloWorldAgain", "hello_world_again"},
      {"userName", "username", "Username", "user_name"},
      {"userNameValue", "usernamevalue", "Usernamevalue", "user_name_value"},
      {"___", "   ", "", "___"},
      {"", "", "", ""},
      {"  two  words ", "twoWords", "TwoWords", "__two__words_"},
      {"\xc3\xa9t\xc3\xa9_\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9\xc3\x89t\xc3\xa9",
       "\xc3\x89t\xc3\xa9\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9_\xc3\xa9t\xc3\xa9"},
      {"\xc3\x89tatCivil", "\xc3\xa9tatcivil", "\xc3\x89tatcivil", "\xc3\xa9tat_civil"},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80",  // привет мир
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\xd0\x9c\xd0\xb8\xd1\x80",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\xd0\x9c\xd0\xb8\xd1\x80",
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82_\xd0\xbc\xd0\xb8\xd1\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CamelCase(c.in), c.camel) << c.in;
    EXPECT_EQ(PascalCase(c.in), c.pascal) << c.in;
    EXPECT_EQ(SnakeCase(c.in), c.snake) << c.in;
  }
  Validator v;
  v.Field("a").ToUpper();
  v.Field("b").Trim().ToLower();
  v.Field("c").ToCamelCase();
  v.Field("d").ToSnakeCase();
  // The literals are split after a hex escape because the escape would otherwise swallow the
  // following letters: in "\xffCd" both C and d are hex digits. The value of "b" starts with a
  // no-break space, which Trim must remove like the ordinary space and the tab.
  auto r = v.Validate(Json{{"a",
                            "stra\xc3\x9f"
                            "e \xc3\xa9"},
                           {"b", "\xc2\xa0 \xc3\x89T\xc3\x89 \t"},
                           {"c", 12.0},
                           {"d",
                            "ab\xff"
                            "Cd"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r.cleaned)["a"],
            "STRA\xc3\x9f"
            "E \xc3\x89");  // no single-character upper form of ß
  EXPECT_EQ((*r.cleaned)["b"], "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ((*r.cleaned)["c"], 12.0);                            // non-texts pass through
  EXPECT_EQ((*r.cleaned)["d"].get<std::string>(), "ab\xff_cd");  // an invalid byte is kept as it is
}

TEST(FormatValidationErrors, SortedMap) {
  // Entries are sorted by key and separated by one space. Values are not quoted, so the space
  // inside "y z" looks the same as a separator, and the text is meant for reading and not for
  // parsing.
  EXPECT_EQ(FormatValidationErrors({{"b", "x"}, {"a", "y z"}}), "map[a:y z b:x]");
  EXPECT_EQ(FormatValidationErrors({}), "map[]");
}

}  // namespace
}  // namespace tolvu::api
