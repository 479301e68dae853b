// A forwarded answer's fields handed to the engine whole (MakeClientFields,
// then TakeFields beside the entry's fixed fields) put the same answer on
// the wire as the merge into the engine's map (MoveResponseHeaders), for
// plain, odd and hostile backend heads alike: the same bytes over HTTP/1.1,
// the same fields over HTTP/2.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "http/answer_head.hpp"
#include "http/async_handler.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/tls_context.hpp"
#include "proxy/targets.hpp"
#include "tests/http/h2_client.hpp"
#include "tests/http/pki_shared.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

// A backend's answer head as the upstream side makes it into a map: the
// scanner's when it takes the head, else the fields split as the general
// parser gives them (names as sent, a folded line kept in its value).
struct Backend {
  int status = 200;
  http::Header fields;
  int64_t length = -1;  // what the client is told: -1 when the backend framed no length
};

// Builds the same map for both routes under test. Heads the scanner refuses are split by hand
// below, so that odd ones still reach the handler instead of being left out.
Backend Parse(const std::string& head) {
  Backend b;
  http::ScannedAnswer a;
  if (http::ScanAnswerHead(head, b.fields, a) == http::AnswerScan::kAccepted) {
    b.status = a.status;
    b.length = a.content_length;
    return b;
  }
  // The scanner was given this same map, so whatever it left there must go before the fields are
  // added again.
  b.fields.Clear();
  // "HTTP/1.1 " is nine bytes, so the three digits start at offset 9: "HTTP/1.1 204 No Content"
  // gives 204.
  b.status = std::stoi(head.substr(9, 3));
  std::vector<std::pair<std::string, std::string>> lines;
  size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    // A line ends at CR LF together. The lone CR in the X-Bad case therefore stays inside its
    // value, giving one field with the value "a\rInjected: 1" and not two fields.
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    // A folded line belongs to the field before it, so it is kept with its line break and leading
    // space: "X-Fold: a" followed by " b" becomes the value "a\r\n b". Without an earlier field
    // there is nothing to extend, and the line is split like any other.
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back().second += "\r\n" + line;
      continue;
    }
    // The first colon splits name from value, so later colons, as in a time or a port, stay in the
    // value. Each field line is expected to have one.
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    lines.emplace_back(line.substr(0, colon), value);
  }
  // Fields are added in the order received and sealed once after the last, before the lookups
  // below.
  for (auto& [name, value] : lines) b.fields.AddUnsorted(name, std::move(value));
  b.fields.Seal();
  // Answers with status 204 and 304 have no body, so their length stays -1 whatever the fields
  // say.
  if (b.status != 204 && b.status != 304) {
    const auto* cl = b.fields.Values("Content-Length");
    // Transfer-Encoding takes precedence over a length. The number is read from the start of the
    // first value, so "5, 5" gives 5: stoll stops at the comma.
    if (cl && !cl->empty() && !b.fields.Has("Transfer-Encoding")) b.length = std::stoll(cl->front());
  }
  return b;
}

// Joins the fields as given, without checking or sorting them, and ends with the empty line that
// closes a head. The reason phrase is a fixed X, as Parse reads no further than the status.
std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : fields) h += n + ": " + v + "\r\n";
  return h + "\r\n";
}

