// Member state: the table of known nodes, suspicions and their timers, refutation,
// the broadcast queue, reaping, and merging a state exchange.

#include <algorithm>
#include <cmath>

#include "cluster/membership_internal.hpp"
#include "foundation/log.hpp"

namespace tolvu::cluster {

// Messages already queued about the same node are dropped first, so an outdated claim stops
// circulating once a newer one exists. If the dropped item was the leave announcement, it counts
// as done, because nothing will send it any more.
uint64_t Membership::Impl::QueueBroadcastLocked(const std::string& node, std::string msg) {
  std::erase_if(bcasts, [&](const BroadcastItem& b) {
    if (b.node != node) return false;
    if (b.id == leave_bcast_id) leave_done = true;
    return true;
  });
  uint64_t id = next_bcast_id++;
  bcasts.push_back(BroadcastItem{node, std::move(msg), 0, id});
  return id;
}

// Grows with the logarithm of the table size, which includes dead and departed nodes until they
// are reaped. With a multiplier of 4, 9 nodes give ceil(log10(10)) = 1 and so 4 sends; 10 nodes
// give ceil(1.04) = 2 and so 8.
int Membership::Impl::RetransmitLimitLocked() const {
  double n = static_cast<double>(nodes.size());
  return cfg.retransmit_mult * static_cast<int>(std::ceil(std::log10(n + 1)));
}

std::vector<std::string> Membership::Impl::GetBroadcastsLocked(size_t limit) {
  std::vector<std::string> out;
  if (bcasts.empty()) return out;
  // The least-sent messages go first and, among equals, the highest id, so fresh news is not held
  // up by old news.
  std::stable_sort(bcasts.begin(), bcasts.end(), [](const BroadcastItem& a, const BroadcastItem& b) {
    return a.transmits < b.transmits || (a.transmits == b.transmits && a.id > b.id);
  });
  // With a limit of 0, as for an empty table, the erase below would drop messages that were never
  // sent.
  const int max_tx = std::max(1, RetransmitLimitLocked());
  size_t used = 0;
  for (auto& b : bcasts) {
    size_t cost = b.msg.size() + 5;
    // A message that does not fit is passed over rather than ending the loop, so smaller ones
    // behind it can still use the space. It keeps its transmit count and its place for a later
    // packet.
    if (used + cost > limit) continue;
    used += cost;
    out.push_back(b.msg);
    ++b.transmits;
  }
  std::erase_if(bcasts, [&](const BroadcastItem& b) {
    if (b.transmits < max_tx) return false;
    if (b.id == leave_bcast_id) leave_done = true;
    return true;
  });
  if (leave_done) leave_cv.notify_all();
  return out;
}

size_t Membership::Impl::PacketRoom() const {
  // Sealing enlarges the packet, so its overhead is set aside only when a cipher is in use. A
  // buffer smaller than the overhead yields 0 instead of wrapping around.
  size_t overhead = 8 + (cipher ? kSealOverhead : 0);
  return cfg.udp_buffer_size > overhead ? cfg.udp_buffer_size - overhead : 0;
}

void Membership::Impl::SendWithPiggyback(const udp::endpoint& to, std::string msg) {
  std::vector<std::string> extra;
  {
    std::lock_guard lk(mu);
    size_t room = PacketRoom();
    // The comparison also keeps the unsigned subtraction from wrapping. With 1392 bytes of room
    // and a 100-byte message, 1287 are left for broadcasts.
    if (room > msg.size() + 5) extra = GetBroadcastsLocked(room - msg.size() - 5);
  }
  if (extra.empty()) {
    SendPacket(to, msg);
    return;
  }
  extra.insert(extra.begin(), std::move(msg));
  SendPacket(to, wire::Encode(wire::Compound{std::move(extra)}));
}

void Membership::Impl::PostEvent(std::function<void()> fn) {
  if (stopped) return;
  // Posting never runs the callback inside this call, so a delegate notified from a method that
  // holds mu is not entered under that lock. Callers pass copies of the member, since the table
  // may change before the callback runs.
  asio::post(events, std::move(fn));
}

// Applies a claim that a node is alive, whether from gossip, a state exchange or this node itself
// (from_self). The caller holds mu. An unknown node is accepted at any incarnation, a known one
// only at a higher one, unless the claim is from_self.
void Membership::Impl::AliveNodeLocked(const wire::Alive& in, bool from_self) {
  if (in.node.empty()) return;
  wire::Alive a = in;
  // Cut before any comparison, so that oversized metadata is compared in the same form in which it
  // is stored.
  if (a.meta.size() > cfg.meta_max_size) a.meta.resize(cfg.meta_max_size);
  if (a.node == cfg.name && !from_self) {
    auto& self = nodes[cfg.name];
    if (leaving) return;
    // Someone else describes this node with a higher incarnation, or with other details at the
    // same one. The local details stay as they are and are announced again above the incarnation
    // seen.
    if (a.inc > self.m.incarnation ||
        (a.inc == self.m.incarnation && (a.meta != self.m.meta || a.addr != self.m.addr || a.port != self.m.port))) {
      RefuteLocked(a.inc);
    }
    return;
  }
  auto it = nodes.find(a.node);
  bool is_new = it == nodes.end();
  if (is_new) {
    NodeState st;
    st.m.name = a.node;
    // A new entry starts as Dead so that the transition below sets it to Alive and stamps the
    // change time.
    st.m.state = MemberState::Dead;
    st.change = MemberClock::now();
    it = nodes.emplace(a.node, std::move(st)).first;
    order.push_back(a.node);
    // Swapping the new name into a random position keeps the order from simply reflecting the
    // sequence in which nodes were learned.
    if (order.size() > 1) {
      std::uniform_int_distribution<size_t> d(0, order.size() - 1);
      std::swap(order[d(rng)], order.back());
    }
  } else if (!from_self && a.inc <= it->second.m.incarnation) {
    // An alive claim repeated at the same incarnation cannot clear a suspicion; the suspected node
    // has to raise its number first.
    return;
  }
  auto& st = it->second;
  // Destroying the suspicion destroys its timer, which cancels the pending wait.
  suspicions.erase(a.node);
  const MemberState old = st.m.state;
  const bool changed = st.m.meta != a.meta || st.m.addr != a.addr || st.m.port != a.port;
  st.m.incarnation = a.inc;
  st.m.meta = a.meta;
  st.m.addr = a.addr;
  st.m.port = a.port;
  if (old != MemberState::Alive) {
    st.m.state = MemberState::Alive;
    st.change = MemberClock::now();
  }
  QueueBroadcastLocked(a.node, wire::Encode(a));
  Member copy = st.m;
  if (is_new || old == MemberState::Dead || old == MemberState::Left) {
    PostEvent([d = cfg.delegate, copy] { d->NotifyJoin(copy); });
  } else if (changed) {
    PostEvent([d = cfg.delegate, copy] { d->NotifyUpdate(copy); });
  }
}

void Membership::Impl::RefuteLocked(uint64_t accused) {
  auto& self = nodes[cfg.name];
  // The result must exceed both numbers, or peers would ignore the claim. Accused at 7 while
  // holding 5, the node announces 8.
  self.m.incarnation = std::max(self.m.incarnation, accused) + 1;
  wire::Alive a{self.m.incarnation, self.m.name, self.m.addr, self.m.meta, self.m.port};
  QueueBroadcastLocked(cfg.name, wire::Encode(a));
  Log(fmt::format("memberlist: refuting a suspicion, incarnation now {}", self.m.incarnation));
}

// The shortest suspicion timeout. Up to 10 nodes the scale stays 1; with a 1 s interval, a
// multiplier of 4 and 100 nodes it is 1 s * 4 * 2 = 8 s.
Duration Membership::Impl::SuspicionMin(int n) const {
  double scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(n))));
  auto ms = std::chrono::duration<double, std::milli>(cfg.probe_interval).count() * cfg.suspicion_mult * scale;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

