#pragma once
// Internals shared by the membership layer's pieces: the wire glue and public
// API (membership.cpp), member state and broadcasts (membership_state.cpp),
// probing, packets and gossip (membership_probe.cpp) and the TCP streams
// (membership_stream.cpp). Only cluster/ includes this. Locking: `mu` guards
// the member table, suspicions and broadcasts (the *Locked methods expect it
// held); fields marked "io thread only" are touched only on the io thread.
// The Impl is owned by its Membership and owns its sockets, threads and timers.

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/gossip_cipher.hpp"
#include "cluster/gossip_wire.hpp"
#include "cluster/membership.hpp"

namespace tolvu::cluster {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using MemberClock = std::chrono::steady_clock;

inline constexpr int kMaxInboundStreams = 256;

struct AckWaiter {
  explicit AckWaiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool acked = false;
  int nacks = 0;
};

struct Suspicion {
  explicit Suspicion(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  uint64_t inc = 0;
  int k = 0;
  Duration min{}, max{};
  MemberClock::time_point start;
  std::set<std::string> confirmations;
};

struct NodeState {
  Member m;
  MemberClock::time_point change;
};

struct BroadcastItem {
  std::string node;
  std::string msg;
  int transmits = 0;
  uint64_t id = 0;
};

// Canonical text of an address as members publish it (v4-mapped v6 as v4).
std::string AddrText(const asio::ip::address& a);
bool IsUnspecified(const std::string& addr);
Result<std::string> ErrText(const error_code& ec, std::string_view what);

struct Membership::Impl {
  MembershipConfig cfg;
  std::optional<GossipCipher> cipher;
  asio::io_context io;
  udp::socket udp_sock{io};
  tcp::acceptor acceptor{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  asio::thread_pool pool{4};
  asio::strand<asio::thread_pool::executor_type> events{pool.get_executor()};
  asio::steady_timer probe_timer{io}, gossip_timer{io}, pushpull_timer{io}, reconnect_timer{io};

  mutable std::mutex mu;
  std::map<std::string, NodeState> nodes;
  std::vector<std::string> order;
  size_t probe_index = 0;
  std::map<std::string, std::unique_ptr<Suspicion>> suspicions;
  std::vector<BroadcastItem> bcasts;
  uint64_t next_bcast_id = 1;
  std::condition_variable leave_cv;
  uint64_t leave_bcast_id = 0;
  bool leave_done = false;

  // io thread only
  std::map<uint32_t, std::shared_ptr<AckWaiter>> acks;
  uint32_t seq = 0;
  int inbound_streams = 0;

  std::atomic<int> awareness{0};
  std::atomic<bool> leaving{false};
  std::atomic<bool> stopped{false};
  std::mt19937_64 rng{std::random_device{}()};

  std::string local_addr;
  uint16_t local_port = 0;

  std::vector<std::weak_ptr<tcp::socket>> live_socks;  // io thread only
  std::promise<void> io_exited;

  // Private contexts running sends and joins on callers' threads.
  std::mutex sends_mu;
  std::set<asio::io_context*> sends;

  // Wire glue and shared helpers (membership.cpp).
  void Log(std::string_view text) const;
  void Track(const std::shared_ptr<tcp::socket>& s);
  Duration Scaled(Duration d) const { return d * (awareness.load() + 1); }
  void ApplyAwareness(int delta);
  int LiveCountLocked() const;
  std::string SealPacket(std::string plain) const;
  std::string MakeFrame(std::string_view payload) const;
  Result<std::string> OpenFrame(std::string_view body) const;
  void SendPacket(const udp::endpoint& to, const std::string& plain);
  std::optional<udp::endpoint> EndpointOf(const std::string& addr, uint16_t port) const;
  // Runs a private context on a caller's thread; Shutdown stops it.
  void RunTracked(asio::io_context& ctx);
  // Runs fn on the io thread and waits for it.
  void RunOnIo(std::function<void()> fn);

  // Broadcasts and the member state machine (membership_state.cpp).
  uint64_t QueueBroadcastLocked(const std::string& node, std::string msg);
  int RetransmitLimitLocked() const;
  std::vector<std::string> GetBroadcastsLocked(size_t limit);
  size_t PacketRoom() const;
  void SendWithPiggyback(const udp::endpoint& to, std::string msg);
  void PostEvent(std::function<void()> fn);
  void AliveNodeLocked(const wire::Alive& in, bool from_self);
  void RefuteLocked(uint64_t accused);
  Duration SuspicionMin(int n) const;
  static Duration SuspicionRemaining(const Suspicion& s);
  void ArmSuspicionLocked(const std::string& node, Suspicion& s);
  void SuspectNodeLocked(const wire::Suspect& s);
  void DeadNodeLocked(const wire::Dead& d);
  void ReapLocked();
  wire::PushPull LocalPushPull(bool join);
  void MergeRemoteLocked(const wire::PushPull& remote);
  void MergeRemote(const wire::PushPull& remote);

  // Packets, probing and gossip (membership_probe.cpp).
  void HandlePacket(std::string_view data, const udp::endpoint& from);
  void HandleMessage(std::string_view msg, const udp::endpoint& from, int depth);
  void HandleIndirectPing(const wire::IndirectPing& m, const udp::endpoint& from);
  awaitable<void> UdpLoop();
  std::optional<Member> NextProbeTarget();
  std::vector<Member> RandomMembers(size_t k, const std::function<bool(const NodeState&)>& keep);
  awaitable<void> ProbeNode(Member target);
  awaitable<void> ProbeLoop();
  awaitable<void> GossipLoop();

  // Streams (membership_stream.cpp).
  static awaitable<Result<std::string>> ReadFrame(tcp::socket& s);
  // Connects, writes one frame, and (when `reply`) reads one frame back. The
  // whole exchange is bounded by `timeout`.
  awaitable<Result<std::string>> Exchange(tcp::endpoint ep, std::string frame, bool reply, Duration timeout,
                                          std::function<Status(const std::string&)> on_reply = {});
  // Push-pull with one endpoint: `merge` takes the remote state before the
  // connection closes, and the listener merges ours only after that close,
  // so each side knows the other before either acts on the news.
  awaitable<Status> ExchangeState(tcp::endpoint ep, bool join, std::function<void(const wire::PushPull&)> merge);
  awaitable<void> PushPullLoop();
  awaitable<void> ReconnectLoop();
  awaitable<void> AcceptLoop();
  awaitable<void> HandleStream(std::shared_ptr<tcp::socket> sock);

  template <class T>
  T RunPrivate(std::function<awaitable<T>()> fn) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, fn(), [&](std::exception_ptr e, T r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          out = T(std::unexpected(Error(ex.what())));
        }
      } else {
        out = std::move(r);
      }
    });
    RunTracked(ctx);
    if (!out) return T(std::unexpected(Error("memberlist is shut down")));
    return std::move(*out);
  }
};

}  // namespace tolvu::cluster
