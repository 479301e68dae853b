#pragma once
// AES-256-GCM sealing of gossip packets and stream frames. A sealed message is
// [version 1][12-byte random nonce][ciphertext][16-byte tag]; the channel
// label ('U' for datagrams, 'T' for stream frames) is authenticated as
// associated data so a datagram cannot be replayed as a stream frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::cluster {

inline constexpr size_t kGossipKeySize = 32;
inline constexpr size_t kSealOverhead = 1 + 12 + 16;

class GossipCipher {
 public:
  // The key must be exactly 32 bytes.
  static Result<GossipCipher> Create(std::string_view key);

  Result<std::string> Seal(char channel, std::string_view plain) const;
  Result<std::string> Open(char channel, std::string_view sealed) const;

 private:
  std::array<uint8_t, kGossipKeySize> key_{};
};

}  // namespace tolvu::cluster
