/*
 * Relays datagrams between clients and a backend chosen per client, on one event loop. Core reads
 * the listening socket, finds or opens the sender's session by address and port, and forwards
 * through that session's connected socket; answers arriving there go back out of the listening
 * socket. Since the loop's thread runs both directions and the sweep, the session table and the
 * receive buffer need no lock. UdpProxyListener is the handle for other threads and reaches the
 * running Core through RunSync.
 */
#include "proxy/udp_proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"
#include "mesh/mesh_net.hpp"
#include "proxy/stream_internal.hpp"
#include "proxy/targets.hpp"

namespace tolvu::proxy {
namespace {

// A UDP length field has 16 bits, so this buffer cuts no datagram short.
constexpr size_t kDatagramBytes = 65535;
constexpr int kBatch = 256;  // datagrams per wake-up before others get their turn

// A client's address as the session table's key.
struct ClientKey {
  uint8_t bytes[16] = {};
  uint16_t port = 0;
  uint16_t family = 0;
  bool operator==(const ClientKey& o) const {
    return port == o.port && family == o.family && std::memcmp(bytes, o.bytes, 16) == 0;
  }
};

struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.bytes, 8);
    std::memcpy(&b, k.bytes + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    // Port and family share one word without overlapping: a stored port of 0x3500 with family 2
    // gives 0x35000002.
    h ^= (uint64_t{k.port} << 16 | k.family) * 0x165667B19E3779F9ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Bytes an IPv4 address leaves unused stay zero, because equality and hash take in all 16. The
// port stays in network byte order: it is only compared and hashed.
ClientKey KeyOf(const sockaddr_storage& ss) {
  ClientKey k;
  k.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(k.bytes, &a->sin_addr, 4);
    k.port = a->sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(k.bytes, &a->sin6_addr, 16);
    k.port = a->sin6_port;
  }
  return k;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(EventLoop::Clock::now().time_since_epoch()).count();
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

class UdpProxyListener::Core : public IoHandler {
 public:
  Core(EventLoop& loop, StreamProxyDeps deps, models::Proxy record, UdpSettings settings, UniqueFd fd)
      : loop_(loop),
        deps_(std::move(deps)),
        record_(std::move(record)),
        settings_(settings),
        health_(deps_.cache),
        fd_(std::move(fd)),
        buf_(new char[kDatagramBytes]) {}

  // The socket is added first, so a failure leaves no timer pointing at a Core that Start then
  // deletes.
  Status Begin() {
    if (auto st = loop_.Add(fd_.get(), EPOLLIN, this); !st) return st;
    ScheduleSweep();
    return Ok();
  }

  // An empty datagram (n of 0) is valid in UDP and is forwarded like the others. The datagram
  // stays in buf_ until Forward sends it, so nothing reached through Find may write to that
  // buffer.
  void OnIo(uint32_t) override {
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_.get(), buf_.get(), kDatagramBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (WouldBlock(errno)) return;
        if (errno == EINTR) continue;
        LogDebug("Proxy: UDP read error: {}", ErrnoText(errno));
        return;
      }
      Session* s = Find(from, len);
      if (!s) {
        Count(503, ClientIp(from), 0, static_cast<uint64_t>(n));
        continue;
      }
      Forward(*s, static_cast<size_t>(n));
    }
  }

  // Sessions refer back to this Core and the sweep timer captures it, so both go before Core
  // retires itself as the last step.
  void Close() {
    for (auto& [k, s] : sessions_) Drop(s);
    sessions_.clear();
    if (sweep_) loop_.CancelTimer(std::exchange(sweep_, 0));
    loop_.Remove(fd_.get());
    fd_.reset();
    loop_.Retire(this);
  }

  size_t sessions() const { return sessions_.size(); }

 private:
  class Session : public IoHandler {
   public:
    Session(Core& core, const sockaddr_storage& client, socklen_t len, ClientKey key, UniqueFd backend,
            std::string candidate)
        : core_(core),
          client_(client),
          client_len_(len),
          key_(key),
          backend_(std::move(backend)),
          candidate_(std::move(candidate)),
          client_ip_(ClientIp(client)),
          last_(SteadyNanos()) {}

    // The event mask is not needed: recv in Relay reports a pending socket error, such as
    // ECONNREFUSED after an ICMP refusal.
    void OnIo(uint32_t) override { core_.Relay(*this); }

    Core& core_;
    sockaddr_storage client_;
    socklen_t client_len_;
    ClientKey key_;
    UniqueFd backend_;
    std::string candidate_;
    std::string client_ip_;
    int64_t last_;
  };

