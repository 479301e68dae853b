// Forwarding through the proxy's servers to nginx origins on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "models/dns.hpp"
#include "models/proxy.hpp"
#include "models/repository.hpp"
#include "models/serverlet.hpp"
#include "proxy/service.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"
#include "tests/proxy/proxy_fixture.hpp"
#include "tests/proxy/test_certs.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/test_support.hpp"

// Drives a proxy with curl on loopback and checks both what the client receives and what nginx
// origins echo back or store on disk. The base fixture starts the origins first, then the proxy,
// and a test stores site records in the proxy's database before it sends requests for those host
// names. Origin A reflects request details in its body, so most header and URL checks are text
// searches in curl's output. The wake fixtures reuse this setup with other wait deadlines and also
// read and write serverlet, instance and DNS records. Helpers at the end read the kernel's process
// and TCP tables for the memory and connection-release checks.
extern char** environ;

namespace tolvu::proxy {
namespace {

using test::RunChild;

// Several MiB of text that compresses well, different on every line.
std::string GzText() {
  std::string s;
  // The size is tested before a line is added, so the result is at least 6 MiB (6291456 bytes) and
  // ends with a whole line. The running number makes a dropped, repeated or reordered block change
  // the text.
  for (int i = 0; s.size() < (6u << 20); ++i) s += fmt::format("line {} of a long answer that compresses\n", i);
  return s;
}

// Compresses in one call, which works because the output buffer is sized for the worst case
// beforehand. Returns an empty string when zlib cannot be initialised.
std::string GzipBytes(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // wrapper. Content-Encoding gzip needs that format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound has to come after deflateInit2, since it uses the stream's settings to give the
  // largest possible output. With that much room a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  (void)deflate(&z, Z_FINISH);  // a short result shows in the tests' bodies
  // Cuts the buffer to the bytes really written, otherwise the zero padding would follow the gzip
  // trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One nginx with two origins: A echoes what it was sent, B answers "origin-b".
class NginxOrigins {
 public:
  // Writes the document tree before the server starts, then fills the configuration template. The
  // template's doubled braces are fmt escapes for nginx's own braces, while {0} to {4} are the
  // directory, the two ports and the two field lists. The lists go in as arguments, so fmt does
  // not scan their text again.
  explicit NginxOrigins(const test::TempDir& dir) {
    a_port = test::FreeTcpPort();
    b_port = test::FreeTcpPort();
    std::string d = dir.File("nginx");
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/www").c_str(), 0755);
    ::mkdir((d + "/www/files").c_str(), 0755);
    ::mkdir((d + "/www/gz").c_str(), 0755);
    ::mkdir((d + "/www/corrupt").c_str(), 0755);
    // Kept as a member because the gzip tests compare received bodies with this exact text.
    gz_text = GzText();
    test::WriteFile(d + "/www/gz/text.txt", gz_text);
    // A gzip body cut short: what a backend dying mid-answer leaves.
    std::string packed = GzipBytes(gz_text);
    // The first half keeps the gzip header, so a decoder starts normally and then runs out of
    // input before the trailer.
    test::WriteFile(d + "/www/corrupt/cut.txt", packed.substr(0, packed.size() / 2));
    // A large body that costs no disk: a sparse file.
    big_path = d + "/www/files/big.bin";
    if (FILE* f = std::fopen(big_path.c_str(), "w")) {
      // Growing an empty file with ftruncate leaves a hole that reads as zeros. If it fails, the
      // path is cleared, and the slow-client test asserts on that before it requests the file.
      if (::ftruncate(fileno(f), kBigBytes) != 0) big_path.clear();
      std::fclose(f);
    }
    // Answer heads of many fields: within the scanner's bounds, and past
    // the count an answer may hold.
    std::string some_fields, too_many_fields;
    for (int i = 0; i < 50; ++i) some_fields += fmt::format("add_header X-F{} v; ", i);
    // These come on top of the fields nginx adds itself, such as Server and Date, so the answer
    // has more than 501 in all.
    for (int i = 0; i < 501; ++i) too_many_fields += fmt::format("add_header X-F{} v; ", i);
    // Details the tests rely on: echoed values are followed by a space or semicolon, so an empty
    // or cut value can be told apart. The /corrupt/ location labels stored bytes as gzip without
    // compressing them. The Connection field in /cookies names X-Hidden, which makes that field
    // hop-by-hop. With absolute_redirect off, Location keeps the relative form written here, so
    // "two" in /redir/rel means /redir/two. The /redir/to location copies its u argument into
    // Location, so a test can choose the destination.
    server_ = std::make_unique<test::NginxServer>(dir, "nginx",
                                                  fmt::format(R"(  server {{
    listen 127.0.0.1:{1};
    location = /fields/some {{ {3} return 200 "some"; }}
    location = /fields/too-many {{ {4} return 200 "too many"; }}
    location /files/ {{ root {0}/www; }}
    location /put/ {{ root {0}/www; dav_methods PUT; create_full_put_path on; client_max_body_size 64m; }}
    location /cookies {{
      add_header Set-Cookie "a=1";
      add_header Set-Cookie "b=2";
      add_header Connection "X-Hidden";
      add_header X-Hidden "leak";
      return 200 "cookies";
    }}
    location = /note/long {{
      add_header X-Note "a value far too long to be held inside its string, so it has room of its own";
      add_header Set-Cookie "long=1";
      return 200 "long;";
    }}
    location = /note/short {{ add_header X-Note "s"; return 200 "short;"; }}
    location = /note/none {{ return 200 "none;"; }}
    absolute_redirect off;
    location /gz/ {{ gzip on; gzip_types text/plain; gzip_min_length 1; root {0}/www; }}
    location /corrupt/ {{ gzip off; root {0}/www; add_header Content-Encoding gzip; }}
    location = /conn {{ return 200 "conn=$connection;"; }}
    location = /redir/one {{ return 302 /redir/two?from=one; }}
    location = /redir/rel {{ return 301 two; }}
    location = /redir/see {{ return 303 /redir/two; }}
    location = /redir/keep {{ return 307 /redir/two; }}
    location = /redir/forever {{ return 302 /redir/forever; }}
    location = /redir/to {{ return 302 $arg_u; }}
    location = /redir/two {{
      return 200 "landed uri=$request_uri host=$http_host method=$request_method len=$content_length cookie=$http_cookie";
    }}
    location / {{
      return 200 "origin-a uri=$request_uri host=$http_host xff=$http_x_forwarded_for proto=$http_x_forwarded_proto rec=$http_molvex_recursions cookie=$http_cookie internal=$http_molvex_anything len=$content_length";
    }}
  }}
  server {{
    listen 127.0.0.1:{2};
    location / {{ return 200 "origin-b"; }}
  }}
)",
                                                              d, a_port, b_port, some_fields, too_many_fields),
                                                  std::vector<int>{a_port, b_port});
    ok = server_->ok;
  }
  // 512 MiB, computed as a 64-bit value. It must stay far above the memory growth the slow-client
  // test tolerates, or that bound would prove nothing.
  static constexpr off_t kBigBytes = 512LL << 20;
  std::string gz_text;
  int a_port = 0, b_port = 0;
  bool ok = false;
  std::string big_path;

