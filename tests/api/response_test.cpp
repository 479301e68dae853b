/*
 * Checks how a response record collects status, headers and body and passes them to a writer. In
 * the buffered mode Write gathers bytes and End sends head and body together; in the streaming
 * mode the first Write sends the head and later ones go straight through. Once the head is out the
 * status is fixed, and End sends nothing more. MemoryResponseWriter records what it receives, so
 * the tests can compare the state of the record with what was really sent.
 */
#include "api/response.hpp"

#include <gtest/gtest.h>

#include "foundation/build_info.hpp"
#include "tests/api/api_test_env.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::api {
namespace {

using test::MemoryResponseWriter;

TEST(Response, NewResponseIsPlainText) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
  ASSERT_TRUE(r->WriteJson(Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  // Members keep the order in which they were given, b before a, and the text is indented by two
  // spaces.
  EXPECT_EQ(r->body, "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST(Response, BufferedEndSendsOnceWithExactLength) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  r->status = 201;
  // End sends a body of known size, so this header must be removed in favour of Content-Length: 6
  // + 5 = 11 bytes.
  r->headers.Set("Transfer-Encoding", "chunked");
  ASSERT_TRUE(r->Write("hello "));
  ASSERT_TRUE(r->Write("world"));
  EXPECT_FALSE(w.head_sent);  // nothing goes out before End
  EXPECT_TRUE(r->End());
  EXPECT_EQ(w.status_code, 201);
  EXPECT_EQ(w.body, "hello world");
  EXPECT_FALSE(w.sent_headers.Has("Transfer-Encoding"));
  EXPECT_EQ(w.sent_headers.Get("Content-Length"), "11");
  EXPECT_EQ(w.sent_headers.Get("Server"), BuildInfo.ServerHeader);
  EXPECT_EQ(w.sent_headers.Get("Molvex-Server"), BuildInfo.ServerHeader);
  EXPECT_FALSE(BuildInfo.ServerHeader.empty());

  EXPECT_FALSE(r->End());
  auto late = r->Write("more");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "response already ended");
  EXPECT_EQ(w.body, "hello world");
  // The two buffered writes reach the writer as one, and the late calls add none.
  EXPECT_EQ(w.writes.size(), 1u);
}

TEST(Response, HandlerContentLengthIsKept) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  // The value does not match the three bytes written. End must keep a length set by the handler
  // and not compute its own.
  r->headers.Set("Content-Length", "0");
  EXPECT_TRUE(r->Write("abc"));
  r->End();
  EXPECT_EQ(w.sent_headers.Get("Content-Length"), "0");
}

TEST(Response, WriteHeadRules) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  // A status of 0 stands for 200. The later 404 is ignored, both by the writer and in the status
  // field, because the head can go out once.
  r->WriteHead(0);
  EXPECT_EQ(w.status_code, 200);
  r->WriteHead(404);
  EXPECT_EQ(w.write_header_calls, 1);
  EXPECT_EQ(r->status, 200);
  // The head went out: End sends nothing more and leaves the record open.
  EXPECT_FALSE(r->End());
  EXPECT_FALSE(r->ended);
}

TEST(Response, StreamingWritesThroughAndEndDoesNothing) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  bool hook_ran = false;
  // The hook belongs to the buffered End. Streaming sends the head without it, so it must not run
  // here.
  r->SetBeforeWriteHook([&] { hook_ran = true; });
  r->status = 206;
  r->EnableStreaming();
  ASSERT_TRUE(r->Write("line 1\n"));
  EXPECT_TRUE(w.head_sent);
  EXPECT_EQ(w.status_code, 206);
  EXPECT_EQ(w.sent_headers.Get("Server"), BuildInfo.ServerHeader);
  EXPECT_EQ(w.sent_headers.Get("Molvex-Server"), BuildInfo.ServerHeader);
  r->Flush();
  EXPECT_EQ(w.flushes, 1);
  // End reports false and does not mark the response as ended, which is why the next Write still
  // succeeds.
  EXPECT_FALSE(r->End());
  EXPECT_FALSE(r->ended);
  ASSERT_TRUE(r->Write("line 2\n"));
  EXPECT_EQ(w.body, "line 1\nline 2\n");
  EXPECT_FALSE(hook_ran);
}

TEST(Response, StreamedWriteFailureIsReturned) {
  MemoryResponseWriter w;
  w.fail_writes = true;
  auto r = AcquireResponse(&w);
  r->EnableStreaming();
  auto n = r->Write("x");
  // In streaming mode the writer's error comes back from Write itself, unchanged. In the buffered
  // mode Write succeeds and the failure shows at End.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "broken pipe");
}