// Shrinks the timeout from max towards min on a logarithmic curve as distinct peers confirm. With
// min 5 s, max 30 s and k = 2, no confirmation gives 30 s, one gives about 14.2 s and two give 5
// s; further ones stay at min.
Duration Membership::Impl::SuspicionRemaining(const Suspicion& s) {
  if (s.k < 1) return s.min;
  double frac = std::log(static_cast<double>(s.confirmations.size()) + 1.0) / std::log(static_cast<double>(s.k) + 1.0);
  auto span = std::chrono::duration<double>(s.max - s.min).count();
  auto t = std::chrono::duration<double>(s.max).count() - frac * span;
  Duration d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t));
  return std::max(d, s.min);
}

void Membership::Impl::ArmSuspicionLocked(const std::string& node, Suspicion& s) {
  // The deadline counts from the start of the suspicion, so a confirmation brings it forward
  // instead of restarting it. Setting it cancels the earlier wait, whose handler then returns on
  // its error code.
  s.timer.expires_at(s.start + std::chrono::duration_cast<MemberClock::duration>(SuspicionRemaining(s)));
  s.timer.async_wait([this, node, inc = s.inc](error_code ec) {
    if (ec) return;
    std::lock_guard lk(mu);
    auto it = nodes.find(node);
    // The handler may already have been queued when the suspicion ended. State and incarnation
    // must both still match, or a node that has refuted would be declared dead.
    if (it == nodes.end() || it->second.m.state != MemberState::Suspect || it->second.m.incarnation != inc) return;
    size_t confirms = 0;
    if (auto s2 = suspicions.find(node); s2 != suspicions.end()) confirms = s2->second->confirmations.size();
    Log(fmt::format("memberlist: marking {} as failed, suspect timeout reached ({} peer confirmations)", node,
                    confirms));
    DeadNodeLocked(wire::Dead{inc, node, cfg.name});
  });
}

