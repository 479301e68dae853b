// Encoding negotiation, compressible types, Vary, the mode of an answer, and
// the encoders (decoded back with the libraries' own decoders, also after
// every flush of a stream).
#include "proxy/compression.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <random>

#include "proxy/answer.hpp"
#include "proxy/built_answer.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::proxy {
namespace {

// Decodes everything given so far of one stream (a flushed prefix decodes whole).
std::string Decode(std::string_view token, std::string_view data) {
  // A token other than "gzip" or "br" is decoded as zstd. The branches empty a 64 KiB buffer in a
  // loop, so results larger than the buffer come out whole.
  std::string out;
  char buf[65536];
  if (token == "gzip") {
    z_stream z{};
    // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer
    // instead of its own format.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Input used up is not enough to stop: a completely filled buffer may mean that more output is
    // waiting inside zlib, so another round is made.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    // Z_OK is the normal end of a flushed prefix, which has no trailer yet, and Z_STREAM_END that
    // of a finished stream. Z_BUF_ERROR comes up when the last round filled the buffer exactly and
    // the extra round found nothing to do.
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
    inflateEnd(&z);
  } else if (token == "br") {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    BrotliDecoderResult rc;
    do {
      size_t avail_out = sizeof buf;
      uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
      rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(buf, sizeof buf - avail_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(s));
    // A flushed prefix ends with the decoder asking for more input, which is fine here; a real
    // error is what fails the check.
    EXPECT_NE(rc, BROTLI_DECODER_RESULT_ERROR);
    BrotliDecoderDestroyInstance(s);
  } else {
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (true) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      size_t rc = ZSTD_decompressStream(d, &o, &in);
      EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
      out.append(buf, o.pos);
      // A buffer that was not filled means the decoder has nothing left to hand out for the input
      // so far. A nonzero rc that is no error merely says that the frame is not finished, as with
      // a flushed prefix.
      if (ZSTD_isError(rc) || (in.pos == in.size && o.pos < o.size)) break;
    }
    ZSTD_freeDStream(d);
  }
  return out;
}

// The seed is fixed, so a shorter text is a prefix of a longer one: Text(100) equals the first 100
// bytes of Text(200).
std::string Text(size_t n) {
  std::string s;
  std::mt19937 rng(7);
  static const char* words[] = {"proxy ", "cache ", "header ", "value ", "client ", "origin "};
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

// The highest weight wins, and ties go to zstd, then br, then gzip. A weight that is out of range
// or no number drops its entry, so "br;q=1.5" gives no coding, and a later "gzip;q=0" cancels the
// plain gzip before it. Unknown codings and entries without a name are passed over.
TEST(Compression, NegotiationTable) {
  struct Case {
    const char* accept;
    const char* want;
  } cases[] = {
      {"gzip;q=0.5, br;q=0.5", "br"},
      {"gzip, br, zstd", "zstd"},
      {"gzip;q=1, zstd;q=0.9", "gzip"},
      {"*", "zstd"},
      {"*;q=0.2, zstd;q=0", "br"},
      {"identity", ""},
      {"gzip;q=0", ""},
      {"compress", ""},
      {"", ""},
      {"br;q=1.5", ""},
      {"br;q=abc", ""},
      {"GZIP", "gzip"},
      {"gzip, gzip;q=0", ""},
      {"gzip;q =0.5", "gzip"},  // a blank before "=" makes the field no quality
      {"gzip; Q=0.3, br;q=0.2", "gzip"},
      {" , ;q=1, deflate", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateEncoding(c.accept), c.want) << c.accept;
}

// Case and parameters after ";" do not matter. A "+json" ending is not enough by itself:
// manifest+json is accepted and problem+json is not, so a new type needs its own decision. A
// missing type counts as not compressible.
TEST(Compression, CompressibleTypes) {
  for (const char* yes : {"text/html; charset=utf-8", "TEXT/PLAIN", "font/woff2", "image/svg+xml", "application/json",
                          "application/manifest+json"})
    EXPECT_TRUE(IsCompressibleType(yes)) << yes;
  for (const char* no : {"application/problem+json", "image/png", "", "application/octet-stream"})
    EXPECT_FALSE(IsCompressibleType(no)) << no;
}

// The name is looked for inside comma-separated values, ignoring case and blanks. Values already
// there keep their spelling, and a missing name is added as a further value.
TEST(Compression, VaryListsAcceptEncodingOnce) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {{}, {"Accept-Encoding"}},
      {{"Origin"}, {"Origin", "Accept-Encoding"}},
      {{"accept-encoding"}, {"accept-encoding"}},
      {{"Origin, Accept-Encoding "}, {"Origin, Accept-Encoding "}},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& v : c.before) h.Add("Vary", v);
    AddVaryAcceptEncoding(h);
    EXPECT_EQ(*h.Values("Vary"), c.after);
  }
}

