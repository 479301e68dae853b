/*
 * Sends in-memory requests through ApiAuthenticator and checks the status, message and token that
 * come out. The fixture puts three tokens in a test database: a good one, an expired one and one
 * without a type. Run builds a new request, context and authenticator per call and folds the
 * result into an Outcome, which most tests then compare. The middleware test instead calls the
 * handler itself and reads the response that was written, since there the refusal must reach the
 * client as JSON.
 */
#include "models/api_authenticator.hpp"

#include <gtest/gtest.h>

#include "api/api_context.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "foundation/ids.hpp"
#include "models/api_token.hpp"
#include "models/repository.hpp"
#include "models_test_env.hpp"
#include "tests/store/db_test_util.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::models {
namespace {

constexpr const char* kMaster = "master-secret-value";

class ApiAuthenticatorTest : public store::testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    token_ = NewApiToken("ci", "write");
    // The formatted text has to come from the object that made the secret. A record read back from
    // the store holds just the digest and cannot produce it.
    formatted_ = token_.GetFormattedToken();
    Repository<ApiToken> repo(*db_);
    ASSERT_TRUE(repo.Create(token_));

    expired_ = NewApiToken("old", "read");
    // One second in the past is enough: the clock only has to be beyond this moment when a test
    // runs.
    expired_.expiresAt = Time::Now().Add(-std::chrono::seconds(1));
    ASSERT_TRUE(repo.Create(expired_));

    untyped_ = NewApiToken("untyped", "");
    ASSERT_TRUE(repo.Create(untyped_));
  }

  struct Outcome {
    int status = 0;  // 0: authenticated
    std::string message;
    std::optional<ApiToken> token;
  };

  // Status 0 stands for success, so a row can state one expected number for both outcomes. The
  // defaults let a test name just the headers it cares about.
  Outcome Run(std::vector<std::pair<std::string, std::string>> headers, std::string target = "/v2/proxies",
              std::string master = kMaster) {
    test::MemoryRequest m("GET", target);
    for (auto& [k, v] : headers) m.Header(k, v);
    test::MemoryResponseWriter w;
    // The request and response are built from the addresses of m and w, so both are declared
    // before ctx and destroyed after it.
    auto ctx = api::AcquireApiContext(std::move(*api::AcquireRequest(&m.in)), api::AcquireResponse(&w), nullptr);
    // The master token reaches the authenticator through a callback. The lambda holds its own copy
    // of the text, so an empty string can stand for "no master configured".
    ApiAuthenticator auth(*db_, [master] { return master; });
    Outcome out;
    auto r = auth.AuthenticateRequest(*ctx);
    if (!r) {
      out.status = r.error().code();
      out.message = r.error().message();
      // A refusal must also leave the context unauthenticated, or a handler that looks only at the
      // context would let the request through.
      EXPECT_FALSE(ctx->auth.Authenticated());
    } else {
      EXPECT_TRUE(ctx->auth.Authenticated());
      // The cast names the exact stored type. If the context held something other than an ApiToken
      // value, any_cast would throw and the test would fail.
      out.token = std::any_cast<ApiToken>(ctx->auth.token);
    }
    return out;
  }

  ApiToken token_, expired_, untyped_;
  std::string formatted_;
};

constexpr const char* kMissing = "Unauthorized: Missing authorization token";
constexpr const char* kInvalid = "Forbidden: Invalid API Token";
constexpr const char* kExpired = "Forbidden: API Token is expired";