  static std::string ClientIp(const sockaddr_storage& ss) {
    auto ip = mesh::IpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    return ip ? ip->ToString() : std::string();
  }

  void Count(int status, std::string_view client, uint64_t down, uint64_t up) {
    if (deps_.record && *deps_.record) (*deps_.record)(StreamRecord{record_.id, status, client, down, up});
  }

  Session* Find(const sockaddr_storage& from, socklen_t len) {
    ClientKey key = KeyOf(from);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    return Open(from, len, key);
  }

  // Keeps the first address, in the order OrderTargets gives, whose socket connects and joins the
  // loop. On null, OnIo counts the datagram as 503, and the sender's next one tries again from the
  // start.
  Session* Open(const sockaddr_storage& from, socklen_t len, const ClientKey& key) {
    if (sessions_.size() >= settings_.max_sessions) {
      // One warning per sweep period: Sweep clears the flag.
      if (!full_logged_) {
        LogWarn("Proxy: UDP session table of {} is full ({} sessions), dropping new senders", record_.domain,
                sessions_.size());
        full_logged_ = true;
      }
      return nullptr;
    }
    std::vector<std::string> candidates;
    for (const auto& t : record_.GetTargets()) {
      auto c = ResolveTcpTargets(deps_, t, port_);
      candidates.insert(candidates.end(), c.begin(), c.end());
    }
    if (candidates.empty()) {
      LogDebug("Proxy: UDP no targets resolved");
      return nullptr;
    }
    auto order = OrderTargets(deps_.cache, health_, record_.id, candidates, record_.strategy, NowNanos());
    std::string last_error;
    for (size_t pos : order) {
      const std::string& cand = candidates[pos];
      auto hp = SplitCandidate(cand);
      auto addrs = LookupHost(hp.host, hp.port, SOCK_DGRAM);
      if (!addrs) {
        LogWarn("Proxy: UDP failed to check loopback for target {}: {}", cand, addrs.error());
        health_.MarkUnhealthy(record_.id, cand);
        last_error = fmt::format("dial udp {}: {}", cand, addrs.error().message());
        continue;
      }
      // A datagram sent to the proxy's own port would make the proxy its own client and open yet
      // another session.
      if (IsLoopAddress(deps_, cand, *addrs, record_.port)) {
        LogWarn("Proxy: UDP detected recursive loop for target {} on proxy {}, skipping", cand, record_.domain);
        health_.MarkUnhealthy(record_.id, cand);
        continue;
      }
      for (const auto& a : *addrs) {
        UniqueFd b(::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // Connecting a datagram socket sends nothing: it fixes the peer and fails for such things
        // as a missing route. A backend with no listener can thus pass here and be marked healthy;
        // its refusal shows up in a later send or recv.
        if (!b || ::connect(b.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0) {
          last_error = fmt::format("dial udp {}: {}", cand, ErrnoText(errno));
          continue;
        }
        auto* s = new Session(*this, from, len, key, std::move(b), cand);
        if (auto st = loop_.Add(s->backend_.get(), EPOLLIN, s); !st) {
          last_error = st.error().message();
          delete s;
          continue;
        }
        health_.MarkHealthy(record_.id, cand);
        sessions_.emplace(key, s);
        return s;
      }
      health_.MarkUnhealthy(record_.id, cand);
    }
    LogWarn("Proxy: UDP failed to connect to any backend: {}", last_error);
    return nullptr;
  }

  void Forward(Session& s, size_t n) {
    ssize_t w = ::send(s.backend_.get(), buf_.get(), n, MSG_DONTWAIT);
    if (w < 0) {
      int e = errno;
      LogDebug("Proxy: UDP write to backend failed: {}", ErrnoText(e));
      Count(502, s.client_ip_, 0, n);
      // A full send buffer only drops this datagram; anything else (a refusal
      // reported by ICMP among them) ends the session so the next datagram
      // starts afresh, possibly with another target.
      if (!WouldBlock(e)) End(s, e == ECONNREFUSED);
      return;
    }
    s.last_ = SteadyNanos();
    Count(200, s.client_ip_, 0, n);
  }

  void Relay(Session& s) {
    // An event may still arrive for a session that Forward or Sweep has already dropped; its
    // socket is closed by then.
    if (s.retired()) return;
    for (int i = 0; i < kBatch; ++i) {
      ssize_t n = ::recv(s.backend_.get(), buf_.get(), kDatagramBytes, MSG_DONTWAIT);
      if (n < 0) {
        int e = errno;
        if (WouldBlock(e)) return;
        if (e == EINTR) continue;
        LogDebug("Proxy: UDP backend {} read error: {}", s.candidate_, ErrnoText(e));
        return End(s, e == ECONNREFUSED);
      }
      if (::sendto(fd_.get(), buf_.get(), static_cast<size_t>(n), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&s.client_), s.client_len_) < 0)
        LogDebug("Proxy: UDP write to client failed: {}", ErrnoText(errno));
      s.last_ = SteadyNanos();
      Count(200, s.client_ip_, static_cast<uint64_t>(n), 0);
    }
  }

  // A refusal marks the target unhealthy, so the client's next datagram, which opens a new
  // session, can prefer another. The key is read from s itself, so the erase comes before s is
  // given up. Callers must not use s afterwards.
  void End(Session& s, bool refused) {
    if (refused) health_.MarkUnhealthy(record_.id, s.candidate_);
    sessions_.erase(s.key_);
    Drop(&s);
  }

  // Takes the socket off the loop before closing it, as the kernel may reuse the descriptor number
  // at once. The table entry is the caller's to remove.
  void Drop(Session* s) {
    loop_.Remove(s->backend_.get());
    s->backend_.reset();
    loop_.Retire(s);
  }

  void ScheduleSweep() {
    // The callback arms the next timer itself. sweep_ is zeroed first because its id is spent; 0
    // tells Close there is nothing to cancel.
    sweep_ = loop_.AddTimer(settings_.sweep, [this] {
      sweep_ = 0;
      Sweep();
      ScheduleSweep();
    });
  }

  // With the default settings a session quiet for 60 s is found by the next 30 s sweep, so it ends
  // roughly 60 to 90 s after its last datagram.
  void Sweep() {
    int64_t limit = SteadyNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle).count();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->last_ < limit) {
        Drop(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    full_logged_ = false;
  }

 public:
  int port_ = 0;

 private:
  EventLoop& loop_;
  StreamProxyDeps deps_;
  models::Proxy record_;
  UdpSettings settings_;
  TargetHealth health_;
  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;  // one receive buffer for the socket and every session: they share the loop's thread
  std::unordered_map<ClientKey, Session*, ClientKeyHash> sessions_;
  EventLoop::TimerId sweep_ = 0;
  bool full_logged_ = false;
};

Result<std::unique_ptr<UdpProxyListener>> UdpProxyListener::Start(StreamProxyDeps deps, const models::Proxy& record,
                                                                  UdpSettings settings) {
  if (!record.port) return Fail("UDP proxy requires port to be specified");
  std::string address = fmt::format(":{}", *record.port);
  auto fd = OpenStreamSocket(deps.sockets, false, static_cast<int>(*record.port));
  if (!fd) return Failf("failed to create UDP listener on {}: {}", address, fd.error().message());
  std::unique_ptr<UdpProxyListener> l(new UdpProxyListener());
  l->port_ = static_cast<int>(*record.port);
  l->registry_key_ = SocketRegistry::UdpKey("", l->port_);
  l->record_ = record;
  // A copy, because deps is moved into Core below while Stop still needs the registry.
  l->deps_ = deps;
  l->loop_ = &l->deps_.loops->Next();
  auto* core = new Core(*l->loop_, std::move(deps), record, settings, std::move(*fd));
  // Set before Begin: a datagram can arrive as soon as the socket is on the loop, and Open uses
  // this port for targets without one.
  core->port_ = l->port_;
  Status st = Ok();
  l->loop_->RunSync([&] {
    st = core->Begin();
    // core_ is still null here, so the destructor of l leaves the deleted Core alone.
    if (!st) delete core;
  });
  if (!st) return Failf("failed to create UDP listener on {}: {}", address, st.error().message());
  l->core_ = core;
  LogInfo("Proxy: UDP listener started for {} on port {}", record.domain, l->port_);
  return l;
}

UdpProxyListener::~UdpProxyListener() { Stop(false); }

// Clearing core_ makes a second call, such as the destructor's, skip the close. The port is
// handled apart from it, so Stop(false) followed by Stop(true) still releases the port.
void UdpProxyListener::Stop(bool release_port) {
  if (core_) {
    Core* core = std::exchange(core_, nullptr);
    loop_->RunSync([core] { core->Close(); });
  }
  if (release_port && deps_.sockets) deps_.sockets->Close(registry_key_);
}

// Counts on the loop, since the table has no lock; 0 once stopped.
size_t UdpProxyListener::SessionCount() const {
  size_t n = 0;
  if (core_) loop_->RunSync([&] { n = core_->sessions(); });
  return n;
}

}  // namespace tolvu::proxy
