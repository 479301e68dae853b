#include "foundation/ids.hpp"

#include <openssl/rand.h>
#include <time.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "foundation/base64.hpp"
#include "foundation/log.hpp"
#include "foundation/openssl_error.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvu {

IdText UuidChars(const std::array<unsigned char, 16>& b) {
  IdText out;
  char* p = out.chars.data();
#if defined(__SSE2__)
  // All sixteen bytes at once: each nibble becomes '0' + n, plus the gap
  // up to 'a' where n > 9, and the high and low digits are interleaved.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data()));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  auto digits = [](__m128i n) {
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
  };
  const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(v, 4), nibble));
  const __m128i low = digits(_mm_and_si128(v, nibble));
  char hex[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16), _mm_unpackhi_epi8(high, low));
#else
  constexpr char kHex[] = "0123456789abcdef";
  char hex[32];
  for (size_t i = 0; i < b.size(); ++i) {
    hex[2 * i] = kHex[b[i] >> 4];
    hex[2 * i + 1] = kHex[b[i] & 0x0F];
  }
#endif
  std::memcpy(p, hex, 8);
  std::memcpy(p + 9, hex + 8, 4);
  std::memcpy(p + 14, hex + 12, 4);
  std::memcpy(p + 19, hex + 16, 4);
  std::memcpy(p + 24, hex + 20, 12);
  p[8] = p[13] = p[18] = p[23] = '-';
  return out;
}

namespace {

std::string UuidText(const std::array<unsigned char, 16>& b) { return std::string(UuidChars(b).view()); }

// Request ids need speed and uniqueness, not secrecy: one seeded generator per thread.
std::mt19937_64& FastRng() {
  thread_local std::mt19937_64 rng = [] {
    std::array<unsigned char, 16> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
      std::random_device rd;
      for (auto& c : seed) c = static_cast<unsigned char>(rd());
    }
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  return rng;
}

}  // namespace

std::string NewId() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    Fatal("failed to generate id: {}", OpenSslErrorText("random source unavailable"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return UuidText(b);
}

IdText NewTimeOrderedIdText() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);  // system_clock's clock, without the library call around it
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  if (ns < 0) ns = 0;  // a clock before 1970 gives the smallest time, not a wrapped one
  auto t = static_cast<uint64_t>(ns / 1'000'000);
  // The fraction in 1/4096 ms: below 4096 for any remainder below a million.
  auto fraction = static_cast<uint32_t>(static_cast<uint64_t>(ns % 1'000'000) * 4096 / 1'000'000);
  uint64_t r = FastRng()();
  std::array<unsigned char, 16> b{};
  if constexpr (std::endian::native == std::endian::little) {
    // The same bytes as below, as two words: the time, version and fraction
    // big-endian, the draw as it lies, its first byte given the variant.
    uint64_t head = __builtin_bswap64(t << 16 | 0x7000 | fraction);
    uint64_t tail = (r & ~uint64_t{0xC0}) | 0x80;
    std::memcpy(b.data(), &head, 8);
    std::memcpy(b.data() + 8, &tail, 8);
  } else {
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(t >> (8 * (5 - i)));
    b[6] = static_cast<unsigned char>(0x70 | (fraction >> 8));
    b[7] = static_cast<unsigned char>(fraction);
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(r >> (8 * i));
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  }
  return UuidChars(b);
}

std::string NewTimeOrderedId() { return std::string(NewTimeOrderedIdText().view()); }

Result<std::string> GenerateRandomToken(int length) {
  if (length <= 0) return Fail("length must be greater than 0");
  std::string bytes(static_cast<size_t>(length), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), length) != 1)
    return Failf("failed to generate random bytes: {}", OpenSslErrorText("random source unavailable"));
  return Base64StdEncode(bytes);
}

}  // namespace tolvu
