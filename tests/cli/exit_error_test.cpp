// The JSON-mode error exit and the API error carried inside errors.

#include <gtest/gtest.h>

#include "cli/api_error.hpp"
#include "cli/app.hpp"
#include "cli/output.hpp"

namespace tolvu::cli {
namespace {

// Passes hand-built errors to HandleExitError and compares the exit code with the exact text on
// stderr, in JSON and in text mode. An ApiError carries a status and a JSON body; it is turned
// into a general Error with different texts, and AsApiError gets the status and body back out of
// it. The last test calls the URL escaping helpers directly and needs no setup.
TEST(ExitError, JsonModeReportsApiStatusAndBody) {
  ApiError api{404, JsonValue::parse(R"({"message":"Not found","errors":[{"message":"Not found: x"}]})")};
  // Context added by the command keeps the status and body.
  Error err = api.ToResponseError().Wrap("failed to get proxy: ");
  testing::internal::CaptureStderr();
  int code = HandleExitError({Fail(err), "json"});
  std::string out = testing::internal::GetCapturedStderr();
  // The 404 shows up only in the document. A process status keeps 8 bits, so 404 itself would
  // reach the shell as 148.
  EXPECT_EQ(code, 1);
  // Keys come out sorted, so "errors" stands before "message" although the input had them the
  // other way round.
  EXPECT_EQ(out,
            "{\n  \"error\": {\n    \"errors\": [\n      {\n        \"message\": \"Not found: x\"\n      }\n    ],\n"
            "    \"message\": \"Not found\"\n  },\n  \"status\": 404\n}\n");
}

TEST(ExitError, JsonModeReportsOtherErrorsWithStatusOne) {
  testing::internal::CaptureStderr();
  int code = HandleExitError({Fail("cannot connect <here> & there"), "json"});
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "{\n  \"error\": \"cannot connect \\u003chere\\u003e \\u0026 there\",\n  \"status\": 1\n}\n");
}

TEST(ExitError, ExitCoderKeepsItsCodeInTextMode) {
  testing::internal::CaptureStderr();
  int code = HandleExitError({Fail(ExitCoderError("No help topic for 'x'", 3)), "text"});
  // The capture ends here, so the Ok case below checks only its exit code.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No help topic for 'x'\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(HandleExitError({Ok(), "json"}), 0);
}

TEST(ExitError, ApiErrorTexts) {
  ApiError api{404, JsonValue::parse(R"({"b":1,"a":"x"})")};
  EXPECT_EQ(api.ToError().message(), "request failed with status 404");
  EXPECT_EQ(api.ToResponseError().message(), "API error (status 404):\n{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  // WithMessage changes the text only; the status and body must survive the trip through Error.
  auto back = AsApiError(api.WithMessage("failed to get proxy (status 404)"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, 404);
  EXPECT_EQ(back->body, api.body);
  EXPECT_FALSE(AsApiError(Error("plain")).has_value());
  ApiError text{500, "oops"};
  // A body that is a JSON string is printed as JSON too, so it keeps its quotes.
  EXPECT_EQ(text.ToResponseError().message(), "API error (status 500):\n\"oops\"");
}

}  // namespace
}  // namespace tolvu::cli

#include "cli/resource_commands.hpp"

namespace tolvu::cli {
namespace {

TEST(PathEscaping, SegmentsAndKeys) {
  EXPECT_EQ(EscapePathSegment("a.example.com"), "a.example.com");
  // The slash is encoded, which keeps the value one segment; the dots may stay because the segment
  // as a whole is not "..".
  EXPECT_EQ(EscapePathSegment("../admin"), "..%2Fadmin");
  EXPECT_EQ(EscapePathSegment("a b?c#d%"), "a%20b%3Fc%23d%25");
  EXPECT_EQ(EscapePathSegment("*.example.com"), "*.example.com");
  EXPECT_EQ(EscapePathKeepingSlashes("/proxies/a b/c?"), "/proxies/a%20b/c%3F");
  // Dot segments stay literal instead of climbing to another route.
  EXPECT_EQ(EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapePathSegment("."), "%2E");
  EXPECT_EQ(EscapePathSegment("..."), "...");
  // Slashes still separate segments here, and each segment is checked for dots on its own.
  EXPECT_EQ(EscapePathKeepingSlashes("../../../v2/api-tokens/t1"), "%2E%2E/%2E%2E/%2E%2E/v2/api-tokens/t1");
  EXPECT_EQ(EscapePathKeepingSlashes("/a/./b"), "/a/%2E/b");
  // A space becomes + in a query value but %20 in a path.
  EXPECT_EQ(EscapeQueryValue("/a b&c=d"), "%2Fa+b%26c%3Dd");
}

}  // namespace
}  // namespace tolvu::cli
