// The response-head scanner and the upstream client's answer scanner on top
// of it, on one table: wherever the response scanner accepts a head, the
// full parser reads it the same way; wherever the client's scanner accepts
// one, Beast (as the client drives it) reads it with the same status,
// fields, framing and connection reuse. What either declines goes to the
// full parser, so only acceptance has to agree. A head cut short waits for
// the rest while it could still be accepted, and is declined as soon as a
// byte rules it out.
#include "http/answer_head.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "http/head_scan.hpp"
#include "tests/http/answer_head_agree.hpp"
#include "tests/http/head_reference.hpp"

namespace tolvu::http {
namespace {

using answer_head_check::Disagreement;
using answer_head_check::Fields;

const char* Name(HeadScan v) {
  return v == HeadScan::kAccepted ? "accepted" : v == HeadScan::kNeedMore ? "need more" : "declined";
}
const char* Name(AnswerScan v) {
  return v == AnswerScan::kAccepted ? "accepted" : v == AnswerScan::kNeedMore ? "need more" : "declined";
}

HeadScan ScanResponse(std::string_view bytes, size_t* size = nullptr) {
  ScannedHead head;
  HeadScan v = ScanResponseHead(bytes, kMaxScannedHead, head);
  if (size) *size = head.size;
  return v;
}

AnswerScan ScanAnswer(std::string_view bytes, size_t* size = nullptr, bool* fields_left = nullptr) {
  Header fields;
  ScannedAnswer a;
  AnswerScan v = ScanAnswerHead(bytes, fields, a);
  if (size) *size = a.head_size;
  if (fields_left) *fields_left = v != AnswerScan::kAccepted && !fields.empty();
  return v;
}

// The verdicts on the prefixes of `bytes`, shortest first: "need more" until
// the verdict on the whole, which then holds for every longer prefix (an
// accepted head with the same size). Empty when so, else the first cut that
// breaks it.
template <class Verdict, class Scan>
std::string PrefixesDisagree(std::string_view bytes, Scan scan) {
  size_t whole_size = 0;
  Verdict whole = scan(bytes, &whole_size);
  bool decided = false;
  for (size_t n = 0; n <= bytes.size(); ++n) {
    size_t size = 0;
    Verdict v = scan(bytes.substr(0, n), &size);
    if (decided && v != whole) return fmt::format("{} at {} after the verdict came", Name(v), n);
    if (v == Verdict::kNeedMore) continue;
    if (v != whole) return fmt::format("{} at {}, {} for the whole", Name(v), n, Name(whole));
    if (v == Verdict::kAccepted && size != whole_size) return fmt::format("a head of {} at {}", size, n);
    decided = true;
  }
  return "";
}

TEST(AnswerHeadScan, BothScannersOnOneTableOfHeadsAgainstTheFullParsers) {
  const std::string cl = "Content-Length: 5\r\n";
  const HeadScan A = HeadScan::kAccepted, M = HeadScan::kNeedMore, D = HeadScan::kDeclined;
  const AnswerScan a = AnswerScan::kAccepted, m = AnswerScan::kNeedMore, d = AnswerScan::kDeclined;
  using namespace std::string_literals;
  // As many fields as the scanner takes, in many spellings and repeats, and one more.
  std::string many;
  for (int i = 0; i < 63; ++i)
    many += (i % 3 ? "x-Rep-" : "X-REP-") + std::to_string(i % 7) + ": " + std::to_string(i) + "\r\n";
  struct Case {
    std::string head;
    HeadScan scanner;   // the response scanner's verdict
    AnswerScan client;  // the upstream client's
    // For a declined head: the client (and the scanner, when it declines)
    // must decline once the bytes through the first of this text are there.
    std::string by;
  } cases[] = {
      // The common answers.
      {"HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Fri, 01 Jan 2027 10:00:00 GMT\r\n" + cl +
           "Content-Type: text/plain\r\nConnection: keep-alive\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n",
       A, a, ""},
      {"HTTP/1.1 404 \r\n" + cl + "\r\n", A, a, ""},
      // The fields later steps ask about, in any spelling, once or twice.
      {"HTTP/1.1 200 OK\r\nCache-Control: max-age=5\r\ncontent-encoding: gzip\r\nALT-SVC: h3=\":1\"\r\n" + cl + "\r\n",
       A, a, ""},
      {"HTTP/1.1 200 OK\r\ncache-control: a\r\nCache-Control: b\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nContent-Encodings: x\r\nAlt-Svcs: y\r\nCache-Controls: z\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", A, a, ""},
      {"HTTP/1.1 204 \r\nDate: x\r\n\r\n", A, a, ""},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n" + cl + "\r\n", A, a, ""},  // not kept, as Beast reads it
      {"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Spaced: \t a b \t\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", A, a, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length: 000012\r\n\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nX-Odd!#$%&'*+-.^_`|~: v\r\n" + cl + "\r\n", A, a, ""},
      // Names in any spelling and order, repeated apart, sharing their first
      // sixteen bytes or all but one: the same map as the general parser's.
      {"HTTP/1.1 200 OK\r\nX-Forwarded-Proto-Y: 1\r\nx-forwarded-proto: 2\r\nX-FORWARDED-PROT: 3\r\n"
       "x-forwarded-proto-y: 4\r\nX-Forwarded-Proto: 5\r\nX-Forwarded-ProtoA: 6\r\n" +
           cl + "\r\n",
       A, a, ""},
      {"HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Type: x\r\netag: \"b\"\r\nContent-Typ: y\r\nCONTENT-TYPE: z\r\n" +
           cl + "Content-Lengthy: 9\r\nCONTENT-LENGT: 9\r\n\r\n",
       A, a, ""},
      {"HTTP/1.1 200 OK\r\na-b-c-d-e-f-g-h-i: 1\r\nA-B-C-D-E-F-G-H-I: 2\r\nA-b-c-d-e-f-g-h-I: 3\r\nA-b-c-d-e-f-g-h: "
       "4\r\n"
       "-a: 5\r\n--: 6\r\n_a: 7\r\nZ: 8\r\n" +
           cl + "\r\n",
       A, a, ""},
      {"HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nCONNECTIOn: close\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nConnectio: close\r\nConnections: close\r\nConnection-: x\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encodinx: chunked\r\nTransfer-Encodin: chunked\r\n" + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\n" + many + cl + "\r\n", A, a, ""},
      {"HTTP/1.1 200 OK\r\n" + many + "X-One-More: 1\r\n" + cl + "\r\n", D, d, ""},
      // Not complete yet: waiting is right while the rest may still make a head either takes.
      {"HTTP/1.1 200 OK\r\n" + cl, M, m, ""},
      {"HTTP/1.", M, m, ""},
      {"HTTP/1.1 200 OK\r\nX-A: b", M, m, ""},
      {"HTTP/1.1 200 OK\r\nX-A: b\r", M, m, ""},
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n", M, m, ""},  // a folded line would go on here
      {"HTTP/1.1 200 OK\r\n" + cl + "\r", M, m, ""},
      // ...and not for the client once it is sure it leaves the head to the parser.
      {"HTTP/1.0 200 OK\r\n", M, d, "HTTP/1.0"},
      {"HTTP/1.1 100 Continue\r\n", M, d, "HTTP/1.1 1"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX", M, d, "chunked\r\nX"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: close\r\nX", M, d, "close\r\nConnection: close\r\nX"},
      // Framing the client leaves to Beast.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", A, d, "chunked\r\n\r"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\n" + cl + cl + "\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", D, d, ""},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", A, d, ""},  // to the end of the stream
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", A, d, ""},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n" + cl + "\r\n", A, d, ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: close\r\n" + cl + "\r\n", A, d, ""},
      // Status lines.
      {"HTTP/1.0 200 OK\r\n" + cl + "\r\n", A, d, "HTTP/1.0"},
      {"HTTP/1.0 302 Moved\tAway\r\nLocation: /x\r\n\r\n", A, d, "HTTP/1.0"},
      {"HTTP/2.0 200 OK\r\n" + cl + "\r\n", D, d, "HTTP/2"},
      {"HTTP/2 200 OK\r\n\r\n", D, d, "HTTP/2"},
      {"http/1.1 200 OK\r\n" + cl + "\r\n", D, d, "h"},
      {"HTTP/1.1 100 Continue\r\n\r\n", A, d, "HTTP/1.1 1"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", A, d, "HTTP/1.1 1"},
      {"HTTP/1.1 600 Odd\r\n" + cl + "\r\n", A, d, "HTTP/1.1 6"},
      {"HTTP/1.1 20 OK\r\n" + cl + "\r\n", D, d, "HTTP/1.1 20 "},
      {"HTTP/1.1 20 OK\r\n\r\n", D, d, "HTTP/1.1 20 "},
      {"HTTP/1.1 200\r\n" + cl + "\r\n", D, d, "200\r"},
      {"HTTP/1.1 200\r\n\r\n", D, d, "200\r"},
      {"HTTP/1.1  200 OK\r\n" + cl + "\r\n", D, d, "HTTP/1.1  "},
      {"HTTP/1.1 200 O\x80K\r\n" + cl + "\r\n", D, d, "O\x80"},
      {"HTTP/1.1 200 \xc3\xa9\r\n\r\n", D, d, "200 \xc3"},
      {"HTTP/1.1 200 OK\n" + cl + "\r\n", D, d, "OK\n"},
      {"HTTP/1.1 200 O\rK\r\n" + cl + "\r\n", D, d, "O\rK"},
      {"XTTP/1.1 200 OK\r\n", D, d, "X"},
      // Field lines.
      {"HTTP/1.1 200 OK\r\nX-A : b\r\n" + cl + "\r\n", D, d, "X-A "},
      {"HTTP/1.1 200 OK\r\n X-A: b\r\n" + cl + "\r\n", D, d, "OK\r\n "},
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n c\r\n" + cl + "\r\n", D, d, "b\r\n "},  // obs-fold
      {"HTTP/1.1 200 OK\r\nX: a\r\n\tb\r\n\r\n", D, d, "a\r\n\t"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", D, d, "a\r\n "},
      {"HTTP/1.1 200 OK\r\nX-A: b\nX-B: c\r\n" + cl + "\r\n", D, d, "b\n"},
      {"HTTP/1.1 200 OK\r\nX-A: b\rX-B: c\r\n" + cl + "\r\n", D, d, "b\rX"},
      {"HTTP/1.1 200 OK\r\nX-A: b\0c\r\n"s + cl + "\r\n", D, d, "b\0"s},
      {"HTTP/1.1 200 OK\r\nX-A: b\x7f\r\n" + cl + "\r\n", D, d, "b\x7f"},
      {"HTTP/1.1 200 OK\r\nX-A: caf\xc3\xa9\r\n" + cl + "\r\n", D, d, "caf\xc3"},
      {"HTTP/1.1 200 OK\r\nX\x80: b\r\n" + cl + "\r\n", D, d, "X\x80"},
      {"HTTP/1.1 200 OK\r\n: b\r\n" + cl + "\r\n", D, d, "OK\r\n:"},
      {"HTTP/1.1 200 OK\r\nX-A b\r\n" + cl + "\r\n", D, d, "X-A "},
      {"HTTP/1.1 200 OK\r\nX(A): b\r\n" + cl + "\r\n", D, d, "X("},
      {"HTTP/1.1 200 OK\r\n" + cl + "\n", D, d, "5\r\n\n"},  // a bare LF where the blank line belongs
      {"HTTP/1.1 200 OK\r\n" + cl + "\r\r", D, d, "5\r\n\r\r"},
      // Longer than the client scans: Beast's limit decides.
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(kMaxScannedHead, 'v') + "\r\n" + cl + "\r\n", D, d, ""},
  };
  for (const auto& k : cases) {
    std::string label = testing::PrintToString(k.head.substr(0, 80));
    // The response scanner against the full parser.
    ScannedHead head;
    HeadScan got = ScanResponseHead(k.head, kMaxScannedHead, head);
    EXPECT_EQ(got, k.scanner) << label << ": " << Name(got);
    if (got == HeadScan::kAccepted) {
      auto full = test::FullParse(k.head, kMaxScannedHead, false);
      EXPECT_TRUE(full.ok) << label << ": " << full.error;
      EXPECT_EQ(test::FromScan(head, false), full) << label;
    }
    // The client's scanner against Beast, alone and with the body and the next answer behind.
    bool fields_left = false;
    AnswerScan ours = ScanAnswer(k.head, nullptr, &fields_left);
    EXPECT_EQ(ours, k.client) << label << ": " << Name(ours);
    EXPECT_FALSE(fields_left) << label;
    EXPECT_EQ(Disagreement(k.head), "") << label;
    EXPECT_EQ(Disagreement(k.head + "hello" + "HTTP/1.1 200 OK\r\n"), "") << label << " (with more behind)";
    // Cut anywhere: waiting, then the verdict on the whole.
    EXPECT_EQ(PrefixesDisagree<HeadScan>(k.head, [](std::string_view b, size_t* n) { return ScanResponse(b, n); }), "")
        << label;
    EXPECT_EQ(PrefixesDisagree<AnswerScan>(k.head, [](std::string_view b, size_t* n) { return ScanAnswer(b, n); }), "")
        << label;
    if (!k.by.empty()) {
      size_t at = k.head.find(k.by);
      ASSERT_NE(at, std::string::npos) << label;
      std::string_view through = std::string_view(k.head).substr(0, at + k.by.size());
      EXPECT_EQ(ScanAnswer(through), AnswerScan::kDeclined) << label << " through " << testing::PrintToString(k.by);
      if (k.scanner == HeadScan::kDeclined) {
        EXPECT_EQ(ScanResponse(through), HeadScan::kDeclined) << label << " through " << testing::PrintToString(k.by);
      }
    }
  }
  // What an accepted head holds, spelled out once.
  Header fields;
  ScannedAnswer a0;
  ASSERT_EQ(ScanAnswerHead(cases[0].head + "hello", fields, a0), AnswerScan::kAccepted);
  EXPECT_EQ(a0.status, 200);
  EXPECT_EQ(a0.content_length, 5);
  EXPECT_TRUE(a0.keep_alive);
  EXPECT_EQ(a0.head_size, cases[0].head.size());
  EXPECT_EQ(Fields(fields),
            "Connection=keep-alive|Content-Length=5|Content-Type=text/plain|Date=Fri, 01 Jan 2027 10:00:00 GMT|"
            "Server=nginx|Set-Cookie=a=1|Set-Cookie=b=2|");
}

// Random edits of plain heads, biased to the bytes that matter for framing:
// neither scanner accepts what its full parser reads differently or refuses,
// and a cut of the head declined by either is declined whole by it too.
TEST(AnswerHeadScan, RandomEditsNeverMakeTheScannerDisagreeWithBeast) {
  const std::vector<std::string> seeds = {
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\nhello world!",
      "HTTP/1.1 304 Not Modified\r\nETag: \"abc\"\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
  };
  const std::string alphabet = std::string("\r\n\t :,;0123456789-aAzZ\x7f\x80\xff") + std::string(1, '\0');
  std::mt19937 rng(12345);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          s[at] = c;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          s.erase(at, 1);
      }
    }
    bool took = false;
    std::string why = Disagreement(s, &took);
    accepted += took;
    ScannedHead head;
    if (ScanResponseHead(s, kMaxScannedHead, head) == HeadScan::kAccepted) {
      auto full = test::FullParse(s, kMaxScannedHead, false);
      if (!full.ok || !(test::FromScan(head, false) == full)) why += "the response scanner and the full parser; ";
    }
    std::string_view cut = std::string_view(s).substr(0, rng() % (s.size() + 1));
    if (ScanResponse(cut) == HeadScan::kDeclined && ScanResponse(s) != HeadScan::kDeclined)
      why += "the response scanner declined a cut of a head it takes; ";
    if (ScanAnswer(cut) == AnswerScan::kDeclined && ScanAnswer(s) != AnswerScan::kDeclined)
      why += "the client declined a cut of a head it takes; ";
    if (!why.empty()) {
      ADD_FAILURE() << why << " in " << testing::PrintToString(s);
      break;
    }
  }
  // Edits that leave a plain head (a changed reason, value or digit) are many:
  // a scanner declining everything would show here.
  EXPECT_GT(accepted, 1000u);
}

// One byte put at every place of a name or a value of every length up to
// past two words of eight, so that each place falls at every offset of a
// word: the scanners take a field exactly when its name is a token and its
// value holds only visible bytes, spaces and tabs, and then read it as the
// full parser does. The request scanner shares the field loop.
TEST(AnswerHeadScan, EachByteAtEachPlaceOfANameOrValue) {
  const std::string bytes = std::string("\t \r\n:\x7f\x80\xff\x1f!\"-_.~0Az", 18) + std::string(1, '\0');
  auto token = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto plain = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); };
  auto check = [&](const std::string& field, bool expect, const std::string& label) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + field + "\r\n\r\n";
    ScannedHead head;
    HeadScan got = ScanResponseHead(answer, kMaxScannedHead, head);
    if (got == HeadScan::kAccepted) {
      auto full = test::FullParse(answer, kMaxScannedHead, false);
      EXPECT_TRUE(full.ok && test::FromScan(head, false) == full) << label << ": the full parser reads it otherwise";
    }
    bool took = false;
    EXPECT_EQ(Disagreement(answer, &took), "") << label;
    EXPECT_EQ(took, got == HeadScan::kAccepted) << label;
    const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n" + field + "\r\n\r\n";
    ScannedHead req;
    bool scanned = ScanRequestHead(request, kMaxScannedHead, req);
    if (scanned) {
      auto full = test::FullParse(request, kMaxScannedHead, true);
      EXPECT_TRUE(full.ok && test::FromScan(req) == full) << label << ": the full parser reads the request otherwise";
    }
    // A colon in a name ends it there: a field all the same, read as the
    // full parser reads it (checked above), unless the name is then empty.
    if (expect) {
      EXPECT_EQ(got, HeadScan::kAccepted) << label;
      EXPECT_TRUE(scanned) << label;
    } else {
      EXPECT_NE(got, HeadScan::kAccepted) << label;
      EXPECT_FALSE(scanned) << label;
    }
  };
  for (size_t n = 1; n <= 20; ++n) {
    std::string name, value;
    for (size_t i = 0; i < n; ++i) name += "xY-7"[i % 4];
    for (size_t i = 0; i < n; ++i) value += "v w;"[i % 4];
    for (size_t at = 0; at < n; ++at) {
      for (char b : bytes) {
        auto c = static_cast<unsigned char>(b);
        std::string label = fmt::format("byte {:#x} at {} of a {}-byte ", c, at, n);
        std::string odd_name = name;
        odd_name[at] = b;
        if (b == ':') {
          if (at == 0)
            check(odd_name + ": " + value, false, label + "name");
          else
            check(odd_name + ": " + value, true, label + "name");
        } else {
          check(odd_name + ": " + value, token(c), label + "name");
        }
        std::string odd_value = value;
        odd_value[at] = b;
        check(name + ": " + odd_value, plain(c), label + "value");
      }
    }
  }
}

}  // namespace
}  // namespace tolvu::http