TEST(Response, StreamingWithoutWriterBuffers) {
  auto r = AcquireResponse();
  r->EnableStreaming();
  ASSERT_TRUE(r->Write("kept"));
  EXPECT_EQ(r->body, "kept");
  EXPECT_FALSE(r->End());  // nowhere to send it
}

TEST(Response, BeforeWriteHookRunsOnce) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  int runs = 0;
  r->SetBeforeWriteHook([&] {
    ++runs;
    // The hook runs before the head is sent, so a header set here still reaches the client.
    r->headers.Set("X-Hook", "yes");
  });
  EXPECT_TRUE(r->End());
  EXPECT_FALSE(r->End());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(w.sent_headers.Get("X-Hook"), "yes");
}

TEST(Response, FailedBodyWriteEndsAnyway) {
  MemoryResponseWriter w;
  w.fail_writes = true;
  auto r = AcquireResponse(&w);
  EXPECT_TRUE(r->Write("body"));
  // False here means that sending failed, not that the response is still open: it is marked as
  // ended all the same.
  EXPECT_FALSE(r->End());
  EXPECT_TRUE(r->ended);
}

TEST(Response, AppendHeaderJoinsWithComma) {
  auto r = AcquireResponse();
  r->AppendHeader("Vary", "a");
  EXPECT_EQ(r->headers.Get("Vary"), "a");
  r->AppendHeader("vary", "b");
  // The names differ in case but meet in one entry, and the values are joined into a single string
  // without a space after the comma.
  EXPECT_EQ(*r->headers.Values("Vary"), std::vector<std::string>{"a,b"});
}

TEST(Response, ClearUpstreamHeadersKeepsOwnHeaders) {
  auto r = AcquireResponse();
  r->headers.Set("Molvex-Cache", "HIT");
  r->headers.Set("Allow", "GET");
  r->headers.Set("Set-Cookie", "a=b");
  r->headers.Set("Content-Type", "application/json");
  // Has the product name inside and not at the start, so it is removed, while Molvex-Cache is
  // kept. Content-Type also survives, but goes back to text/plain.
  r->headers.Set("X-Molvex-Other", "1");
  r->ClearUpstreamHeaders();
  EXPECT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers.Get("Molvex-Cache"), "HIT");
  EXPECT_EQ(r->headers.Get("Allow"), "GET");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
}

TEST(Response, ClearKeepsWriterAndResetsState) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  r->status = 500;
  r->headers.Set("X-A", "1");
  EXPECT_TRUE(r->Write("x"));
  r->Clear();
  EXPECT_EQ(r->status, 200);
  // X-A is gone; a new response already carries one header, its default Content-Type.
  EXPECT_EQ(r->headers.size(), 1u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->writer(), &w);
}

TEST(Response, RawWriterWritesHeadFirst) {
  MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  r->status = 101;
  // Whoever takes the raw writer bypasses the record, so the head with status 101 has to go out
  // before the writer is returned.
  EXPECT_EQ(r->GetRawResponseWriter(), &w);
  EXPECT_EQ(w.status_code, 101);
  EXPECT_TRUE(r->headers_written);
}

}  // namespace
}  // namespace tolvu::api

namespace tolvu::api {
namespace {

// A large buffered body goes to the engine as it is (the handler does not
// wait for the client); small ones are written directly. Either way the
// client gets the same bytes and length.
TEST(Response, LargeBufferedBodyIsHandedOver) {
  // The sizes sit on both sides of the threshold: 65536 bytes are still written directly, 65537
  // are handed over.
  for (size_t size : {size_t{10}, size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{5 << 20}}) {
    SCOPED_TRACE(size);
    test::MemoryResponseWriter w;
    auto r = AcquireResponse(&w);
    std::string body(size, 'q');
    // A different last byte makes the comparison sensitive to the end of the body, not just to a
    // run of equal bytes.
    body.back() = 'z';
    ASSERT_TRUE(r->Write(body));
    EXPECT_TRUE(r->End());
    EXPECT_EQ(w.handed_over, size > 64 * 1024 ? 1 : 0);
    EXPECT_EQ(w.body, body);
    EXPECT_EQ(w.sent_headers.Get("Content-Length"), std::to_string(size));
  }
}

TEST(Response, BodySourceFollowsBufferedBytes) {
  test::MemoryResponseWriter w;
  auto r = AcquireResponse(&w);
  ASSERT_TRUE(r->Write("<"));
  // The source adds its own length to what is buffered: 1 + 4 = 5. It is handed over even though
  // the whole body is far below the size threshold.
  r->SetBodySource(http::StaticBytesBody("doc>"));
  EXPECT_TRUE(r->End());
  EXPECT_EQ(w.body, "<doc>");
  EXPECT_EQ(w.sent_headers.Get("Content-Length"), "5");
  EXPECT_EQ(w.handed_over, 1);
}

}  // namespace
}  // namespace tolvu::api
