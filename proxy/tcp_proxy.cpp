#include "proxy/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/reuse_port.hpp"
#include "foundation/sys_error.hpp"
#include "http/worker_pool.hpp"
#include "mesh/mesh_net.hpp"
#include "proxy/pipe.hpp"
#include "proxy/stream_internal.hpp"
#include "proxy/targets.hpp"

namespace tolvu::proxy {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kKeepAliveSeconds = 30;
constexpr int kAcceptBatch = 64;

struct TcpShared {
  StreamProxyDeps deps;
  models::Proxy record;
  std::string port_text;
};

void Count(const TcpShared& s, int status, std::string_view client, uint64_t down, uint64_t up) {
  if (!s.deps.record || !*s.deps.record) return;
  (*s.deps.record)(StreamRecord{s.record.id, status, client, down, up});
}

void SetAcceptedOptions(int fd) {
  int one = 1, secs = kKeepAliveSeconds;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);  // best effort, as for any TCP client
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One accepted connection until its backend is connected (then the pipe owns
// both sockets) or every candidate failed.
class TcpDial : public IoHandler {
 public:
  TcpDial(EventLoop& loop, std::shared_ptr<const TcpShared> shared, UniqueFd client, std::string client_ip)
      : loop_(loop),
        s_(std::move(shared)),
        health_(s_->deps.cache),
        client_(std::move(client)),
        client_ip_(std::move(client_ip)) {}

  void Begin() {
    const auto& targets = s_->record.GetTargets();
    if (targets.empty()) {
      LogDebug("Proxy: TCP no targets configured for {}", s_->record.domain);
      return End(502);
    }
    int default_port = 0;
    if (auto p = SocketLocalPort(client_.get())) default_port = *p;
    for (const auto& t : targets) {
      auto c = ResolveTcpTargets(s_->deps, t, default_port);
      candidates_.insert(candidates_.end(), c.begin(), c.end());
    }
    order_ = OrderTargets(s_->deps.cache, health_, s_->record.id, candidates_, s_->record.strategy, NowNanos());
    TryNext();
  }

  void OnIo(uint32_t) override {
    if (!backend_) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(backend_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return Connected();
    loop_.Remove(backend_.get());
    backend_.reset();
    last_error_ = fmt::format("dial tcp {}: connect: {}", Current(), ErrnoText(err));
    ConnectNextAddress();
  }

 private:
  const std::string& Current() const { return candidates_[order_[pos_ - 1]]; }

  void TryNext() {
    if (pos_ >= order_.size()) {
      if (!last_error_.empty()) LogDebug("Proxy: TCP proxy failed for {}: {}", s_->record.domain, last_error_);
      return End(503);
    }
    ++pos_;
    const std::string& cand = Current();
    auto hp = SplitCandidate(cand);
    if (!IsIpLiteral(hp.host)) {
      // Name lookups block: they run beside the loops, and the answer comes back here.
      std::shared_ptr<const TcpShared> keep = s_;
      EventLoop* loop = &loop_;
      std::string host = hp.host;
      int port = hp.port;
      bool queued = ResolverPool().Submit([this, keep, loop, host, port] {
        auto addrs = LookupHost(host, port, SOCK_STREAM);
        loop->Post([this, addrs = std::move(addrs)]() mutable { Resolved(std::move(addrs)); });
      });
      if (!queued) Resolved(Failf("lookup {}: resolver stopped", host));
      return;
    }
    Resolved(LookupHost(hp.host, hp.port, SOCK_STREAM));
  }

  void Resolved(Result<std::vector<SockAddr>> addrs) {
    const std::string& cand = Current();
    if (!addrs) {
      LogWarn("Proxy: TCP failed to check loopback for target {}: {}", cand, addrs.error());
      health_.MarkUnhealthy(s_->record.id, cand);
      last_error_ = fmt::format("dial tcp {}: {}", cand, addrs.error().message());
      return TryNext();
    }
    if (IsLoopAddress(s_->deps, cand, *addrs, s_->record.port)) {
      LogWarn("Proxy: TCP detected recursive loop for target {} on proxy {}, skipping", cand, s_->record.domain);
      health_.MarkUnhealthy(s_->record.id, cand);
      return TryNext();
    }
    addrs_ = std::move(*addrs);
    addr_pos_ = 0;
    deadline_ = EventLoop::Clock::now() + kConnectTimeout;
    timer_ = loop_.AddTimer(kConnectTimeout, [this] {
      timer_ = 0;
      if (backend_) {
        loop_.Remove(backend_.get());
        backend_.reset();
      }
      last_error_ = fmt::format("dial tcp {}: i/o timeout", Current());
      health_.MarkUnhealthy(s_->record.id, Current());
      TryNext();
    });
    ConnectNextAddress();
  }

  // Every address of the candidate in turn, within the candidate's 10 s.
  void ConnectNextAddress() {
    while (addr_pos_ < addrs_.size()) {
      const SockAddr& a = addrs_[addr_pos_++];
      UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) {
        last_error_ = fmt::format("dial tcp {}: socket: {}", Current(), ErrnoText(errno));
        continue;
      }
      int one = 1;
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency over packet count
      int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len);
      if (rc != 0 && errno != EINPROGRESS) {
        last_error_ = fmt::format("dial tcp {}: connect: {}", Current(), ErrnoText(errno));
        continue;
      }
      backend_ = std::move(fd);
      if (rc == 0) return Connected();
      if (auto st = loop_.Add(backend_.get(), EPOLLOUT, this); !st) {
        last_error_ = st.error().message();
        backend_.reset();
        continue;
      }
      return;
    }
    if (timer_) loop_.CancelTimer(std::exchange(timer_, 0));
    health_.MarkUnhealthy(s_->record.id, Current());
    TryNext();
  }

  void Connected() {
    if (timer_) loop_.CancelTimer(std::exchange(timer_, 0));
    loop_.Remove(backend_.get());
    health_.MarkHealthy(s_->record.id, Current());
    auto s = s_;
    std::string ip = client_ip_;
    StartPipe(loop_, std::move(client_), std::move(backend_), s_->deps.splice,
              [s, ip](const PipeResult& r) { Count(*s, 200, ip, r.bytes_down, r.bytes_up); });
    loop_.Retire(this);
  }

  void End(int status) {
    if (timer_) loop_.CancelTimer(std::exchange(timer_, 0));
    if (backend_) loop_.Remove(backend_.get());
    backend_.reset();
    client_.reset();
    Count(*s_, status, client_ip_, 0, 0);
    loop_.Retire(this);
  }

  EventLoop& loop_;
  std::shared_ptr<const TcpShared> s_;
  TargetHealth health_;
  UniqueFd client_;
  std::string client_ip_;
  std::vector<std::string> candidates_;
  std::vector<size_t> order_;
  size_t pos_ = 0;
  std::vector<SockAddr> addrs_;
  size_t addr_pos_ = 0;
  UniqueFd backend_;
  EventLoop::TimerId timer_ = 0;
  EventLoop::Clock::time_point deadline_{};
  std::string last_error_;
};

}  // namespace