// Heads made from a pool of names (framing, hop-by-hop, repeated, the fixed
// names, odd spellings) and values with odd bytes, the same every run.
std::vector<std::string> Generated() {
  // Set-Cookie is listed twice so that it is drawn twice as often, which makes repeated cookies
  // likelier. Alt-Svc and Content-Type come in two spellings to put differing case into one head.
  const std::vector<std::string> names = {"Accept-Ranges",
                                          "Alt-Svc",
                                          "alt-svc",
                                          "Cache-Control",
                                          "Connection",
                                          "Content-Type",
                                          "content-type",
                                          "Date",
                                          "ETag",
                                          "Keep-Alive",
                                          "Last-Modified",
                                          "Molvex-Cache",
                                          "Set-Cookie",
                                          "Set-Cookie",
                                          "Server",
                                          "Te",
                                          "Trailer",
                                          "Upgrade",
                                          "Vary",
                                          "X-Private",
                                          "Proxy-Connection",
                                          "Zz",
                                          "A",
                                          "Content-Encoding"};
  // Any value may land on any name. When Connection draws "close, X-Private" or "Date, Server", it
  // names other fields from the pool, which may be in the same head.
  const std::vector<std::string> values = {
      "1",         "keep-alive",  "close", "close, X-Private", "gzip", "a\tb",       "\x7f",        "\xc3\xa9t\xe9",
      "h3=\":1\"", "x=1; Path=/", "Vary",  "no-store",         "",     "  padded  ", "Date, Server"};
  // A fixed seed, so a failing "generated 17" can be run again. A draw added or taken away changes
  // the heads that come after it.
  std::mt19937 rng(20270102);
  std::vector<std::string> out;
  const int statuses[] = {200, 200, 200, 201, 204, 301, 304, 404, 500};
  for (int i = 0; i < 160; ++i) {
    std::vector<std::pair<std::string, std::string>> f;
    int status = statuses[rng() % std::size(statuses)];
    size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) f.emplace_back(names[rng() % names.size()], values[rng() % values.size()]);
    // Three in four of the heads that may have a body get a length. The status is tested first, so
    // for 204 and 304 no number is drawn here.
    if (status != 204 && status != 304 && rng() % 4 != 0) f.emplace_back("Content-Length", "5");
    // The length was appended last; shuffling lets it fall before, between or after the other
    // fields.
    std::shuffle(f.begin(), f.end(), rng);
    out.push_back(Head(status, f));
  }
  return out;
}

