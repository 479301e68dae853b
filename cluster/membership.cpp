#include "cluster/membership.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "cluster/gossip_cipher.hpp"
#include "foundation/log.hpp"

namespace tolvu::cluster {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using nlohmann::json;

namespace {

enum MsgType : uint8_t {
  kPing = 1,
  kIndirectPing = 2,
  kAck = 3,
  kNack = 4,
  kSuspect = 5,
  kAlive = 6,
  kDead = 7,
  kCompound = 8,
  kPushPull = 10,
  kUser = 11,
  kUserAck = 12,
};

constexpr size_t kMaxFrame = 128u << 20;
constexpr int kMaxInboundStreams = 256;

std::string Encode(MsgType type, const json& body) {
  std::string out(1, static_cast<char>(type));
  json::to_msgpack(body, out);
  return out;
}

std::optional<json> DecodeBody(std::string_view body) {
  try {
    return json::from_msgpack(body.begin(), body.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
uint64_t U64(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? it->get<uint64_t>()
                                  : static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}
bool Bool(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::string Bin(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return {};
  if (it->is_binary()) return std::string(it->get_binary().begin(), it->get_binary().end());
  if (it->is_string()) return it->get<std::string>();
  return {};
}
json MakeBin(std::string_view s) { return json::binary(std::vector<uint8_t>(s.begin(), s.end())); }

// Canonical text of an address as members publish it (v4-mapped v6 as v4).
std::string AddrText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool IsUnspecified(const std::string& addr) {
  error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  return ec || a.is_unspecified();
}

struct AliveMsg {
  uint64_t inc = 0;
  std::string node, addr, meta;
  uint16_t port = 0;
};
struct SuspectMsg {  // suspect and dead share the shape
  uint64_t inc = 0;
  std::string node, from;
};

json AliveJson(const AliveMsg& a) {
  return json{{"inc", a.inc}, {"node", a.node}, {"addr", a.addr}, {"port", a.port}, {"meta", MakeBin(a.meta)}};
}
AliveMsg AliveFrom(const json& j) {
  return AliveMsg{U64(j, "inc"), Str(j, "node"), Str(j, "addr"), Bin(j, "meta"), static_cast<uint16_t>(U64(j, "port"))};
}
json SuspectJson(const SuspectMsg& s) { return json{{"inc", s.inc}, {"node", s.node}, {"from", s.from}}; }
SuspectMsg SuspectFrom(const json& j) { return SuspectMsg{U64(j, "inc"), Str(j, "node"), Str(j, "from")}; }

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
  Clock::time_point start;
  std::set<std::string> confirmations;
};

struct NodeState {
  Member m;
  Clock::time_point change;
};

struct BroadcastItem {
  std::string node;
  std::string msg;
  int transmits = 0;
  uint64_t id = 0;
};

Result<std::string> ErrText(const error_code& ec, std::string_view what) { return Failf("{}: {}", what, ec.message()); }

}  // namespace

std::string_view MemberStateName(MemberState s) {
  switch (s) {
    case MemberState::Alive:
      return "alive";
    case MemberState::Suspect:
      return "suspect";
    case MemberState::Dead:
      return "dead";
    case MemberState::Left:
      return "left";
  }
  return "unknown";
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Member::Address() const { return JoinHostPort(addr, port); }

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp) {
  std::string host;
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return Failf("address {}: missing port in address", hp);
    }
    host = std::string(hp.substr(1, close - 1));
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Failf("address {}: missing port in address", hp);
    if (hp.find(':') != colon) return Failf("address {}: too many colons in address", hp);
    host = std::string(hp.substr(0, colon));
    port = hp.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Failf("address {}: invalid port", hp);
  }
  int p = std::stoi(std::string(port));
  if (p <= 0 || p > 65535) return Failf("address {}: invalid port", hp);
  return std::pair{host, static_cast<uint16_t>(p)};
}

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

  void Log(std::string_view text) const {
    if (cfg.logger) {
      cfg.logger(text);
    } else {
      LogDebug("{}", text);
    }
  }

