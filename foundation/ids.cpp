#include "foundation/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

#include "foundation/base64.hpp"
#include "foundation/log.hpp"
#include "foundation/openssl_error.hpp"

namespace tolvu {
namespace {

std::string UuidText(const std::array<unsigned char, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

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

std::string NewTimeOrderedId() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t t = static_cast<uint64_t>(ms);
  std::array<unsigned char, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(t >> (8 * (5 - i)));
  auto& rng = FastRng();
  uint64_t r1 = rng(), r2 = rng();
  b[6] = static_cast<unsigned char>(r1);
  b[7] = static_cast<unsigned char>(r1 >> 8);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(r2 >> (8 * i));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return UuidText(b);
}

Result<std::string> GenerateRandomToken(int length) {
  if (length <= 0) return Fail("length must be greater than 0");
  std::string bytes(static_cast<size_t>(length), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), length) != 1)
    return Failf("failed to generate random bytes: {}", OpenSslErrorText("random source unavailable"));
  return Base64StdEncode(bytes);
}

}  // namespace tolvu