// A false `takes` means the test does not check which route was used, not that the engine must
// refuse. The answers are compared either way.
struct Case {
  std::string name;
  std::string head;
  bool takes;  // the fields go over whole under both fixed sets
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"an origin's plain answer",
       "HTTP/1.1 200 OK\r\nServer: origin\r\nDate: Sat, 02 Jan 2027 05:00:00 GMT\r\nContent-Type: text/plain\r\n"
       "Content-Length: 5\r\nLast-Modified: x\r\nConnection: keep-alive\r\nETag: \"e\"\r\nAccept-Ranges: bytes\r\n\r\n",
       true},
      {"closing its connection", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nClose: named\r\n\r\n",
       true},
      {"no fields but the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
      {"repeated fields and two cookies",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nVary: A\r\nset-cookie: b=2\r\nVary: B\r\nContent-Length: 5\r\n\r\n",
       true},
      {"fields Connection names",
       "HTTP/1.1 200 OK\r\nConnection: X-Private, keep-alive\r\nX-Private: 1\r\nKeep-Alive: timeout=5\r\n"
       "Content-Length: 5\r\n\r\n",
       true},
      {"every hop-by-hop field",
       "HTTP/1.1 200 OK\r\nTe: trailers\r\nTrailer: X\r\nUpgrade: h2c\r\nProxy-Connection: close\r\n"
       "Proxy-Authenticate: Basic\r\nContent-Length: 5\r\n\r\n",
       true},
      {"the backend's own Alt-Svc", "HTTP/1.1 200 OK\r\nAlt-Svc: h2=\":9\"\r\nContent-Length: 5\r\n\r\n", false},
      {"the backend's own cache state", "HTTP/1.1 200 OK\r\nMolvex-Cache: HIT\r\nContent-Length: 5\r\n\r\n", false},
      {"gzip from the backend",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
       "Content-Length: 5\r\n\r\n",
       true},
      {"no content", "HTTP/1.1 204 No Content\r\nDate: d\r\n\r\n", true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n", true},
      {"no length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", true},
      {"a folded line", "HTTP/1.1 200 OK\r\nX-Fold: a\r\n b\r\nContent-Length: 5\r\n\r\n", true},
      {"odd bytes in names and values",
       "HTTP/1.1 200 OK\r\nX-\xff: v\r\nX-Ctl: a\x01z\r\nX-Hi: \xe9\xff\r\nContent-Length: 5\r\n\r\n", true},
      {"a line break smuggled in a value", "HTTP/1.1 200 OK\r\nX-Bad: a\rInjected: 1\r\nContent-Length: 5\r\n\r\n",
       true},
      {"a length differing from the body", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", true},
  };
  int i = 0;
  // Whether a generated head can go over whole depends on what was drawn, for example an Alt-Svc
  // of its own, so these make no claim about it and are checked for equal answers alone.
  for (auto& h : Generated()) cases.push_back({"generated " + std::to_string(i++), std::move(h), false});
  return cases;
}

// Runs a server whose handler answers one backend head by either route, chosen by the path, so
// that a test can fetch both and compare them. The handler runs on the server's thread and reads
// cases_ and the field sets, which are filled before the server starts and not changed afterwards.
class AnswerFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cases_ = Cases();
    // The entry's two sets: Alt-Svc first, then the one every forward gets.
    auto fixed = [](std::vector<std::pair<http::FieldName, std::string>> f) {
      return std::make_shared<const http::FixedFields>(std::move(f));
    };
    alt_svc_ = fixed({{http::FieldName("Alt-Svc"), "h3=\":8443\"; ma=86400"}});
    // Set 0 names Alt-Svc again beside the cache field, since Serve hands over alt_svc_ first and
    // this set second. Set 1 has the cache field alone and is handed over in one call.
    sets_[0] =
        fixed({{http::FieldName("Alt-Svc"), "h3=\":8443\"; ma=86400"}, {http::FieldName("Molvex-Cache"), "BYPASS"}});
    sets_[1] = fixed({{http::FieldName("Molvex-Cache"), "BYPASS"}});
    http::ServerOptions o;
    o.io_threads = 1;
    o.async_handler = [this](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return Serve(w, r); };
    server_ = std::make_unique<http::HttpServer>(std::move(o));
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The chosen
    // number is read before the listener is moved into the vector.
    auto l = http::Listener::Tcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port_ = l->port();
    std::vector<http::Listener> ls;
    ls.push_back(std::move(*l));
    ASSERT_TRUE(server_->Start(std::move(ls)));
  }
  void TearDown() override {
    // The servers end first because their handlers use this object. taken_ is declared after them,
    // so leaving it to member order would destroy the counter before the servers.
    server_.reset();
    tls_server_.reset();
  }

  // The same handler over TLS, where clients speak HTTP/2: the port, or 0.
  int StartTls() {
    const auto& pki = test::SharedPki();
    // Each step that fails gives port 0, which the test turns into a failure before it connects.
    if (!pki.ok) return 0;
    http::TlsOptions tls;
    if (!http::LoadTlsKeyPair(tls, pki.cert(), pki.key())) return 0;
    auto ctx = http::NewTlsContext(tls);
    if (!ctx) return 0;
    http::ServerOptions o;
    o.io_threads = 1;
    o.tls = *ctx;
    o.async_handler = [this](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return Serve(w, r); };
    tls_server_ = std::make_unique<http::HttpServer>(std::move(o));
    return test::StartOnFreePort(*tls_server_);
  }

  // Well-framed heads with fields of their connection.
  static constexpr std::array<std::string_view, 5> kRawHeads = {
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nX-Kept: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 5\r\nX-Kept: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: h2c\r\nContent-Length: 5\r\nX-Kept: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 5\r\nX-Kept: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kept: 1\r\nContent-Type: text/plain\r\n\r\n",
  };

  // "/take/<case>/<set>" or "/map/<case>/<set>"; "/raw/<head>/<set>" hands
  // the map of one of kRawHeads over as the scanner made it, its
  // connection's fields and all; "/end" answers empty.
  boost::asio::awaitable<void> Serve(http::AsyncResponseWriter& w, http::IncomingRequest& r) {
    if (r.target == "/end") co_return;
    bool take = r.target.starts_with("/take/"), raw = r.target.starts_with("/raw/");
    // Cuts off the prefix, 6 characters for "/take/" and 5 for the other two. "/take/12/1" leaves
    // "12/1", which gives case 12 and set 1. Both numbers are used as indexes unchecked, so paths
    // must be built from the same containers, as the tests do.
    std::string rest = r.target.substr(raw ? 5 : take ? 6 : 5);
    size_t slash = rest.find('/');
    size_t at = std::stoul(rest.substr(0, slash));
    std::string head = raw ? std::string(kRawHeads[at]) : cases_[at].head;
    size_t set = std::stoul(rest.substr(slash + 1));
    if (set == 0) w.SetFixedFields(alt_svc_);
    w.SetFixedFields(sets_[set]);
    // Parsed anew for each request, so neither route starts from a map the other has already
    // worked on.
    Backend b = Parse(head);
    bool took = false;
    if (take) {
      // Prepares the fields for the client before they are handed over. The raw route leaves this
      // step out on purpose, so the connection's fields are still in the map when the engine gets
      // it.
      MakeClientFields(b.fields, b.length);
      took = w.TakeFields(b.fields);
    } else if (raw) {
      took = w.TakeFields(b.fields);
    }
    // When the engine refuses the fields, the same map goes through the merge instead. On the take
    // route it has already been through MakeClientFields, so comparing the answers also shows that
    // this detour changes nothing for the client.
    if (!took) MoveResponseHeaders(b.fields, w.header(), b.length, "BYPASS");
    // Counted before anything is written, so once a client has the answer the count already
    // includes it.
    if (took) taken_.fetch_add(1);
    w.WriteHeader(b.status);
    // The body fits the announced length: 5 gives "bbbbb". With no length it is the four bytes
    // "body", which leaves the framing to the engine. The result of the write is ignored because
    // some answers, such as 204 or one to HEAD, have no place for a body.
    std::string body = b.length >= 0 ? std::string(static_cast<size_t>(b.length), 'b') : std::string("body");
    (void)co_await w.Write(body);
  }

  // The answer to `method path`, then to a last request on the same
  // connection: an answer that closed it wrongly lacks the second.
  std::string Fetch(const std::string& method, const std::string& path) {
    int fd = test::ConnectLoopback(port_);
    if (fd < 0) return "no connection";
    // If the server neither answers nor closes, the read gives up after ten seconds and the test
    // compares what came so far instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Both requests go out together. The second asks for the connection to be closed, and that
    // close is what ends the read loop below.
    std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: a\r\n\r\nGET /end HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The two answers being compared may be made in different seconds, so dates ending in GMT are
    // masked. A backend's odd date, such as "Date: d", does not match the pattern and is still
    // compared.
    return std::regex_replace(all, std::regex("\r\nDate: [^\r]*GMT\r\n"), "\r\nDate: *\r\n");
  }

  std::vector<Case> cases_;
  std::shared_ptr<const http::FixedFields> alt_svc_;
  std::array<std::shared_ptr<const http::FixedFields>, 2> sets_;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<http::HttpServer> tls_server_;
  int port_ = 0;
  // Counts the answers whose fields the engine took whole. Atomic because the server's thread adds
  // to it while the test's thread reads it.
  std::atomic<int> taken_{0};
};