 private:
  // Owns the server, so its lifetime is tied to this object.
  std::unique_ptr<test::NginxServer> server_;
};

// Members are destroyed in reverse order of declaration, so the directory outlives the origins and
// the proxy that use it. A derived fixture changes the wake deadline in its constructor, which
// gtest runs before SetUp.
class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    if (!test::HaveProgram("nginx")) TOLVU_MISSING_PEER() << "nginx is not installed";
    origins_ = std::make_unique<NginxOrigins>(dir_);
    ASSERT_TRUE(origins_->ok);
    // The callback captures this and reads wake_deadline_, so the value has to be set before this
    // point. The server id is the one the wake test later expects in an instance's serverId.
    proxy_ = std::make_unique<testing_fixture::ProxyFixture>(dir_, 1 << 20, [this](ProxyServiceOptions& o) {
      o.server_id = "node-1";
      o.wake_deadline = wake_deadline_;
    });
    ASSERT_TRUE(proxy_->ok);
    db_ = proxy_->db();
    // A plain pointer into the proxy fixture, which must not be used once TearDown has reset
    // proxy_. The database handle beside it is shared.
    cache_ = &proxy_->cache();
    http_port_ = proxy_->http_port;
    https_port_ = proxy_->https_port;
  }
  // Ends the proxy while the origins, the directory and the database handle still exist.
  void TearDown() override { proxy_.reset(); }
  // Returns void because ASSERT_TRUE needs that. The optional edit lets a test change fields of
  // the record, such as preserveHost, for a single site.
  void Site(const std::string& domain, const std::string& target, std::function<void(models::Proxy&)> edit = {}) {
    ASSERT_TRUE(proxy_->Site(domain, target, edit));
  }
  std::string A() const { return "127.0.0.1:" + std::to_string(origins_->a_port); }
  std::string B() const { return "127.0.0.1:" + std::to_string(origins_->b_port); }
  // The wake tests call this from a second thread while the main thread goes on, so keep it free
  // of changes to the fixture's state.
  test::ChildResult Curl(std::vector<std::string> args) const { return proxy_->Curl(std::move(args)); }
  std::string Plain(const std::string& path) const { return proxy_->Plain(path); }

  test::TempDir dir_;
  std::unique_ptr<NginxOrigins> origins_;
  std::unique_ptr<testing_fixture::ProxyFixture> proxy_;
  std::shared_ptr<store::Database> db_;
  store::Cache* cache_ = nullptr;
  int http_port_ = 0, https_port_ = 0;
  // The default for tests that do not set their own. The wake message and the timing checks depend
  // on it.
  Duration wake_deadline_ = std::chrono::seconds(20);
};

