// Content-Length values as the engine reads them: plain digits by its own
// loop, everything else as strtoll has always read them.
#include <gtest/gtest.h>

#include "http/engine_internal.hpp"

namespace tolvu::http {
namespace {

TEST(ContentLength, DigitsAndEverythingElse) {
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"1024", 1024},
      {"000012", 12},
      {"123456789012345678", 123456789012345678},    // the longest read by the loop
      {"1234567890123456789", 1234567890123456789},  // one digit more: strtoll
      {"99999999999999999999", INT64_MAX},           // strtoll saturates
      {"", -1},
      {"-1", -1},
      {"-0", 0},
      {"+5", 5},
      {" 5", 5},
      {"5 ", -1},
      {"12a", -1},
      {"a12", -1},
      {"1.5", -1},
      {std::string("12\0"
                   "3",
                   4),
       12},  // strtoll ends at the first NUL
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentLength(c.value), c.want) << '"' << c.value << '"';
}

}  // namespace
}  // namespace tolvu::http
