#pragma once
// A minimal STUN client (RFC 5389): one Binding Request over UDP, answered by
// a Binding Success Response whose XOR-MAPPED-ADDRESS (or, failing that,
// MAPPED-ADDRESS) says under which address and port the server saw us.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::mesh {

using StunTransactionId = std::array<uint8_t, 12>;

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

struct StunMappedAddress {
  std::string ip;  // standard text form
  int port = 0;
};

// 20-byte Binding Request without attributes.
std::string EncodeStunBindingRequest(const StunTransactionId& id);

// The mapped address of a Binding Success Response for `id`. A message that
// is not STUN, or answers another transaction, fails with
// ErrorKind::kStunNotOurs (a reader keeps waiting on those); a matching answer without a
// usable address fails with "failed to determine public IP from STUN response".
Result<StunMappedAddress> ParseStunBindingResponse(std::span<const uint8_t> message, const StunTransactionId& id);

struct StunQueryOptions {
  // Local UDP port to send from; 0 lets the system choose. When the port is
  // taken, the query falls back to a system-chosen port.
  int local_port = 0;
  Duration timeout = std::chrono::seconds(2);
  std::stop_token stop;
};

struct StunQueryResult {
  StunMappedAddress mapped;
  int local_port = 0;  // the port the query was actually sent from
};

// Resolves host:port, sends the request (retransmitted at doubling intervals
// from 500 ms) and waits for the matching answer until the timeout.
Result<StunQueryResult> StunQuery(const std::string& host, int port, const StunQueryOptions& options);

}  // namespace tolvu::mesh
