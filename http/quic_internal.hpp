#pragma once
// What the HTTP/3 listener and the HTTP/3 upstream client share of QUIC and
// its TLS: included only from their .cpp files.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvu::http::quic {

// A payload that fits the common 1500-byte path after the IP and UDP headers.
constexpr size_t kTxPacket = 1452;
// QUIC runs TLS 1.3 only, with the ciphers and groups it defines.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

inline uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Also ngtcp2's rand callback.
inline void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* = nullptr) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);  // only fails when the library is broken beyond use
}

}  // namespace tolvu::http::quic
