/*
 * Gzip bodies built with zlib are pulled back through the reader in pieces of many sizes, and
 * damaged copies of them have to end in an error. Gzip and Text make the input, and DecodeAll runs
 * it through the reader until the end or the first error. A last table holds the header rules that
 * decide when gzip is asked for and when an answer gets decoded.
 */
#include "proxy/decoding.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace tolvu::proxy {
namespace {

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
// wrapper.
std::string Gzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The room covers the worst case, so the single Z_FINISH call below can reach Z_STREAM_END.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Text(size_t n) {
  std::string s;
  // The fixed seed gives the same text on each run, so a failing piece size can be repeated.
  std::mt19937 rng(7);
  while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of the answer\n";
  s.resize(n);
  return s;
}

// Feeds `encoded` in pieces of `in_step` through the pull reader, `out_step` bytes asked at a time.
Result<std::string> DecodeAll(const std::string& encoded, size_t in_step, size_t out_step) {
  size_t pos = 0;
  GzipBodyReader reader([&](std::span<char> b) -> Result<size_t> {
    // With 5 bytes left and a step of 13 this hands over 5, then 0 on the next call, which tells
    // the reader that the input is over.
    size_t n = std::min({b.size(), in_step, encoded.size() - pos});
    std::copy_n(encoded.data() + pos, n, b.data());
    pos += n;
    return n;
  });
  std::string out, buf(out_step, '\0');
  while (true) {
    auto n = reader.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
    // Ends the loop with an error if the reader never reports an end.
    if (out.size() > (64u << 20)) return Fail("runaway");
  }
}

TEST(GzipBodyReader, DecodesWholeStreamsInAnyPieces) {
  std::string plain = Text(300000);
  std::string one = Gzip(plain), two = Gzip("second member\n");
  struct Case {
    std::string encoded, want;
    size_t in_step, out_step;
  } cases[] = {
      {one, plain, 65536, 131072}, {one, plain, 1, 7},
      {one, plain, 13, 65536},     {one + two, plain + "second member\n", 4096, 1000},
      {"", "", 4096, 4096},        {Gzip(""), "", 4096, 4096},
  };
  for (const auto& c : cases) {
    auto r = DecodeAll(c.encoded, c.in_step, c.out_step);
    ASSERT_TRUE(r) << c.in_step << "/" << c.out_step << ": " << r.error().message();
    EXPECT_EQ(r->size(), c.want.size());
    EXPECT_TRUE(*r == c.want) << c.in_step << "/" << c.out_step;
  }
}

TEST(GzipBodyReader, BrokenStreamsAreErrorsNotShortBodies) {
  std::string plain = Text(200000);
  std::string good = Gzip(plain);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;
  std::string bad_crc = good;
  // The trailer is 8 bytes, checksum first and then length, so the sixth byte from the end lies in
  // the checksum.
  bad_crc[good.size() - 6] ^= 0x01;  // in the trailer's checksum
  std::string cases[] = {
      good.substr(0, good.size() / 2),  // cut inside the data
      good.substr(0, good.size() - 4),  // cut inside the trailer
      good.substr(0, 5),                // cut inside the header
      flipped,
      bad_crc,
      good + "garbage after the member",
      "plain text, not gzip at all",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = DecodeAll(cases[i], 4096, 8192);
    EXPECT_FALSE(r) << "case " << i << " decoded to " << (r ? r->size() : 0) << " bytes";
  }
}

TEST(GzipAnswers, WhenToAskAndWhenToDecode) {
  struct Ask {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    bool want;
  } asks[] = {
      {{}, "GET", true},
      {{}, "POST", true},
      {{}, "HEAD", false},
      {{{"Accept-Encoding", "br"}}, "GET", false},
      {{{"Accept-Encoding", "identity"}}, "GET", false},
      {{{"Range", "bytes=0-9"}}, "GET", false},
  };
  for (const auto& a : asks) {
    http::Header h;
    for (const auto& [k, v] : a.headers) h.Set(k, v);
    EXPECT_EQ(ShouldAskForGzip(h, a.method), a.want) << a.method << " " << a.headers.size();
  }
  struct Take {
    std::string encoding;
    bool want;
  } takes[] = {{"gzip", true}, {"GZIP", true}, {"br", false}, {"gzip, br", false}, {"", false}};
  for (const auto& t : takes) {
    http::Header h;
    if (!t.encoding.empty()) h.Set("Content-Encoding", t.encoding);
    // Set in each case so that its removal shows: it counts the encoded bytes and would be wrong
    // for a decoded body.
    h.Set("Content-Length", "10");
    EXPECT_EQ(TakeGzipAnswer(h), t.want) << t.encoding;
    EXPECT_EQ(h.Has("Content-Length"), !t.want) << t.encoding;
    EXPECT_EQ(h.Has("Content-Encoding"), !t.want && !t.encoding.empty()) << t.encoding;
  }
}

}  // namespace
}  // namespace tolvu::proxy
