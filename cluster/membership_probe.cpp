// Probing and the UDP side: received packets, direct and indirect pings, the
// probe round and the gossip of queued broadcasts.

#include <algorithm>

#include "cluster/membership_internal.hpp"
#include "foundation/log.hpp"

namespace tolvu::cluster {

// When a cipher is set, a datagram that fails to open is logged and dropped before decoding. The
// opened or copied text stays in a local that lives until HandleMessage, which runs synchronously,
// has returned.
void Membership::Impl::HandlePacket(std::string_view data, const udp::endpoint& from) {
  std::string plain;
  if (cipher) {
    auto p = cipher->Open('U', data);
    if (!p) {
      Log(fmt::format("memberlist: dropping packet from {}: {}", from.address().to_string(), p.error().message()));
      return;
    }
    plain = std::move(*p);
  } else {
    plain = std::string(data);
  }
  HandleMessage(plain, from, 0);
}

// Runs on the io thread, so it touches `acks` without a lock; only the three member-state messages
// take `mu`, each for its own call, so a compound does not hold it across its parts.
void Membership::Impl::HandleMessage(std::string_view msg, const udp::endpoint& from, int depth) {
  if (msg.empty()) return;
  auto decoded = wire::Decode(msg);
  if (!decoded) {
    Log(fmt::format("memberlist: undecodable packet from {}: {}", from.address().to_string(),
                    decoded.error().message()));
    return;
  }
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Compound>) {
          // Parts of a compound arrive at depth 1, so a compound nested in another is dropped and
          // recursion ends after one level.
          if (depth > 0) return;
          for (auto& part : m.parts) HandleMessage(part, from, depth + 1);
        } else if constexpr (std::is_same_v<T, wire::Ping>) {
          // A ping naming another node goes unanswered; otherwise a node that took over a dead
          // member's address would keep that member looking alive. An empty name matches any node.
          if (!m.node.empty() && m.node != cfg.name) return;
          SendWithPiggyback(from, wire::Encode(wire::Ack{m.seq}));
        } else if constexpr (std::is_same_v<T, wire::IndirectPing>) {
          HandleIndirectPing(m, from);
        } else if constexpr (std::is_same_v<T, wire::Ack>) {
          // An ack whose waiter was already erased finds nothing and is ignored. The flag is set
          // before the cancel because the woken coroutine looks at `acked`, not at the timer's
          // error code.
          auto it = acks.find(static_cast<uint32_t>(m.seq));
          if (it != acks.end()) {
            it->second->acked = true;
            it->second->timer.cancel();
          }
        } else if constexpr (std::is_same_v<T, wire::Nack>) {
          auto it = acks.find(static_cast<uint32_t>(m.seq));
          // A nack is only counted and does not wake the prober, since another helper, or the
          // target itself, may still ack.
          if (it != acks.end()) ++it->second->nacks;
        } else if constexpr (std::is_same_v<T, wire::Alive>) {
          std::lock_guard lk(mu);
          AliveNodeLocked(m, false);
        } else if constexpr (std::is_same_v<T, wire::Suspect>) {
          std::lock_guard lk(mu);
          SuspectNodeLocked(m);
        } else if constexpr (std::is_same_v<T, wire::Dead>) {
          std::lock_guard lk(mu);
          DeadNodeLocked(m);
        } else {
          Log(fmt::format("memberlist: unexpected message type {} in a packet from {}",
                          static_cast<int>(wire::TypeOf(m)), from.address().to_string()));
        }
      },
      *decoded);
}

// Pings the target on behalf of `from` under a fresh sequence number, then answers with the
// requester's own number. The fields are copied first because `m` and `from` belong to the caller
// and are gone by the time the wait ends.
void Membership::Impl::HandleIndirectPing(const wire::IndirectPing& m, const udp::endpoint& from) {
  auto target = EndpointOf(m.addr, m.port);
  if (!target) return;
  uint32_t orig = static_cast<uint32_t>(m.seq);
  bool want_nack = m.nack;
  std::string node = m.node;
  asio::co_spawn(
      io,
      [this, target = *target, orig, want_nack, node, from]() -> awaitable<void> {
        uint32_t s = ++seq;
        auto w = std::make_shared<AckWaiter>(io.get_executor());
        acks[s] = w;
        SendPacket(target, wire::Encode(wire::Ping{s, node}));
        // Shorter than the prober's own wait, so a nack reaches it in time.
        w->timer.expires_after(Scaled(cfg.probe_timeout) * 4 / 5);
        error_code ec;
        // With the default 500 ms probe timeout and awareness 0 this waits at most 400 ms.
        // Cancelling a timer nobody waits on wakes nothing later, hence the check of `acked`
        // first.
        if (!w->acked) co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
        acks.erase(s);
        if (stopped) co_return;
        if (w->acked) {
          SendPacket(from, wire::Encode(wire::Ack{orig}));
        } else if (want_nack) {
          SendPacket(from, wire::Encode(wire::Nack{orig}));
        }
      },
      asio::detached);
}

awaitable<void> Membership::Impl::UdpLoop() {
  // Larger than the biggest ordinary UDP payload, so no datagram is cut short.
  std::vector<char> buf(65536);
  for (;;) {
    udp::endpoint from;
    error_code ec;
    size_t n = co_await udp_sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Other receive errors concern a single operation, so the loop goes on listening.
      continue;
    }
    HandlePacket(std::string_view(buf.data(), n), from);
  }
}

