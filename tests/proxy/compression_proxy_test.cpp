// Compression through the real proxy: curl as the client, nginx and a stepped
// origin behind it, the answers decoded with the gzip, brotli and zstd tools.
#include <gtest/gtest.h>

#include <random>

#include "foundation/json.hpp"
#include "tests/proxy/proxy_fixture.hpp"

namespace tolvu::proxy {
namespace {

using testing_fixture::HeadCount;
using testing_fixture::HeadValue;
using testing_fixture::LiveCurl;
using testing_fixture::NginxFiles;
using testing_fixture::ProxyFixture;
using testing_fixture::SplitHead;
using testing_fixture::StepOrigin;

// The same n and seed give the same bytes on every run, since mt19937 has a fixed output sequence.
// Six repeated words shrink well, which the size checks rely on; the cut at n may fall inside a
// word.
std::string Text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string s;
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

// One piece of a chunked body, with its size in hex: "data: one\n\n" has 11 bytes and becomes "b",
// CRLF, the data, CRLF. The closing "0" chunk is not added here, so a test can hold it back as a
// step of its own.
std::string Chunk(const std::string& s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); }

// Puts the proxy in front of an nginx whose files are known byte for byte. The sites zip.test and
// plain.test share that origin and differ in the compress flag alone, so a difference between
// their answers comes from that flag.
class CompressionProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "nginx", "gzip", "brotli", "zstd"})
      if (!test::HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
    // The empty types block switches off the lookup by file extension, so /pre/ answers are
    // text/plain. That type would be compressed, which leaves the Content-Encoding header as the
    // reason to pass them on untouched.
    nginx_ = std::make_unique<NginxFiles>(dir_, R"(
    location /pre/ { add_header Content-Encoding gzip; types { } default_type text/plain; }
    location /vary/ { add_header Vary Origin; }
)");
    page_ = Text(100000, 1);
    // 1048576 bytes: too large to be compressed in one pass, yet small enough to be compressed at
    // all, so this file takes the streaming path.
    big_ = Text(1 << 20, 2);
    nginx_->Put("/page.html", page_);
    nginx_->Put("/big.txt", big_);
    nginx_->Put("/tiny.txt", std::string(40, 'a'));
    // One byte below the 48 at which gzip starts to be used.
    nginx_->Put("/edge47.txt", std::string(47, 'b'));
    // Text bytes under an image name: they would shrink well, so the type is what keeps them from
    // being compressed.
    nginx_->Put("/img.png", page_.substr(0, 5000));
    nginx_->Put("/vary/page.html", page_);
    auto packed = test::RunChild({"gzip", "-c"}, {}, page_);
    pre_ = packed.out;
    nginx_->Put("/pre/page", pre_);
    ASSERT_TRUE(nginx_->Start());
    proxy_ = std::make_unique<ProxyFixture>(dir_);
    ASSERT_TRUE(proxy_->ok);
    origin_ = "127.0.0.1:" + std::to_string(nginx_->port);
    ASSERT_TRUE(proxy_->Site("zip.test", origin_));
    ASSERT_TRUE(proxy_->Site("plain.test", origin_, [](models::Proxy& p) { p.compress = false; }));
  }

  // Fetches with curl (no decoding): the head and the raw body bytes.
  std::pair<std::string, std::string> Fetch(const std::string& host, const std::string& path, const std::string& accept,
                                            const std::vector<std::string>& extra = {}) {
    // A new file for each fetch, so a later body cannot be mistaken for an earlier one.
    std::string body_file = dir_.File("body-" + std::to_string(++n_));
    // The head goes to standard output and the body to a file, which keeps compressed bytes apart
    // from the header text. Without --compressed, curl stores the body as it was received.
    std::vector<std::string> args = {"-D", "-", "-o", body_file, "-H", "Host: " + host};
    // An empty accept sends no Accept-Encoding header at all, which is a different case from
    // sending "identity".
    if (!accept.empty()) args.insert(args.end(), {"-H", "Accept-Encoding: " + accept});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(proxy_->Plain(path));
    // curl gives up after 20 seconds, before the 30 allowed for the child process, so a stalled
    // answer ends with curl's own error message in r.err.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::RunChild(argv, {}, "", std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {r.out, test::ReadFile(body_file)};
  }
  // The body decoded with the command-line tool of its encoding.
  std::string DecodeWithTool(const std::string& encoding, const std::string& body) {
    if (encoding.empty()) return body;
    // The brotli program is named differently from its coding token; for gzip and zstd the two are
    // the same.
    std::string tool = encoding == "br" ? "brotli" : encoding;
    auto r = test::RunChild({tool, "-dc"}, {}, body);
    EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.err;
    return r.out;
  }

  // Declared first and so destroyed last: the proxy goes first, then nginx, and the directory both
  // were given goes after them.
  test::TempDir dir_;
  std::unique_ptr<NginxFiles> nginx_;
  std::unique_ptr<ProxyFixture> proxy_;
  std::string origin_, page_, big_, pre_;
  int n_ = 0;
};