void Membership::Impl::SuspectNodeLocked(const wire::Suspect& s) {
  auto it = nodes.find(s.node);
  if (it == nodes.end()) return;
  auto& st = it->second;
  if (s.inc < st.m.incarnation) return;
  if (auto sp = suspicions.find(s.node); sp != suspicions.end() && st.m.state == MemberState::Suspect) {
    // Each peer counts once and this node's own suspicion not at all. Only a new confirmation is
    // broadcast again, so repeats die out.
    if (s.from != cfg.name && sp->second->confirmations.insert(s.from).second) {
      ArmSuspicionLocked(s.node, *sp->second);
      QueueBroadcastLocked(s.node, wire::Encode(s));
    }
    return;
  }
  if (st.m.state != MemberState::Alive) return;
  if (s.node == cfg.name) {
    if (leaving) return;
    RefuteLocked(s.inc);
    ApplyAwareness(1);
    return;
  }
  st.m.incarnation = s.inc;
  st.m.state = MemberState::Suspect;
  st.change = MemberClock::now();
  QueueBroadcastLocked(s.node, wire::Encode(s));
  int n = LiveCountLocked();
  auto susp = std::make_unique<Suspicion>(io.get_executor());
  susp->inc = s.inc;
  susp->k = cfg.suspicion_mult - 2;
  // With too few other nodes to supply k confirmations, waiting for them is pointless, and k = 0
  // selects the minimum timeout at once. With a multiplier of 4, k is 2: 3 nodes fall back to 0, 4
  // nodes keep 2.
  if (n - 2 < susp->k) susp->k = 0;
  susp->min = SuspicionMin(n);
  susp->max = susp->min * cfg.suspicion_max_timeout_mult;
  susp->start = MemberClock::now();
  if (s.from != cfg.name) susp->confirmations.insert(s.from);
  ArmSuspicionLocked(s.node, *susp);
  suspicions[s.node] = std::move(susp);
  Log(fmt::format("memberlist: suspect {} has failed, no acks received", s.node));
}