// The limits are tested on both sides. gzip starts at 48 bytes, while br still refuses 49 and zstd
// accepts 50. Up to 262144 bytes the body is compressed whole, from 262145 as a stream, and above
// 10485760 not at all. HEAD, 204 and 304 answers have no body to compress, and a 206 holds a byte
// range that compressing would no longer match.
TEST(Compression, PlanTable) {
  // An empty argument leaves the header out instead of setting it to an empty value. In the table
  // even "identity" as Content-Encoding prevents compression.
  auto headers = [](std::string type, std::string encoding = "") {
    http::Header h;
    if (!type.empty()) h.Set("Content-Type", type);
    if (!encoding.empty()) h.Set("Content-Encoding", encoding);
    return h;
  };
  struct Case {
    const char* token;
    const char* method;
    int status;
    http::Header h;
    // -1 stands for a length the backend did not declare; such a body can be compressed as a
    // stream alone.
    int64_t length;
    CompressMode want;
  } cases[] = {
      {"gzip", "GET", 200, headers("text/html"), 1000, CompressMode::kWhole},
      {"", "GET", 200, headers("text/html"), 1000, CompressMode::kNone},
      {"gzip", "HEAD", 200, headers("text/html"), 1000, CompressMode::kNone},
      {"gzip", "GET", 204, headers("text/html"), 1000, CompressMode::kNone},
      {"gzip", "GET", 206, headers("text/html"), 1000, CompressMode::kNone},
      {"gzip", "GET", 304, headers("text/html"), 1000, CompressMode::kNone},
      {"gzip", "GET", 200, headers("text/html", "identity"), 1000, CompressMode::kNone},
      {"gzip", "GET", 200, headers("text/event-stream"), -1, CompressMode::kNone},
      {"gzip", "GET", 200, headers("image/png"), 1000, CompressMode::kNone},
      {"gzip", "GET", 200, headers("text/plain"), 47, CompressMode::kNone},
      {"gzip", "GET", 200, headers("text/plain"), 48, CompressMode::kWhole},
      {"br", "GET", 200, headers("text/plain"), 49, CompressMode::kNone},
      {"zstd", "GET", 200, headers("text/plain"), 50, CompressMode::kWhole},
      {"gzip", "GET", 404, headers("text/plain"), 262144, CompressMode::kWhole},
      {"gzip", "GET", 200, headers("text/plain"), 262145, CompressMode::kStream},
      {"gzip", "GET", 200, headers("text/plain"), -1, CompressMode::kStream},
      {"gzip", "GET", 200, headers("text/plain"), 10485760, CompressMode::kStream},
      {"gzip", "GET", 200, headers("text/plain"), 10485761, CompressMode::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlanCompression(c.token, c.method, c.status, c.h, c.length), c.want)
        << c.token << " " << c.method << " " << c.status << " " << c.h.Get("Content-Type") << " " << c.length;
}

TEST(Compression, EncodersRoundTripWholeAndFlushedStreams) {
  std::string text = Text(300000);
  for (std::string token : {"gzip", "br", "zstd"}) {
    auto whole = CompressBytes(token, text);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_LT(whole->size(), text.size() / 2) << token;
    EXPECT_EQ(Decode(token, *whole), text) << token;

    // Every flushed prefix decodes to everything written so far.
    auto enc = StreamEncoder::Create(token);
    ASSERT_TRUE(enc);
    std::string out;
    size_t written = 0;
    // The sizes mix tiny writes with ones larger than the 65536-byte decode buffer. Together they
    // cover 220011 bytes, which leaves 79989 for the write without a flush below.
    for (size_t piece : {10u, 70000u, 1u, 150000u}) {
      ASSERT_TRUE((*enc)->Write(std::string_view(text).substr(written, piece), true, out));
      written += piece;
      // Write appends to out, so out holds the stream from its first byte and can be decoded from
      // the start each time.
      EXPECT_EQ(Decode(token, out), text.substr(0, written)) << token << " after " << written;
    }
    // Without a flush the encoder may keep this data to itself, so the result is decoded after
    // Finish and not before.
    ASSERT_TRUE((*enc)->Write(std::string_view(text).substr(written), false, out));
    ASSERT_TRUE((*enc)->Finish(out));
    EXPECT_EQ(Decode(token, out), text) << token;
  }
  auto bad = StreamEncoder::Create("deflate");
  ASSERT_FALSE(bad);
  // The message quotes the token it was given. The next check shows that blanks around a token and
  // its case are ignored.
  EXPECT_EQ(bad.error().message(), "unsupported response encoding \"deflate\"");
  EXPECT_TRUE(StreamEncoder::Create(" GZip "));
}

TEST(Compression, WholeBodyKeptOnlyWhenSmaller) {
  std::string text = Text(5000);
  http::Header h;
  // Already names Accept-Encoding, in lower case and inside a list, so compressing must leave this
  // line as it is.
  h.Add("Vary", "origin, accept-encoding");
  std::string body = text;
  // The body is replaced in place, so the length header has to be taken from the new body and
  // occur once.
  ASSERT_TRUE(CompressWholeBody("br", h, body));
  EXPECT_EQ(h.Get("Content-Encoding"), "br");
  EXPECT_EQ(*h.Values("Vary"), std::vector<std::string>{"origin, accept-encoding"});
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(h.Values("Content-Length")->size(), 1u);
  EXPECT_EQ(Decode("br", body), text);

  // Random bytes do not shrink: sent as they are with their own length.
  std::string noise(4096, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());
  http::Header h2;
  body = noise;
  // Failing to shrink is not an error: the call succeeds, the body stays, and neither
  // Content-Encoding nor Vary is set, because nothing was encoded.
  ASSERT_TRUE(CompressWholeBody("gzip", h2, body));
  EXPECT_EQ(body, noise);
  EXPECT_FALSE(h2.Has("Content-Encoding"));
  EXPECT_FALSE(h2.Has("Vary"));
  EXPECT_EQ(h2.Get("Content-Length"), "4096");
}

// The pump over scripted backend reads: what the client and the sink get.
struct Scripted {
  std::vector<std::string> reads;  // "!" fails the read
  // Index of the next read; after a run it tells how far the pump got into the script.
  size_t next = 0;
  std::string client;
  // Set when the pump sends the head. The write callback checks it, so a body byte sent before the
  // head fails the test.
  bool head = false;
  // -1 sets no limit. With 1, the first write goes through and the second fails.
  int fail_write_after = -1;  // writes allowed before the client "leaves"
  int writes = 0;
};

// Keeps "finished" apart from "complete", because a broken answer must still be ended:
// Finish(false) tells the sink that what it received is not the whole body.
class RecordingSink : public AnswerSink {
 public:
  void Append(std::string_view b) override { bytes += b; }
  void Finish(bool c) override {
    finished = true;
    complete = c;
  }
  std::string bytes;
  bool finished = false, complete = false;
};

// Runs PumpAnswer for a GET with status 200 over the script. The backend's headers carry just the
// type; out collects what the pump sets for the client, and a length of -1 means undeclared.
AnswerResult Pump(Scripted& s, std::string_view token, std::string type, int64_t length, http::Header& out,
                  RecordingSink& sink) {
  http::Header backend;
  backend.Set("Content-Type", type);
  AnswerIo io;
  // One call hands over one scripted piece, so a piece has to fit the span passed in. Returning 0
  // after the last piece signals a normal end, while "!" reports a failure.
  io.read = [&](std::span<char> b) -> Result<size_t> {
    if (s.next >= s.reads.size()) return size_t{0};
    std::string r = s.reads[s.next++];
    if (r == "!") return Fail("backend reset");
    std::copy(r.begin(), r.end(), b.begin());
    return r.size();
  };
  io.write = [&](std::string_view d) -> Status {
    EXPECT_TRUE(s.head);
    // Checked before anything is recorded, so s.client holds just what the client received.
    if (s.fail_write_after >= 0 && s.writes >= s.fail_write_after) return Fail("client gone");
    ++s.writes;
    s.client += d;
    return {};
  };
  io.write_head = [&] { s.head = true; };
  io.sink = &sink;
  return PumpAnswer(token, "GET", 200, backend, length, out, io);
}

TEST(Compression, PumpModesAndEndings) {
  // Two consecutive halves of one text: a + b equals Text(200), 200 bytes in all.
  std::string a = Text(100), b = Text(200).substr(100);
  {  // undeclared and short: sent as it is with its length
    // Nine bytes are below gzip's minimum of 48. The pump must hold the head until it knows that
    // the body ended this early; then it can declare the length and leave the coding out.
    Scripted s{{"tiny body"}};
    http::Header out;
    RecordingSink sink;
    auto r = Pump(s, "gzip", "text/plain", -1, out, sink);
    EXPECT_EQ(s.client, "tiny body");
    EXPECT_EQ(out.Get("Content-Length"), "9");
    EXPECT_FALSE(out.Has("Content-Encoding"));
    EXPECT_TRUE(r.complete && sink.complete);
  }
  {  // undeclared: a stream, each read flushed
    Scripted s{{a, b}};
    http::Header out;
    RecordingSink sink;
    auto r = Pump(s, "zstd", "text/plain", -1, out, sink);
    EXPECT_EQ(out.Get("Content-Encoding"), "zstd");
    EXPECT_FALSE(out.Has("Content-Length"));
    EXPECT_EQ(Decode("zstd", s.client), a + b);
    // The sink receives the same encoded bytes as the client, while backend_bytes below counts the
    // 200 bytes read before encoding.
    EXPECT_EQ(sink.bytes, s.client);
    EXPECT_TRUE(r.complete && sink.complete);
    EXPECT_EQ(r.backend_bytes, 200);
  }
  {  // backend reset mid-body: the sink hears it
    Scripted s{{a, "!"}};
    http::Header out;
    RecordingSink sink;
    auto r = Pump(s, "gzip", "text/plain", -1, out, sink);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(sink.finished);
    EXPECT_FALSE(sink.complete);
    // The stream was cut off without its trailer, yet the first piece decodes in full because it
    // had been flushed when it was sent.
    EXPECT_EQ(Decode("gzip", s.client), a);
  }
  {  // client gone: the sink hears it, the backend is not read to its end
    Scripted s{{a, b, a, b}};
    // With no coding chosen, pieces pass through as read: a is delivered, the write of b fails,
    // and at least one of the four pieces is left unread.
    s.fail_write_after = 1;
    http::Header out;
    RecordingSink sink;
    auto r = Pump(s, "", "text/plain", -1, out, sink);
    EXPECT_FALSE(r.complete || sink.complete);
    EXPECT_EQ(s.client, a);
    EXPECT_LT(s.next, 4u);
  }
  {  // declared and small: compressed once, with the compressed length
    // The declared 200 bytes are within the one-pass limits, so the pump collects both reads
    // before sending the head and can give the final length.
    Scripted s{{a, b}};
    http::Header out;
    RecordingSink sink;
    auto r = Pump(s, "br", "text/html", 200, out, sink);
    EXPECT_EQ(out.Get("Content-Encoding"), "br");
    EXPECT_EQ(out.Get("Content-Length"), std::to_string(s.client.size()));
    EXPECT_EQ(Decode("br", s.client), a + b);
    EXPECT_TRUE(r.complete);
  }
  {  // not compressible: passes unchanged
    Scripted s{{a, b}};
    http::Header out;
    RecordingSink sink;
    (void)Pump(s, "br", "image/png", 200, out, sink);
    EXPECT_EQ(s.client, a + b);
    EXPECT_FALSE(out.Has("Content-Encoding"));
  }
}

// An answer the proxy builds itself is compressed once, just before its head
// goes out, and only while it is still held whole: a flushed or handed-over
// answer is streamed as it was written.
TEST(Compression, BuiltAnswersCompressedBeforeTheHeadOnly) {
  std::string page = Text(3000);
  // kWrite keeps the answer held until Finish. The other two send the head earlier, and after that
  // a coding can no longer be announced.
  enum class How { kWrite, kFlushFirst, kSendBody };
  struct Case {
    std::string name, method, accept;
    bool hook_on;
    std::string type, body;
    How how;
    std::string want;  // encoding
  } cases[] = {
      {"gzip", "GET", "gzip", true, "text/plain", page, How::kWrite, "gzip"},
      {"br", "GET", "gzip;q=0.5, br", true, "text/html; charset=utf-8", page, How::kWrite, "br"},
      {"zstd", "GET", "*", true, "application/json", page, How::kWrite, "zstd"},
      {"hook off", "GET", "gzip, br, zstd", false, "text/plain", page, How::kWrite, ""},
      {"no accept", "GET", "", true, "text/plain", page, How::kWrite, ""},
      {"head", "HEAD", "gzip", true, "text/plain", page, How::kWrite, ""},
      {"post", "POST", "gzip", true, "text/plain", page, How::kWrite, "gzip"},
      {"below threshold", "GET", "gzip", true, "text/plain", std::string(47, 'a'), How::kWrite, ""},
      {"problem json", "GET", "gzip", true, "application/problem+json", page, How::kWrite, ""},
      {"flushed", "GET", "gzip", true, "text/plain", page, How::kFlushFirst, ""},
      {"handed over", "GET", "gzip", true, "text/plain", page, How::kSendBody, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryRequest req(c.method, "/x");
    // Set before the hook is made, since the hook is built from this request and its accepted
    // codings.
    if (!c.accept.empty()) req.in.headers->Set("Accept-Encoding", c.accept);
    test::MemoryResponseWriter inner;
    BeforeWriteHook hook = BeforeWriteHook::For(req.in);
    // Switches compression on or off after the hook was built from the request, so the "hook off"
    // row stays plain although its client accepts all three codings.
    hook.Set(c.hook_on, req.in);
    BufferedAnswerWriter w(inner, hook);
    w.header().Set("Content-Type", c.type);
    // An error status is used throughout: it must not prevent compression, and it must survive the
    // time the answer is held.
    w.WriteHeader(503);
    if (c.how == How::kSendBody) {
      ASSERT_TRUE(w.SendBody(http::OwnedBytesBody(c.body)));
    } else {
      if (c.how == How::kFlushFirst) {
        ASSERT_TRUE(w.Flush());
      }
      // Written in two pieces: the hook sees the answer whole.
      ASSERT_TRUE(w.Write(std::string_view(c.body).substr(0, 10)));
      ASSERT_TRUE(w.Write(std::string_view(c.body).substr(10)));
    }
    EXPECT_EQ(inner.head_sent, c.how != How::kWrite);  // a held answer has sent nothing yet
    w.Finish();
    w.Finish();  // a second end sends nothing more
    ASSERT_TRUE(inner.head_sent);
    EXPECT_EQ(inner.status_code, 503);
    // Still one head after the early sends of some rows and the two Finish calls.
    EXPECT_EQ(inner.write_header_calls, 1);
    EXPECT_EQ(inner.sent_headers.Get("Content-Encoding"), c.want);
    if (c.want.empty()) {
      // This holds for the HEAD row as well: the writer passes on the bytes it was given and does
      // not drop them itself.
      EXPECT_EQ(inner.body, c.body);
      EXPECT_FALSE(inner.sent_headers.Has("Vary"));
    } else {
      EXPECT_LT(inner.body.size(), c.body.size());
      EXPECT_EQ(Decode(c.want, inner.body), c.body);
      EXPECT_EQ(inner.sent_headers.Get("Content-Length"), std::to_string(inner.body.size()));
      EXPECT_EQ(inner.sent_headers.Get("Vary"), "Accept-Encoding");
    }
  }
}

// A refused exchange sends nothing of what was held, and an answer past the
// bound is streamed from where it stands.
TEST(Compression, BuiltAnswerRefusedOrTooLarge) {
  test::MemoryRequest req("GET", "/x");
  req.in.headers->Set("Accept-Encoding", "gzip");
  {
    test::MemoryResponseWriter inner;
    BufferedAnswerWriter w(inner, BeforeWriteHook::For(req.in));
    w.WriteHeader(429);
    ASSERT_TRUE(w.Write("held"));
    // Refusing succeeds here because the answer is still held and no head has gone out.
    EXPECT_TRUE(w.Refuse());
    // Finish normally sends a held answer; after Refuse it must leave both the status and the
    // bytes unsent.
    w.Finish();
    EXPECT_TRUE(inner.refused);
    EXPECT_FALSE(inner.head_sent);
    // Once refused, the writer reports failure, so a caller that goes on writing learns that the
    // exchange is over.
    EXPECT_FALSE(w.Write("more"));
  }
  {
    test::MemoryResponseWriter inner;
    BufferedAnswerWriter w(inner, BeforeWriteHook::For(req.in));
    w.header().Set("Content-Type", "text/plain");
    // Exactly at the bound, which still counts as held; the single byte written next is what goes
    // over it.
    std::string big(static_cast<size_t>(kCompressMaxBody), 'x');
    ASSERT_TRUE(w.Write(big));
    EXPECT_FALSE(inner.head_sent);
    ASSERT_TRUE(w.Write("y"));
    // The head leaves during that write and does not wait for Finish.
    EXPECT_TRUE(inner.head_sent);
    w.Finish();
    // The held bytes go out ahead of the extra one, so nothing is lost in the change from holding
    // to streaming.
    EXPECT_EQ(inner.body.size(), big.size() + 1);
    // A run of one letter would shrink to almost nothing, so the missing coding is due to the size
    // and not to the content.
    EXPECT_FALSE(inner.sent_headers.Has("Content-Encoding"));
  }
}

}  // namespace
}  // namespace tolvu::proxy
