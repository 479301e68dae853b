/*
 * Checks the stored form of a value from both sides: the encoder against the general JSON writer,
 * and the quick decoder against the slow one. Comparing two routes catches a difference in
 * escaping or time format, while fixed texts pin down the form itself.
 */
#include "store/stored_value.hpp"

#include <gtest/gtest.h>

#include "foundation/json.hpp"

namespace tolvu::store {
namespace {

TEST(StoredValueTest, EncoderMatchesTheJsonWriter) {
  StoredValue v;
  // The length is given because the text starts with a zero byte; without it the string would end
  // up empty.
  v.value = std::string("\x00\x01<>&\xff", 6);
  v.created_at = Time::FromUnix(1700000000, 123456789);
  v.updated_at = Time::FromUnix(1700000001, 100000000);
  // Holds a quote, the HTML characters, U+2028 and a lone 0xff, which is not valid UTF-8.
  v.server_id = "srv \"<&>\" \xe2\x80\xa8 \xff";
  v.expires_at = Time::FromUnix(1800000000);
  EXPECT_EQ(EncodeStoredValue(v), JsonWrite(StoredValueToJson(v)));
  StoredValue absent;
  EXPECT_EQ(EncodeStoredValue(absent), JsonWrite(StoredValueToJson(absent)));
  EXPECT_EQ(EncodeStoredValue(absent),
            "{\"value\":null,\"createdAt\":\"0001-01-01T00:00:00Z\",\"updatedAt\":\"0001-01-01T00:00:00Z\","
            "\"deletedAt\":\"0001-01-01T00:00:00Z\",\"serverId\":\"\",\"expiresAt\":\"0001-01-01T00:00:00Z\"}");
}

// The quick reader and the general parser agree on every form, including the
// ones only the general parser handles (escapes, other member orders).
TEST(StoredValueTest, QuickAndGeneralDecodingAgree) {
  StoredValue v;
  v.value = "hello";
  v.created_at = Time::FromUnix(1700000000, 5);
  v.updated_at = Time::FromUnix(1700000000, 6);
  v.server_id = "a<b";
  // The third text leaves out deletedAt and expiresAt and still has to equal v, so missing members
  // keep their defaults and unknown ones are skipped.
  const std::vector<std::string> texts = {
      EncodeStoredValue(v),
      R"({"createdAt":"2023-11-14T22:13:20.000000005Z","deletedAt":"0001-01-01T00:00:00Z","expiresAt":"0001-01-01T00:00:00Z","serverId":"a\u003cb","updatedAt":"2023-11-14T22:13:20.000000006Z","value":"aGVsbG8="})",
      " { \"value\" : \"aGVsbG8=\" , \"serverId\" : \"a<b\", \"createdAt\":\"2023-11-14T22:13:20.000000005Z\", "
      "\"updatedAt\":\"2023-11-14T22:13:20.000000006Z\", \"extra\": \"ignored\" } ",
  };
  for (const auto& t : texts) {
    auto quick = DecodeStoredValue(t);
    auto general = DecodeStoredValueSlow(t);
    ASSERT_TRUE(quick.has_value()) << t;
    ASSERT_TRUE(general.has_value()) << t;
    EXPECT_EQ(*quick, *general) << t;
    EXPECT_EQ(*quick, v) << t;
  }
  // In turn: empty, cut short, not an object, wrong type, bad base64, bad time, and text after the
  // end.
  for (const char* bad : {"", "{", "[]", "{\"value\":5}", "{\"value\":\"!!\"}", "{\"createdAt\":\"yesterday\"}",
                          "{\"value\":\"aGk=\"} trailing"}) {
    EXPECT_FALSE(DecodeStoredValue(bad).has_value()) << bad;
  }
  auto null_value = DecodeStoredValue(R"({"value":null,"deletedAt":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(null_value.has_value());
  EXPECT_FALSE(null_value->value.has_value());
  EXPECT_TRUE(null_value->IsTombstone());
}

}  // namespace
}  // namespace tolvu::store