TEST_F(ApiAuthenticatorTest, Table) {
  // A formatted token is the 36-character id, a dash and the secret, so the secret starts at
  // offset 37.
  std::string secret = formatted_.substr(37);
  // A newly made id serves as a secret that was not issued for this token.
  std::string other_secret = NewId();
  // Rows with 401 carry no usable token in the header, cookie or query; rows with 403 present one
  // that is refused. The source order is header, cookie, query, and a bad token in an earlier
  // source is not rescued by a good one in a later source. A blank header counts as absent.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int status;
    std::string message;
    std::string token_id;  // on success: "master" or a record id
  } cases[] = {
      {"nothing", {}, "/v2/x", 401, kMissing, ""},
      {"lower-case scheme", {{"Authorization", "bearer " + formatted_}}, "/v2/x", 401, kMissing, ""},
      {"scheme without value", {{"Authorization", "Bearer"}}, "/v2/x", 401, kMissing, ""},
      {"scheme and blanks", {{"Authorization", "Bearer    "}}, "/v2/x", 401, kMissing, ""},
      {"basic scheme", {{"Authorization", "Basic abc"}}, "/v2/x", 401, kMissing, ""},
      {"master in header", {{"Authorization", std::string("Bearer ") + kMaster}}, "/v2/x", 0, "", "master"},
      {"trimmed", {{"Authorization", "Bearer   " + formatted_ + "  "}}, "/v2/x", 0, "", token_.id},
      {"stored token in query", {}, "/v2/x?token=" + formatted_, 0, "", token_.id},
      {"stored token in cookie", {{"Cookie", "a=b; authorization=" + formatted_ + "; c=d"}}, "/v2/x", 0, "", token_.id},
      {"quoted cookie", {{"Cookie", "authorization=\"" + formatted_ + "\""}}, "/v2/x", 0, "", token_.id},
      {"header wins over cookie",
       {{"Authorization", "Bearer nope"}, {"Cookie", "authorization=" + formatted_}},
       "/v2/x",
       403,
       kInvalid,
       ""},
      {"cookie wins over query", {{"Cookie", "authorization=nope"}}, "/v2/x?token=" + formatted_, 403, kInvalid, ""},
      {"blank header falls to cookie",
       {{"Authorization", "Bearer  "}, {"Cookie", "authorization=" + formatted_}},
       "/v2/x",
       0,
       "",
       token_.id},
      {"wrong secret", {{"Authorization", "Bearer " + token_.id + "-" + other_secret}}, "/v2/x", 403, kInvalid, ""},
      {"secret alone", {{"Authorization", "Bearer " + secret}}, "/v2/x", 403, kInvalid, ""},
      {"stored digest as secret",
       {{"Authorization", "Bearer " + token_.id + "-" + token_.token}},
       "/v2/x",
       403,
       kInvalid,
       ""},
      {"id alone", {{"Authorization", "Bearer " + token_.id}}, "/v2/x", 403, kInvalid, ""},
      {"id and dash only", {{"Authorization", "Bearer " + token_.id + "-"}}, "/v2/x", 403, kInvalid, ""},
      {"unknown id", {{"Authorization", "Bearer " + NewId() + "-" + secret}}, "/v2/x", 403, kInvalid, ""},
      {"expired", {{"Authorization", "Bearer " + expired_.GetFormattedToken()}}, "/v2/x", 403, kExpired, ""},
      {"empty stored type reads as read",
       {{"Authorization", "Bearer " + untyped_.GetFormattedToken()}},
       "/v2/x",
       0,
       "",
       untyped_.id},
  };
  for (const auto& c : cases) {
    auto out = Run(c.headers, c.target);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    // The status check above does not stop the test, so the token is tested for presence before it
    // is read.
    if (c.status == 0 && out.token) {
      if (c.token_id == "master") {
        EXPECT_EQ(out.token->name, "master") << c.name;
        EXPECT_EQ(out.token->type, "master") << c.name;
        // The master identity has no stored record behind it, hence the empty id.
        EXPECT_TRUE(out.token->id.empty()) << c.name;
      } else {
        EXPECT_EQ(out.token->id, c.token_id) << c.name;
      }
    }
  }
  // The type is looked at on the returned token, not on untyped_, because the default appears when
  // the stored record is decoded.
  auto untyped = Run({{"Authorization", "Bearer " + untyped_.GetFormattedToken()}});
  ASSERT_TRUE(untyped.token);
  EXPECT_EQ(untyped.token->type, "read");
}

TEST_F(ApiAuthenticatorTest, MasterTokenNeedsNoStoredToken) {
  Repository<ApiToken> repo(*db_);
  auto all = repo.List("/api-tokens/");
  ASSERT_TRUE(all);
  // Emptying the store shows that the master token is accepted without any record to look up.
  for (auto& t : *all) ASSERT_TRUE(repo.Delete(t));
  auto out = Run({{"Authorization", std::string("Bearer ") + kMaster}});
  EXPECT_EQ(out.status, 0);
  // No master configured: the same text is just an unknown token.
  out = Run({{"Authorization", std::string("Bearer ") + kMaster}}, "/v2/x", "");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.message, kInvalid);
  // An empty configured master never matches an empty presented token.
  out = Run({}, "/v2/x?token=", "");
  // An empty query value counts as no token at all, so the answer is 401 and not 403.
  EXPECT_EQ(out.status, 401);
}

TEST_F(ApiAuthenticatorTest, DamagedRecordIsInvalid) {
  std::string id = NewId();
  // Writing through the database instead of the repository allows text that is not valid JSON. The
  // caller gets the same answer as for an unknown token.
  ASSERT_TRUE(db_->Set("/api-tokens/" + id, "{broken"));
  auto out = Run({{"Authorization", "Bearer " + id + "-" + NewId()}});
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.message, kInvalid);
}

TEST_F(ApiAuthenticatorTest, MiddlewareAnswersRefusals) {
  ApiAuthenticator auth(*db_, [] { return std::string(kMaster); });
  auto handler = auth.AuthMiddleware();
  struct Case {
    std::string target;
    int status;
    std::string text;
  } cases[] = {{"/v2/x", 401, kMissing}, {"/v2/x?token=bad", 403, kInvalid}, {"/v2/x?token=" + formatted_, 0, ""}};
  for (const auto& c : cases) {
    test::MemoryRequest m("GET", c.target);
    // The body is parsed as JSON below, so the request asks for that form.
    m.Header("Accept", "application/json");
    test::MemoryResponseWriter w;
    auto ctx = api::AcquireApiContext(std::move(*api::AcquireRequest(&m.in)), api::AcquireResponse(&w), nullptr);
    handler(*ctx);
    // A good token leaves the context status at 0, which shows that the middleware answered
    // nothing itself.
    EXPECT_EQ(ctx->status, c.status) << c.target;
    if (c.status == 0) {
      EXPECT_TRUE(ctx->auth.Authenticated());
      continue;
    }
    EXPECT_EQ(w.status_code, c.status) << c.target;
    auto body = JsonParse(w.body);
    ASSERT_TRUE(body) << w.body;
    EXPECT_EQ((*body)["errors"][0]["message"], c.text) << w.body;
    // The secret part of the good token must not turn up in a refusal body.
    EXPECT_EQ(w.body.find(formatted_.substr(37)), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvu::models