// With equal weights zstd is preferred, so "gzip, br, zstd" gives zstd, while a higher weight for
// gzip overrides that. In "*;q=0.2, zstd;q=0" the star admits the codings not named and zstd is
// ruled out, which leaves br as the best choice.
TEST_F(CompressionProxyTest, NegotiatedEncodingsDecodeToTheOriginBytes) {
  struct Case {
    std::string host, path, accept, encoding;
  } cases[] = {
      {"zip.test", "/page.html", "gzip", "gzip"},
      {"zip.test", "/page.html", "br", "br"},
      {"zip.test", "/page.html", "gzip, br, zstd", "zstd"},
      {"zip.test", "/page.html", "gzip;q=1, zstd;q=0.9", "gzip"},
      {"zip.test", "/page.html", "*;q=0.2, zstd;q=0", "br"},
      {"zip.test", "/page.html", "identity", ""},
      {"zip.test", "/page.html", "", ""},
      {"zip.test", "/big.txt", "gzip", "gzip"},  // declared, over the one-pass bound: a stream
      {"zip.test", "/big.txt", "br", "br"},
      {"zip.test", "/big.txt", "zstd", "zstd"},
      {"plain.test", "/page.html", "gzip, br, zstd", ""},  // compression off for the site
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path + " accept=" + c.accept);
    auto [head, body] = Fetch(c.host, c.path, c.accept);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(HeadValue(head, "Content-Encoding"), c.encoding) << head;
    const std::string& want = c.path == "/big.txt" ? big_ : page_;
    EXPECT_EQ(DecodeWithTool(c.encoding, body), want);
    if (!c.encoding.empty()) {
      // A header alone would not prove compression; the body also has to be under half the size of
      // the original.
      EXPECT_LT(body.size(), want.size() / 2);
      EXPECT_EQ(HeadCount(head, "Vary"), 1) << head;
      EXPECT_EQ(HeadValue(head, "Vary"), "Accept-Encoding") << head;
      // A one-pass answer declares its compressed length; a stream has none.
      if (c.path == "/page.html")
        EXPECT_EQ(HeadValue(head, "Content-Length"), std::to_string(body.size())) << head;
      else
        EXPECT_EQ(HeadValue(head, "Content-Length"), "") << head;
    } else {
      // No Vary is expected on answers sent as they are, on either site.
      EXPECT_EQ(HeadValue(head, "Vary"), "") << head;
    }
  }
}

// Each row is stopped by a different condition or bound: the two short files by length, the image
// by type, the last by the coding it already has. Comparing raw bytes and Content-Length shows
// that the body went through unchanged.
TEST_F(CompressionProxyTest, LeftAloneBelowThresholdForOtherTypesAndEncodedBodies) {
  struct Case {
    std::string path, accept;
    std::string want;
  } cases[] = {
      {"/tiny.txt", "gzip", std::string(40, 'a')},
      {"/edge47.txt", "gzip", std::string(47, 'b')},
      {"/img.png", "gzip, br, zstd", page_.substr(0, 5000)},
      {"/pre/page", "gzip, br, zstd", pre_},  // already gzip: passed untouched, not wrapped again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [head, body] = Fetch("zip.test", c.path, c.accept);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(body, c.want);
    EXPECT_EQ(HeadValue(head, "Content-Length"), std::to_string(c.want.size())) << head;
    EXPECT_EQ(HeadValue(head, "Vary"), "") << head;
    // The excluded row keeps the Content-Encoding that nginx put on it.
    if (c.path != "/pre/page") {
      EXPECT_EQ(HeadValue(head, "Content-Encoding"), "") << head;
    }
  }
  // The client accepts zstd alone here and still gets the origin's gzip bytes: the proxy does not
  // recode a body that arrives encoded.
  EXPECT_EQ(DecodeWithTool("gzip", Fetch("zip.test", "/pre/page", "zstd").second), page_);
  // The origin's own Vary stays and gains Accept-Encoding as a second value.
  auto [head, body] = Fetch("zip.test", "/vary/page.html", "gzip");
  // Two header lines are expected: the proxy adds one of its own and does not merge it into the
  // line from the origin.
  EXPECT_EQ(HeadCount(head, "Vary"), 2) << head;
  EXPECT_NE(head.find("Vary: Origin\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Vary: Accept-Encoding\r\n"), std::string::npos) << head;
  EXPECT_EQ(DecodeWithTool("gzip", body), page_);
}