class TcpProxyListener::Acceptor : public IoHandler {
 public:
  Acceptor(EventLoop& loop, std::shared_ptr<const TcpShared> shared, UniqueFd fd)
      : loop_(loop), s_(std::move(shared)), fd_(std::move(fd)) {}

  Status Begin() { return loop_.Add(fd_.get(), EPOLLIN, this); }

  void OnIo(uint32_t) override {
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        LogDebug("Proxy: TCP accept error: {}", ErrnoText(e));
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return Pause();
        continue;
      }
      UniqueFd client(c);
      SetAcceptedOptions(client.get());
      std::string ip;
      if (auto a = mesh::IpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&peer))) ip = a->ToString();
      EventLoop& target = s_->deps.loops->Next();
      auto* dial = new TcpDial(target, s_, std::move(client), std::move(ip));
      if (&target == &loop_) {
        dial->Begin();
      } else {
        target.Post([dial] { dial->Begin(); });
      }
    }
  }

  // Out of descriptors or memory: the listener rests a moment instead of spinning on the same error.
  void Pause() {
    loop_.Remove(fd_.get());
    pause_ = loop_.AddTimer(kAcceptPause, [this] {
      pause_ = 0;
      if (auto st = Begin(); !st) LogDebug("Proxy: TCP accept error: {}", st.error());
    });
  }

  void Close() {
    if (pause_) loop_.CancelTimer(std::exchange(pause_, 0));
    loop_.Remove(fd_.get());
    fd_.reset();
    loop_.Retire(this);
  }

 private:
  EventLoop& loop_;
  std::shared_ptr<const TcpShared> s_;
  UniqueFd fd_;
  EventLoop::TimerId pause_ = 0;
};

