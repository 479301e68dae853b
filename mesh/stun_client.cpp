#include "mesh/stun_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/duration.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"
#include "mesh/mesh_net.hpp"

namespace tolvu::mesh {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::unexpected<Error> NoAddress() { return Fail("failed to determine public IP from STUN response"); }

// Decodes a (XOR-)MAPPED-ADDRESS value; none when it is malformed.
std::optional<StunMappedAddress> DecodeAddress(std::span<const uint8_t> v, bool xored, const StunTransactionId& id) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  uint16_t port = Be16(&v[2]);
  uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  if (xored) port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return std::nullopt;
    uint8_t a[4];
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? cookie[i] : 0));
    return StunMappedAddress{IpAddr::FromV4Bytes(a).ToString(), port};
  }
  if (family == 0x02) {
    if (v.size() != 20) return std::nullopt;
    uint8_t a[16];
    for (int i = 0; i < 16; ++i) {
      uint8_t k = i < 4 ? cookie[i] : id[i - 4];
      a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? k : 0));
    }
    return StunMappedAddress{IpAddr::FromV6Bytes(a).ToString(), port};
  }
  return std::nullopt;
}

}  // namespace

std::string EncodeStunBindingRequest(const StunTransactionId& id) {
  std::string m(20, '\0');
  m[0] = static_cast<char>(kBindingRequest >> 8);
  m[1] = static_cast<char>(kBindingRequest & 0xff);
  // Length 0: no attributes.
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = static_cast<char>(0xA4);
  m[7] = 0x42;
  std::memcpy(m.data() + 8, id.data(), id.size());
  return m;
}

Result<StunMappedAddress> ParseStunBindingResponse(std::span<const uint8_t> msg, const StunTransactionId& id) {
  auto not_ours = [] { return Fail(Error("not an answer to this STUN request", ErrorKind::kStunNotOurs)); };
  if (msg.size() < 20 || (msg[0] & 0xc0) != 0 || Be32(&msg[4]) != kStunMagicCookie) return not_ours();
  if (std::memcmp(&msg[8], id.data(), id.size()) != 0) return not_ours();
  uint16_t type = Be16(&msg[0]);
  size_t length = Be16(&msg[2]);
  // An error response (or anything but success) to our own transaction ends the query.
  if (type != kBindingSuccess) return NoAddress();
  if (length % 4 != 0 || 20 + length > msg.size()) return NoAddress();
  std::optional<StunMappedAddress> xor_mapped, mapped;
  size_t pos = 20, end = 20 + length;
  while (pos + 4 <= end) {
    uint16_t attr = Be16(&msg[pos]);
    size_t alen = Be16(&msg[pos + 2]);
    size_t padded = (alen + 3) & ~size_t{3};
    if (pos + 4 + alen > end) return NoAddress();
    auto value = msg.subspan(pos + 4, alen);
    if (attr == kAttrXorMappedAddress && !xor_mapped) xor_mapped = DecodeAddress(value, true, id);
    if (attr == kAttrMappedAddress && !mapped) mapped = DecodeAddress(value, false, id);
    pos += 4 + padded;
  }
  if (xor_mapped) return *xor_mapped;
  if (mapped) return *mapped;
  return NoAddress();
}

Result<StunQueryResult> StunQuery(const std::string& host, int port, const StunQueryOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return Failf("lookup {}: {}", host, rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc)));
  }
  // Prefer an IPv4 address, as the mapped port then refers to the usual NAT.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage server{};
  socklen_t server_len = static_cast<socklen_t>(pick->ai_addrlen);
  std::memcpy(&server, pick->ai_addr, pick->ai_addrlen);
  int family = pick->ai_family;
  freeaddrinfo(res);

  UniqueFd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(SysError("socket", errno));
  auto bind_port = [&](int p) {
    sockaddr_storage local{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(p));
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(p));
      len = sizeof(sockaddr_in);
    }
    return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), len) == 0;
  };
  if (options.local_port > 0 && options.local_port < 65536) {
    if (!bind_port(options.local_port) && !bind_port(0)) return Fail(SysError("bind", errno));
  }
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&server), server_len) != 0) {
    return Fail(SysError("connect", errno));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  int local_port = 0;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    local_port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }

  StunTransactionId id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return Fail("failed to make a STUN transaction id");
  const std::string request = EncodeStunBindingRequest(id);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + options.timeout;
  auto next_send = start;
  auto rto = std::chrono::milliseconds(500);
  std::vector<uint8_t> buf(2048);
  std::optional<Error> refused;
  while (true) {
    auto now = Clock::now();
    if (options.stop.stop_requested()) return Fail("STUN query cancelled");
    if (now >= deadline) break;
    if (now >= next_send) {
      if (::send(sock.get(), request.data(), request.size(), 0) < 0 && errno != ECONNREFUSED) {
        return Fail(SysError("write", errno));
      }
      next_send = now + rto;
      rto *= 2;
    }
    // Short slices so a stop request is seen promptly.
    auto wait = std::min({deadline, next_send, now + std::chrono::milliseconds(100)}) - now;
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd p{sock.get(), POLLIN, 0};
    int n = ::poll(&p, 1, std::max(ms, 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (n == 0) continue;
    ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (got < 0) {
      // Nobody listens there (ICMP port unreachable): keep trying until the
      // deadline, since a server can come up between retransmissions.
      if (errno == ECONNREFUSED) {
        refused = SysError("read", errno);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("read", errno));
    }
    auto parsed = ParseStunBindingResponse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)), id);
    if (!parsed) {
      if (parsed.error().Is(ErrorKind::kStunNotOurs)) continue;
      return Fail(parsed.error());
    }
    return StunQueryResult{std::move(*parsed), local_port};
  }
  if (refused) return Fail(*refused);
  return Failf("no STUN answer within {}", DurationString(options.timeout));
}

}  // namespace tolvu::mesh