TEST_F(AnswerFieldsTest, FieldsTakenWholeGoOutAsTheMergedMap) {
  for (size_t i = 0; i < cases_.size(); ++i) {
    for (size_t set = 0; set < sets_.size(); ++set) {
      for (const char* method : {"GET", "HEAD"}) {
        std::string path = std::to_string(i) + "/" + std::to_string(set);
        // The merged map's answer is the expected one; nothing here spells out what the fields
        // should be.
        std::string want = Fetch(method, "/map/" + path);
        // Without this check, two failed connections would return the same text and pass as equal
        // answers.
        ASSERT_TRUE(want.starts_with("HTTP/1.1 ")) << cases_[i].name << ": " << want;
        // Both answers on the connection, the last one closing it.
        EXPECT_NE(want.find("HTTP/1.1 ", 1), std::string::npos) << cases_[i].name << ": " << want;
        int before = taken_.load();
        EXPECT_EQ(Fetch(method, "/take/" + path), want) << cases_[i].name << " set " << set << " " << method;
        if (cases_[i].takes) {
          // Exactly one more: requests are made one at a time, and "/end" returns before the
          // counter.
          EXPECT_EQ(taken_.load(), before + 1) << cases_[i].name << " set " << set;
        }
      }
    }
  }
}

// Over HTTP/2 the fields taken whole are the merged map's, and no field
// that only means something to one HTTP/1.1 connection reaches the client
// even from a map handed over with them still in it: the client's library
// resets a stream whose answer carries one.
TEST_F(AnswerFieldsTest, FieldsTakenWholeOverHttp2AreTheMergedMapsWithoutConnectionFields) {
  REQUIRE_PEERS("openssl");
  // Checked before StartTls, which would report a failed key setup as port 0 without the reason.
  ASSERT_TRUE(test::SharedPki().ok) << test::SharedPki().error;
  int port = StartTls();
  ASSERT_NE(port, 0);
  test::H2Client client;
  ASSERT_TRUE(client.Connect(port, test::SharedPki().ca()));
  using Answer = test::H2Client::Response;
  // Sends one request and pumps the connection until its stream is closed. The answer is copied
  // out before its entry is erased, so finished streams do not pile up over the many requests on
  // this one connection. A failure gives status -1.
  auto fetch = [&](const char* method, const std::string& path) -> Answer {
    int32_t id = client.Request(method, path);
    if (id <= 0 || !client.Pump([&] { return client.responses[id].closed; })) return Answer{.status = -1};
    Answer a = client.responses[id];
    client.responses.erase(id);
    // Masks the date whatever its value, as the two answers may be made in different seconds.
    for (auto& [name, value] : a.fields)
      if (name == "date") value = "*";
    return a;
  };
  // Puts the stream's error code, the fields in their order and the body into one string, so a
  // single comparison covers them and a mismatch prints both answers.
  auto text = [](const Answer& a) {
    std::string s = "error " + std::to_string(a.error) + "\n";
    for (const auto& [name, value] : a.fields) s += name + ": " + value + "\n";
    return s + a.body;
  };
  for (size_t i = 0; i < cases_.size(); ++i) {
    for (size_t set = 0; set < sets_.size(); ++set) {
      for (const char* method : {"GET", "HEAD"}) {
        std::string path = std::to_string(i) + "/" + std::to_string(set);
        std::string where = cases_[i].name + " set " + std::to_string(set) + " " + method;
        Answer want = fetch(method, "/map/" + path);
        // A failed fetch has no fields and no body, so two failures would look equal; this stops
        // the test first.
        ASSERT_GT(want.status, 0) << where;
        int before = taken_.load();
        EXPECT_EQ(text(fetch(method, "/take/" + path)), text(want)) << where;
        if (cases_[i].takes) {
          EXPECT_EQ(taken_.load(), before + 1) << where;
        }
      }
    }
  }
  // Lower case, as HTTP/2 field names are.
  const std::set<std::string> connection_fields = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                   "upgrade"};
  for (size_t i = 0; i < kRawHeads.size(); ++i) {
    for (size_t set = 0; set < sets_.size(); ++set) {
      std::string where = std::string(kRawHeads[i]) + "set " + std::to_string(set);
      int before = taken_.load();
      Answer raw = fetch("GET", "/raw/" + std::to_string(i) + "/" + std::to_string(set));
      // The fields must really have been taken as they were. If the engine refused them, Serve
      // would use the merge instead, and the checks below would say nothing about the raw map.
      EXPECT_EQ(taken_.load(), before + 1) << where;
      EXPECT_EQ(raw.error, 0u) << where << text(raw);
      EXPECT_EQ(raw.status, 200) << where;
      // An engine that dropped every field would pass the check for connection fields, so an
      // ordinary one has to arrive too.
      bool kept = false;
      for (const auto& [name, value] : raw.fields) {
        EXPECT_FALSE(connection_fields.contains(name)) << where << name << ": " << value;
        kept = kept || name == "x-kept";
      }
      EXPECT_TRUE(kept) << where << text(raw);
      // The last head is chunked and has no length, so Serve writes "body"; the other four
      // announce 5 bytes.
      EXPECT_EQ(raw.body, std::string(i == 4 ? "body" : "bbbbb")) << where;
    }
  }
}

}  // namespace
}  // namespace tolvu::proxy