std::vector<std::string> ResolveTcpTargets(const StreamProxyDeps& deps, const std::string& target, int default_port) {
  std::string rest = target;
  if (size_t p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  std::vector<std::string> entries;
  if (deps.resolve_targets) entries = deps.resolve_targets(rest);
  if (entries.empty()) entries.push_back(rest);
  std::vector<std::string> out;
  for (auto& e : entries) {
    if (SplitHostPort(e)) {
      out.push_back(e);
    } else if (e.starts_with('[') && e.ends_with(']')) {
      out.push_back(fmt::format("{}:{}", e, default_port));  // an internal name's IPv6 address comes bracketed
    } else if (e.find(':') != std::string::npos) {
      out.push_back(fmt::format("[{}]:{}", e, default_port));
    } else {
      out.push_back(fmt::format("{}:{}", e, default_port));
    }
  }
  return out;
}

Result<bool> IsPortLoopTarget(const StreamProxyDeps& deps, const std::string& candidate,
                              std::optional<int64_t> proxy_port) {
  if (!proxy_port) return false;
  auto hp = SplitCandidate(candidate);
  if (hp.port != *proxy_port) return false;
  if (deps.own_addresses.count(hp.host)) return true;
  auto addrs = LookupHost(hp.host, hp.port, SOCK_STREAM);
  if (!addrs) return std::unexpected(addrs.error());
  return IsLoopAddress(deps, candidate, *addrs, proxy_port);
}

Result<std::unique_ptr<TcpProxyListener>> TcpProxyListener::Start(StreamProxyDeps deps, const models::Proxy& record) {
  if (!record.port) return Fail("TCP proxy requires port to be specified");
  std::string address = fmt::format(":{}", *record.port);
  auto fd = OpenStreamSocket(deps.sockets, true, static_cast<int>(*record.port));
  if (!fd) return Failf("failed to create TCP listener on {}: {}", address, fd.error().message());
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl | O_NONBLOCK) != 0)
    return Failf("failed to create TCP listener on {}: {}", address, ErrnoText(errno));
  std::unique_ptr<TcpProxyListener> l(new TcpProxyListener());
  l->port_ = static_cast<int>(*record.port);
  l->registry_key_ = SocketRegistry::TcpKey("", l->port_);
  l->record_ = record;
  auto shared = std::make_shared<TcpShared>();
  shared->deps = deps;
  shared->record = record;
  l->deps_ = std::move(deps);
  l->loop_ = &l->deps_.loops->Next();
  auto* acc = new Acceptor(*l->loop_, std::move(shared), std::move(*fd));
  Status st = Ok();
  l->loop_->RunSync([&] {
    st = acc->Begin();
    if (!st) delete acc;
  });
  if (!st) return Failf("failed to create TCP listener on {}: {}", address, st.error().message());
  l->acceptor_ = acc;
  LogInfo("Proxy: TCP listener started for {} on port {}", record.domain, l->port_);
  return l;
}

TcpProxyListener::~TcpProxyListener() { Stop(false); }

void TcpProxyListener::Stop(bool release_port) {
  if (acceptor_) {
    Acceptor* acc = std::exchange(acceptor_, nullptr);
    loop_->RunSync([acc] { acc->Close(); });
  }
  if (release_port && deps_.sockets) deps_.sockets->Close(registry_key_);
}

}  // namespace tolvu::proxy