  void Track(const std::shared_ptr<tcp::socket>& s) {
    std::erase_if(live_socks, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
    live_socks.push_back(s);
  }

  // ---------- helpers ----------
  Duration Scaled(Duration d) const { return d * (awareness.load() + 1); }
  void ApplyAwareness(int delta) {
    int cur = awareness.load();
    int next = std::clamp(cur + delta, 0, cfg.awareness_max_multiplier - 1);
    awareness.store(next);
    if (next != cur) Log(fmt::format("memberlist: local health score now {}", next));
  }

  int LiveCountLocked() const {
    int n = 0;
    for (auto& [_, st] : nodes) {
      if (st.m.state == MemberState::Alive || st.m.state == MemberState::Suspect) ++n;
    }
    return n;
  }

  std::string SealPacket(std::string plain) const {
    if (!cipher) return plain;
    auto s = cipher->Seal('U', plain);
    return s ? std::move(*s) : std::string();
  }

  std::string MakeFrame(std::string_view payload) const {
    std::string body;
    if (cipher) {
      auto s = cipher->Seal('T', payload);
      if (!s) return {};
      body = std::move(*s);
    } else {
      body = std::string(payload);
    }
    std::string out(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out += body;
    return out;
  }

  Result<std::string> OpenFrame(std::string_view body) const {
    if (!cipher) return std::string(body);
    return cipher->Open('T', body);
  }

  void SendPacket(const udp::endpoint& to, const std::string& plain) {
    if (stopped) return;
    std::string pkt = SealPacket(plain);
    if (pkt.empty()) return;
    error_code ec;
    udp_sock.send_to(asio::buffer(pkt), to, 0, ec);
    if (ec && ec != asio::error::would_block) {
      Log(fmt::format("memberlist: failed to send packet to {}: {}", to.address().to_string(), ec.message()));
    }
  }

  std::optional<udp::endpoint> EndpointOf(const std::string& addr, uint16_t port) const {
    error_code ec;
    auto a = asio::ip::make_address(addr, ec);
    if (ec) return std::nullopt;
    return udp::endpoint(a, port);
  }

  // ---------- broadcasts ----------
  uint64_t QueueBroadcastLocked(const std::string& node, std::string msg) {
    std::erase_if(bcasts, [&](const BroadcastItem& b) {
      if (b.node != node) return false;
      if (b.id == leave_bcast_id) leave_done = true;
      return true;
    });
    uint64_t id = next_bcast_id++;
    bcasts.push_back(BroadcastItem{node, std::move(msg), 0, id});
    return id;
  }

  int RetransmitLimitLocked() const {
    double n = static_cast<double>(nodes.size());
    return cfg.retransmit_mult * static_cast<int>(std::ceil(std::log10(n + 1)));
  }

  std::vector<std::string> GetBroadcastsLocked(size_t limit) {
    std::vector<std::string> out;
    if (bcasts.empty()) return out;
    std::stable_sort(bcasts.begin(), bcasts.end(), [](const BroadcastItem& a, const BroadcastItem& b) {
      return a.transmits < b.transmits || (a.transmits == b.transmits && a.id > b.id);
    });
    const int max_tx = std::max(1, RetransmitLimitLocked());
    size_t used = 0;
    for (auto& b : bcasts) {
      size_t cost = b.msg.size() + 5;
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

  size_t PacketRoom() const {
    size_t overhead = 8 + (cipher ? kSealOverhead : 0);
    return cfg.udp_buffer_size > overhead ? cfg.udp_buffer_size - overhead : 0;
  }

  static std::string Compound(const std::vector<std::string>& msgs) {
    json arr = json::array();
    for (auto& m : msgs) arr.push_back(MakeBin(m));
    return Encode(kCompound, arr);
  }

  void SendWithPiggyback(const udp::endpoint& to, std::string msg) {
    std::vector<std::string> extra;
    {
      std::lock_guard lk(mu);
      size_t room = PacketRoom();
      if (room > msg.size() + 5) extra = GetBroadcastsLocked(room - msg.size() - 5);
    }
    if (extra.empty()) {
      SendPacket(to, msg);
      return;
    }
    extra.insert(extra.begin(), std::move(msg));
    SendPacket(to, Compound(extra));
  }

  // ---------- state machine (mu held) ----------
  void PostEvent(std::function<void()> fn) {
    if (stopped) return;
    asio::post(events, std::move(fn));
  }

  void AliveNodeLocked(const AliveMsg& in, bool from_self) {
    if (in.node.empty()) return;
    AliveMsg a = in;
    if (a.meta.size() > cfg.meta_max_size) a.meta.resize(cfg.meta_max_size);
    if (a.node == cfg.name && !from_self) {
      auto& self = nodes[cfg.name];
      if (leaving) return;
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
      st.m.state = MemberState::Dead;
      st.change = Clock::now();
      it = nodes.emplace(a.node, std::move(st)).first;
      order.push_back(a.node);
      if (order.size() > 1) {
        std::uniform_int_distribution<size_t> d(0, order.size() - 1);
        std::swap(order[d(rng)], order.back());
      }
    } else if (!from_self && a.inc <= it->second.m.incarnation) {
      return;
    }
    auto& st = it->second;
    suspicions.erase(a.node);
    const MemberState old = st.m.state;
    const bool changed = st.m.meta != a.meta || st.m.addr != a.addr || st.m.port != a.port;
    st.m.incarnation = a.inc;
    st.m.meta = a.meta;
    st.m.addr = a.addr;
    st.m.port = a.port;
    if (old != MemberState::Alive) {
      st.m.state = MemberState::Alive;
      st.change = Clock::now();
    }
    QueueBroadcastLocked(a.node, Encode(kAlive, AliveJson(a)));
    Member copy = st.m;
    if (is_new || old == MemberState::Dead || old == MemberState::Left) {
      PostEvent([d = cfg.delegate, copy] { d->NotifyJoin(copy); });
    } else if (changed) {
      PostEvent([d = cfg.delegate, copy] { d->NotifyUpdate(copy); });
    }
  }

  void RefuteLocked(uint64_t accused) {
    auto& self = nodes[cfg.name];
    self.m.incarnation = std::max(self.m.incarnation, accused) + 1;
    AliveMsg a{self.m.incarnation, self.m.name, self.m.addr, self.m.meta, self.m.port};
    QueueBroadcastLocked(cfg.name, Encode(kAlive, AliveJson(a)));
    Log(fmt::format("memberlist: refuting a suspicion, incarnation now {}", self.m.incarnation));
  }

  Duration SuspicionMin(int n) const {
    double scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(n))));
    auto ms = std::chrono::duration<double, std::milli>(cfg.probe_interval).count() * cfg.suspicion_mult * scale;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
  }

  static Duration SuspicionRemaining(const Suspicion& s) {
    if (s.k < 1) return s.min;
    double frac =
        std::log(static_cast<double>(s.confirmations.size()) + 1.0) / std::log(static_cast<double>(s.k) + 1.0);
    auto span = std::chrono::duration<double>(s.max - s.min).count();
    auto t = std::chrono::duration<double>(s.max).count() - frac * span;
    Duration d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t));
    return std::max(d, s.min);
  }

