/*
 * Tests how a request context chooses its id and sends errors, and then how the error bodies
 * themselves are built. The context tests connect an in-memory request and writer to an acquired
 * context through Exchange, act on the context, and check what reached the writer. The body tests
 * need no exchange: they call RenderErrorBody, ErrorBodyTemplate and FillTemplate directly. There
 * the full renderer is first compared with the general JSON writer and then serves as the
 * reference for the spliced template.
 */
#include "api/api_context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/error_response.hpp"
#include "foundation/build_info.hpp"
#include "foundation/json.hpp"
#include "tests/api/api_test_env.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::api {
namespace {

using test::MemoryRequest;
using test::MemoryResponseWriter;

// The context is given the addresses of in and w, so the object must stay where it was built. ctx
// is declared last and is therefore destroyed first, while the request and writer still exist.
struct Exchange {
  MemoryRequest in;
  MemoryResponseWriter w;
  ApiContextHandle ctx;
  explicit Exchange(MemoryRequest m) : in(std::move(m)) {
    ctx = AcquireApiContext(std::move(*AcquireRequest(&in.in)), AcquireResponse(&w), nullptr);
  }
};

TEST(ApiContext, RequestIdFromHeaderOrNew) {
  {
    Exchange x(MemoryRequest("GET", "/").Header("X-Request-Id", "abc"));
    EXPECT_EQ(x.ctx->id, "abc");
    EXPECT_EQ(x.ctx->response().headers.Get("X-Request-Id"), "abc");
  }
  {
    Exchange x(MemoryRequest("GET", "/"));
    const std::string& id = x.ctx->id;
    ASSERT_EQ(id.size(), 36u);
    // Counting from 0 in the 36-character UUID text, index 14 starts the third group and is the
    // version digit. Index 19 starts the fourth group and carries the variant, which limits it to
    // 8, 9, a or b.
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    // A new id is also written back to the request, so code that reads the header there sees the
    // same id as the client.
    EXPECT_EQ(x.ctx->request().GetHeader("X-Request-Id"), id);
    EXPECT_EQ(x.ctx->response().headers.Get("X-Request-Id"), id);
  }
}

TEST(ApiContext, UnacceptableRequestIdsAreReplaced) {
  // One case for each reason to refuse: one character too many, a blank, a tab, bytes outside
  // ASCII, and a line feed.
  for (std::string bad : {std::string(129, 'a'), std::string("has space"), std::string("tab\there"),
                          std::string("caf\xc3\xa9"), std::string("nl\n")}) {
    Exchange x(MemoryRequest("GET", "/").Header("X-Request-Id", bad));
    EXPECT_NE(x.ctx->id, bad);
    EXPECT_EQ(x.ctx->id.size(), 36u);
    EXPECT_EQ(x.ctx->request().GetHeader("X-Request-Id"), x.ctx->id);
  }
  // The longest id that is kept: 128 characters pass, 129 above do not.
  Exchange ok(MemoryRequest("GET", "/").Header("X-Request-Id", std::string(128, 'z')));
  EXPECT_EQ(ok.ctx->id, std::string(128, 'z'));
}

TEST(ApiContext, TimeOrderedIdsSortByCreation) {
  Exchange a(MemoryRequest("GET", "/"));
  // Version 7 ids begin with a millisecond timestamp. The pause puts the two ids in different
  // milliseconds, so comparing them as text follows the order of creation.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Exchange b(MemoryRequest("GET", "/"));
  EXPECT_LT(a.ctx->id, b.ctx->id);
}

TEST(ApiContext, JsonErrorForNotFound) {
  Exchange x(MemoryRequest("GET", "/x").Header("Accept", "application/json"));
  // Two headers set before the error show what Error keeps: the cache header stays, while the
  // cookie goes with the rest.
  x.ctx->response().headers.Set("Molvex-Cache", "MISS");
  x.ctx->response().headers.Set("Set-Cookie", "a=b");
  x.ctx->Error("Not found: No matching API route found for path '/x'", 404);
  EXPECT_EQ(x.ctx->status, 404);
  EXPECT_EQ(x.w.status_code, 404);
  EXPECT_EQ(x.w.sent_headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(x.w.sent_headers.Get("Molvex-Cache"), "MISS");
  EXPECT_FALSE(x.w.sent_headers.Has("Set-Cookie"));
  EXPECT_FALSE(x.w.sent_headers.Has("X-Request-Id"));  // cleared with the other headers
  auto body = JsonParse(x.w.body);
  ASSERT_TRUE(body) << x.w.body;
  // The short message is the part before the first ": ", while the errors entry below carries the
  // whole text.
  EXPECT_EQ((*body)["message"], "Not found");
  EXPECT_EQ((*body)["name"], BuildInfo.ProductName);
  EXPECT_EQ((*body)["version"], BuildInfo.Version);
  // The id header is gone from the error response, so the body is where the client finds the id.
  EXPECT_EQ((*body)["requestId"], x.ctx->id);
  EXPECT_EQ((*body)["clientIp"], "192.0.2.7");
  ASSERT_EQ((*body)["errors"].size(), 1u);
  EXPECT_EQ((*body)["errors"][0]["message"], "Not found: No matching API route found for path '/x'");
  // Compact, keys in declared order.
  EXPECT_EQ(x.w.body.rfind("{\"name\":", 0), 0u);
  EXPECT_EQ(x.w.body.find('\n'), std::string::npos);
}

TEST(ApiContext, HtmlErrorForBrowsers) {
  Exchange x(MemoryRequest("GET", "/x").Header("Accept", "text/html,application/xhtml+xml"));
  x.ctx->Error("Not found: No matching API route found for path '/x'", 404);
  EXPECT_EQ(x.w.sent_headers.Get("Content-Type"), "text/html");
  EXPECT_NE(x.w.body.find("<title>ERROR 404 - Not found</title>"), std::string::npos);
  // The apostrophes of the message arrive as &#39;, which shows that the detail is escaped before
  // it enters the page.
  EXPECT_NE(x.w.body.find("No matching API route found for path &#39;/x&#39;</p>"), std::string::npos);
  // No "{{" left over means that every placeholder of the page was filled.
  EXPECT_EQ(x.w.body.find("{{"), std::string::npos);
}

TEST(ApiContext, AcceptChoosesBody) {
  struct Case {
    std::string accept;
    bool html;
  } cases[] = {{"", true}, {"TEXT/HTML", true}, {"*/*", false}, {"application/json", false}};
  for (const auto& c : cases) {
    MemoryRequest m("GET", "/");
    // An empty entry stands for a request without the header, not for one with an empty value.
    if (!c.accept.empty()) m.Header("Accept", c.accept);
    Exchange x(std::move(m));
    // No status is passed, so this also checks that the default is 500.
    x.ctx->Error("Failed to read embed file");
    EXPECT_EQ(x.w.status_code, 500) << c.accept;
    EXPECT_EQ(x.w.sent_headers.Get("Content-Type"), c.html ? "text/html" : "application/json") << c.accept;
  }
}

TEST(ApiContext, ErrorAfterStreamingAppendsBody) {
  Exchange x(MemoryRequest("GET", "/").Header("Accept", "application/json"));
  auto& r = x.ctx->response();
  // With streaming on, the first Write sends the status line and headers at once. The later error
  // can then only add its body after "partial".
  r.EnableStreaming();
  EXPECT_TRUE(r.Write("partial"));
  x.ctx->Error("Boom: broke", 500);
  EXPECT_EQ(x.w.status_code, 200);  // the status line already went out
  EXPECT_EQ(x.w.body.rfind("partial{", 0), 0u);
}

TEST(ApiContext, ErrorAfterEndSendsNothingMore) {
  Exchange x(MemoryRequest("GET", "/").Header("Accept", "application/json"));
  EXPECT_TRUE(x.ctx->response().Write("done"));
  ASSERT_TRUE(x.ctx->response().End());
  // The response is already closed, so the error changes neither body nor sent status. Only the
  // context's own status records the 500.
  x.ctx->Error("Late: too late", 500);
  EXPECT_EQ(x.w.body, "done");
  EXPECT_EQ(x.w.status_code, 200);
  EXPECT_EQ(x.ctx->status, 500);
}

TEST(ApiContext, ParamAndRelease) {
  Exchange x(MemoryRequest("GET", "/"));
  EXPECT_EQ(x.ctx->Param("id"), "");
  x.ctx->params["id"] = "7";
  EXPECT_EQ(x.ctx->Param("id"), "7");
  // The address is kept to prove reuse: reset gives the context back, and the next acquire must
  // return the same object. Without that proof the checks for empty params, status 0 and no login
  // could pass on a fresh object. No other context may be acquired in between.
  ApiContext* addr = x.ctx.get();
  x.ctx.reset();
  MemoryRequest m("GET", "/");
  MemoryResponseWriter w;
  auto again = AcquireApiContext(std::move(*AcquireRequest(&m.in)), AcquireResponse(&w), nullptr);
  EXPECT_EQ(again.get(), addr);
  EXPECT_TRUE(again->params.empty());
  EXPECT_EQ(again->status, 0);
  EXPECT_FALSE(again->auth.Authenticated());
}

TEST(RenderErrorBody, HtmlTitleDetailAndEscaping) {
  // The empty Accept value selects HTML. The message has no ": ", so all of it becomes the title
  // and the detail falls back to the standard text for 500.
  auto page = RenderErrorBody(500, "Failed to read embed file", "", "<script>", "198.51.100.4");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.body.find("ERROR 500 - Failed to read embed file"), std::string::npos);
  EXPECT_NE(page.body.find("serving your request: Internal Server Error</p>"), std::string::npos);
  EXPECT_NE(page.body.find("Request ID: &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>&"), std::string::npos);
  EXPECT_NE(page.body.find("198.51.100.4"), std::string::npos);
  EXPECT_NE(page.body.find(BuildInfo.ProductName + " v" + BuildInfo.Version), std::string::npos);

  // The same message as JSON: without a separator the whole text is the short message.
  auto json = RenderErrorBody(500, "Failed to read embed file", "application/json", "id", "ip");
  EXPECT_EQ((*JsonParse(json.body))["message"], "Failed to read embed file");

  // Every ": " splits; the title is trimmed, the rest joined again.
  auto multi = RenderErrorBody(400, " Bad input : a: b", "text/html", "id", "ip");
  // " Bad input : a: b" splits into " Bad input ", "a" and "b". The first part is trimmed to "Bad
  // input" and the other two become "a: b" again.
  EXPECT_NE(multi.body.find("ERROR 400 - Bad input</title>"), std::string::npos);
  EXPECT_NE(multi.body.find("request: a: b</p>"), std::string::npos);
  // 799 has no standard text, so with no detail in the message the sentence ends after "request:
  // ".
  auto unknown = RenderErrorBody(799, "Odd", "text/html", "id", "ip");
  EXPECT_NE(unknown.body.find("request: </p>"), std::string::npos);
}

TEST(RenderErrorBody, JsonEscapesMarkup) {
  auto b = RenderErrorBody(400, "Bad: <b>&</b>", "application/json", "r", "c");
  EXPECT_NE(b.body.find("\\u003cb\\u003e\\u0026\\u003c/b\\u003e"), std::string::npos) << b.body;
}

TEST(RenderErrorBody, JsonSameBytesAsTheSchemaRecord) {
  // Quotes, backslashes, controls, markup, bad UTF-8, U+2028, multi-byte text, long plain runs.
  const std::string cases[][3] = {
      {"Not found: No matching proxy configuration found for website a.test on our servers.", "0190-abc", "10.0.0.1"},
      {"Bad \"quoted\" \\ back: tab\there\r\n", "id\x01\x1f\x7f", "::1"},
      {"<b>&amp;</b>: x", "\xff\xfe broken", "\xe2\x80\xa8 sep \xe2\x80\xa9"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80: \xc3", "", ""},
      {std::string(300, 'a') + "\"" + std::string(300, 'b'), std::string(64, 'r'), "198.51.100.4"},
  };
  for (const auto& c : cases) {
    std::string_view message = c[0];
    // The expected record is built by hand and written by the general JSON writer; the renderer
    // must give the same bytes. A message without ": " would work here too, since substr with npos
    // takes the whole text.
    ErrorResponse e{
        BuildInfo.ProductName, BuildInfo.Version, std::string(message.substr(0, message.find(": "))), c[1], c[2],
        {ErrorDetail{c[0]}}};
    EXPECT_EQ(RenderErrorBody(404, message, "application/json", c[1], c[2]).body, JsonWrite(e.ToJson())) << c[0];
  }
  // HTML unless Accept is given without text/html, in any case.
  const std::pair<std::string, std::string> accepts[] = {
      {"", "text/html"},
      {"TEXT/HTML", "text/html"},
      {"application/xhtml+xml, Text/Html;q=0.9", "text/html"},
      {"application/json", "application/json"},
      {"text/htm", "application/json"},
      {"*/*", "application/json"},
      {"tetext/html", "text/html"},
      {"text/plain, TEXT/HTML", "text/html"},
      {"xtext/html", "text/html"},
      {"t", "application/json"},
      {"*/*, text/html", "text/html"},
      {"a/b/text/html", "text/html"},
      {"text/htmlx", "text/html"},
      {"text/ html", "application/json"},
      {"text/HTM", "application/json"},
      {"/html", "application/json"},
      {"TExt/hTmL;q=0", "text/html"},
      {"t\xc5xt/html", "application/json"},
  };
  // The rule is a search for "text/html" anywhere in the value, ignoring case and reading no
  // parameters. So "xtext/html" and "TExt/hTmL;q=0" count as HTML, while "text/htm" and "text/
  // html" do not. In "tetext/html" the search has to start again at the second t after the first
  // two letters led nowhere.
  for (const auto& [accept, type] : accepts)
    EXPECT_EQ(RenderErrorBody(404, "Not found", accept, "r", "c").content_type, type) << accept;
}

// The body spliced into a template made once gives the full renderer's bytes,
// for both kinds, whatever the host text in the message, the id, the address
// and the Accept value hold.
TEST(ErrorBodyTemplate, SplicedBodyIsTheFullRenderersBytes) {
  // Covers markup and quotes, broken UTF-8, text that looks like a placeholder, a title that needs
  // trimming, no separator, and an empty message.
  const std::string messages[] = {
      "Not found: No matching proxy configuration found for website a.test:8080 on our servers.",
      "Not found: No matching proxy configuration found for website <x>&\"'\\.test on our servers.",
      "Not found: No matching proxy configuration found for website caf\xc3\xa9\xff\xe2\x80\xa8.test on our servers.",
      "Forbidden: Request was blocked by Molvex WAF (sql {{requestId}} injection)",
      " Bad input : a: b",
      "Odd",
      "",
  };
  const std::string ids[] = {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "<id>&\"'", "\x01\x1f\x7f\xff", ""};
  // A client that reads "{{clientIp}}" must come out as it is, so spliced values may not be
  // scanned for placeholders again.
  const std::string clients[] = {"198.51.100.4", "2001:db8::1", "{{clientIp}}", ""};
  const std::string accepts[] = {
      "", "application/json", "TEXT/HTML", "*/*", "text/htm", "application/xhtml+xml, Text/Html;q=0.9", "\x01\xff"};
  const int statuses[] = {404, 403, 423, 799};
  for (int status : statuses)
    for (const auto& message : messages)
      for (const auto& accept : accepts) {
        // One template serves all 16 pairs of id and client. This shows that AppendTo leaves
        // nothing behind in the template that would alter the next body.
        ErrorBodyTemplate t(status, message, ErrorBodyIsHtml(accept));
        for (const auto& id : ids)
          for (const auto& client : clients) {
            auto full = RenderErrorBody(status, message, accept, id, client);
            // The prefix checks that AppendTo adds to the string and does not replace what is
            // there.
            std::string spliced = "kept:";
            t.AppendTo(spliced, id, client);
            ASSERT_EQ(spliced, "kept:" + full.body) << status << " " << message << " | " << accept << " | " << id;
            ASSERT_EQ(t.content_type(), full.content_type) << accept;
            // Where the id went: another id of its length written over it
            // there gives that id's body, when the first needed no escape.
            std::string placed = "kept:";
            // The places count from the start of the whole string, "kept:" included, which is why
            // they can go straight into placed.replace below.
            std::vector<size_t> places;
            bool as_written = t.AppendTo(placed, id, client, places);
            ASSERT_EQ(placed, spliced);
            // Ids of hex digits and dashes must be reported as written unchanged; the empty id
            // counts among them. Ids with markup or quotes must not. For the id of control bytes
            // the flag is left open, as neither condition covers it.
            if (id.find_first_not_of("0123456789abcdef-") == std::string::npos) {
              ASSERT_TRUE(as_written) << id;
            }
            if (id.find_first_of("<>&\"") != std::string::npos) {
              ASSERT_FALSE(as_written) << id;
            }
            // Exactly one place, even for the message that itself contains "{{requestId}}": text
            // from the message is not taken for the id's position.
            ASSERT_EQ(places.size(), 1u);
            if (!as_written) continue;
            // A run of 'e' has the old id's length and needs no escape, so overwriting it in place
            // moves nothing that follows.
            std::string other(id.size(), 'e');
            for (size_t at : places) placed.replace(at, other.size(), other);
            ASSERT_EQ(placed, "kept:" + RenderErrorBody(status, message, accept, other, client).body) << id;
          }
      }
}

TEST(FillTemplate, PlaceholderRules) {
  // The title's value looks like a placeholder itself, which lets the check on {{title}} below
  // catch a second scan.
  std::vector<TemplateValue> v = {{"status", "404"}, {"title", "{{status}}"}};
  EXPECT_EQ(FillTemplate("a {{status}} b", v), "a 404 b");
  // An unknown name stays in the text as it is, and the scan goes on to fill the next one.
  EXPECT_EQ(FillTemplate("{{colour}} {{status}}", v), "{{colour}} 404");
  EXPECT_EQ(FillTemplate("x {{status", v), "x {{status");
  // Names are compared exactly: an empty name or one with a leading blank matches nothing and
  // stays.
  EXPECT_EQ(FillTemplate("{{}}{{ status}}", v), "{{}}{{ status}}");
  EXPECT_EQ(FillTemplate("{{title}}", v), "{{status}}");  // values are not scanned again
  EXPECT_EQ(FillTemplate("", v), "");
}

// FillTemplate does not complain about a value that has no placeholder, so a page that lost one
// would silently drop that detail. This test is what notices it.
TEST(ErrorPageTemplate, EmbeddedPageHasEveryPlaceholder) {
  const std::string& t = ErrorPageTemplate();
  for (const char* key :
       {"{{name}}", "{{title}}", "{{status}}", "{{message}}", "{{version}}", "{{clientIp}}", "{{requestId}}"})
    EXPECT_NE(t.find(key), std::string::npos) << key;
  EXPECT_NE(t.find("noindex, nofollow"), std::string::npos);
  EXPECT_NE(t.find("sans-serif"), std::string::npos);
}

}  // namespace
}  // namespace tolvu::api