// Handles both failure and departure; an equal incarnation is enough, since a suspicion that runs
// out reports the number it was raised with. A node already Dead or Left keeps its change time, so
// repeated claims do not postpone reaping.
void Membership::Impl::DeadNodeLocked(const wire::Dead& d) {
  auto it = nodes.find(d.node);
  if (it == nodes.end()) return;
  auto& st = it->second;
  if (d.inc < st.m.incarnation) return;
  suspicions.erase(d.node);
  if (st.m.state == MemberState::Dead || st.m.state == MemberState::Left) return;
  if (d.node == cfg.name) {
    // While leaving, the claim about this node is accepted and broadcast instead of refuted.
    if (!leaving) {
      RefuteLocked(d.inc);
      ApplyAwareness(1);
      return;
    }
  }
  st.m.incarnation = d.inc;
  // A node that reports its own death is leaving on purpose; a report from another node means
  // failure.
  st.m.state = d.from == d.node ? MemberState::Left : MemberState::Dead;
  st.change = MemberClock::now();
  QueueBroadcastLocked(d.node, wire::Encode(d));
  if (d.node != cfg.name) {
    Member copy = st.m;
    PostEvent([dl = cfg.delegate, copy] { dl->NotifyLeave(copy); });
  }
}

void Membership::Impl::ReapLocked() {
  auto now = MemberClock::now();
  for (auto it = nodes.begin(); it != nodes.end();) {
    auto st = it->second.m.state;
    const auto age = now - it->second.change;
    if (it->first != cfg.name && ((st == MemberState::Left && age > cfg.gossip_to_the_dead_time) ||
                                  (st == MemberState::Dead && age > cfg.reconnect_timeout))) {
      // The order list and the table must lose the name together, because LocalPushPull indexes
      // the table by these names and would otherwise create blank entries.
      std::erase(order, it->first);
      it = nodes.erase(it);
    } else {
      ++it;
    }
  }
  if (probe_index > order.size()) probe_index = order.size();
}

wire::PushPull Membership::Impl::LocalPushPull(bool join) {
  wire::PushPull out{cfg.name, join, {}, {}};
  {
    std::lock_guard lk(mu);
    for (auto& name : order) {
      auto& m = nodes[name].m;
      out.nodes.push_back(
          wire::PushPullNode{m.name, m.addr, m.meta, m.port, m.incarnation, static_cast<uint8_t>(m.state)});
    }
  }
  // Asked outside the lock: the delegate may call back into the member list.
  out.user = cfg.delegate->LocalState(join);
  return out;
}

// Replays the peer's table through the same rules as gossip, so stale entries lose by incarnation.
// Only Alive entries can add nodes, as the other two paths ignore unknown names.
void Membership::Impl::MergeRemoteLocked(const wire::PushPull& remote) {
  for (auto& n : remote.nodes) {
    if (n.node.empty()) continue;
    wire::Alive a{n.inc, n.node, n.addr, n.meta, n.port};
    switch (n.state) {
      case static_cast<uint8_t>(MemberState::Alive):
        AliveNodeLocked(a, false);
        break;
      case static_cast<uint8_t>(MemberState::Left):
        DeadNodeLocked(wire::Dead{a.inc, a.node, a.node});
        break;
      default:
        // A peer's Dead entry is taken only as a suspicion, which gives the node time to refute
        // before it is declared dead here.
        SuspectNodeLocked(wire::Suspect{a.inc, a.node, remote.from.empty() ? a.node : remote.from});
        break;
    }
  }
}

void Membership::Impl::MergeRemote(const wire::PushPull& remote) {
  {
    std::lock_guard lk(mu);
    MergeRemoteLocked(remote);
  }
  // The delegate is called after mu is released, so it may query the member list.
  cfg.delegate->MergeRemoteState(remote.user, remote.join);
}

}  // namespace tolvu::cluster
