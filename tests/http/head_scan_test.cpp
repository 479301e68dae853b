// The quick head scanner against the full parser: whatever head the scanner
// accepts, the full parser accepts too, with the same request line, fields
// and body framing; what it declines is left to the full parser.
#include "http/head_scan.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/async_handler.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/transport.hpp"
#include "tests/http/head_reference.hpp"
#include "tests/http/http_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

// A limit of 1,048,576 bytes, far above the longest head in the table, so size plays no part in a
// verdict unless a case sets a limit of its own.
constexpr size_t kLimit = 1 << 20;

// The property itself, with what each side made of `in` when it fails.
void ExpectAgreement(std::string_view in, size_t limit, const std::string& label) {
  http::ScannedHead head;
  bool scanned = http::ScanRequestHead(in, limit, head);
  // The property runs one way. A declined head passes here without a look at the full parser, so a
  // caller that expects a given verdict has to check it as well.
  if (!scanned) return;
  ParsedHead full = FullParse(in, limit, true);
  // An ASSERT in a void helper returns from the helper and not from the test, so a caller that
  // loops over inputs carries on unless it asks HasFailure itself.
  ASSERT_TRUE(full.ok) << label << ": scanner accepted what the full parser refuses (" << full.error << ")";
  EXPECT_EQ(FromScan(head), full) << label;
}

// kDecline is not a refusal of the request. It says the scanner hands the head on, and the full
// parser may still take it.
enum Verdict { kAccept, kDecline };
// One row of the table. A row that leaves out the fourth value gets kLimit; the four rows about
// size give their own.
struct Case {
  const char* label;
  std::string bytes;
  Verdict scanner;
  size_t limit = kLimit;
};

