// The TCP side: frames, state exchanges (push-pull, periodic and towards
// failed members), the listener and the user-message streams.

#include <algorithm>

#include "cluster/membership_internal.hpp"
#include "foundation/log.hpp"

namespace tolvu::cluster {

// Reads a length header, then the body in steps of at most 64 KiB. Memory therefore follows the
// bytes that really arrive, not the announced length: 150000 bytes are read as 65536, 65536 and
// 18928.
awaitable<Result<std::string>> Membership::Impl::ReadFrame(tcp::socket& s) {
  char hdr[wire::kFrameHeaderSize];
  error_code ec;
  co_await asio::async_read(s, asio::buffer(hdr), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return ErrText(ec, "failed to read frame header");
  auto announced = wire::ParseFrameHeader(std::string_view(hdr, sizeof hdr));
  if (!announced) co_return std::unexpected(announced.error());
  const size_t len = *announced;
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
awaitable<Result<std::string>> Membership::Impl::Exchange(tcp::endpoint ep, std::string frame, bool reply,
                                                          Duration timeout,
                                                          std::function<Status(const std::string&)> on_reply) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  if (ex == asio::any_io_executor(io.get_executor())) Track(sock);
  auto dog = std::make_shared<asio::steady_timer>(ex);
  dog->expires_after(timeout);
  auto timed_out = std::make_shared<bool>(false);
  // Closing the socket makes whatever operation is pending fail, which is how the timeout
  // interrupts the coroutine. The flag lets the error text say timeout instead of reporting the
  // closed socket. The handler shares ownership of both, as it may run after the coroutine has
  // ended.
  dog->async_wait([sock, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    error_code ig;
    sock->close(ig);
  });
  // Cancels the timer on every way out, including the early returns, so the handler does not keep
  // the socket alive until the timeout.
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
    // Port 0 leaves the choice of local port to the system. The bind is attempted only when both
    // addresses are of the same family, and a failure is ignored: the connection then goes out
    // from whichever address the system picks.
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
  // Without a reply to wait for, success is an empty string.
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

// Sends this node's table and hands the peer's to merge, which runs inside Exchange while the
// connection is open. If the reply cannot be read, opened or decoded, or is of another type, merge
// is not called and the local table stays untouched.
awaitable<Status> Membership::Impl::ExchangeState(tcp::endpoint ep, bool join,
                                                  std::function<void(const wire::PushPull&)> merge) {
  auto frame = MakeFrame(wire::Encode(LocalPushPull(join)));
  auto r = co_await Exchange(ep, frame, true, cfg.tcp_timeout, [&](const std::string& reply) -> Status {
    auto decoded = wire::Decode(reply);
    if (!decoded) return Failf("undecodable state exchange reply: {}", decoded.error().message());
    auto* pp = std::get_if<wire::PushPull>(&*decoded);
    if (pp == nullptr) return Fail("unexpected reply to state exchange");
    merge(*pp);
    return Ok();
  });
  if (!r) co_return std::unexpected(r.error());
  co_return Ok();
}

awaitable<void> Membership::Impl::PushPullLoop() {
  for (;;) {
    pushpull_timer.expires_after(cfg.push_pull_interval);
    error_code ec;
    co_await pushpull_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    // The wait's error code is not examined: a cancelled wait simply wakes the loop early, and
    // this flag decides whether it ends. While leaving, the loop keeps ticking but starts no
    // exchange.
    if (stopped) co_return;
    if (leaving) continue;
    auto t = RandomMembers(1, [](const NodeState& st) { return st.m.state == MemberState::Alive; });
    if (t.empty()) continue;
    error_code aec;
    auto addr = asio::ip::make_address(t[0].addr, aec);
    if (aec) continue;
    auto r = co_await ExchangeState(tcp::endpoint(addr, t[0].port), false,
                                    [this](const wire::PushPull& p) { MergeRemote(p); });
    // The node may have been stopped while the exchange was suspended, so the flag is tested again
    // before going on.
    if (stopped) co_return;
    if (!r) Log(fmt::format("memberlist: push/pull with {} failed: {}", t[0].name, r.error().message()));
  }
}

awaitable<void> Membership::Impl::ReconnectLoop() {
  for (;;) {
    reconnect_timer.expires_after(cfg.reconnect_interval);
    error_code ec;
    co_await reconnect_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    if (leaving) continue;
    // Only failed members are tried. Those that left on purpose are in state Left and are not
    // contacted. A failed member remains a candidate until ReapLocked removes it.
    auto t = RandomMembers(1, [](const NodeState& st) { return st.m.state == MemberState::Dead; });
    if (t.empty()) continue;
    error_code aec;
    auto addr = asio::ip::make_address(t[0].addr, aec);
    if (aec) continue;
    // The first exchange makes both sides refute being dead; the second
    // carries the raised incarnations, which revive each side at the other.
    for (int round = 0; round < 2; ++round) {
      auto r = co_await ExchangeState(tcp::endpoint(addr, t[0].port), false,
                                      [this](const wire::PushPull& p) { MergeRemote(p); });
      if (stopped) co_return;
      // If the first round fails there is nothing for a second one to build on; a member is picked
      // afresh after the next interval.
      if (!r) break;
      if (round == 0) Log(fmt::format("memberlist: reconnected to failed member {}", t[0].name));
    }
  }
}

awaitable<void> Membership::Impl::AcceptLoop() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    if (ec) {
      // These two errors mean that the acceptor was cancelled or closed, so the loop ends. Other
      // errors concern a single connection attempt and the loop carries on.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    // Over the limit, connections are accepted and closed at once instead of being left waiting in
    // the listen queue.
    if (inbound_streams >= kMaxInboundStreams) {
      s.close(ec);
      continue;
    }
    // Counted before the coroutine is spawned, so the next accept already sees it. The completion
    // handler lowers the count however the stream ends, even by an exception, which it swallows;
    // otherwise slots would leak until no stream was admitted.
    ++inbound_streams;
    asio::co_spawn(io, HandleStream(std::make_shared<tcp::socket>(std::move(s))),
                   [this](std::exception_ptr) { --inbound_streams; });
  }
}

// Serves one inbound connection: reads a single frame, then either answers a state exchange or
// acknowledges a user message. One timer covers the whole conversation, so a silent peer holds its
// slot for no longer than tcp_timeout.
awaitable<void> Membership::Impl::HandleStream(std::shared_ptr<tcp::socket> sock) {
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
  auto decoded = wire::Decode(*plain);
  if (!decoded) {
    Log(fmt::format("memberlist: undecodable stream from {}: {}", remote_ip, decoded.error().message()));
    co_return;
  }
  if (auto* pp = std::get_if<wire::PushPull>(&*decoded)) {
    // The reply is built before the peer's table is merged, so it shows this node's view as it was
    // when the request came in.
    auto reply = MakeFrame(wire::Encode(LocalPushPull(pp->join)));
    co_await asio::async_write(*sock, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
    if (ec || stopped) co_return;
    char one;
    // Waits until the caller has merged the reply and closed the connection, so the two sides
    // merge one after the other. The outcome of the read does not matter: a byte, a close or the
    // timeout all lead on to the merge.
    co_await sock->async_read_some(asio::buffer(&one, 1), asio::redirect_error(use_awaitable, ec));
    if (stopped) co_return;
    MergeRemote(*pp);
    co_return;
  }
  auto* user = std::get_if<wire::UserMsg>(&*decoded);
  if (user == nullptr) {
    Log(fmt::format("memberlist: unexpected stream message type {} from {}", static_cast<int>(wire::TypeOf(*decoded)),
                    remote_ip));
    co_return;
  }
  // The acknowledgement confirms that the message was received and decoded, not that the delegate
  // has handled it. If writing it fails, the message is not delivered.
  auto ack = MakeFrame(wire::Encode(wire::UserAck{}));
  co_await asio::async_write(*sock, asio::buffer(ack), asio::redirect_error(use_awaitable, ec));
  if (ec || stopped) co_return;
  std::optional<Member> sender;
  {
    std::lock_guard lk(mu);
    auto it = nodes.find(user->from);
    // The sender's name is only a claim in the message. The member record is attached when the
    // table lists that name at the address the stream came from; otherwise the delegate gets a
    // null pointer beside the claimed name.
    if (it != nodes.end() && it->second.m.addr == remote_ip) {
      sender = it->second.m;
    }
  }
  // The delegate runs on the pool, so a slow handler does not hold up this coroutine. The lambda
  // owns its copy of the member, which keeps the pointer valid for the length of the call.
  asio::post(pool, [d = cfg.delegate, msg = std::move(user->msg), sender, from = std::move(user->from)] {
    d->NotifyMsg(msg, sender ? &*sender : nullptr, from);
  });
}

}  // namespace tolvu::cluster
