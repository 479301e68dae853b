#include "foundation/ids.hpp"

#include <openssl/rand.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "foundation/base64.hpp"
#include "foundation/log.hpp"
#include "foundation/openssl_error.hpp"

namespace tolvu {
namespace {

// Two hex digits per byte, by table.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kHex[b >> 4];
    t[2 * b + 1] = kHex[b & 0x0F];
  }
  return t;
}();

IdText UuidChars(const std::array<unsigned char, 16>& b) {
  // Where each byte's two digits go: the dashes' places are left out.
  static constexpr std::array<unsigned char, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  IdText out;
  char* p = out.chars.data();
  for (size_t i = 0; i < b.size(); ++i) std::memcpy(p + kAt[i], &kHexPairs[2 * b[i]], 2);
  p[8] = p[13] = p[18] = p[23] = '-';
  return out;
}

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
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(t >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | (fraction >> 8));
  b[7] = static_cast<unsigned char>(fraction);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(r >> (8 * i));
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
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
