// The strict answer-head scanner against Beast's parser on the same bytes:
// wherever the scanner accepts a head, Beast accepts it too, with the same
// status, fields, framing and connection reuse; what the scanner declines
// goes to Beast in the client, so only acceptance has to agree.
#include "http/answer_head.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/http/answer_head_agree.hpp"

namespace tolvu::http {
namespace {

using answer_head_check::Disagreement;
using answer_head_check::Fields;

// The property itself: an accepted head is Beast's head, read the same way.
void ExpectAgrees(std::string_view bytes, const std::string& label) { EXPECT_EQ(Disagreement(bytes), "") << label; }

TEST(AnswerHeadScan, AcceptsOnlyPlainHeadsAndThenReadsThemAsBeastDoes) {
  const std::string cl = "Content-Length: 5\r\n";
  struct Case {
    std::string head;
    AnswerScan want;
  } cases[] = {
      // The common answers.
      {"HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Fri, 01 Jan 2027 10:00:00 GMT\r\n" + cl +
           "Content-Type: text/plain\r\nConnection: keep-alive\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n",
       AnswerScan::kAccepted},
      {"HTTP/1.1 404 \r\n" + cl + "\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n" + cl + "\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Spaced: \t a b \t\r\n" + cl + "\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 200 OK\r\ncontent-length: 000012\r\n\r\n", AnswerScan::kAccepted},
      {"HTTP/1.1 200 OK\r\nX-Odd!#$%&'*+-.^_`|~: v\r\n" + cl + "\r\n", AnswerScan::kAccepted},
      // Not complete yet.
      {"HTTP/1.1 200 OK\r\n" + cl, AnswerScan::kNeedMore},
      {"HTTP/1.", AnswerScan::kNeedMore},
      // Framing the scanner leaves to Beast.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\n" + cl + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", AnswerScan::kDeclined},  // to the end of the stream
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: close\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      // Status lines.
      {"HTTP/1.0 200 OK\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/2.0 200 OK\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"http/1.1 200 OK\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 100 Continue\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 600 Odd\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 20 OK\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1  200 OK\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 O\x80K\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 O\rK\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"XTTP/1.1 200 OK\r\n", AnswerScan::kDeclined},
      // Field lines.
      {"HTTP/1.1 200 OK\r\nX-A : b\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\n X-A: b\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n c\r\n" + cl + "\r\n", AnswerScan::kDeclined},  // obs-fold
      {"HTTP/1.1 200 OK\r\nX-A: b\nX-B: c\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX-A: b\rX-B: c\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX-A: b" + std::string(1, '\0') + "c\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX-A: b\x7f\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX-A: caf\xc3\xa9\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX\x80: b\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\n: b\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX-A b\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\nX(A): b\r\n" + cl + "\r\n", AnswerScan::kDeclined},
      {"HTTP/1.1 200 OK\r\n" + cl + "\n", AnswerScan::kDeclined},  // a bare LF where the blank line belongs
      // Longer than the scanner takes: Beast's limit decides.
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(kMaxScannedHead, 'v') + "\r\n" + cl + "\r\n", AnswerScan::kDeclined},
  };
  for (const auto& k : cases) {
    std::string label = k.head.substr(0, 80);
    Header fields;
    ScannedAnswer ours;
    EXPECT_EQ(ScanAnswerHead(k.head, fields, ours), k.want) << label;
    ExpectAgrees(k.head, label);
    // With the body and the next answer behind it, the head is read the same.
    ExpectAgrees(k.head + "hello" + "HTTP/1.1 200 OK\r\n", label + " (with more behind)");
  }
  // What an accepted head holds, spelled out once.
  Header fields;
  ScannedAnswer a;
  ASSERT_EQ(ScanAnswerHead(cases[0].head + "hello", fields, a), AnswerScan::kAccepted);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_length, 5);
  EXPECT_TRUE(a.keep_alive);
  EXPECT_EQ(a.head_size, cases[0].head.size());
  EXPECT_EQ(Fields(fields),
            "Connection=keep-alive|Content-Length=5|Content-Type=text/plain|Date=Fri, 01 Jan 2027 10:00:00 GMT|"
            "Server=nginx|Set-Cookie=a=1|Set-Cookie=b=2|");
}

// Heads split at every byte: each prefix is either "more" or, once whole,
// the same answer; never accepted early.
TEST(AnswerHeadScan, EveryPrefixOfAHeadWaitsForTheRest) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-A: b\r\nContent-Length: 2\r\n\r\n";
  for (size_t n = 0; n < head.size(); ++n) {
    Header fields;
    ScannedAnswer a;
    EXPECT_EQ(ScanAnswerHead(std::string_view(head).substr(0, n), fields, a), AnswerScan::kNeedMore) << n;
    EXPECT_TRUE(fields.empty()) << n;
  }
  Header fields;
  ScannedAnswer a;
  EXPECT_EQ(ScanAnswerHead(head, fields, a), AnswerScan::kAccepted);
}

// Random edits of plain heads, biased to the bytes that matter for framing:
// the scanner never accepts what Beast reads differently or refuses.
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
    if (!why.empty()) {
      ADD_FAILURE() << why << " in " << testing::PrintToString(s);
      break;
    }
  }
  // Edits that leave a plain head (a changed reason, value or digit) are many:
  // a scanner declining everything would show here.
  EXPECT_GT(accepted, 1000u);
}

}  // namespace
}  // namespace tolvu::http
