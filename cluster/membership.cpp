// The member list's public face and shared glue: creation and the event loop,
// join, leave, shutdown, member queries and reliable sends; frames, packet
// sealing and the helpers the other membership pieces share.

#include "cluster/membership.hpp"

#include <algorithm>

#include "cluster/membership_internal.hpp"
#include "foundation/log.hpp"

namespace tolvu::cluster {

std::string AddrText(const asio::ip::address& a) {
  // Writes an IPv4-mapped IPv6 address in its IPv4 form, so the same host has one spelling
  // whichever kind of socket reported it.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool IsUnspecified(const std::string& addr) {
  error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  // Text that is not an IP address counts as unspecified too, so Create also refuses a host name
  // as the advertised address.
  return ec || a.is_unspecified();
}

Result<std::string> ErrText(const error_code& ec, std::string_view what) { return Failf("{}: {}", what, ec.message()); }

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

// A colon in the host marks an IPv6 address, which gets brackets. The host must come without them,
// or they would be doubled.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Member::Address() const { return JoinHostPort(addr, port); }

// The reverse of JoinHostPort. "[::1]:80" gives "::1" and 80; "::1" alone is refused, because
// without brackets the port cannot be told from the address. An empty host, as in ":80", is
// accepted.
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
  // Digits only and at most five of them, so std::stoi below cannot throw: the largest input,
  // 99999, fits an int and then fails the range check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Failf("address {}: invalid port", hp);
  }
  int p = std::stoi(std::string(port));
  if (p <= 0 || p > 65535) return Failf("address {}: invalid port", hp);
  return std::pair{host, static_cast<uint16_t>(p)};
}

void Membership::Impl::Log(std::string_view text) const {
  if (cfg.logger) {
    cfg.logger(text);
  } else {
    LogDebug("{}", text);
  }
}