  void ArmSuspicionLocked(const std::string& node, Suspicion& s) {
    s.timer.expires_at(s.start + std::chrono::duration_cast<Clock::duration>(SuspicionRemaining(s)));
    s.timer.async_wait([this, node, inc = s.inc](error_code ec) {
      if (ec) return;
      std::lock_guard lk(mu);
      auto it = nodes.find(node);
      if (it == nodes.end() || it->second.m.state != MemberState::Suspect || it->second.m.incarnation != inc) return;
      size_t confirms = 0;
      if (auto s2 = suspicions.find(node); s2 != suspicions.end()) confirms = s2->second->confirmations.size();
      Log(fmt::format("memberlist: marking {} as failed, suspect timeout reached ({} peer confirmations)", node,
                      confirms));
      DeadNodeLocked(SuspectMsg{inc, node, cfg.name});
    });
  }

  void SuspectNodeLocked(const SuspectMsg& s) {
    auto it = nodes.find(s.node);
    if (it == nodes.end()) return;
    auto& st = it->second;
    if (s.inc < st.m.incarnation) return;
    if (auto sp = suspicions.find(s.node); sp != suspicions.end() && st.m.state == MemberState::Suspect) {
      if (s.from != cfg.name && sp->second->confirmations.insert(s.from).second) {
        ArmSuspicionLocked(s.node, *sp->second);
        QueueBroadcastLocked(s.node, Encode(kSuspect, SuspectJson(s)));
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
    st.change = Clock::now();
    QueueBroadcastLocked(s.node, Encode(kSuspect, SuspectJson(s)));
    int n = LiveCountLocked();
    auto susp = std::make_unique<Suspicion>(io.get_executor());
    susp->inc = s.inc;
    susp->k = cfg.suspicion_mult - 2;
    if (n - 2 < susp->k) susp->k = 0;
    susp->min = SuspicionMin(n);
    susp->max = susp->min * cfg.suspicion_max_timeout_mult;
    susp->start = Clock::now();
    if (s.from != cfg.name) susp->confirmations.insert(s.from);
    ArmSuspicionLocked(s.node, *susp);
    suspicions[s.node] = std::move(susp);
    Log(fmt::format("memberlist: suspect {} has failed, no acks received", s.node));
  }

  void DeadNodeLocked(const SuspectMsg& d) {
    auto it = nodes.find(d.node);
    if (it == nodes.end()) return;
    auto& st = it->second;
    if (d.inc < st.m.incarnation) return;
    suspicions.erase(d.node);
    if (st.m.state == MemberState::Dead || st.m.state == MemberState::Left) return;
    if (d.node == cfg.name) {
      if (!leaving) {
        RefuteLocked(d.inc);
        ApplyAwareness(1);
        return;
      }
    }
    st.m.incarnation = d.inc;
    st.m.state = d.from == d.node ? MemberState::Left : MemberState::Dead;
    st.change = Clock::now();
    QueueBroadcastLocked(d.node, Encode(kDead, SuspectJson(d)));
    if (d.node != cfg.name) {
      Member copy = st.m;
      PostEvent([dl = cfg.delegate, copy] { dl->NotifyLeave(copy); });
    }
  }

  // ---------- packet handling (io thread) ----------
  void HandlePacket(std::string_view data, const udp::endpoint& from) {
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

  void HandleMessage(std::string_view msg, const udp::endpoint& from, int depth) {
    if (msg.empty()) return;
    auto type = static_cast<uint8_t>(msg[0]);
    auto body = DecodeBody(msg.substr(1));
    if (!body || (!body->is_object() && type != kCompound)) {
      Log(fmt::format("memberlist: undecodable packet from {}", from.address().to_string()));
      return;
    }
    switch (type) {
      case kCompound: {
        if (depth > 0 || !body->is_array()) return;
        for (auto& part : *body) {
          if (part.is_binary()) {
            std::string s(part.get_binary().begin(), part.get_binary().end());
            HandleMessage(s, from, depth + 1);
          }
        }
        break;
      }
      case kPing: {
        std::string target = Str(*body, "node");
        if (!target.empty() && target != cfg.name) return;
        SendWithPiggyback(from, Encode(kAck, json{{"seq", U64(*body, "seq")}}));
        break;
      }
      case kIndirectPing:
        HandleIndirectPing(*body, from);
        break;
      case kAck: {
        auto it = acks.find(static_cast<uint32_t>(U64(*body, "seq")));
        if (it != acks.end()) {
          it->second->acked = true;
          it->second->timer.cancel();
        }
        break;
      }
      case kNack: {
        auto it = acks.find(static_cast<uint32_t>(U64(*body, "seq")));
        if (it != acks.end()) ++it->second->nacks;
        break;
      }
      case kAlive: {
        std::lock_guard lk(mu);
        AliveNodeLocked(AliveFrom(*body), false);
        break;
      }
      case kSuspect: {
        std::lock_guard lk(mu);
        SuspectNodeLocked(SuspectFrom(*body));
        break;
      }
      case kDead: {
        std::lock_guard lk(mu);
        DeadNodeLocked(SuspectFrom(*body));
        break;
      }
      default:
        Log(fmt::format("memberlist: unknown message type {} from {}", type, from.address().to_string()));
    }
  }

  void HandleIndirectPing(const json& body, const udp::endpoint& from) {
    auto target = EndpointOf(Str(body, "addr"), static_cast<uint16_t>(U64(body, "port")));
    if (!target) return;
    uint32_t orig = static_cast<uint32_t>(U64(body, "seq"));
    bool want_nack = Bool(body, "nack");
    std::string node = Str(body, "node");
    asio::co_spawn(
        io,
        [this, target = *target, orig, want_nack, node, from]() -> awaitable<void> {
          uint32_t s = ++seq;
          auto w = std::make_shared<AckWaiter>(io.get_executor());
          acks[s] = w;
          SendPacket(target, Encode(kPing, json{{"seq", s}, {"node", node}}));
          // Shorter than the prober's own wait, so a nack reaches it in time.
          w->timer.expires_after(Scaled(cfg.probe_timeout) * 4 / 5);
          error_code ec;
          if (!w->acked) co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
          acks.erase(s);
          if (stopped) co_return;
          if (w->acked) {
            SendPacket(from, Encode(kAck, json{{"seq", orig}}));
          } else if (want_nack) {
            SendPacket(from, Encode(kNack, json{{"seq", orig}}));
          }
        },
        asio::detached);
  }

  awaitable<void> UdpLoop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      error_code ec;
      size_t n = co_await udp_sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      HandlePacket(std::string_view(buf.data(), n), from);
    }
  }

  // ---------- probing ----------
  std::optional<Member> NextProbeTarget() {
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

  std::vector<Member> RandomMembers(size_t k, const std::function<bool(const NodeState&)>& keep) {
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

  awaitable<void> ProbeNode(Member target) {
    auto ep = EndpointOf(target.addr, target.port);
    if (!ep) co_return;
    const auto start = Clock::now();
    const Duration interval = Scaled(cfg.probe_interval);
    uint32_t s = ++seq;
    auto w = std::make_shared<AckWaiter>(io.get_executor());
    acks[s] = w;
    SendWithPiggyback(*ep, Encode(kPing, json{{"seq", s}, {"node", target.name}}));
    w->timer.expires_after(Scaled(cfg.probe_timeout));
    error_code ec;
    if (!w->acked) co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    int expected_nacks = 0;
    if (!w->acked) {
      auto helpers = RandomMembers(static_cast<size_t>(cfg.indirect_checks), [&](const NodeState& st) {
        return st.m.name != target.name && st.m.state == MemberState::Alive;
      });
      for (auto& h : helpers) {
        auto hep = EndpointOf(h.addr, h.port);
        if (!hep) continue;
        SendPacket(
            *hep,
            Encode(
                kIndirectPing,
                json{{"seq", s}, {"node", target.name}, {"addr", target.addr}, {"port", target.port}, {"nack", true}}));
        ++expected_nacks;
      }
      auto deadline = std::max(start + std::chrono::duration_cast<Clock::duration>(interval),
                               Clock::now() + std::chrono::duration_cast<Clock::duration>(Scaled(cfg.probe_timeout)));
      w->timer.expires_at(deadline);
      if (!w->acked) co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    acks.erase(s);
    if (stopped) co_return;
    if (w->acked) {
      ApplyAwareness(-1);
      co_return;
    }
    ApplyAwareness(expected_nacks > 0 ? std::max(0, expected_nacks - w->nacks) : 1);
    Log(fmt::format("memberlist: failed to probe {} ({})", target.name, target.Address()));
    std::lock_guard lk(mu);
    auto it = nodes.find(target.name);
    if (it != nodes.end()) SuspectNodeLocked(SuspectMsg{it->second.m.incarnation, target.name, cfg.name});
  }

  awaitable<void> ProbeLoop() {
    for (;;) {
      probe_timer.expires_after(Scaled(cfg.probe_interval));
      error_code ec;
      co_await probe_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      if (leaving) continue;
      if (auto t = NextProbeTarget()) co_await ProbeNode(*t);
    }
  }

  // ---------- gossip ----------
  void ReapLocked() {
    auto now = Clock::now();
    for (auto it = nodes.begin(); it != nodes.end();) {
      auto st = it->second.m.state;
      const auto age = now - it->second.change;
      if (it->first != cfg.name && ((st == MemberState::Left && age > cfg.gossip_to_the_dead_time) ||
                                    (st == MemberState::Dead && age > cfg.reconnect_timeout))) {
        std::erase(order, it->first);
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    if (probe_index > order.size()) probe_index = order.size();
  }

  awaitable<void> GossipLoop() {
    for (;;) {
      gossip_timer.expires_after(cfg.gossip_interval);
      error_code ec;
      co_await gossip_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      {
        std::lock_guard lk(mu);
        ReapLocked();
      }
      auto now = Clock::now();
      auto targets = RandomMembers(static_cast<size_t>(cfg.gossip_nodes), [&](const NodeState& st) {
        if (st.m.state == MemberState::Alive || st.m.state == MemberState::Suspect) return true;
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
        if (msgs.empty()) break;
        SendPacket(*ep, msgs.size() == 1 ? msgs[0] : Compound(msgs));
      }
    }
  }

  // ---------- streams ----------
  json LocalStateJson(bool join) {
    json list = json::array();
    {
      std::lock_guard lk(mu);
      for (auto& name : order) {
        auto& m = nodes[name].m;
        list.push_back(json{{"node", m.name},
                            {"addr", m.addr},
                            {"port", m.port},
                            {"meta", MakeBin(m.meta)},
                            {"inc", m.incarnation},
                            {"state", static_cast<int>(m.state)}});
      }
    }
    return json{{"from", cfg.name}, {"join", join}, {"nodes", list}, {"user", MakeBin(cfg.delegate->LocalState(join))}};
  }

  void MergeRemoteLocked(const json& remote) {
    std::string from = Str(remote, "from");
    auto it = remote.find("nodes");
    if (it == remote.end() || !it->is_array()) return;
    for (auto& n : *it) {
      if (!n.is_object()) continue;
      auto state = static_cast<int>(U64(n, "state"));
      AliveMsg a{U64(n, "inc"), Str(n, "node"), Str(n, "addr"), Bin(n, "meta"), static_cast<uint16_t>(U64(n, "port"))};
      if (a.node.empty()) continue;
      switch (state) {
        case static_cast<int>(MemberState::Alive):
          AliveNodeLocked(a, false);
          break;
        case static_cast<int>(MemberState::Left):
          DeadNodeLocked(SuspectMsg{a.inc, a.node, a.node});
          break;
        default:
          SuspectNodeLocked(SuspectMsg{a.inc, a.node, from.empty() ? a.node : from});
          break;
      }
    }
  }

  void MergeRemote(const json& remote) {
    {
      std::lock_guard lk(mu);
      MergeRemoteLocked(remote);
    }
    cfg.delegate->MergeRemoteState(Bin(remote, "user"), Bool(remote, "join"));
  }

  static awaitable<Result<std::string>> ReadFrame(tcp::socket& s) {
    unsigned char hdr[4];
    error_code ec;
    co_await asio::async_read(s, asio::buffer(hdr), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ErrText(ec, "failed to read frame header");
    size_t len = (size_t(hdr[0]) << 24) | (size_t(hdr[1]) << 16) | (size_t(hdr[2]) << 8) | size_t(hdr[3]);
    if (len > kMaxFrame) co_return Failf("frame of {} bytes exceeds the limit", len);
    std::string buf;
    size_t chunk = 64 * 1024;
    while (buf.size() < len) {
      size_t want = std::min(chunk, len - buf.size());
      size_t old = buf.size();
      buf.resize(old + want);
      co_await asio::async_read(s, asio::buffer(buf.data() + old, want), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return ErrText(ec, "failed to read frame");
    }
    co_return buf;
  }

  // Connects, writes one frame, and (when `reply`) reads one frame back. The
  // whole exchange is bounded by `timeout`.
  awaitable<Result<std::string>> Exchange(tcp::endpoint ep, std::string frame, bool reply, Duration timeout,
                                          std::function<Status(const std::string&)> on_reply = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<tcp::socket>(ex);
    if (ex == asio::any_io_executor(io.get_executor())) Track(sock);
    auto dog = std::make_shared<asio::steady_timer>(ex);
    dog->expires_after(timeout);
    auto timed_out = std::make_shared<bool>(false);
    dog->async_wait([sock, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      error_code ig;
      sock->close(ig);
    });
    struct Cancel {
      std::shared_ptr<asio::steady_timer> t;
      ~Cancel() { t->cancel(); }
    } cancel{dog};
    error_code ec;
    sock->open(ep.protocol(), ec);
    if (ec) co_return ErrText(ec, "failed to open socket");
    if (!IsUnspecified(cfg.bind_addr)) {
      error_code a_ec;
      auto local = asio::ip::make_address(cfg.bind_addr, a_ec);
      if (!a_ec && local.is_v4() == ep.address().is_v4()) sock->bind(tcp::endpoint(local, 0), a_ec);
    }
    co_await sock->async_connect(ep, asio::redirect_error(use_awaitable, ec));
    if (ec)
      co_return Failf("dial tcp {}: {}", JoinHostPort(ep.address().to_string(), ep.port()),
                      *timed_out ? "i/o timeout" : ec.message());
    sock->set_option(tcp::no_delay(true), ec);
    co_await asio::async_write(*sock, asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
    if (ec)
      co_return Failf("write to {}: {}", JoinHostPort(ep.address().to_string(), ep.port()),
                      *timed_out ? "i/o timeout" : ec.message());
    if (!reply) co_return std::string();
    auto r = co_await ReadFrame(*sock);
    if (!r)
      co_return Failf("read from {}: {}", JoinHostPort(ep.address().to_string(), ep.port()),
                      *timed_out ? std::string("i/o timeout") : r.error().message());
    auto plain = OpenFrame(*r);
    if (!plain)
      co_return Failf("read from {}: {}", JoinHostPort(ep.address().to_string(), ep.port()), plain.error().message());
    // Runs while the connection is still open: the other side waits for the close.
    if (on_reply) {
      if (auto st = on_reply(*plain); !st) co_return std::unexpected(st.error());
    }
    co_return std::move(*plain);
  }

  // Push-pull with one endpoint: `merge` takes the remote state before the
  // connection closes, and the listener merges ours only after that close,
  // so each side knows the other before either acts on the news.
  awaitable<Status> PushPull(tcp::endpoint ep, bool join, std::function<void(const json&)> merge) {
    auto frame = MakeFrame(Encode(kPushPull, LocalStateJson(join)));
    auto r = co_await Exchange(ep, frame, true, cfg.tcp_timeout, [&](const std::string& reply) -> Status {
      if (reply.empty() || static_cast<uint8_t>(reply[0]) != kPushPull)
        return Fail("unexpected reply to state exchange");
      auto body = DecodeBody(std::string_view(reply).substr(1));
      if (!body || !body->is_object()) return Fail("undecodable state exchange reply");
      merge(*body);
      return Ok();
    });
    if (!r) co_return std::unexpected(r.error());
    co_return Ok();
  }

  awaitable<void> PushPullLoop() {
    for (;;) {
      pushpull_timer.expires_after(cfg.push_pull_interval);
      error_code ec;
      co_await pushpull_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      if (leaving) continue;
      auto t = RandomMembers(1, [](const NodeState& st) { return st.m.state == MemberState::Alive; });
      if (t.empty()) continue;
      error_code aec;
      auto addr = asio::ip::make_address(t[0].addr, aec);
      if (aec) continue;
      auto r = co_await PushPull(tcp::endpoint(addr, t[0].port), false, [this](const json& j) { MergeRemote(j); });
      if (stopped) co_return;
      if (!r) Log(fmt::format("memberlist: push/pull with {} failed: {}", t[0].name, r.error().message()));
    }
  }

  awaitable<void> ReconnectLoop() {
    for (;;) {
      reconnect_timer.expires_after(cfg.reconnect_interval);
      error_code ec;
      co_await reconnect_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      if (leaving) continue;
      auto t = RandomMembers(1, [](const NodeState& st) { return st.m.state == MemberState::Dead; });
      if (t.empty()) continue;
      error_code aec;
      auto addr = asio::ip::make_address(t[0].addr, aec);
      if (aec) continue;
      // The first exchange makes both sides refute being dead; the second
      // carries the raised incarnations, which revive each side at the other.
      for (int round = 0; round < 2; ++round) {
        auto r = co_await PushPull(tcp::endpoint(addr, t[0].port), false, [this](const json& j) { MergeRemote(j); });
        if (stopped) co_return;
        if (!r) break;
        if (round == 0) Log(fmt::format("memberlist: reconnected to failed member {}", t[0].name));
      }
    }
  }

  awaitable<void> AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      if (inbound_streams >= kMaxInboundStreams) {
        s.close(ec);
        continue;
      }
      ++inbound_streams;
      asio::co_spawn(io, HandleStream(std::make_shared<tcp::socket>(std::move(s))),
                     [this](std::exception_ptr) { --inbound_streams; });
    }
  }

  awaitable<void> HandleStream(std::shared_ptr<tcp::socket> sock) {
    Track(sock);
    auto dog = std::make_shared<asio::steady_timer>(io);
    dog->expires_after(cfg.tcp_timeout);
    dog->async_wait([sock](error_code ec) {
      if (!ec) sock->close(ec);
    });
    struct Cancel {
      std::shared_ptr<asio::steady_timer> t;
      ~Cancel() { t->cancel(); }
    } cancel{dog};
    error_code ec;
    auto remote = sock->remote_endpoint(ec);
    if (ec) co_return;
    const std::string remote_ip = AddrText(remote.address());
    auto raw = co_await ReadFrame(*sock);
    if (!raw) co_return;
    auto plain = OpenFrame(*raw);
    if (!plain) {
      Log(fmt::format("memberlist: dropping stream from {}: {}", remote_ip, plain.error().message()));
      co_return;
    }
    if (plain->empty()) co_return;
    auto type = static_cast<uint8_t>((*plain)[0]);
    auto body = DecodeBody(std::string_view(*plain).substr(1));
    if (!body || !body->is_object()) {
      Log(fmt::format("memberlist: undecodable stream from {}", remote_ip));
      co_return;
    }
    if (type == kPushPull) {
      auto reply = MakeFrame(Encode(kPushPull, LocalStateJson(Bool(*body, "join"))));
      co_await asio::async_write(*sock, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
      if (ec || stopped) co_return;
      char one;
      co_await sock->async_read_some(asio::buffer(&one, 1), asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      MergeRemote(*body);
      co_return;
    }
    if (type != kUser) {
      Log(fmt::format("memberlist: unexpected stream message type {} from {}", type, remote_ip));
      co_return;
    }
    auto ack = MakeFrame(Encode(kUserAck, json::object()));
    co_await asio::async_write(*sock, asio::buffer(ack), asio::redirect_error(use_awaitable, ec));
    if (ec || stopped) co_return;
    std::string from = Str(*body, "from");
    std::optional<Member> sender;
    {
      std::lock_guard lk(mu);
      auto it = nodes.find(from);
      if (it != nodes.end() && it->second.m.addr == remote_ip) {
        sender = it->second.m;
      }
    }
    asio::post(pool, [d = cfg.delegate, msg = Bin(*body, "msg"), sender, from] {
      d->NotifyMsg(msg, sender ? &*sender : nullptr, from);
    });
  }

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

  // Runs a private context of a caller's thread; Shutdown stops it.
  std::mutex sends_mu;
  std::set<asio::io_context*> sends;
  void RunTracked(asio::io_context& ctx) {
    {
      std::lock_guard lk(sends_mu);
      if (stopped) return;
      sends.insert(&ctx);
    }
    ctx.run();
    std::lock_guard lk(sends_mu);
    sends.erase(&ctx);
  }

  // Runs fn on the io thread and waits for it.
  void RunOnIo(std::function<void()> fn) {
    if (stopped) return;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(io, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    // A loop that stops meanwhile never runs it.
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (stopped) return;
    }
  }
};

Membership::Membership(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Membership::~Membership() { (void)Shutdown(); }

Result<std::shared_ptr<Membership>> Membership::Create(MembershipConfig cfg) {
  if (cfg.delegate == nullptr) return Fail("no delegate");
  if (cfg.name.empty()) return Fail("node name is empty");
  auto impl = std::make_unique<Impl>();
  if (!cfg.secret_key.empty()) {
    auto c = GossipCipher::Create(cfg.secret_key);
    if (!c) return std::unexpected(c.error());
    impl->cipher = *c;
  }
  error_code ec;
  auto bind = asio::ip::make_address(cfg.bind_addr, ec);
  if (ec) return Failf("invalid bind address {}: {}", cfg.bind_addr, ec.message());
  tcp::endpoint tep(bind, cfg.bind_port);
  auto& acc = impl->acceptor;
  acc.open(tep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(tep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Failf("failed to start TCP listener on {}: {}", JoinHostPort(cfg.bind_addr, cfg.bind_port), ec.message());
  uint16_t port = acc.local_endpoint().port();
  udp::endpoint uep(bind, port);
  auto& us = impl->udp_sock;
  us.open(uep.protocol(), ec);
  if (!ec) us.bind(uep, ec);
  if (ec) return Failf("failed to start UDP listener on {}: {}", JoinHostPort(cfg.bind_addr, port), ec.message());
  us.non_blocking(true, ec);
  us.set_option(asio::socket_base::receive_buffer_size(2 << 20), ec);

  impl->local_addr = cfg.advertise_addr.empty() ? cfg.bind_addr : cfg.advertise_addr;
  if (IsUnspecified(impl->local_addr)) return Failf("no usable advertise address (bind address {})", cfg.bind_addr);
  impl->local_port = cfg.advertise_port != 0 ? cfg.advertise_port : port;
  impl->cfg = std::move(cfg);
  auto* im = impl.get();

  std::string meta = im->cfg.delegate->NodeMeta(im->cfg.meta_max_size);
  if (meta.size() > im->cfg.meta_max_size) meta.resize(im->cfg.meta_max_size);
  const auto inc = static_cast<uint64_t>(Time::Now().UnixMilli());
  {
    std::lock_guard lk(im->mu);
    im->AliveNodeLocked(AliveMsg{inc, im->cfg.name, im->local_addr, meta, im->local_port}, true);
  }
  im->work.emplace(im->io.get_executor());
  asio::co_spawn(im->io, im->UdpLoop(), asio::detached);
  asio::co_spawn(im->io, im->AcceptLoop(), asio::detached);
  asio::co_spawn(im->io, im->ProbeLoop(), asio::detached);
  asio::co_spawn(im->io, im->GossipLoop(), asio::detached);
  asio::co_spawn(im->io, im->PushPullLoop(), asio::detached);
  asio::co_spawn(im->io, im->ReconnectLoop(), asio::detached);
  im->io_thread = std::thread([im] {
    for (;;) {
      try {
        im->io.run();
        break;
      } catch (const std::exception& e) {
        LogError("memberlist: event loop error: {}", e.what());
      }
    }
    im->io_exited.set_value();
  });
  return std::shared_ptr<Membership>(new Membership(std::move(impl)));
}

Result<int> Membership::Join(const std::vector<std::string>& addrs) {
  auto* im = impl_.get();
  if (im->stopped) return Fail("memberlist is shut down");
  int ok = 0;
  std::vector<std::string> errors;
  for (auto& a : addrs) {
    auto hp = SplitHostPort(a);
    if (!hp) {
      errors.push_back(fmt::format("failed to join {}: {}", a, hp.error().message()));
      continue;
    }
    asio::io_context rctx;
    tcp::resolver res(rctx);
    error_code ec;
    auto eps = res.resolve(hp->first, std::to_string(hp->second), ec);
    if (ec) {
      errors.push_back(fmt::format("failed to resolve {}: {}", a, ec.message()));
      continue;
    }
    bool reached = false;
    for (auto& e : eps) {
      auto r = im->RunPrivate<Status>([im, ep = e.endpoint()]() {
        return im->PushPull(ep, true, [im](const json& j) { im->RunOnIo([&] { im->MergeRemote(j); }); });
      });
      if (!r) {
        errors.push_back(fmt::format("failed to join {}: {}", a, r.error().message()));
        continue;
      }
      reached = true;
      break;
    }
    if (reached) ++ok;
  }
  if (ok == 0 && !errors.empty()) {
    std::string msg = fmt::format("{} error(s) occurred:", errors.size());
    for (auto& e : errors) msg += "\n\t* " + e;
    return Fail(msg);
  }
  return ok;
}

Status Membership::Leave(Duration timeout) {
  auto* im = impl_.get();
  if (im->stopped) return Ok();
  std::vector<udp::endpoint> direct;
  std::string dead_msg;
  im->RunOnIo([&] {
    std::lock_guard lk(im->mu);
    im->leaving = true;
    auto& self = im->nodes[im->cfg.name];
    SuspectMsg d{self.m.incarnation, im->cfg.name, im->cfg.name};
    dead_msg = Encode(kDead, SuspectJson(d));
    im->leave_done = false;
    im->leave_bcast_id = im->QueueBroadcastLocked(im->cfg.name, dead_msg);
    self.m.state = MemberState::Left;
    self.change = Clock::now();
    for (auto& [name, st] : im->nodes) {
      if (name == im->cfg.name || (st.m.state != MemberState::Alive && st.m.state != MemberState::Suspect)) continue;
      if (auto ep = im->EndpointOf(st.m.addr, st.m.port)) direct.push_back(*ep);
    }
    if (direct.empty()) im->leave_done = true;
  });
  // Told directly as well as through gossip, so a leave is seen at once.
  asio::post(im->io, [im, direct, dead_msg] {
    for (auto& ep : direct) im->SendPacket(ep, dead_msg);
  });
  std::unique_lock lk(im->mu);
  if (!im->leave_cv.wait_for(lk, timeout, [&] { return im->leave_done || im->stopped; })) {
    return Fail("timeout waiting for leave broadcast");
  }
  return Ok();
}

Status Membership::Shutdown() {
  auto* im = impl_.get();
  if (!im || im->stopped.exchange(true)) return Ok();
  {
    // Sends and joins running on callers' threads end now too.
    std::lock_guard lk(im->sends_mu);
    for (auto* ctx : im->sends) ctx->stop();
  }
  // Close everything the loops wait on, so each coroutine ends by itself.
  asio::post(im->io, [im] {
    error_code ec;
    im->udp_sock.close(ec);
    im->acceptor.close(ec);
    im->probe_timer.cancel();
    im->gossip_timer.cancel();
    im->pushpull_timer.cancel();
    im->reconnect_timer.cancel();
    for (auto& [_, w] : im->acks) w->timer.cancel();
    for (auto& w : im->live_socks) {
      if (auto s = w.lock()) s->close(ec);
    }
    std::lock_guard lk(im->mu);
    for (auto& [_, s] : im->suspicions) s->timer.cancel();
  });
  im->work.reset();
  auto exited = im->io_exited.get_future();
  if (exited.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    im->io.stop();
  }
  if (im->io_thread.joinable()) im->io_thread.join();
  im->pool.stop();
  im->pool.join();
  {
    std::lock_guard lk(im->mu);
    im->suspicions.clear();
    im->leave_cv.notify_all();
  }
  im->acks.clear();
  return Ok();
}

std::vector<Member> Membership::Members() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Member> out;
  for (auto& name : impl_->order) {
    auto it = impl_->nodes.find(name);
    if (it == impl_->nodes.end()) continue;
    auto st = it->second.m.state;
    if (st == MemberState::Alive || st == MemberState::Suspect) out.push_back(it->second.m);
  }
  return out;
}

std::vector<Member> Membership::AllNodes() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Member> out;
  for (auto& name : impl_->order) {
    auto it = impl_->nodes.find(name);
    if (it != impl_->nodes.end()) out.push_back(it->second.m);
  }
  return out;
}

int Membership::NumMembers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->LiveCountLocked();
}

Member Membership::LocalNode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->nodes.at(impl_->cfg.name).m;
}

int Membership::HealthScore() const { return impl_->awareness.load(); }

Status Membership::SendReliable(const Member& to, std::string_view msg) {
  auto r = SendReliableMany(std::span<const Member>(&to, 1), msg);
  return r.front();
}

std::vector<Status> Membership::SendReliableMany(std::span<const Member> to, std::string_view msg) {
  auto* im = impl_.get();
  std::vector<Status> out(to.size(), Fail("memberlist is shut down"));
  if (im->stopped) return out;
  auto frame = im->MakeFrame(Encode(kUser, json{{"from", im->cfg.name}, {"msg", MakeBin(msg)}}));
  asio::io_context ctx;
  for (size_t i = 0; i < to.size(); ++i) {
    error_code ec;
    auto addr = asio::ip::make_address(to[i].addr, ec);
    if (ec) {
      out[i] = Failf("invalid address {}", to[i].addr);
      continue;
    }
    tcp::endpoint ep(addr, to[i].port);
    asio::co_spawn(
        ctx,
        [im, ep, &frame]() -> awaitable<Result<std::string>> {
          co_return co_await im->Exchange(ep, frame, true, im->cfg.tcp_timeout);
        },
        [&out, i](std::exception_ptr e, Result<std::string> r) {
          if (e) {
            out[i] = Fail("send failed");
          } else if (!r) {
            out[i] = std::unexpected(r.error());
          } else if (r->empty() || static_cast<uint8_t>((*r)[0]) != kUserAck) {
            out[i] = Fail("no acknowledgement from receiver");
          } else {
            out[i] = Ok();
          }
        });
  }
  im->RunTracked(ctx);
  return out;
}

void Membership::WaitForEvents() {
  auto* im = impl_.get();
  if (im->stopped) return;
  // Events are posted from the io thread: pass through it first, then the event strand.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(im->io, [im, done] { asio::post(im->events, [done] { done->set_value(); }); });
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (im->stopped) return;
  }
}

}  // namespace tolvu::cluster