// Walks `order` round robin and reshuffles at each wrap, so a member is not left to chance for
// long. The number of tries is bounded, so a node that knows only itself gets nullopt instead of
// looping. The result is a copy, usable after `mu` is released.
std::optional<Member> Membership::Impl::NextProbeTarget() {
  std::lock_guard lk(mu);
  for (size_t tries = 0; tries <= order.size(); ++tries) {
    if (probe_index >= order.size()) {
      probe_index = 0;
      std::shuffle(order.begin(), order.end(), rng);
    }
    auto& name = order[probe_index++];
    if (name == cfg.name) continue;
    auto it = nodes.find(name);
    if (it == nodes.end()) continue;
    auto st = it->second.m.state;
    if (st == MemberState::Alive || st == MemberState::Suspect) return it->second.m;
  }
  return std::nullopt;
}

// `keep` runs with `mu` held and must not lock it again. Fewer than `k` members come back when
// fewer qualify.
std::vector<Member> Membership::Impl::RandomMembers(size_t k, const std::function<bool(const NodeState&)>& keep) {
  std::vector<Member> pool_;
  {
    std::lock_guard lk(mu);
    for (auto& [name, st] : nodes) {
      if (name != cfg.name && keep(st)) pool_.push_back(st.m);
    }
  }
  std::shuffle(pool_.begin(), pool_.end(), rng);
  if (pool_.size() > k) pool_.resize(k);
  return pool_;
}

// Probes in two stages, direct and then through helpers, with one waiter and one sequence number
// for both, so a late direct ack still counts in the second stage.
awaitable<void> Membership::Impl::ProbeNode(Member target) {
  auto ep = EndpointOf(target.addr, target.port);
  if (!ep) co_return;
  const auto start = MemberClock::now();
  const Duration interval = Scaled(cfg.probe_interval);
  uint32_t s = ++seq;
  auto w = std::make_shared<AckWaiter>(io.get_executor());
  acks[s] = w;
  SendWithPiggyback(*ep, wire::Encode(wire::Ping{s, target.name}));
  w->timer.expires_after(Scaled(cfg.probe_timeout));
  error_code ec;
  if (!w->acked) co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  if (stopped) co_return;
  int expected_nacks = 0;
  if (!w->acked) {
    auto helpers = RandomMembers(static_cast<size_t>(cfg.indirect_checks), [&](const NodeState& st) {
      // Suspects are not used as helpers, as they may be unable to relay.
      return st.m.name != target.name && st.m.state == MemberState::Alive;
    });
    for (auto& h : helpers) {
      auto hep = EndpointOf(h.addr, h.port);
      if (!hep) continue;
      SendPacket(*hep, wire::Encode(wire::IndirectPing{s, target.name, target.addr, target.port, true}));
      ++expected_nacks;
    }
    // Waits to the end of the probe interval, but at least one more probe timeout. With defaults
    // and a direct wait ending at 500 ms, both give 1000 ms; if it ended at 520 ms, the deadline
    // moves to 1020 ms.
    auto deadline =
        std::max(start + std::chrono::duration_cast<MemberClock::duration>(interval),
                 MemberClock::now() + std::chrono::duration_cast<MemberClock::duration>(Scaled(cfg.probe_timeout)));
    w->timer.expires_at(deadline);
    if (!w->acked) co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  acks.erase(s);
  if (stopped) co_return;
  if (w->acked) {
    ApplyAwareness(-1);
    co_return;
  }
  // Missing nacks hint that this node's own network is at fault. Three helpers and one nack add 2;
  // three nacks add 0, blaming the target alone; with no helper asked, the score rises by 1.
  ApplyAwareness(expected_nacks > 0 ? std::max(0, expected_nacks - w->nacks) : 1);
  Log(fmt::format("memberlist: failed to probe {} ({})", target.name, target.Address()));
  std::lock_guard lk(mu);
  // Looked up again because the member may have been removed or raised its incarnation during the
  // waits; the suspicion must carry the current number.
  auto it = nodes.find(target.name);
  if (it != nodes.end()) SuspectNodeLocked(wire::Suspect{it->second.m.incarnation, target.name, cfg.name});
}

awaitable<void> Membership::Impl::ProbeLoop() {
  for (;;) {
    // The interval starts after the previous probe has finished, so this loop never runs two at
    // once. Awareness 1 stretches the default 1 s to 2 s.
    probe_timer.expires_after(Scaled(cfg.probe_interval));
    error_code ec;
    co_await probe_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    if (leaving) continue;
    if (auto t = NextProbeTarget()) co_await ProbeNode(*t);
  }
}

awaitable<void> Membership::Impl::GossipLoop() {
  for (;;) {
    gossip_timer.expires_after(cfg.gossip_interval);
    error_code ec;
    co_await gossip_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    {
      // The lock ends with this block because RandomMembers takes the same non-recursive mutex.
      std::lock_guard lk(mu);
      ReapLocked();
    }
    auto now = MemberClock::now();
    auto targets = RandomMembers(static_cast<size_t>(cfg.gossip_nodes), [&](const NodeState& st) {
      if (st.m.state == MemberState::Alive || st.m.state == MemberState::Suspect) return true;
      // Recently dead or departed members still get gossip, so one wrongly declared dead can hear
      // of it and refute it.
      return now - st.change < cfg.gossip_to_the_dead_time;
    });
    for (auto& t : targets) {
      auto ep = EndpointOf(t.addr, t.port);
      if (!ep) continue;
      std::vector<std::string> msgs;
      {
        std::lock_guard lk(mu);
        msgs = GetBroadcastsLocked(PacketRoom());
      }
      // An empty batch ends the round for the remaining targets too.
      if (msgs.empty()) break;
      // A lone message goes without the compound wrapper, which HandleMessage accepts equally.
      SendPacket(*ep, msgs.size() == 1 ? msgs[0] : wire::Encode(wire::Compound{std::move(msgs)}));
    }
  }
}

}  // namespace tolvu::cluster