// The table is shared: the first test checks each verdict, and the engine test at the end sends
// the same bytes to two servers, using just label and bytes. A new row therefore has to make sense
// as a whole connection's input too.
std::vector<Case> Cases() {
  // Kept open on purpose: 16 bytes of request line and 9 of Host make 25, with no blank line yet.
  // A row adds its own fields and then the closing CRLF, which is why the size rows speak of 25 +
  // 2 = 27 as the exact head length and of 26 as one too few.
  const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n";
  std::string many;
  // Fields X-0 to X-63, exactly 64 of them. The accepting row uses them without a Host line so
  // that the count stays at 64, and the declining row adds X-64 to step one past it.
  for (int i = 0; i < 64; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // Rows holding a NUL build their string with an explicit length (10 and 12 bytes), because a
  // plain literal would end at the NUL and test an unfinished head instead. In the length rows, 18
  // digits are taken while 1000000000000000000, with 19, is declined although it fits in 64 bits:
  // the bound is on digits, so the value cannot overflow.
  return {
      {"plain", kGet + "\r\n", kAccept},
      {"fields of every kind",
       "GET /p?q=1&r=%20 HTTP/1.1\r\nHost: a.test:8080\r\nUser-Agent: x/1 (y; z)\r\nAccept: */*\r\n"
       "X-Tab:\tin\tside\t\r\nX-Empty:\r\nX-Blank:   \r\nx-lower: a\r\nX-A: 1\r\nX-A: 2\r\n\r\n",
       kAccept},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", kAccept},
      {"HTTP/1.0 keep-alive", "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", kAccept},
      {"absolute target", "GET http://a.test/x?y HTTP/1.1\r\nHost: a.test\r\n\r\n", kAccept},
      {"absolute target, other scheme", "GET svn+ssh://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", kAccept},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", kAccept},
      {"length zero", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", kAccept},
      {"length with blanks around", "POST / HTTP/1.1\r\nHost: a\r\ncontent-LENGTH:  7 \t\r\n\r\n", kAccept},
      {"length of 18 digits", kGet + "Content-Length: 999999999999999999\r\n\r\n", kAccept},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kAccept},
      {"chunked with blanks around", kGet + "transfer-encoding:  chunked \r\n\r\n", kAccept},
      {"connection close", kGet + "Connection: close\r\n\r\n", kAccept},
      {"connection list", kGet + "Connection: keep-alive ,\tUpgrade,CLOSE\r\nUpgrade: websocket\r\n\r\n", kAccept},
      {"proxy-connection", kGet + "Proxy-Connection: close\r\n\r\n", kAccept},
      {"two Hosts (the session's to refuse)", kGet + "Host: b\r\n\r\n", kAccept},
      {"64 fields", "GET / HTTP/1.1\r\n" + many + "\r\n", kAccept},
      {"pipelined", kGet + "\r\n" + kGet + "\r\n", kAccept},

      {"65 fields", "GET / HTTP/1.1\r\n" + many + "X-64: v\r\n\r\n", kDecline},
      {"duplicate length", kGet + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", kDecline},
      {"conflicting length", kGet + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", kDecline},
      {"length list", kGet + "Content-Length: 5, 5\r\n\r\n", kDecline},
      {"length with sign", kGet + "Content-Length: +5\r\n\r\n", kDecline},
      {"negative length", kGet + "Content-Length: -1\r\n\r\n", kDecline},
      {"hex length", kGet + "Content-Length: 0x5\r\n\r\n", kDecline},
      {"empty length", kGet + "Content-Length:\r\n\r\n", kDecline},
      {"length of 19 digits", kGet + "Content-Length: 1000000000000000000\r\n\r\n", kDecline},
      {"length over 64 bits", kGet + "Content-Length: 18446744073709551616\r\n\r\n", kDecline},
      {"length then chunked", kGet + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", kDecline},
      {"chunked then length", kGet + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", kDecline},
      {"chunked twice", kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", kDecline},
      {"coding list", kGet + "Transfer-Encoding: gzip, chunked\r\n\r\n", kDecline},
      {"chunked not last", kGet + "Transfer-Encoding: chunked, gzip\r\n\r\n", kDecline},
      {"chunked in capitals", kGet + "Transfer-Encoding: Chunked\r\n\r\n", kDecline},
      {"identity coding", kGet + "Transfer-Encoding: identity\r\n\r\n", kDecline},
      {"coding with a parameter", kGet + "Transfer-Encoding: chunked;q=1\r\n\r\n", kDecline},
      {"folded line", kGet + "X-A: a\r\n b\r\n\r\n", kDecline},
      {"folded line with a tab", kGet + "X-A: a\r\n\tb\r\n\r\n", kDecline},
      {"folded length", kGet + "Content-Length:\r\n 5\r\n\r\n", kDecline},
      {"bare LF everywhere", "GET / HTTP/1.1\nHost: a\n\n", kDecline},
      {"bare LF in a field line", kGet + "X-A: a\nX-B: b\r\n\r\n", kDecline},
      {"bare LF ending the head", kGet + "\n", kDecline},
      {"bare CR in a value", kGet + "X-A: a\rb\r\n\r\n", kDecline},
      {"CR CR LF", kGet + "X-A: a\r\r\n\r\n", kDecline},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", kDecline},
      {"tab before the colon", kGet + "Content-Length\t: 5\r\n\r\n", kDecline},
      {"space in a name", kGet + "X A: b\r\n\r\n", kDecline},
      {"empty name", kGet + ": b\r\n\r\n", kDecline},
      {"line without a colon", kGet + "X-A\r\n\r\n", kDecline},
      {"separator in a name", kGet + "X(A): b\r\n\r\n", kDecline},
      {"NUL in a name", kGet + std::string("X\0A: b\r\n\r\n", 10), kDecline},
      {"NUL in a value", kGet + std::string("X-A: b\0c\r\n\r\n", 12), kDecline},
      {"DEL in a value", kGet + "X-A: b\x7f\r\n\r\n", kDecline},
      {"8-bit byte in a value", kGet + "X-A: caf\xc3\xa9\r\n\r\n", kDecline},
      {"8-bit byte in a name", kGet + "X-\xc3\xa9: b\r\n\r\n", kDecline},
      {"control byte in a value", kGet + "X-A: b\x01\r\n\r\n", kDecline},
      {"8-bit byte in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"tab in the request line", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"empty line first", "\r\n" + kGet + "\r\n", kDecline},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"authority target", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n", kDecline},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"separator in the method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", kDecline},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", kDecline},
      {"HTTP/0.9 line", "GET /\r\n\r\n", kDecline},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", kDecline},
      {"blank after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", kDecline},
      {"empty connection member", kGet + "Connection: , close\r\n\r\n", kDecline},
      {"connection without commas", kGet + "Connection: close keep-alive\r\n\r\n", kDecline},
      {"connection with a parameter", kGet + "Connection: close;x=1\r\n\r\n", kDecline},
      {"empty connection", kGet + "Connection:\r\n\r\n", kDecline},
      {"bad proxy-connection", kGet + "Proxy-Connection: \"close\"\r\n\r\n", kDecline},
      {"no blank line yet", kGet, kDecline},
      {"CR of the blank line only", kGet + "\r", kDecline},
      {"head of exactly the limit", kGet + "\r\n", kAccept, kGet.size() + 2},
      {"head one over the limit", kGet + "\r\n", kDecline, kGet.size() + 1},
      {"long field over the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'v') + "\r\n\r\n", kDecline, 256},
      {"long target over the limit", "GET /" + std::string(300, 't') + " HTTP/1.1\r\n\r\n", kDecline, 256},
  };
}

// Each row goes through three checks: the scanner gives the verdict in the table, what it accepted
// agrees with the full parser, and the full parser also finds the accepting rows complete.
TEST(HeadScan, HostileAndOddHeadsAgainstTheFullParser) {
  for (const auto& c : Cases()) {
    http::ScannedHead head;
    bool scanned = http::ScanRequestHead(c.bytes, c.limit, head);
    // EXPECT and not ASSERT, so one wrong verdict does not hide those of the rows after it.
    EXPECT_EQ(scanned, c.scanner == kAccept) << c.label;
    ExpectAgreement(c.bytes, c.limit, c.label);
    // This goes by the verdict in the table, not by what the scanner returned. If the scanner
    // wrongly declined a row, ExpectAgreement would have returned early, and the full parser's
    // view of the row is still tested here.
    if (c.scanner == kAccept) {
      // Accepted ones are plain: the full parser must agree they are whole.
      EXPECT_TRUE(FullParse(c.bytes, c.limit, true).ok) << c.label;
    }
  }
}

// What the scanner takes of a pipelined pair is exactly the first head, and
// a head cut anywhere is declined (left for the full parser to wait on).
TEST(HeadScan, PipelinedHeadsCutAtEveryByte) {
  // This head is 72 bytes long: 18 for the request line, 9 for Host, 19 for Content-Length, 24 for
  // Connection and 2 for the blank line. With the body "abc" and the second request the whole
  // input is 103 bytes.
  const std::string first = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n";
  const std::string both = first + "abcGET /b HTTP/1.1\r\nHost: b\r\n\r\n";
  // Both ends are included: cut 0 is an empty input and cut 103 is the whole pair. Cuts 0 to 71
  // must be declined, and from 72 on the head must be accepted, however much of the body or the
  // next request has arrived.
  for (size_t cut = 0; cut <= both.size(); ++cut) {
    std::string_view in(both.data(), cut);
    http::ScannedHead head;
    bool scanned = http::ScanRequestHead(in, kLimit, head);
    EXPECT_EQ(scanned, cut >= first.size()) << "cut at " << cut;
    if (scanned) {
      // The size counts the head alone, 72, even when the view already holds body bytes and the
      // next request. The reader of a connection depends on that to find where the body starts.
      EXPECT_EQ(head.size, first.size());
      EXPECT_EQ(head.target, "/a");
      EXPECT_EQ(head.content_length, 3u);
    }
    ExpectAgreement(in, kLimit, "cut at " + std::to_string(cut));
  }
  // The second head starts at 72 + 3 = 75. Stepping over the body is the caller's work, done here
  // with the known length, since the scanner expects a head at the first byte it is given.
  std::string_view second(both.data() + first.size() + 3, both.size() - first.size() - 3);
  http::ScannedHead head;
  ASSERT_TRUE(http::ScanRequestHead(second, kLimit, head));
  EXPECT_EQ(head.target, "/b");
  // Without a Content-Length field the optional stays empty, which is a different answer from a
  // length of zero.
  EXPECT_FALSE(head.content_length);
}

// Random edits of plain heads, the bytes that matter to framing and
// smuggling most often among them.
TEST(HeadScan, RandomEditsNeverMakeTheScannerAcceptMoreThanTheFullParser) {
  // Three kinds of framing to start from: no body, a body with a length, and a chunked one on
  // HTTP/1.0 with an absolute target. Edits can fall in the bodies as well as in the heads.
  const std::vector<std::string> seeds = {
      "GET /index.html?x=1 HTTP/1.1\r\nHost: a.test\r\nUser-Agent: t/1\r\nAccept: */*\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello world!",
      "PUT http://a/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  // The length is passed because the third byte is a NUL, at which a string built from the bare
  // literal would stop.
  const std::string specials = std::string("\r\n\0\x7f\x80\xff \t:,;\"-0/", 16);
  // The fixed seed gives the same inputs on each run, so the round number in a failure's label is
  // enough to find the input again.
  std::mt19937 rng(20270101);
  // ExpectAgreement passes whatever the scanner declines, so a scanner that declined everything
  // would get through all rounds. These counts, held against a floor at the end, rule that out.
  size_t accepted = 0, declined = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size. Inserting there appends a byte, while erasing and
      // overwriting skip it because no byte stands at that place.
      size_t at = rng() % (s.size() + 1);
      // Half of the edits draw from the short list and half from all 256 byte values, so the
      // delimiters come up far more often than chance would bring them.
      char c = rng() % 2 ? specials[rng() % specials.size()] : static_cast<char>(rng() % 256);
      switch (rng() % 4) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 2:
          if (at < s.size()) s[at] = c;
          break;
        default: {
          // A framing field put in somewhere.
          static const char* const kFields[] = {"Content-Length: 3\r\n", "Transfer-Encoding: chunked\r\n",
                                                "Content-Length: 12\r\n", "Connection: close\r\n",
                                                "Transfer-Encoding: gzip\r\n"};
          // The field goes in behind the next line end at or after the chosen spot, so it starts a
          // line of its own. In the first seed, spot 0 finds the CRLF at 28 and inserts at 30,
          // just before Host. The test for npos is needed: npos + 2 wraps round to 1, which would
          // put the field inside the request line.
          size_t line = s.find("\r\n", at);
          if (line != std::string::npos) s.insert(line + 2, kFields[rng() % 5]);
        }
      }
    }
    // About one round in four gets a limit between 32 and 95 bytes. The first seed's head is 76
    // bytes, so such limits fall on both sides of it and the size check is tried together with the
    // edits.
    size_t limit = rng() % 4 == 0 ? 32 + rng() % 64 : kLimit;
    http::ScannedHead head;
    (http::ScanRequestHead(s, limit, head) ? accepted : declined)++;
    ExpectAgreement(s, limit, "round " + std::to_string(round));
    // Ends the test at the first bad round, as the ASSERT inside ExpectAgreement cannot do that
    // from there.
    if (HasFailure()) return;
  }
  // Both sides of the property were exercised.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(declined, 1000u);
}

// Scanned fields put in the map's order: a map filled from them in that
// order with AddInOrder (no seal) holds the same fields and values in the
// same order as one filled in arrival order and sealed, whatever the
// spellings and repeats, names that share their first sixteen bytes (the
// sort key) included.
TEST(HeadScan, FieldsInMapOrderSealToTheSameMap) {
  // The long names come in lengths around the sixteen-byte key: "x-forwarded-pro" has 15 bytes,
  // "X-Forwarded-Prot" has 16 and "x-forwarded-proto" has 17. The last two differ only behind the
  // key, so ordering them needs a look at the rest of the name.
  const std::vector<std::string> names = {"Host",
                                          "host",
                                          "HOST",
                                          "Accept",
                                          "accept-encoding",
                                          "Accept-Encoding",
                                          "X-A",
                                          "x-a",
                                          "X-a-B",
                                          "x-A-b",
                                          "User-Agent",
                                          "user-agent",
                                          "Via",
                                          "a",
                                          "A-",
                                          "-a",
                                          "a--b",
                                          "Cookie",
                                          "~x",
                                          "X-1_2",
                                          "Te",
                                          "TE",
                                          "ETag",
                                          "etag",
                                          "Etag-",
                                          "x-forwarded-pro",
                                          "X-Forwarded-Prot",
                                          "x-forwarded-proto",
                                          "X-FORWARDED-PROTO",
                                          "X-Forwarded-Proto-X",
                                          "x-forwarded-prot-x",
                                          "X-Forwarded-ProtoA",
                                          "A-b-c-d-e-f-g-h-i-j",
                                          "a-B-C-D-E-F-G-H-I-J-K",
                                          "Xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx-y",
                                          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx-Y"};
  // Two names of the list sharing their first sixteen bytes in any spelling.
  auto same_key = [](const std::string& a, const std::string& b) {
    if (a.size() < 16 || b.size() < 16) return false;
    // Setting bit 0x20 folds the case of letters: 'X' (0x58) becomes 'x' (0x78). The hyphen
    // already has that bit and stays as it is, which is enough for the long names in the list.
    for (size_t i = 0; i < 16; ++i)
      if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
  };
  std::mt19937 rng(23);
  // One head for every round, as the sessions keep theirs: a round may send
  // the last round's names again, or them with a long name changed past its
  // first sixteen bytes, which must not keep the last order.
  http::ScannedHead head;
  std::vector<std::string> last;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> chosen;
    // The first ten rounds build fresh lists, so there is always a last list to repeat from round
    // 10 on. After that about half the rounds reuse it.
    if (round >= 10 && rng() % 2 == 0) {
      chosen = last;
      for (auto& name : chosen) {
        std::vector<std::string> others;
        // Collects the names that differ from this one but share its first sixteen bytes, be it in
        // case or in the tail. "x-forwarded-proto" may turn into "X-Forwarded-Proto-X": the key is
        // the same, yet its place among the others can change, so an order remembered by keys
        // alone would be wrong.
        for (const auto& o : names)
          if (o != name && same_key(o, name)) others.push_back(o);
        if (!others.empty() && rng() % 2) name = others[rng() % others.size()];
      }
    } else {
      // Rounds 0, 1 and 2 have that many fields, rounds 3 to 9 have 64, the most the scanner
      // takes, and later fresh rounds have 0 to 23. The empty head and the full one are thus
      // certain to be tried.
      size_t n = round < 3 ? static_cast<size_t>(round) : round < 10 ? 64 : rng() % 24;
      for (size_t i = 0; i < n; ++i) chosen.push_back(names[rng() % names.size()]);
    }
    last = chosen;
    const size_t n = chosen.size();
    std::string bytes = "GET / HTTP/1.1\r\n";
    // Each value names its round and its place on arrival, such as v12-3. That makes a value under
    // the wrong name, repeats in the wrong order or data left from an earlier round visible in the
    // comparison.
    for (size_t i = 0; i < n; ++i)
      bytes += chosen[i] + ": v" + std::to_string(round) + "-" + std::to_string(i) + "\r\n";
    bytes += "\r\n";
    ASSERT_TRUE(http::ScanRequestHead(bytes, kLimit, head)) << bytes;
    ASSERT_EQ(head.field_count, n);
    http::Header arrival;
    // The reference map: fields go in as they arrived and Seal then brings them into order. Seal
    // has to follow the last AddUnsorted, before the map is compared.
    for (size_t i = 0; i < head.field_count; ++i) arrival.AddUnsorted(head.fields[i].name, head.fields[i].value);
    arrival.Seal();

    http::OrderFieldsForMap(head);
    // Only the first n entries of the order belong to this head, as the same object serves heads
    // of different sizes. Sorted, they must read 0, 1, 2 and so on: an order of 2, 0, 1 passes,
    // while 2, 0, 0 shows a field lost and another taken twice.
    std::vector<uint8_t> places(head.order.begin(), head.order.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(places.begin(), places.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(places[i], i) << "not a permutation: " << bytes;
    http::Header ordered;
    for (size_t i = 0; i < head.field_count; ++i) {
      // order[i] is the arrival index of the field that comes i-th in the map, so the fields
      // themselves stay where they were.
      const auto& f = head.fields[head.order[i]];
      // The flag must be true exactly when the name is already in canonical form, since it is
      // handed to AddInOrder along with the name.
      EXPECT_EQ(f.canonical, http::CanonicalHeaderKey(f.name) == f.name) << f.name;
      ordered.AddInOrder(f.name, f.value, f.canonical);
    }
    std::vector<std::string> in_order;
    for (const auto& [name, values] : ordered) in_order.push_back(name);
    // adjacent_find with greater_equal looks for a neighbour pair whose left name is not smaller
    // than the right. Finding none proves the names strictly ascending, so it catches a name that
    // appears twice as well as one out of place.
    ASSERT_TRUE(std::adjacent_find(in_order.begin(), in_order.end(), std::greater_equal<>()) == in_order.end())
        << bytes;

    // The sizes must match before the two maps are walked side by side; otherwise the second
    // iterator could run past its end.
    ASSERT_EQ(ordered.size(), arrival.size()) << bytes;
    auto a = arrival.begin();
    for (const auto& [name, values] : ordered) {
      EXPECT_EQ(name, a->first) << bytes;
      EXPECT_EQ(values, a->second) << name << " in " << bytes;
      ++a;
    }
  }
}

// The scanner's reading of the names that frame a message goes by its sort
// key: every spelling of them counts, and names that share the key's bytes
// or differ in one byte past it do not.
TEST(HeadScan, FramingNamesAreFoundInAnySpelling) {
  // What one field line should make of a head. An empty length means that no length was seen, and
  // the three flags stand for chunked coding, closing and an expectation.
  struct Case {
    std::string field;
    bool declined;  // the field alone makes the head one for the full parser
    std::optional<uint64_t> length;
    bool chunked;
    bool close;
    bool expect;
  };
  // The near misses sit next to the sixteen-byte key. "Transfer-Encodinx" differs from the real
  // name in its 17th byte alone, "Transfer-Encodin" is just the 16 shared bytes, and
  // "Proxy-Connectionx" adds one byte to a name of exactly 16. Each must pass as an ordinary field
  // with no effect on framing.
  const std::vector<Case> cases = {
      {"Content-Length: 12", false, 12, false, false, false},
      {"CONTENT-LENGTH: 12", false, 12, false, false, false},
      {"content-length: 7", false, 7, false, false, false},
      {"Content-Lengths: 12", false, std::nullopt, false, false, false},
      {"Content-Lengt: 12", false, std::nullopt, false, false, false},
      {"Content-Length: x", true, std::nullopt, false, false, false},
      {"Transfer-Encoding: chunked", false, std::nullopt, true, false, false},
      {"TRANSFER-ENCODING: chunked", false, std::nullopt, true, false, false},
      {"Transfer-Encodinx: chunked", false, std::nullopt, false, false, false},
      {"Transfer-Encodin: chunked", false, std::nullopt, false, false, false},
      {"Transfer-Encoding: gzip", true, std::nullopt, false, false, false},
      {"Connection: close", false, std::nullopt, false, true, false},
      {"connection: Close", false, std::nullopt, false, true, false},
      {"Connectiom: close", false, std::nullopt, false, false, false},
      {"Proxy-Connection: close", false, std::nullopt, false, true, false},
      {"PROXY-CONNECTION: close", false, std::nullopt, false, true, false},
      {"Proxy-Connectionx: close", false, std::nullopt, false, false, false},
      {"Expect: 100-continue", false, std::nullopt, false, false, true},
      {"eXPECT: 100-continue", false, std::nullopt, false, false, true},
      {"Expecy: 100-continue", false, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    // The second form puts fields before and after the tested one, so that a result taken from the
    // wrong field or overwritten by a later one shows up.
    for (bool alone : {true, false}) {
      // Alone, and among other fields that have keys of their own.
      std::string bytes = "POST / HTTP/1.1\r\n";
      if (!alone) bytes += "Host: a\r\nX-Very-Long-Field-Name-Here: 1\r\n";
      bytes += c.field + "\r\n";
      if (!alone) bytes += "Accept: */*\r\n";
      bytes += "\r\n";
      http::ScannedHead head;
      bool ok = http::ScanRequestHead(bytes, kLimit, head);
      ASSERT_EQ(ok, !c.declined) << bytes;
      // After a decline the contents of the head are not looked at; the verdict is the whole
      // result.
      if (!ok) continue;
      EXPECT_EQ(head.content_length, c.length) << bytes;
      EXPECT_EQ(head.chunked, c.chunked) << bytes;
      EXPECT_EQ(head.connection_close, c.close) << bytes;
      EXPECT_EQ(head.expect, c.expect) << bytes;
    }
  }
}

// "keep-alive" with each of its bytes changed to every byte a value may
// hold: the token is seen in its two spellings per letter and no other, and
// the full parser keeps an HTTP/1.0 connection exactly when the scanner does.
TEST(HeadScan, KeepAliveIsSeenInAnyCaseAndNothingElse) {
  const std::string kToken = "keep-alive";
  auto folded = [](std::string_view v) {
    std::string l(v);
    // The cast to unsigned char is required: tolower has undefined behaviour for a negative char
    // other than EOF.
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  // Ten positions, 95 byte values from 0x20 to 0x7e and two versions give 1,900 heads.
  for (size_t at = 0; at < kToken.size(); ++at) {
    for (int c = 0x20; c < 0x7f; ++c) {
      std::string value = kToken;
      value[at] = static_cast<char>(c);
      for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        const std::string bytes = fmt::format("GET / {}\r\nHost: a\r\nConnection: {}\r\n\r\n", version, value);
        const std::string label = fmt::format("{} {}", version, value);
        ExpectAgreement(bytes, kLimit, label);
        http::ScannedHead head;
        // Some changes make a value the scanner declines. A comma in the first position gives
        // ",eep-alive", a list with an empty member, and then there is no flag to check.
        if (!http::ScanRequestHead(bytes, kLimit, head)) continue;
        EXPECT_EQ(head.connection_keep_alive, folded(value) == kToken) << label;
      }
    }
  }
}

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A plain HTTP/1.1 server whose handler writes back everything it was given
// of each request (a read error of the body included).
struct EchoServer {
  // Small enough for short test inputs to reach it. The tests that send heads near or over the
  // limit have their lengths worked out against 1024.
  static constexpr size_t kMaxHeaderBytes = 1024;

  explicit EchoServer(bool scan_heads) {
    http::ServerOptions o;
    o.io_threads = 1;
    // Half of the ten seconds the client waits in Exchange, so a server stuck on a read gives up
    // before the client does.
    o.read_timeout = 5s;
    o.max_header_bytes = kMaxHeaderBytes;
    o.scan_heads = scan_heads;
    o.async_handler = [](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return Echo(w, r); };
    server = std::make_unique<http::HttpServer>(std::move(o));
    port = StartOnFreePort(*server);
    // A constructor cannot fail the test, so a port of 0 is kept as a flag that the test asserts
    // before using the server.
    ok = port != 0;
  }
  ~EchoServer() { (void)server->Shutdown(2s); }

  // The coroutine takes the writer and the request by reference and uses them after it has been
  // suspended, so both have to live until it finishes.
  static asio::awaitable<void> Echo(http::AsyncResponseWriter& w, http::IncomingRequest& r) {
    std::string text =
        fmt::format("{} {} {} host=[{}] length={}\n", r.method, r.target, r.proto, r.host, r.content_length);
    // Fields are written in the order the map yields them, with repeated values in brackets. A
    // difference in order, spelling or grouping between the two servers therefore changes the
    // answer.
    for (const auto& [name, values] : *r.headers) {
      text += name + ":";
      for (const auto& v : values) text += " [" + v + "]";
      text += "\n";
    }
    std::string body;
    if (r.async_body) {
      char buf[7];  // small, so a body takes several reads
      for (;;) {
        auto n = co_await r.async_body->Read(buf);
        // A read error becomes part of the answer instead of ending the handler, so the two
        // servers are also compared on how a broken or short body fails.
        if (!n) {
          body += "<error: " + n.error().message() + ">";
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    text += "body=[" + body + "]";
    w.header().Set("Content-Type", "text/plain");
    (void)co_await w.Write(text);
  }

  // Sends `parts` one by one (a short pause between), ends the sending side,
  // and returns all the server sent back, without its Date fields.
  std::string Exchange(const std::vector<std::string>& parts) const {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    // Bounds each recv. If the server keeps the connection open, recv fails after ten silent
    // seconds and what has come so far is returned.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Without TCP_NODELAY the kernel could hold back the second small part until the first is
    // acknowledged, which would blur the cut being tested.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) std::this_thread::sleep_for(2ms);
      // The server may have closed already, after a refusal for instance. MSG_NOSIGNAL turns the
      // SIGPIPE that would end the test process into an error, and the loop then goes on to read
      // the answer.
      if (::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(parts[i].size())) break;
    }
    ::shutdown(fd, SHUT_WR);
    std::string all;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The position found is that of the CRLF before the field. With "HTTP/1.1 200 OK" in front it
    // is 15, and the Date line runs from 17 up to its CRLF at 52. Erasing 52 - 15 = 37 bytes from
    // 17 on removes the line and its own line end and leaves the one before it.
    for (size_t at; (at = all.find("\r\nDate: ")) != std::string::npos;)
      all.erase(at + 2, all.find("\r\n", at + 2) - at);
    return all;
  }

  std::unique_ptr<http::HttpServer> server;
  int port = 0;
  bool ok = false;
};

// The real engine with the scanner and without it: every head of the table,
// bodies after them, pipelined requests cut anywhere, get the same bytes back.
TEST(HeadScan, TheEngineAnswersAlikeWithAndWithoutTheScanner) {
  // The two servers differ in scan_heads alone, so any difference in their answers comes from that
  // option.
  EchoServer with(true), without(false);
  ASSERT_TRUE(with.ok && without.ok);
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& c : Cases()) inputs.emplace_back(c.label, c.bytes);
  const std::string next = "GET /next HTTP/1.1\r\nHost: n\r\n\r\n";
  // Sixty-four fields whose head fits the limit while what the full parser
  // counts of it (four more per field than name and value) does not.
  std::string counted = "GET / HTTP/1.1\r\n";
  // Adds up to 16 + 63 * 5 + 656 = 987 bytes, under the limit of 1024. Counted with four extra per
  // field it is 63 * 6 + 655 = 1033, which is over.
  for (int i = 0; i < 63; ++i) counted += "A:b\r\n";
  counted += "P:" + std::string(650, 'p') + "\r\n\r\n";
  // Where a row ends with `next`, the answer to /next shows where the server thought the first
  // message stopped. A different view of the framing would lose that answer or change it.
  const std::pair<std::string, std::string> more[] = {
      {"length body, then more", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world" + next},
      {"chunked body with a trailer, then more",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n"
       "0\r\nX-T: 1\r\n\r\n" +
           next},
      {"bad chunk size", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"body cut short", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\nshort"},
      {"HTTP/1.0 chunked, then more",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n" + next},
      {"100-continue with a body, then more",
       "POST /a HTTP/1.1\r\nHost: a\r\nexpect: 100-Continue\r\nContent-Length: 5\r\n\r\nhello" + next},
      {"length zero, then more", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n" + next},
      {"smuggled length behind chunked",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" + next},
      {"close, then more", "GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + next},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n" + next},
      // One connection's map, filled again request after request: the same
      // names in other spellings, repeats, fewer fields, then more and longer.
      {"requests of one connection with the names of the last in other shapes",
       "GET /1 HTTP/1.1\r\nHost: a\r\nAccept: x\r\nX-A: 1\r\n\r\n"
       "GET /2 HTTP/1.1\r\nhost: b\r\naccept: y\r\nx-a: 2\r\nX-A: 3\r\n\r\n"
       "GET /3 HTTP/1.1\r\nHost: c\r\n\r\n"
       "GET /4 HTTP/1.1\r\nAccept: z\r\nHost: d\r\nCookie: " +
           std::string(300, 'c') + "\r\nX-A: 4\r\nA-First: 0\r\n\r\n" + next},
      {"head within the limit, its count over it", counted},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1010, 'x') + "\r\n\r\n"},
  };
  inputs.insert(inputs.end(), std::begin(more), std::end(more));
  for (const auto& [label, bytes] : inputs) {
    std::string a = with.Exchange({bytes}), b = without.Exchange({bytes});
    EXPECT_EQ(a, b) << label;
  }
  // The engine's own answers came back, not just closed connections.
  EXPECT_NE(with.Exchange({"GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n"}).find("GET /x HTTP/1.1 host=[h]"),
            std::string::npos);
  // The row is worth having only if the count really trips the limit, so the 431 is checked on the
  // server with the scanner on.
  EXPECT_NE(with.Exchange({counted}).find(" 431 "), std::string::npos);

  const std::string pair =
      "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: b\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      next;
  // The reference is the uncut input on the server without the scanner. The check below makes sure
  // that its last request was answered, as a truncated reference would prove little.
  const std::string whole = without.Exchange({pair});
  ASSERT_NE(whole.find("GET /next"), std::string::npos) << whole;
  // Both parts are kept non-empty. The input has 153 bytes, which gives 152 cuts; the one at 48,
  // for example, falls between the first head and its body.
  for (size_t cut = 1; cut < pair.size(); ++cut) {
    std::vector<std::string> parts = {pair.substr(0, cut), pair.substr(cut)};
    EXPECT_EQ(with.Exchange(parts), whole) << "cut at " << cut;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tolvu::test
