#pragma once
// Gossip membership: a SWIM-style failure detector and member list. Members
// are probed over UDP (direct ping, then indirect pings through other members),
// unanswered members are suspected and declared dead after a suspicion timeout
// that grows with the cluster size and shrinks with independent confirmations;
// incarnation numbers let a member refute a wrong suspicion. State changes are
// gossiped on UDP, full state is exchanged periodically over TCP (push-pull),
// and user messages are sent point to point over TCP with an acknowledgement.
// With a secret key, every datagram and every stream frame is sealed with
// AES-256-GCM. The wire framing is described in cluster/README.md.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::cluster {

enum class MemberState : uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };
std::string_view MemberStateName(MemberState s);

struct Member {
  std::string name;
  std::string addr;  // numeric IP text
  uint16_t port = 0;
  std::string meta;
  uint64_t incarnation = 0;
  MemberState state = MemberState::Alive;

  // "addr:port", or "[addr]:port" for IPv6.
  std::string Address() const;
};

// Callbacks from the membership layer. Events are delivered in order on one
// worker; messages on a small pool, possibly several at once. Callbacks may
// call back into Membership (Members, SendReliable) but must not call Shutdown.
class MembershipDelegate {
 public:
  virtual ~MembershipDelegate() = default;
  // Metadata published for this node; cut to `limit` bytes.
  virtual std::string NodeMeta(size_t limit) = 0;
  // A user message. `sender` is the known node that sent it (its name in the
  // authenticated frame and the connection's source address both match; its
  // state says whether it is a live member), or null for an unknown sender.
  virtual void NotifyMsg(std::string_view msg, const Member* sender, const std::string& claimed_name) = 0;
  // Application state carried by the push-pull exchange.
  virtual std::string LocalState(bool join) = 0;
  virtual void MergeRemoteState(std::string_view state, bool join) = 0;

  virtual void NotifyJoin(const Member& m) = 0;
  virtual void NotifyLeave(const Member& m) = 0;
  virtual void NotifyUpdate(const Member& m) = 0;
};

struct MembershipConfig {
  std::string name;
  std::string bind_addr = "0.0.0.0";
  uint16_t bind_port = 7946;
  std::string advertise_addr;   // empty: the bind address
  uint16_t advertise_port = 0;  // 0: the bound port

  // LAN profile.
  Duration probe_interval = std::chrono::seconds(1);
  Duration probe_timeout = std::chrono::milliseconds(500);
  int indirect_checks = 3;
  int suspicion_mult = 4;
  int suspicion_max_timeout_mult = 6;
  int retransmit_mult = 4;
  Duration gossip_interval = std::chrono::milliseconds(200);
  int gossip_nodes = 3;
  Duration gossip_to_the_dead_time = std::chrono::seconds(30);
  Duration push_pull_interval = std::chrono::seconds(30);
  // Failed (not departed) members are kept this long and, one at a time, sent
  // a state exchange this often, so the two halves of a healed partition find
  // each other again.
  Duration reconnect_interval = std::chrono::seconds(30);
  Duration reconnect_timeout = std::chrono::hours(24);
  Duration tcp_timeout = std::chrono::seconds(10);
  int awareness_max_multiplier = 8;
  size_t meta_max_size = 512;
  size_t udp_buffer_size = 1400;

  // 32 bytes: seal every packet and stream with AES-256-GCM. Empty: plain.
  std::string secret_key;

  MembershipDelegate* delegate = nullptr;  // required; must outlive the Membership
  // Sink for the layer's own diagnostic lines (DEBUG log when unset).
  std::function<void(std::string_view)> logger;
};

class Membership {
 public:
  // Binds UDP and TCP on the bind address and port and starts the protocol.
  // This node's own join is reported to the delegate.
  static Result<std::shared_ptr<Membership>> Create(MembershipConfig cfg);
  ~Membership();
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // Exchanges full state with each "host:port" (IPv6 as "[addr]:port");
  // returns how many were reached, or an error when none was.
  Result<int> Join(const std::vector<std::string>& addrs);
  // Announces this node's departure and waits (at most `timeout`) until the
  // announcement has been passed on. The node keeps answering until Shutdown.
  Status Leave(Duration timeout);
  // Stops at once without announcing anything. Idempotent.
  Status Shutdown();

  // Live members (alive or suspect), this node included, in list order.
  std::vector<Member> Members() const;
  // Every known node, dead and left ones included.
  std::vector<Member> AllNodes() const;
  int NumMembers() const;
  Member LocalNode() const;
  // Local health (awareness): 0 is healthy, up to awareness_max_multiplier-1.
  int HealthScore() const;

  // Sends one user message over TCP and waits for the receiver's
  // acknowledgement (bounded by the TCP timeout).
  Status SendReliable(const Member& to, std::string_view msg);
  // The same to several members at once; one status per member.
  std::vector<Status> SendReliableMany(std::span<const Member> to, std::string_view msg);
  // msgs[i] to to[i], all at once; one status per member.
  std::vector<Status> SendReliableEach(std::span<const Member> to, std::span<const std::string> msgs);

  // Waits until the events reported so far have been delivered to the delegate.
  void WaitForEvents();

  struct Impl;

 private:
  explicit Membership(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses "host:port" / "[v6]:port" into host and port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);
// Formats an address and port, bracketing IPv6 addresses.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tolvu::cluster