// Three sites share origin A and differ in one flag, so differences in the echo come from that
// flag.
TEST_F(ForwardTest, RequestHeadersAndBody) {
  Site("shop.test", A());
  Site("rewritten.test", A(), [](models::Proxy& p) { p.preserveHost = false; });
  Site("bare.test", A(), [](models::Proxy& p) { p.preserveHeaders = false; });
  // The request claims a depth of 1 and the origin must see 2. The Molvex-Anything field must not
  // arrive, which the echo shows as an empty internal value.
  auto r = Curl({"-H", "Host: shop.test", "-H", "Cookie: c=3", "-H", "Molvex-Anything: x", "-H",
                 "X-Forwarded-For: 198.51.100.9", "-H", "Molvex-Recursions: 1", Plain("/p/q?x=1")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out << r.err;
  // The space after "internal=" is part of the match. Without it a forwarded value would match as
  // well.
  EXPECT_NE(r.out.find("origin-a uri=/p/q?x=1 host=shop.test xff=198.51.100.9 proto=http rec=2 cookie=c=3 internal= "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Molvex-Cache: BYPASS"), std::string::npos) << r.out;

  // The port in the Host field is dropped on the way to the origin. With no X-Forwarded-For sent,
  // the origin sees the address of the connecting client, 127.0.0.1.
  r = Curl({"-H", "Host: shop.test:80", Plain("/")});
  EXPECT_NE(r.out.find("host=shop.test xff=127.0.0.1 "), std::string::npos) << r.out;
  // With preserveHost off, the origin gets the target's own address and port as Host.
  r = Curl({"-H", "Host: rewritten.test", Plain("/")});
  EXPECT_NE(r.out.find("host=" + A() + " xff=127.0.0.1 "), std::string::npos) << r.out;

  // With preserveHeaders off the cookie is gone, yet X-Forwarded-For is still set because the
  // proxy writes it itself.
  r = Curl({"-H", "Host: bare.test", "-H", "Cookie: c=3", "-H", "X-Forwarded-For: 198.51.100.9", Plain("/")});
  EXPECT_NE(r.out.find("xff=198.51.100.9 "), std::string::npos) << r.out;  // the decided client, not the header text
  EXPECT_NE(r.out.find("cookie= "), std::string::npos) << r.out;

  r = Curl({"-H", "Host: shop.test", "--data-binary", "hello body", Plain("/post")});
  // "hello body" is 10 bytes, so this length shows the body was announced in full.
  EXPECT_NE(r.out.find("len=10"), std::string::npos) << r.out;
  // Over TLS with HTTP/2 the forwarded proto says https.
  r = Curl({"-k", "--http2", "--resolve", "shop.test:" + std::to_string(https_port_) + ":127.0.0.1",
            "https://shop.test:" + std::to_string(https_port_) + "/t"});
  EXPECT_TRUE(r.out.starts_with("HTTP/2 200")) << r.out << r.err;
  EXPECT_NE(r.out.find("proto=https"), std::string::npos) << r.out;
}

// Streams multiplexed on one client connection share the target's kept-alive
// connections: never more of them than streams in flight, every answer whole.
TEST_F(ForwardTest, MultiplexedStreamsShareKeptAliveTargetConnections) {
  Site("shop.test", A());
  // The two numbers must stay well apart. With 60 requests and at most 20 in flight, a proxy that
  // opened a connection per request would show 60 connection numbers and fail the upper bound.
  constexpr int kInFlight = 20, kRequests = 60;
  std::vector<std::string> args = {"-k",
                                   "--http2",
                                   "--parallel",
                                   "--parallel-max",
                                   std::to_string(kInFlight),
                                   "--resolve",
                                   "shop.test:" + std::to_string(https_port_) + ":127.0.0.1"};
  for (int i = 0; i < kRequests; ++i) args.push_back(fmt::format("https://shop.test:{}/conn?i={}", https_port_, i));
  auto r = Curl(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int answers = 0;
  for (size_t at = r.out.find("HTTP/2 200"); at != std::string::npos; at = r.out.find("HTTP/2 200", at + 1)) ++answers;
  EXPECT_EQ(answers, kRequests) << r.out;
  // nginx's $connection is a serial number per accepted connection, so the set's size is the
  // number of target connections used.
  std::set<std::string> conns;
  int bodies = 0;
  for (size_t at = r.out.find("conn="); at != std::string::npos; at = r.out.find("conn=", at + 1)) {
    size_t end = r.out.find(';', at);
    ASSERT_NE(end, std::string::npos) << r.out;
    // Skips the five characters of "conn=". For "conn=17;" at position 0 the semicolon is at 7,
    // and 7 - 0 - 5 = 2 characters give "17".
    conns.insert(r.out.substr(at + 5, end - at - 5));
    ++bodies;
  }
  // Counted apart from the status lines, so an answer whose head came through without its body is
  // noticed.
  EXPECT_EQ(bodies, kRequests);
  EXPECT_GE(conns.size(), 1u);
  EXPECT_LE(conns.size(), static_cast<size_t>(kInFlight)) << "target connections were not reused";
}

// An answer head of many fields goes through whole; one of more fields
// than an answer may hold is refused, however its head was read.
TEST_F(ForwardTest, AnswerHeadsOfManyFieldsWithinAndPastTheLimits) {
  Site("shop.test", A());
  auto some = Curl({"-i", "-H", "Host: shop.test", Plain("/fields/some")});
  EXPECT_TRUE(some.out.starts_with("HTTP/1.1 200")) << some.out << some.err;
  // The leading line break ties the match to the start of a field, and the colon keeps X-F1 from
  // matching X-F10.
  for (int i = 0; i < 50; ++i) EXPECT_NE(some.out.find(fmt::format("\r\nX-F{}: v\r\n", i)), std::string::npos) << i;
  EXPECT_TRUE(some.out.ends_with("\r\n\r\nsome")) << some.out;
  auto too_many = Curl({"-i", "-H", "Host: shop.test", Plain("/fields/too-many")});
  EXPECT_TRUE(too_many.out.starts_with("HTTP/1.1 502")) << too_many.out.substr(0, 300) << too_many.err;
  // The 502 must be the proxy's own answer, with none of the refused head's fields copied into it.
  EXPECT_EQ(too_many.out.find("X-F1: v"), std::string::npos);
}

// Bodies over the failover bound, with a declared length or none, reach the
// target whole and in order while the client is still sending them.
TEST_F(ForwardTest, LongRequestBodiesStreamToTheTarget) {
  Site("shop.test", A());
  std::string body;
  body.reserve(12u << 20);
  // A xorshift generator with a fixed seed: the bytes are the same on each run, and a lost,
  // doubled or swapped piece changes the comparison. The seed must not be zero, because zero maps
  // to itself.
  uint64_t x = 88172645463325252ull;
  while (body.size() < (12u << 20)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Appends 8 bytes a step. 12 MiB is a multiple of 8, so the body ends at exactly 12582912
    // bytes.
    body.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  std::string file = dir_.File("upload.bin");
  ASSERT_TRUE(test::WriteFile(file, body));
  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  for (const Case& c : std::vector<Case>{{"sized", {}}, {"chunked", {"-H", "Transfer-Encoding: chunked"}}}) {
    // An empty "Expect:" stops curl from sending Expect: 100-continue and pausing before the body.
    // The -T option makes the request a PUT.
    std::vector<std::string> args = {"-H", "Host: shop.test", "-H", "Expect:", "-T", file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(Plain("/put/" + c.name));
    auto r = Curl(args);
    // nginx answers 201 for a file it creates and 204 for one it replaces, so each case needs a
    // path of its own.
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 201")) << c.name << ": " << r.out.substr(0, 300) << r.err;
    // Reads the file nginx stored, so the comparison covers what reached the target and not what
    // the proxy says about it.
    std::ifstream in(dir_.File("nginx") + "/www/put/" + c.name, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), body.size()) << c.name;
    EXPECT_TRUE(got == body) << c.name << ": the stored body differs from the one sent";
  }
}

TEST_F(ForwardTest, ResponseHeadersBothCookiesNoHopByHop) {
  Site("shop.test", A());
  auto r = Curl({"-H", "Host: shop.test", Plain("/cookies")});
  EXPECT_NE(r.out.find("Set-Cookie: a=1\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Set-Cookie: b=2\r\n"), std::string::npos) << r.out;
  // Searching for the bare name covers two things: the hop-by-hop field itself, and the origin's
  // Connection field that names it.
  EXPECT_EQ(r.out.find("X-Hidden"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("cookies")) << r.out;
}

TEST_F(ForwardTest, AnswerFieldsDoNotOutliveTheirAnswer) {
  // One client connection and one kept target connection carry answers
  // whose fields come and go: each answer has only its own.
  Site("shop.test", A());
  struct Case {
    std::string path;
    std::string note;  // "" for none
    bool cookie;
  };
  // The order matters: long to short, short to none, none to long, long to none, none to short. A
  // value left over from the answer before would show as an extra note or cookie in the next one.
  const std::vector<Case> cases = {
      {"/note/long", "a value far too long to be held inside its string, so it has room of its own", true},
      {"/note/short", "s", false},
      {"/note/none", "", false},
      {"/note/long", "a value far too long to be held inside its string, so it has room of its own", true},
      {"/note/none", "", false},
      {"/note/short", "s", false},
  };
  // curl writes the -w text after each transfer, so it lands at the end of that answer's slice.
  // All URLs go to one curl process, which lets it reuse its connection.
  std::vector<std::string> args = {"-si", "-H", "Host: shop.test", "-w", "connects=%{num_connects}\n"};
  for (const auto& c : cases) args.push_back(Plain(c.path));
  auto r = Curl(args);
  std::vector<std::string> answers;
  // Cuts the output at each status line. The last slice runs to the end, and setting at to npos
  // then ends the loop.
  for (size_t at = r.out.find("HTTP/1.1 "); at != std::string::npos;) {
    size_t next = r.out.find("HTTP/1.1 ", at + 1);
    answers.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(answers.size(), cases.size()) << r.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& a = answers[i];
    const auto& c = cases[i];
    size_t notes = 0;
    for (size_t at = a.find("\r\nX-Note: "); at != std::string::npos; at = a.find("\r\nX-Note: ", at + 1)) ++notes;
    // Counting the fields catches a stale X-Note standing beside the right one, which a plain
    // search for the expected value would miss.
    EXPECT_EQ(notes, c.note.empty() ? 0u : 1u) << i << a;
    if (!c.note.empty()) {
      EXPECT_NE(a.find("\r\nX-Note: " + c.note + "\r\n"), std::string::npos) << i << a;
    }
    EXPECT_EQ(a.find("Set-Cookie: long=1\r\n") != std::string::npos, c.cookie) << i << a;
    // The first and last match being the same position means there is no second Content-Length.
    EXPECT_EQ(a.find("\r\nContent-Length: "), a.rfind("\r\nContent-Length: ")) << i << a;
    // The expected body is the last path segment plus a semicolon, so "/note/long" gives "long;".
    // It must follow the blank line directly, which shows that answers were not mixed up.
    std::string body = c.path.substr(c.path.rfind('/') + 1) + ";";
    EXPECT_NE(a.find("\r\n\r\n" + body), std::string::npos) << i << a;
    // Only the first answer opened a connection.
    EXPECT_NE(a.find(i == 0 ? "connects=1" : "connects=0"), std::string::npos) << i << a;
  }
}

TEST_F(ForwardTest, FailoverAndHealthMarks) {
  // Nothing listens on this port, so a connection to it is refused at once and the test needs no
  // timeout.
  int closed = test::FreeTcpPort();
  std::string dead = "127.0.0.1:" + std::to_string(closed);
  Site("fo.test", dead + "," + B());
  auto r = Curl({"-H", "Host: fo.test", Plain("/")});
  EXPECT_TRUE(r.out.ends_with("origin-b")) << r.out;
  auto mark = cache_->Get("p2t:fo.test:" + dead);
  // Must be an assertion, because the next line dereferences the mark.
  ASSERT_TRUE(mark);
  // The health mark is stored per site and target under "p2t:" plus both names. False records the
  // failed target, and the check after it expects true for the one that answered.
  EXPECT_EQ(mark->AsBool(), std::optional<bool>(false));
  EXPECT_EQ(cache_->Get("p2t:fo.test:" + B())->AsBool(), std::optional<bool>(true));
  // Everything down: the last error.
  Site("down.test", dead);
  r = Curl({"-H", "Host: down.test", Plain("/")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502")) << r.out;
  EXPECT_NE(r.out.find("Bad gateway: "), std::string::npos) << r.out;
}

TEST_F(ForwardTest, FailoverSendsABufferedBodyAgainWhole) {
  // The first target refuses; the second gets the whole body that was held for it.
  std::string dead = "127.0.0.1:" + std::to_string(test::FreeTcpPort());
  Site("again.test", dead + "," + A());
  std::string body;
  // Each numbered line is 9 bytes, so the loop stops after 33334 lines with 300006 bytes. The
  // numbers make a piece sent twice or skipped visible.
  for (int i = 0; body.size() < 300000; ++i) body += fmt::format("{:08d}\n", i);
  std::string file = dir_.File("again.bin");
  ASSERT_TRUE(test::WriteFile(file, body));
  auto r = Curl({"-H", "Host: again.test", "-H", "Expect:", "-T", file, Plain("/put/again")});
  // The 201 also shows that no earlier attempt had already created the file.
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 201")) << r.out.substr(0, 300) << r.err;
  std::ifstream in(dir_.File("nginx") + "/www/put/again", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the stored body differs from the one sent";
}

TEST_F(ForwardTest, LoopsDnsAndFraming) {
  Site("loop.test", "127.0.0.1:" + std::to_string(http_port_));
  Site("shop.test", A());
  // The .invalid domain is reserved and never exists in public DNS, so the lookup fails wherever
  // the test runs.
  Site("nxdomain.test", "no-such-host.invalid");
  // Three cases probe the recursion rules. A target that is the proxy's own port is refused before
  // it can circle. A claimed depth of 3 is refused. A depth that is not a number counts as none,
  // so the origin sees 1.
  struct Case {
    std::vector<std::string> args;
    std::string status, has;
  } cases[] = {
      {{"-H", "Host: loop.test", Plain("/")}, "HTTP/1.1 508", "resolves to one of our own server IP addresses"},
      {{"-H", "Host: shop.test", "-H", "Molvex-Recursions: 3", Plain("/")}, "HTTP/1.1 508", "Excessive proxying depth"},
      {{"-H", "Host: shop.test", "-H", "Molvex-Recursions: x", Plain("/")}, "HTTP/1.1 200", "rec=1 "},
      {{"-H", "Host: nxdomain.test", Plain("/")},
       "HTTP/1.1 502",
       "Unable to resolve target host 'no-such-host.invalid'"},
  };
  for (auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_TRUE(r.out.starts_with(c.status)) << r.out;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out;
  }
}

TEST_F(ForwardTest, InternalNamesResolveThroughStoredZones) {
  // The zone "origin" has apex addresses of both origins' host; "www" is not the apex.
  models::Repository<models::DnsRecord> records(*db_);
  auto apex = models::NewDnsRecord("origin", "@", "A", "127.0.0.1", 60);
  // An address reserved for documentation. If this record were used for "origin", the request
  // would not reach the loopback server.
  auto other = models::NewDnsRecord("origin", "www", "A", "192.0.2.1", 60);
  ASSERT_TRUE(records.Upsert(apex));
  ASSERT_TRUE(records.Upsert(other));
  Site("int.test", "origin:" + std::to_string(origins_->b_port));
  // With preservePath off, the target's own path replaces the client's while the query is kept, so
  // /ignored?q=1 arrives as /base?q=1.
  Site("intpath.test", "http://origin:" + std::to_string(origins_->a_port) + "/base",
       [](models::Proxy& p) { p.preservePath = false; });
  Site("nozone.test", "nozone-here:" + std::to_string(origins_->b_port));
  auto r = Curl({"-H", "Host: int.test", Plain("/")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("origin-b")) << r.out;
  r = Curl({"-H", "Host: intpath.test", Plain("/ignored?q=1")});
  EXPECT_NE(r.out.find("origin-a uri=/base?q=1 "), std::string::npos) << r.out;
  // The resolved name is remembered in the cache under host and port. The full-wait test further
  // down depends on misses being remembered as well.
  EXPECT_TRUE(cache_->Get("internal_dns:origin:" + std::to_string(origins_->b_port)));
  // A dotless name without a zone stays as written and fails to resolve like any host.
  r = Curl({"-H", "Host: nozone.test", Plain("/")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502")) << r.out;
  EXPECT_NE(r.out.find("Unable to resolve target host 'nozone-here:"), std::string::npos) << r.out;
}

TEST_F(ForwardTest, TryUrlsCarryThePathAndQueryTheRecordAsksFor) {
  const std::string a = "127.0.0.1:" + std::to_string(origins_->a_port);
  // Sites with one target text and different rules, asked in turn on one
  // loop: each request's URL is its own, whatever the last one was.
  Site("both.test", a);
  // The target has no path here, so dropping the client's path leaves "/": /ignored?q=2 must
  // arrive as /?q=2.
  Site("query.test", a, [](models::Proxy& p) { p.preservePath = false; });
  Site("path.test", a, [](models::Proxy& p) { p.preserveQuery = false; });
  Site("scheme.test", "http://" + a);
  Site("base.test", a + "/base", [](models::Proxy& p) { p.preservePath = false; });
  // Sites that share a target take turns, and a request without a query follows one that has it,
  // so a URL kept from an earlier request would fail a later case.
  struct Case {
    std::string host, target, want;
  } cases[] = {
      {"both.test", "/x/y?q=1", "uri=/x/y?q=1 "},
      {"query.test", "/ignored?q=2", "uri=/?q=2 "},
      {"both.test", "/", "uri=/ "},
      {"path.test", "/kept?dropped=1", "uri=/kept "},
      {"query.test", "/ignored", "uri=/ "},
      {"scheme.test", "/p?s=1", "uri=/p?s=1 "},
      {"base.test", "/ignored?q=3", "uri=/base?q=3 "},
      {"both.test", "/again", "uri=/again "},
  };
  for (const auto& c : cases) {
    auto r = Curl({"-H", "Host: " + c.host, Plain(c.target)});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << c.host << c.target << ": " << r.out;
    // The wanted text ends in a space, so an unexpected query after the path fails the match.
    // "uri=/ " does not match "uri=/?q=2 ".
    EXPECT_NE(r.out.find("origin-a " + c.want), std::string::npos) << c.host << c.target << ": " << r.out;
  }
}

// A serverlet target with no running instance: the request wakes it and waits.
class WakeTest : public ForwardTest {
 protected:
  // The base class has already set 20 s, and this body runs after it and before SetUp. The value
  // appears in the expected message as "2.5s".
  WakeTest() { wake_deadline_ = std::chrono::milliseconds(2500); }
  void Serverlet(const std::string& id) {
    auto s = models::NewServerlet("web", 128, 250, "nginx:alpine", 0, 1);
    // Replaces the id set on creation, because a target names its serverlet as "serverlet-" plus
    // this id.
    s.id = id;
    ASSERT_TRUE(models::Repository<models::Serverlet>(*db_).Upsert(s));
  }
  // Lists by key prefix. A failed listing comes back as an empty vector, so polling callers treat
  // it like "none yet".
  std::vector<models::ServerletInstance> Instances(const std::string& id) {
    auto l = models::Repository<models::ServerletInstance>(*db_).List("/serverlets/" + id + "/instances/");
    return l ? *l : std::vector<models::ServerletInstance>{};
  }
};

TEST_F(WakeTest, NoAnswerInTimeIs504AndLaterRequestsWaitWithTheFirst) {
  Serverlet("sleepy");
  // No DNS record is ever stored for this name and nothing here starts a container, so the wait
  // can end only at the deadline.
  Site("sleepy.test", "serverlet-sleepy:" + std::to_string(origins_->b_port));
  auto t0 = std::chrono::steady_clock::now();
  test::ChildResult first;
  // The thread writes first by reference, so it must not be read until the join below.
  std::thread t([&] { first = Curl({"-H", "Host: sleepy.test", Plain("/")}); });
  // The first request has created the pending instance; a second one comes while it wakes.
  for (int i = 0; i < 200 && Instances("sleepy").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Puts the second request inside the first one's wait, with roughly 2 s of the 2.5 s left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto second = Curl({"-H", "Host: sleepy.test", Plain("/")});
  auto second_done = std::chrono::steady_clock::now() - t0;
  t.join();
  auto first_done = std::chrono::steady_clock::now() - t0;
  for (const auto* r : {&first, &second}) {
    EXPECT_TRUE(r->out.starts_with("HTTP/1.1 504")) << r->out << r->err;
    EXPECT_NE(r->out.find("Gateway Timeout: The serverlet-sleepy did not wake up in time (2.5s). It might still be "
                          "starting - please try again."),
              std::string::npos)
        << r->out;
  }
  // The second waited (no 502 at once) but not a full wait of its own.
  EXPECT_GE(second_done, std::chrono::milliseconds(2400));
  EXPECT_LT(second_done, first_done + std::chrono::milliseconds(1500));
  auto inst = Instances("sleepy");
  // Two requests but one instance: the second joined the wake in progress. The size is asserted
  // because inst[0] is read next.
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].state, "pending");
  EXPECT_EQ(inst[0].serverId, "node-1");
}

// The full wait, so the retried passes outlast the 5 s the internal name's miss is remembered.
class WakeFullTest : public WakeTest {
 protected:
  // Runs after WakeTest's constructor, so it replaces the 2.5 s set there.
  WakeFullTest() { wake_deadline_ = std::chrono::seconds(20); }
};

TEST_F(WakeFullTest, RetriedPassReachesTheWokenServerlet) {
  Serverlet("web");
  Site("web.test", "serverlet-web:" + std::to_string(origins_->b_port));
  test::ChildResult r;
  std::thread t([&] { r = Curl({"-H", "Host: web.test", Plain("/")}); });
  bool created = false;
  // Polls for up to 5 s (500 times 10 ms) and stops as soon as the request has created its
  // instance. The record below must come after that, or the request would find an address and
  // never need to wake anything.
  for (int i = 0; i < 500 && !created; ++i) {
    created = !Instances("web").empty();
    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An EXPECT on purpose, like the one on the Upsert: an ASSERT would return while the thread is
  // still joinable, and destroying such a std::thread ends the whole process.
  EXPECT_TRUE(created);
  // What the serverlets plugin does once the container runs: the internal name gets its address.
  auto rec = models::NewDnsRecord("serverlet-web", "@", "A", "127.0.0.1", 60);
  EXPECT_TRUE(models::Repository<models::DnsRecord>(*db_).Upsert(rec));
  t.join();
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("origin-b")) << r.out;
  // The passes made while waiting must reuse the pending instance and not create one each.
  EXPECT_EQ(Instances("web").size(), 1u);
}

// With the 20 s deadline a wait for the serverlet would show far above the bound.
TEST_F(WakeFullTest, UnknownServerletFailsAtOnce) {
  // Serverlet() is not called, so the target names an id with no stored record.
  Site("ghost.test", "serverlet-ghost:" + std::to_string(origins_->b_port));
  auto t0 = std::chrono::steady_clock::now();
  auto r = Curl({"-H", "Host: ghost.test", Plain("/")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502")) << r.out;
  EXPECT_NE(r.out.find("Bad gateway: "), std::string::npos) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // A request for an unknown id must leave no pending instance behind.
  EXPECT_TRUE(Instances("ghost").empty());
}

TEST_F(ForwardTest, RedirectsFollowedOrPassedOn) {
  Site("follow.test", A(), [](models::Proxy& p) { p.followRedirects = true; });
  Site("pass.test", A());
  std::string a = A(), proxy = "127.0.0.1:" + std::to_string(http_port_);
  // Expected texts reach across several echoed values, so one search checks URI, Host, method and
  // length together. "len= " with its space means no Content-Length arrived, as after the 303,
  // while the 307 case wants the ten bytes back as "len=10 ".
  struct Case {
    std::vector<std::string> args;
    std::string status, has;
  } cases[] = {
      // Relative redirects keep the chosen Host and the client's cookie.
      {{"-H", "Host: follow.test", "-H", "Cookie: c=1", Plain("/redir/one")},
       "HTTP/1.1 200",
       "landed uri=/redir/two?from=one host=follow.test method=GET len= cookie=c=1"},
      {{"-H", "Host: follow.test", Plain("/redir/rel")}, "HTTP/1.1 200", "landed uri=/redir/two host=follow.test"},
      // 303 turns a POST into a GET without body; 307 repeats it with the body.
      {{"-H", "Host: follow.test", "--data-binary", "0123456789", Plain("/redir/see")},
       "HTTP/1.1 200",
       "method=GET len= "},
      {{"-H", "Host: follow.test", "--data-binary", "0123456789", Plain("/redir/keep")},
       "HTTP/1.1 200",
       "method=POST len=10 "},
      // Absolute: the Host follows the URL; another host name gets no cookie.
      {{"-H", "Host: follow.test", "-H", "Cookie: c=1", Plain("/redir/to?u=http://" + a + "/redir/two")},
       "HTTP/1.1 200",
       "host=" + a + " method=GET len= cookie=c=1"},
      {{"-H", "Host: follow.test", "-H", "Cookie: c=1",
        Plain("/redir/to?u=http://localhost:" + std::to_string(origins_->a_port) + "/redir/two")},
       "HTTP/1.1 200",
       "host=localhost:" + std::to_string(origins_->a_port) + " method=GET len= cookie="},
      // Endless chains stop; a redirect back at this server is a loop.
      {{"-H", "Host: follow.test", Plain("/redir/forever")}, "HTTP/1.1 502", "stopped after 10 redirects"},
      {{"-H", "Host: follow.test", Plain("/redir/to?u=http://" + proxy + "/")},
       "HTTP/1.1 508",
       "resolves to one of our own server IP addresses"},
      {{"-H", "Host: follow.test", Plain("/redir/to?u=ftp://" + a + "/")}, "HTTP/1.1 502", "unsupported protocol"},
      // Without following, the redirect reaches the client as the backend sent it.
      {{"-H", "Host: pass.test", Plain("/redir/one")}, "HTTP/1.1 302", "Location: /redir/two?from=one"},
      {{"-H", "Host: pass.test", Plain("/redir/forever")}, "HTTP/1.1 302", "Location: /redir/forever"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    // The last argument is the URL, which tells the cases apart in a failure message.
    EXPECT_TRUE(r.out.starts_with(c.status)) << c.args.back() << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << c.args.back() << "\n" << r.out;
  }
}

TEST_F(ForwardTest, GzipDecodedForClientsWithoutAcceptEncoding) {
  Site("shop.test", A());
  Site("bare.test", A(), [](models::Proxy& p) { p.preserveHeaders = false; });
  std::string body_file = dir_.File("body.txt");
  // No Accept-Encoding from the client: the proxy asks for gzip and hands the body on decoded.
  for (std::string host : {"shop.test", "bare.test"}) {
    auto r = RunChild(
        {"curl", "-sS", "-D", "-", "-o", body_file, "--max-time", "60", "-H", "Host: " + host, Plain("/gz/text.txt")},
        {}, "", std::chrono::seconds(90));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Content-Encoding"), std::string::npos) << r.out;
    // The decoded size is not known when the head is sent, so the answer must be chunked and not
    // carry the backend's compressed length.
    EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
    std::string got = test::ReadFile(body_file);
    EXPECT_EQ(got.size(), origins_->gz_text.size()) << host;
    EXPECT_TRUE(got == origins_->gz_text) << host;
  }
  // A client that asks for gzip gets it encoded, as the backend sent it.
  auto r = RunChild({"curl", "-sS", "-D", "-", "-o", body_file, "--max-time", "60", "-H", "Host: shop.test", "-H",
                     "Accept-Encoding: gzip", Plain("/gz/text.txt")},
                    {}, "", std::chrono::seconds(90));
  EXPECT_NE(r.out.find("Content-Encoding: gzip"), std::string::npos) << r.out;
  // A size below a quarter of the text shows that the body really stayed compressed, not just that
  // the header says so.
  EXPECT_LT(test::ReadFile(body_file).size(), origins_->gz_text.size() / 4);
  // Over HTTP/2 too.
  r = RunChild({"curl", "-sS", "-k", "--http2", "-o", body_file, "--max-time", "60", "--resolve",
                "shop.test:" + std::to_string(https_port_) + ":127.0.0.1",
                "https://shop.test:" + std::to_string(https_port_) + "/gz/text.txt"},
               {}, "", std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test::ReadFile(body_file) == origins_->gz_text);
}

TEST_F(ForwardTest, GzipIsAskedForOnlyWhenTheClientSendsNeitherEncodingNorRange) {
  Site("shop.test", A());
  std::string body_file = dir_.File("body.txt");
  const size_t whole = origins_->gz_text.size();
  // What the backend gets decides: a Range or an Accept-Encoding that goes
  // through is the client's; one named in Connection does not go through.
  // A body the proxy asked gzip for comes decoded, without a length.
  struct Case {
    std::vector<std::string> fields;
    // The status shows whether the Range got through: 206 when it did, 200 when Connection named
    // it and it was removed.
    std::string status;
    bool asked;  // the proxy asked for gzip
    size_t size;
  } cases[] = {
      {{}, "HTTP/1.1 200", true, whole},
      {{"Range: bytes=0-9"}, "HTTP/1.1 206", false, 10},
      {{"Range: bytes=0-9", "Connection: Range"}, "HTTP/1.1 200", true, whole},
      {{"Accept-Encoding: identity"}, "HTTP/1.1 200", false, whole},
      {{"Accept-Encoding: identity", "Connection: Accept-Encoding"}, "HTTP/1.1 200", true, whole},
      {{"Accept-Encoding;"}, "HTTP/1.1 200", true, whole},  // sent empty: as none
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl",    "-sS",        "-D", "-",  "-o",
                                     body_file, "--max-time", "60", "-H", "Host: shop.test"};
    for (const auto& f : c.fields) {
      argv.push_back("-H");
      argv.push_back(f);
    }
    argv.push_back(Plain("/gz/text.txt"));
    auto r = RunChild(argv, {}, "", std::chrono::seconds(90));
    std::string what = c.fields.empty() ? "none" : c.fields.back();
    EXPECT_TRUE(r.out.starts_with(c.status)) << what << "\n" << r.out;
    EXPECT_EQ(r.out.find("Content-Encoding") != std::string::npos, false) << what << "\n" << r.out;
    // Chunked framing stands in for "the proxy decoded this". nginx sends the uncompressed file
    // with a Content-Length, so answers that were not decoded are not chunked.
    EXPECT_EQ(r.out.find("Transfer-Encoding: chunked") != std::string::npos, c.asked) << what << "\n" << r.out;
    std::string got = test::ReadFile(body_file);
    EXPECT_TRUE(got == origins_->gz_text.substr(0, c.size)) << what << " got " << got.size();
  }
}

TEST_F(ForwardTest, BrokenGzipEndsTheAnswerAsAnError) {
  // nginx sends the cut file with a matching length, so its HTTP framing is complete and the
  // damage shows only while decoding. Ending the client's answer normally would pass half a text
  // off as the whole.
  Site("shop.test", A());
  // HTTP/1.1: the connection closes before the chunked body ends (curl exit 18).
  auto r = RunChild(
      {"curl", "-sS", "-o", "/dev/null", "--max-time", "30", "-H", "Host: shop.test", Plain("/corrupt/cut.txt")}, {},
      "", std::chrono::seconds(60));
  EXPECT_NE(r.exit_code, 0) << r.err;
  // HTTP/2: the stream is reset.
  r = RunChild({"curl", "-sS", "-k", "--http2", "-o", "/dev/null", "--max-time", "30", "--resolve",
                "shop.test:" + std::to_string(https_port_) + ":127.0.0.1",
                "https://shop.test:" + std::to_string(https_port_) + "/corrupt/cut.txt"},
               {}, "", std::chrono::seconds(60));
  EXPECT_NE(r.exit_code, 0) << r.err;
  // The proxy goes on serving.
  auto ok = Curl({"-H", "Host: shop.test", Plain("/x")});
  EXPECT_TRUE(ok.out.starts_with("HTTP/1.1 200")) << ok.out;
}

// Reads a number from this process's own status. The field must include its colon: for a line like
// "VmHWM: 12345 kB", stol skips the blanks, stops at the unit and gives 12345. Returns -1 when no
// line starts with the field.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Established TCP connections to a local port (IPv4), from /proc/net/tcp.
int EstablishedTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the column titles.
  std::getline(in, line);
  int n = 0;
  char want[8];
  // The kernel prints ports as four upper-case hex digits, so 8080 must be searched for as "1F90".
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st;
    ss >> sl >> local >> remote >> st;
    // State 01 is ESTABLISHED, so closing and TIME_WAIT sockets do not count. The last four
    // characters of a remote such as "0100007F:1F90" are the port.
    if (st == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == want) ++n;
  }
  return n;
}

// A slow client of a 512 MiB answer costs the proxy a few buffers, and when it
// goes away the backend connection is closed, not kept reading.
TEST_F(ForwardTest, SlowClientKeepsMemoryFlatAndLeavingReleasesTheBackend) {
  ASSERT_FALSE(origins_->big_path.empty());
  Site("big.test", A());
  // VmHWM is the peak resident size and does not fall when memory is freed, so a short spike
  // during the transfer still shows in the later reading.
  long before = StatusKb("VmHWM:");
  // At 4 MiB/s for 3 s curl takes about 12 MiB of the 512, so most of the body is still unread
  // when it leaves.
  auto r = RunChild({"curl", "-sS", "-o", "/dev/null", "--limit-rate", "4M", "--max-time", "3", "-H", "Host: big.test",
                     Plain("/files/big.bin")},
                    {}, "", std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 28) << r.err;  // cut by its own time limit, mid-body
  long after = StatusKb("VmHWM:");
  // Far below the body: a proxy holding it would grow by 512 MiB (the bound leaves room for the sanitizers).
  EXPECT_LT(after - before, 256 * 1024) << "peak RSS grew by " << (after - before) << " kB";
  bool released = false;
  // The backend connection closes some time after curl exits, so this polls for up to 10 s. A
  // connection left in the middle of a body cannot be kept for another request, so the count has
  // to reach zero.
  for (int i = 0; i < 100 && !released; ++i) {
    released = EstablishedTo(origins_->a_port) == 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(released) << EstablishedTo(origins_->a_port) << " connections to the origin remain";
}

}  // namespace
}  // namespace tolvu::proxy