void Membership::Impl::Track(const std::shared_ptr<tcp::socket>& s) {
  // Only weak references are kept, and expired ones are dropped at each addition, so the list does
  // not grow with every connection made. Shutdown closes those still alive.
  std::erase_if(live_socks, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
  live_socks.push_back(s);
}

void Membership::Impl::ApplyAwareness(int delta) {
  int cur = awareness.load();
  // The score stays between 0 and the multiplier minus one. With a multiplier of 8, a score of 7
  // raised by 1 remains 7, and nothing is logged.
  int next = std::clamp(cur + delta, 0, cfg.awareness_max_multiplier - 1);
  awareness.store(next);
  if (next != cur) Log(fmt::format("memberlist: local health score now {}", next));
}

// The caller holds mu. Suspects still count as live, since they may yet refute the suspicion.
int Membership::Impl::LiveCountLocked() const {
  int n = 0;
  for (auto& [_, st] : nodes) {
    if (st.m.state == MemberState::Alive || st.m.state == MemberState::Suspect) ++n;
  }
  return n;
}

// A failed seal gives an empty string, which SendPacket drops, so a node with a key does not fall
// back to plain text.
std::string Membership::Impl::SealPacket(std::string plain) const {
  if (!cipher) return plain;
  auto s = cipher->Seal('U', plain);
  return s ? std::move(*s) : std::string();
}

std::string Membership::Impl::MakeFrame(std::string_view payload) const {
  std::string body;
  if (cipher) {
    auto s = cipher->Seal('T', payload);
    if (!s) return {};
    body = std::move(*s);
  } else {
    body = std::string(payload);
  }
  // The header counts the bytes that follow it, seal included: a payload of 100 bytes announces
  // 129 when encrypted. An empty result means that sealing failed.
  std::string out = wire::FrameHeader(static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

Result<std::string> Membership::Impl::OpenFrame(std::string_view body) const {
  if (!cipher) return std::string(body);
  // The label must match the one MakeFrame seals with, or authentication fails.
  return cipher->Open('T', body);
}

void Membership::Impl::SendPacket(const udp::endpoint& to, const std::string& plain) {
  if (stopped) return;
  std::string pkt = SealPacket(plain);
  if (pkt.empty()) return;
  error_code ec;
  udp_sock.send_to(asio::buffer(pkt), to, 0, ec);
  // The socket is non-blocking, so a full send buffer simply loses the packet without a log line.
  // Datagrams may be lost on the way in any case.
  if (ec && ec != asio::error::would_block) {
    Log(fmt::format("memberlist: failed to send packet to {}: {}", to.address().to_string(), ec.message()));
  }
}

// Takes literal IP addresses only; a host name gives nothing, as no lookup is made here.
std::optional<udp::endpoint> Membership::Impl::EndpointOf(const std::string& addr, uint16_t port) const {
  error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, port);
}

void Membership::Impl::RunTracked(asio::io_context& ctx) {
  {
    std::lock_guard lk(sends_mu);
    // Checked under sends_mu. Shutdown sets `stopped` before it takes this lock, so a context is
    // either turned away here or found in `sends` and stopped. A stop that arrives before run()
    // still makes run() return at once.
    if (stopped) return;
    sends.insert(&ctx);
  }
  ctx.run();
  std::lock_guard lk(sends_mu);
  sends.erase(&ctx);
}

// Runs fn on the io thread and waits for it.
void Membership::Impl::RunOnIo(std::function<void()> fn) {
  // Calling this from the io thread would wait for itself until shutdown. The caller must also not
  // hold a lock that fn takes. After a stop, fn may not have run at all.
  if (stopped) return;
  // Shared, because the caller may give up on a stop while the handler is still queued with its
  // copy.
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

Membership::Membership(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shutdown joins the io thread, so the handlers that hold a raw pointer to the Impl are finished
// before it is freed.
Membership::~Membership() { (void)Shutdown(); }

// Opens the sockets first, then enters this node in its own list, and only then starts the loops
// and their thread, so no loop sees a list without the local node. Any failure before that just
// destroys the Impl.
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
  // With a bind port of 0 the system has chosen one by now. UDP then binds the same number, so a
  // single port describes the node to its peers.
  uint16_t port = acc.local_endpoint().port();
  udp::endpoint uep(bind, port);
  auto& us = impl->udp_sock;
  us.open(uep.protocol(), ec);
  if (!ec) us.bind(uep, ec);
  if (ec) return Failf("failed to start UDP listener on {}: {}", JoinHostPort(cfg.bind_addr, port), ec.message());
  us.non_blocking(true, ec);
  // Best effort: an error from this call or the one above is not checked.
  us.set_option(asio::socket_base::receive_buffer_size(2 << 20), ec);

  impl->local_addr = cfg.advertise_addr.empty() ? cfg.bind_addr : cfg.advertise_addr;
  // Binding to the wildcard address needs an explicit advertised address, since peers could not
  // connect to a wildcard.
  if (IsUnspecified(impl->local_addr)) return Failf("no usable advertise address (bind address {})", cfg.bind_addr);
  impl->local_port = cfg.advertise_port != 0 ? cfg.advertise_port : port;
  // cfg is moved from here on; read the settings through im->cfg. The pointer stays valid when the
  // unique_ptr later moves into the Membership.
  impl->cfg = std::move(cfg);
  auto* im = impl.get();

  std::string meta = im->cfg.delegate->NodeMeta(im->cfg.meta_max_size);
  if (meta.size() > im->cfg.meta_max_size) meta.resize(im->cfg.meta_max_size);
  // Starting from the clock instead of 0 puts a restarted node above the incarnations of its
  // earlier run, as long as the clock has not gone back, so its news is not taken for old.
  const auto inc = static_cast<uint64_t>(Time::Now().UnixMilli());
  {
    std::lock_guard lk(im->mu);
    im->AliveNodeLocked(wire::Alive{inc, im->cfg.name, im->local_addr, meta, im->local_port}, true);
  }
  // Keeps io.run() from returning while nothing is pending; Shutdown releases it.
  im->work.emplace(im->io.get_executor());
  asio::co_spawn(im->io, im->UdpLoop(), asio::detached);
  asio::co_spawn(im->io, im->AcceptLoop(), asio::detached);
  asio::co_spawn(im->io, im->ProbeLoop(), asio::detached);
  asio::co_spawn(im->io, im->GossipLoop(), asio::detached);
  asio::co_spawn(im->io, im->PushPullLoop(), asio::detached);
  asio::co_spawn(im->io, im->ReconnectLoop(), asio::detached);
  im->io_thread = std::thread([im] {
    for (;;) {
      // An exception from a handler leaves run(), which may simply be called again to go on with
      // the other handlers. A normal return means shutdown.
      try {
        im->io.run();
        break;
      } catch (const std::exception& e) {
        LogError("memberlist: event loop error: {}", e.what());
      }
    }
    // Shutdown waits on this, as a thread join has no time limit.
    im->io_exited.set_value();
  });
  return std::shared_ptr<Membership>(new Membership(std::move(impl)));
}

// Returns how many addresses were reached and fails only when none was: with three peers and one
// down the result is 2 and the error is dropped. An empty list gives 0 without an error. Blocks
// the calling thread.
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
    // A name may resolve to several endpoints. They are tried in turn until one answers, and the
    // name counts once; each failed endpoint adds its own error line.
    for (auto& e : eps) {
      auto r = im->RunPrivate<Status>([im, ep = e.endpoint()]() {
        // The exchange runs on the caller's thread, but the received state is merged on the io
        // thread, where the loops work.
        return im->ExchangeState(ep, true, [im](const wire::PushPull& p) { im->RunOnIo([&] { im->MergeRemote(p); }); });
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
    // Naming this node as its own accuser is what tells peers that it left rather than failed.
    wire::Dead d{self.m.incarnation, im->cfg.name, im->cfg.name};
    dead_msg = wire::Encode(d);
    im->leave_done = false;
    im->leave_bcast_id = im->QueueBroadcastLocked(im->cfg.name, dead_msg);
    self.m.state = MemberState::Left;
    // The local state changes before the news is out and is not put back, so the node stays marked
    // as left even when the wait below times out.
    self.change = MemberClock::now();
    for (auto& [name, st] : im->nodes) {
      if (name == im->cfg.name || (st.m.state != MemberState::Alive && st.m.state != MemberState::Suspect)) continue;
      if (auto ep = im->EndpointOf(st.m.addr, st.m.port)) direct.push_back(*ep);
    }
    // With no live peer there is nobody to tell, and waiting would only run into the timeout.
    if (direct.empty()) im->leave_done = true;
  });
  // Told directly as well as through gossip, so a leave is seen at once.
  asio::post(im->io, [im, direct, dead_msg] {
    // Works on copies, as Leave may have timed out and returned before this runs.
    for (auto& ep : direct) im->SendPacket(ep, dead_msg);
  });
  std::unique_lock lk(im->mu);
  // The wait releases mu, which others need to report the broadcast as done. Shutdown also wakes
  // it, and then the result is success.
  if (!im->leave_cv.wait_for(lk, timeout, [&] { return im->leave_done || im->stopped; })) {
    return Fail("timeout waiting for leave broadcast");
  }
  return Ok();
}

Status Membership::Shutdown() {
  auto* im = impl_.get();
  // Only the first caller does the work; a later one returns at once, even if the first is still
  // busy.
  if (!im || im->stopped.exchange(true)) return Ok();
  {
    // Sends and joins running on callers' threads end now too.
    std::lock_guard lk(im->sends_mu);
    for (auto* ctx : im->sends) ctx->stop();
  }
  // Close everything the loops wait on, so each coroutine ends by itself.
  asio::post(im->io, [im] {
    // Posted because sockets and timers must not be touched from another thread while the loops
    // use them.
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
  // With the work guard gone, run() ends once the coroutines have. After two seconds the loop is
  // stopped outright and whatever is still pending is abandoned.
  if (exited.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    im->io.stop();
  }
  if (im->io_thread.joinable()) im->io_thread.join();
  im->pool.stop();
  im->pool.join();
  {
    std::lock_guard lk(im->mu);
    // Cleared only after the io thread and the pool have ended, so no handler can still be using
    // an entry. The same holds for acks below.
    im->suspicions.clear();
    im->leave_cv.notify_all();
  }
  im->acks.clear();
  return Ok();
}

std::vector<Member> Membership::Members() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Member> out;
  // Follows `order` so the result has a stable sequence, which the map need not give. The members
  // are copies and do not change later.
  for (auto& name : impl_->order) {
    auto it = impl_->nodes.find(name);
    if (it == impl_->nodes.end()) continue;
    auto st = it->second.m.state;
    if (st == MemberState::Alive || st == MemberState::Suspect) out.push_back(it->second.m);
  }
  return out;
}

// Unlike Members, includes dead and left nodes.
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
  // Create has entered this node, so at() finds it.
  return impl_->nodes.at(impl_->cfg.name).m;
}

int Membership::HealthScore() const { return impl_->awareness.load(); }

Status Membership::SendReliable(const Member& to, std::string_view msg) {
  auto r = SendReliableMany(std::span<const Member>(&to, 1), msg);
  return r.front();
}

std::vector<Status> Membership::SendReliableMany(std::span<const Member> to, std::string_view msg) {
  std::vector<std::string> msgs(to.size(), std::string(msg));
  return SendReliableEach(to, msgs);
}

std::vector<Status> Membership::SendReliableEach(std::span<const Member> to, std::span<const std::string> msgs) {
  auto* im = impl_.get();
  // Results match `to` by position. This starting value is also what remains for a send that
  // Shutdown cuts off before it completes.
  std::vector<Status> out(to.size(), Fail("memberlist is shut down"));
  if (im->stopped) return out;
  if (msgs.size() != to.size()) return std::vector<Status>(to.size(), Fail("one message per member is needed"));
  // Filled completely before the first coroutine starts, because each one keeps a reference to its
  // frame; adding more later could move them. Declared before ctx so that it also outlives the
  // coroutines.
  std::vector<std::string> frames;
  frames.reserve(msgs.size());
  for (const auto& msg : msgs) frames.push_back(im->MakeFrame(wire::Encode(wire::UserMsg{im->cfg.name, msg})));
  asio::io_context ctx;
  for (size_t i = 0; i < to.size(); ++i) {
    error_code ec;
    auto addr = asio::ip::make_address(to[i].addr, ec);
    if (ec) {
      out[i] = Failf("invalid address {}", to[i].addr);
      continue;
    }
    tcp::endpoint ep(addr, to[i].port);
    // Only starts the exchange; all of them run together in RunTracked below, so the call takes
    // about as long as the slowest receiver, not the sum.
    asio::co_spawn(
        ctx,
        [im, ep, &frame = frames[i]]() -> awaitable<Result<std::string>> {
          co_return co_await im->Exchange(ep, frame, true, im->cfg.tcp_timeout);
        },
        [&out, i](std::exception_ptr e, Result<std::string> r) {
          if (e) {
            out[i] = Fail("send failed");
          } else if (!r) {
            out[i] = std::unexpected(r.error());
          } else if (r->empty() || static_cast<uint8_t>((*r)[0]) != static_cast<uint8_t>(wire::MsgType::kUserAck)) {
            // A connection that took the bytes is not enough: the reply must begin with the
            // UserAck type.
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
  // Looks for a stop every 20 ms, as a stopped loop would not fulfil the promise. Calling this
  // from an event handler would wait for itself.
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (im->stopped) return;
  }
}

}  // namespace tolvu::cluster