// An event stream is never compressed and reaches the client event by event:
// the second event is only sent once the client has shown the first.
TEST_F(CompressionProxyTest, EventStreamArrivesEventByEventUncompressed) {
  // The first piece goes out without a Release. Release(1) then lets the second event go, and
  // Release(2) the closing chunk.
  StepOrigin sse("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                 {Chunk("data: one\n\n"), Chunk("data: two\n\n"), "0\r\n\r\n"});
  ASSERT_TRUE(proxy_->Site("sse.test", "127.0.0.1:" + std::to_string(sse.port)));
  // All three codings are offered, so the type must be what prevents compression. curl is not
  // asked to decode, so finding the event text in its output shows that it travelled as plain
  // bytes.
  LiveCurl curl({"-i", "-H", "Host: sse.test", "-H", "Accept-Encoding: gzip, br, zstd", proxy_->Plain("/events")});
  ASSERT_TRUE(curl.ReadUntil([](const std::string& o) { return o.find("data: one\n\n") != std::string::npos; }))
      << curl.out;
  // The first event was shown while the second was still held at the origin, so the two cannot
  // have been collected and sent together.
  EXPECT_EQ(curl.out.find("data: two"), std::string::npos);
  EXPECT_EQ(HeadValue(SplitHead(curl.out).first, "Content-Encoding"), "") << curl.out;
  sse.Release(1);
  ASSERT_TRUE(curl.ReadUntil([](const std::string& o) { return o.find("data: two\n\n") != std::string::npos; }))
      << curl.out;
  // Lets the answer end, instead of leaving it open when curl and the origin go out of scope.
  sse.Release(2);
}

// A compressible answer of unknown length is compressed as a stream that is
// flushed with each piece the origin sends: curl decodes the first piece
// before the origin sends the second.
TEST_F(CompressionProxyTest, StreamedAnswerIsCompressedAndFlushedPieceByPiece) {
  // Different seeds give different texts, so finding one piece in the output cannot be confused
  // with finding the other.
  std::string first = Text(3000, 5), second = Text(3000, 6);
  for (std::string encoding : {"gzip", "br", "zstd"}) {
    SCOPED_TRACE(encoding);
    StepOrigin origin("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
                      {Chunk(first), Chunk(second), "0\r\n\r\n"});
    // Each round has its own origin on its own port, and therefore its own host name.
    ASSERT_TRUE(proxy_->Site("stream-" + encoding + ".test", "127.0.0.1:" + std::to_string(origin.port)));
    // With --compressed curl decodes the body, and the explicit header replaces the list of
    // codings it would send by itself, so one coding is tested at a time.
    LiveCurl curl({"-i", "--compressed", "-H", "Host: stream-" + encoding + ".test", "-H",
                   "Accept-Encoding: " + encoding, proxy_->Plain("/s")});
    // The origin still holds the second piece here. An encoder that kept the first one in its
    // buffer would leave this wait without its text.
    ASSERT_TRUE(curl.ReadUntil([&](const std::string& o) { return o.find(first) != std::string::npos; }))
        << curl.out.size();
    // curl prints the head as received even when it decodes the body, so the coding is still
    // visible.
    EXPECT_EQ(HeadValue(SplitHead(curl.out).first, "Content-Encoding"), encoding) << SplitHead(curl.out).first;
    origin.Release(2);
    ASSERT_TRUE(curl.ReadUntil([&](const std::string& o) { return o.ends_with(first + second); }));
    // The wait above looked at the end of the output; this also rules out extra or repeated bytes
    // before the two pieces.
    EXPECT_EQ(SplitHead(curl.out).second, first + second);
  }
}

// Answers the proxy builds itself (status pages before and after the record
// is known, a rule's body, forwarding's own error) follow the same
// negotiation as backend answers, and the record's compress setting once the
// record is known.
TEST_F(CompressionProxyTest, AnswersTheProxyBuildsFollowTheNegotiation) {
  std::string rule_body = Text(4000, 9);
  // The rule answers /r with status 201, which nginx would not give for a static file, so that
  // status shows that the answer came from the rule.
  Json rules = Json::array({{{"if", {{"path", "/r"}}},
                             {"then", {{{"type", "setResponseBody"}, {"value", rule_body}, {"statusCode", 201}}}}}});
  models::ProxyRule rule;
  ASSERT_TRUE(models::ValidateProxyRules(rules));
  ASSERT_TRUE(models::DecodeObject(rule, rules[0]));
  // Builds the change applied to a site's record. The inner lambda copies what it captures, since
  // the parameters of the outer one are gone by the time Site calls it. An empty status leaves the
  // record's own in place.
  auto with = [&](bool compress, std::string status, bool rule_on) {
    return [=](models::Proxy& p) {
      p.compress = compress;
      if (!status.empty()) p.status = status;
      if (rule_on) p.rules = {rule};
    };
  };
  ASSERT_TRUE(proxy_->Site("gone.test", origin_, with(true, "inactive_for_payment_failure", false)));
  ASSERT_TRUE(proxy_->Site("gone-plain.test", origin_, with(false, "inactive_for_payment_failure", false)));
  ASSERT_TRUE(proxy_->Site("rule.test", origin_, with(true, "", true)));
  ASSERT_TRUE(proxy_->Site("rule-plain.test", origin_, with(false, "", true)));
  // A free port has no listener behind it, so connecting fails and forwarding has to answer by
  // itself.
  ASSERT_TRUE(proxy_->Site("down.test", "127.0.0.1:" + std::to_string(test::FreeTcpPort()), with(true, "", false)));

  // The "-plain" rows repeat a site with compress off and expect the same status but no coding,
  // whatever the client accepts.
  struct Case {
    std::string host, path, status;
    bool compressed;
  } cases[] = {
      {"nowhere.test", "/x", "404", true},  // no record: compressed as every request starts
      {"gone.test", "/x", "423", true},    {"gone-plain.test", "/x", "423", false},
      {"rule.test", "/r", "201", true},    {"rule-plain.test", "/r", "201", false},
      {"down.test", "/x", "502", true},  // forwarding's own error page
  };
  // The HTML error page, with the request id fixed so every fetch builds the same bytes.
  std::vector<std::string> page = {"-H", "Accept: text/html", "-H", "X-Request-Id: fixed-id"};
  for (const auto& c : cases) {
    // Fetched without Accept-Encoding, this body is the reference that the encoded ones below must
    // decode to.
    auto [plain_head, plain] = Fetch(c.host, c.path, "", page);
    ASSERT_TRUE(plain_head.starts_with("HTTP/1.1 " + c.status)) << plain_head;
    EXPECT_EQ(HeadValue(plain_head, "Content-Encoding"), "") << plain_head;
    // Well above the smallest size for any of the codings, so a row without compression cannot
    // pass merely because its body was short.
    ASSERT_GT(plain.size(), 1000u) << c.host;
    if (c.path == "/r") {
      EXPECT_EQ(plain, rule_body);
    }
    for (std::string encoding : {"gzip", "br", "zstd"}) {
      SCOPED_TRACE(c.host + " " + encoding);
      auto [head, body] = Fetch(c.host, c.path, encoding, page);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 " + c.status)) << head;
      // Compressed or not, these answers are complete before their head is sent, so the length is
      // declared in both cases.
      EXPECT_EQ(HeadValue(head, "Content-Length"), std::to_string(body.size())) << head;
      if (!c.compressed) {
        EXPECT_EQ(HeadValue(head, "Content-Encoding"), "") << head;
        EXPECT_EQ(body, plain);
        continue;
      }
      EXPECT_EQ(HeadValue(head, "Content-Encoding"), encoding) << head;
      EXPECT_EQ(HeadValue(head, "Vary"), "Accept-Encoding") << head;
      EXPECT_LT(body.size(), plain.size());
      EXPECT_EQ(DecodeWithTool(encoding, body), plain);
    }
  }
}

}  // namespace
}  // namespace tolvu::proxy
