#include "proxy/forward.hpp"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <span>

#include "foundation/log.hpp"
#include "foundation/recycled.hpp"
#include "foundation/strings.hpp"
#include "http/head_scan.hpp"
#include "http/websocket.hpp"
#include "mesh/mesh_net.hpp"
#include "proxy/answer.hpp"
#include "proxy/built_answer.hpp"
#include "proxy/compression.hpp"
#include "proxy/decoding.hpp"
#include "proxy/redirects.hpp"
#include "proxy/response_cache.hpp"
#include "proxy/rules.hpp"
#include "proxy/static_files.hpp"
#include "proxy/wakeup.hpp"
#include "proxy/websocket_proxy.hpp"

namespace tolvu::proxy {

struct ForwardUrl {
  http::UpstreamTarget target;
  std::string path_and_query;  // "/x?y" ("/" when none)
  std::string host_header;     // host[:port] as in the URL
};

// The fields a request to a target sends besides the client's own (which
// `passed` lets through from the client's map).
struct OutgoingFields {
  static constexpr size_t kMax = 8;
  std::array<http::FieldView, kMax> own;
  size_t count = 0;
  const http::Header* client = nullptr;
  const http::FieldFilter* passed = nullptr;
  void Add(std::string_view name, std::string_view value) {
    if (count < kMax) own[count++] = http::FieldView{name, value};
  }
};

namespace {

using ParsedTarget = ForwardUrl;

// Into `p`, whose strings keep their room; false: not a URL to forward to
// (`p` then holds parts of it).
bool ParseUrlInto(std::string_view url, ParsedTarget& p) {
  std::string_view rest = url;
  p.target.tls = false;
  if (rest.starts_with("https://")) {
    p.target.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  // A loop of its own: find_first_of searches its set once per byte.
  size_t slash = std::find_if(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '?'; }) - rest.begin();
  std::string_view authority = rest.substr(0, slash);
  if (slash == rest.size()) {
    AssignInPlace(p.path_and_query, "/");
  } else if (rest[slash] == '?') {
    AssignInPlace(p.path_and_query, "/");
    p.path_and_query.append(rest.substr(slash));
  } else {
    AssignInPlace(p.path_and_query, rest.substr(slash));
  }
  if (authority.empty()) return false;
  AssignInPlace(p.host_header, authority);
  uint16_t port = p.target.tls ? 443 : 80;
  std::string_view host = authority;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      after.remove_prefix(1);
      int v = 0;
      for (char c : after) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > 65535) return false;
      }
      port = static_cast<uint16_t>(v);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    int v = 0;
    std::string_view ps = authority.substr(colon + 1);
    if (ps.empty()) return false;
    for (char c : ps) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      if (v > 65535) return false;
    }
    port = static_cast<uint16_t>(v);
  }
  if (host.empty()) return false;
  AssignInPlace(p.target.host, host);
  p.target.port = port;
  return true;
}

std::optional<ParsedTarget> ParseUrl(std::string_view url) {
  std::optional<ParsedTarget> p(std::in_place);
  if (!ParseUrlInto(url, *p)) p.reset();
  return p;
}

// A method against a name, without the strlen and call a string's
// comparison with a C string makes.
[[gnu::always_inline]] inline bool IsMethod(std::string_view method, std::string_view name) { return method == name; }

// Written into the string's own room: no string made and moved in. A
// function of its own, so the digits' buffer is not in a coroutine's frame.
void AssignNumber(std::string& s, int n) {
  char digits[16];
  AssignInPlace(s, std::string_view(digits, std::to_chars(digits, std::end(digits), n).ptr));
}

bool IsLookupError(const Error& e) { return e.message().starts_with("lookup "); }

// Reads away a little of an answer that is not passed on, so its connection
// can serve again; a longer body costs the connection instead.
asio::awaitable<void> Discard(http::AsyncUpstreamResponse& r) {
  char scratch[2048];
  size_t total = 0;
  while (total <= sizeof scratch) {
    auto n = co_await r.Read(std::span<char>(scratch, sizeof scratch));
    if (!n || *n == 0) co_return;
    total += *n;
  }
}

// Answers built here (error pages, rule answers) are held whole and go out
// in one awaited write, compressed as the request and the record ask.
LoopAnswerWriter BuiltReply(http::AsyncResponseWriter& w, const http::IncomingRequest& req, bool compress) {
  BeforeWriteHook hook;
  hook.Set(compress, req);
  return LoopAnswerWriter(w, std::move(hook));
}

asio::awaitable<void> AnswerError(http::AsyncResponseWriter& w, const http::IncomingRequest& req, bool compress,
                                  int status, std::string message, const std::string& client) {
  auto reply = BuiltReply(w, req, compress);
  WriteErrorPage(reply, req, status, message, client);
  co_await reply.Finish();
}

asio::awaitable<void> AnswerRule(http::AsyncResponseWriter& w, const http::IncomingRequest& req, bool compress,
                                 const RuleAnswer& answer) {
  auto reply = BuiltReply(w, req, compress);
  WriteRuleAnswer(reply, answer);
  co_await reply.Finish();
}

// The rest of a long request body, read from the client as the target takes it.
class ClientBody final : public http::AsyncBodySource {
 public:
  explicit ClientBody(http::AsyncBodyReader* r) : r_(r) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override { return r_->Read(buf); }

 private:
  http::AsyncBodyReader* r_;
};

// What a target's answer head may hold in all.
constexpr size_t kAnswerHeaderTotal = 131072;
// Each scanned line is a name and a value with at least three bytes beside
// them, so the head's size and line count bound what the check counts.
static_assert(http::kMaxScannedHead <= kMaxHeaderValueBytes && http::ScannedHead::kMaxFields <= kMaxHeaderValues &&
                  http::kMaxScannedHead + http::ScannedHead::kMaxFields <= kAnswerHeaderTotal,
              "a scanned answer head could fail the header limits");

constexpr std::string_view kLoopMessage =
    "Loop Detected: The backend target resolves to one of our own server IP addresses. Internal recursion is "
    "prohibited.";
constexpr std::string_view kStoppingMessage = "Service Unavailable: the server is stopping";

// Made only when it is the answer: its text is too long to be held without an allocation.
std::pair<int, std::string> Stopping() { return {503, std::string(kStoppingMessage)}; }

}  // namespace

namespace {

// The loop decision when it needs no name lookup; none when it does.
std::optional<bool> LoopWithoutLookup(const ParsedTarget& p, const ForwardDeps& deps) {
  if (p.target.port != deps.http_port && p.target.port != deps.https_port) return false;
  const std::string& host = p.target.host;
  if (std::find(deps.own_addresses.begin(), deps.own_addresses.end(), host) != deps.own_addresses.end()) return true;
  if (auto ip = mesh::IpAddr::Parse(host)) return ip->IsLoopback();
  return std::nullopt;
}

bool LoopByLookup(const std::string& host, const ForwardDeps& deps) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool loop = false;
  for (addrinfo* a = res; a && !loop; a = a->ai_next) {
    if (auto ip = mesh::IpAddr::FromSockaddr(a->ai_addr)) {
      loop = ip->IsLoopback() || std::find(deps.own_addresses.begin(), deps.own_addresses.end(), ip->ToString()) !=
                                     deps.own_addresses.end();
    }
  }
  ::freeaddrinfo(res);
  return loop;
}

}  // namespace

bool Forwarder::IsLoopTarget(std::string_view target) const {
  auto p = ParseUrl(BuildTargetUrl(target, "", "", false, false));
  if (!p) return false;
  if (auto known = LoopWithoutLookup(*p, deps_)) return *known;
  return LoopByLookup(p->target.host, deps_);
}

asio::awaitable<Result<bool>> Forwarder::LoopTarget(std::string_view target) {
  auto p = ParseUrl(BuildTargetUrl(target, "", "", false, false));
  if (!p) co_return false;
  if (auto known = LoopWithoutLookup(*p, deps_)) co_return *known;
  bool loop = false;
  if (auto ran = co_await Blocking([&] { loop = LoopByLookup(p->target.host, deps_); }); !ran)
    co_return std::unexpected(ran.error());
  co_return loop;
}

namespace {

// What the request's fields say about Range, framing and hops. Asked of
// every request, so one pass over the few fields by the one spelling the
// map keeps, instead of a lookup each.
struct FieldFacts {
  bool range = false;
  bool framing_ok = true;  // false: CheckFraming names the fault
  int hops = 0;            // as RecursionCount
  // First values, as GetView has them.
  std::string_view range_value, accept_encoding;
};

FieldFacts ScanRequestFields(const http::Header& in) {
  FieldFacts f;
  const http::HeaderValues* length = nullptr;
  bool transfer_encoding = false;
  std::string_view hops;
  for (const auto& [name, values] : in) {
    std::string_view n = name;
    switch (n.size()) {
      case 5:
        if (n == "Range") {
          f.range = true;
          if (!values.empty()) f.range_value = values.front();
        }
        break;
      case 14:
        if (n == "Content-Length") length = &values;
        break;
      case 15:
        if (n == "Accept-Encoding" && !values.empty()) f.accept_encoding = values.front();
        break;
      case 17:
        if (n == "Transfer-Encoding")
          transfer_encoding = true;
        else if (n == kRecursionsHeader && !values.empty())
          hops = values.front();
        break;
      default:
        break;
    }
  }
  if (length && transfer_encoding) f.framing_ok = false;
  if (length)
    for (const auto& v : *length)
      if (v != length->front()) f.framing_ok = false;
  f.hops = RecursionCountOf(hops);
  return f;
}

// Whether a GET's fields leave it to the cache: no Range, framing Forward
// does not refuse, fewer hops than refused.
bool FieldsLeaveItToTheCache(const http::Header& in) {
  FieldFacts f = ScanRequestFields(in);
  return !f.range && f.framing_ok && f.hops < kMaxRecursions;
}

}  // namespace

Forwarder::Forwarder(ForwardDeps deps) : deps_(std::move(deps)), health_(deps_.cache) {
  if (deps_.cache) stored_answers_ = WatchStoredAnswers(*deps_.cache);
}

bool Forwarder::ServeCached(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                            const EntryInfo& info) {
  if (!deps_.cache || !IsMethod(req.method, "GET")) return false;
  std::string_view path = TargetPath(req.target);
  // Most hosts never had an answer stored: no checks and no lookup for them.
  if (!MayHoldAnswers(*deps_.cache, stored_answers_, info.host, path)) return false;
  // The refusals and the early rule answers stay with Forward.
  if (record.target.find_first_not_of(", ") == std::string::npos || !FieldsLeaveItToTheCache(*req.headers))
    return false;
  if (auto rules = GetRulesEngine(deps_.cache, record);
      rules && rules->ExecuteEarlyResponseRules({req.host, req.method, path, RuleMatchPort(req.host)}))
    return false;
  std::string encoding = record.compress ? NegotiateEncoding(req.headers->GetView("Accept-Encoding")) : "";
  // A buffer per thread: nothing here suspends, and most lookups miss.
  thread_local std::string key;
  key.clear();
  AppendResponseCacheKey(key, info.host, path, req.target, encoding);
  auto meta = LookupCached(*deps_.cache, key);
  return meta && ServeFromCache(w, req, *deps_.cache, *meta, key);
}

void Forwarder::Cancel() { cancelled_.store(true); }

asio::awaitable<bool> Forwarder::Pause(Duration d) {
  // Cancel reaches a waiting request within one slice.
  constexpr Duration kSlice = std::chrono::milliseconds(100);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto end = std::chrono::steady_clock::now() + d;
  while (!cancelled_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return false;
}

asio::awaitable<Status> Forwarder::Blocking(std::function<void()> fn) {
  if (!deps_.blocking) {
    fn();
    co_return Ok();
  }
  co_return co_await deps_.blocking->Run(std::move(fn));
}

asio::awaitable<void> Forwarder::Forward(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                         const models::Proxy& record, const EntryInfo& info) {
  const auto& targets = record.GetTargets();
  bool upgrade = http::IsWebSocketUpgrade(*req.headers);
  // A volume's name holds a '-': most targets are addresses without one and skip the parse.
  if (upgrade || (targets.size() == 1 && deps_.volumes && targets[0].find('-') != std::string::npos &&
                  !VolumeTargetName(targets[0]).empty()))
    return ForwardOther(w, req, record, info, upgrade);
  return ForwardHttp(w, req, record, info);
}

asio::awaitable<void> Forwarder::ForwardOther(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                              const models::Proxy& record, const EntryInfo& info, bool upgrade) {
  if (upgrade)
    co_return co_await ForwardWebSocket(w, req, record, info, deps_, health_,
                                        [this](std::string_view t) { return LoopTarget(t); });
  co_return co_await deps_.volumes->ServeAsync(w, req, VolumeTargetName(record.GetTargets()[0]), info, record.compress);
}

std::optional<std::pair<int, std::string>> Forwarder::Refusal(const Attempt& a, bool framing_ok) const {
  const http::IncomingRequest& req = a.req;
  if (a.record.GetTargets().empty()) return std::pair{502, std::string("No targets configured")};
  if (!framing_ok)
    if (auto st = CheckFraming(*req.headers); !st) return std::pair{400, "Bad Request: " + st.error().message()};
  if (!deps_.transport) return std::pair{502, std::string("Bad gateway: All targets failed")};
  if (a.hops >= kMaxRecursions) {
    LogWarn("Proxy: Maximum recursion limit (3) reached for {}, blocking request", req.target);
    return std::pair{508, std::string("Loop Detected: Excessive proxying depth (max 3 recursions).")};
  }
  return std::nullopt;
}

asio::awaitable<void> Forwarder::BufferBody(Attempt& a, std::optional<std::pair<int, std::string>>& refusal) {
  // Buffered for failover up to the bound, else streamed once.
  std::string chunk(65536, '\0');
  while (a.body.size() <= kFailoverBodyLimit) {
    auto n = co_await a.req.async_body->Read(std::span<char>(chunk.data(), chunk.size()));
    if (!n) {
      refusal = {400, "Bad Request: " + n.error().message()};
      co_return;
    }
    if (*n == 0) break;
    a.body.append(chunk.data(), *n);
  }
  a.streaming = a.body.size() > kFailoverBodyLimit;
}

// The backend's answer as the client gets it.
struct Forwarder::Answer {
  std::unique_ptr<http::AsyncUpstreamResponse> resp;
  std::unique_ptr<GzipPuller> gzip;  // set: the body is handed on decoded
  int64_t content_length = -1;
  std::optional<WakeClock::time_point> deadline;  // the whole exchange's limit, when it has one

  // Only for a body handed on as it came (no gzip).
  asio::awaitable<Result<std::string_view>> ReadView(size_t max) {
    if (deadline && WakeClock::now() > *deadline) co_return Fail("timeout exceeded while reading the answer body");
    co_return co_await resp->ReadView(max);
  }

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) {
    if (deadline && WakeClock::now() > *deadline) co_return Fail("timeout exceeded while reading the answer body");
    if (!gzip) co_return co_await resp->Read(buf);
    while (true) {
      auto step = gzip->Next(buf);
      if (!step) co_return std::unexpected(step.error());
      if (*step) co_return **step;
      auto n = co_await resp->Read(gzip->input());
      if (!n) co_return n;
      gzip->Supply(*n);
    }
  }
};

// What a request keeps across ForwardHttp's awaits, in a block reused per
// thread: held in the frame, it made the frame too large for the loop's
// recycled frame blocks, and each request reached malloc and free for it.
struct Forwarder::Scratch : Recycled<Scratch> {
  // One try of one candidate, made afresh for each; its members go in the
  // order they were made, so they go away in the reverse one.
  struct Try {
    std::optional<ForwardUrl> url;
    std::string hops;
    std::string host;
    http::Header out;
    OutgoingFields fields;
    std::optional<ProxyFieldFilter> passed;
    std::string method;
    std::optional<std::string> rule_body;
    Result<Answer> resp;  // set by the exchange before it is read
    ClientBody rest;
    http::UpstreamRequest up;
    Result<bool> asked_gzip = false;
    Result<std::unique_ptr<http::AsyncUpstreamResponse>> sent;
    Status st = Ok();
    // The common answer's body copy.
    Result<std::string_view> piece;
    std::optional<Result<size_t>> wrote;

    // The target is parsed where it is kept: no strings made and moved in.
    Try(http::AsyncBodyReader* body, std::string_view url_text) : url(std::in_place), rest(body) {
      if (!ParseUrlInto(url_text, *url)) url.reset();
    }

    // The record's request rules applied to what goes out; true: a rule
    // answers instead (in `answer`).
    bool RunRequestRules(const Attempt& a, std::optional<RuleAnswer>& answer) {
      size_t q = url->path_and_query.find('?');
      OutgoingRequest o{a.req.method, url->path_and_query.substr(0, q), &out, std::nullopt};
      if ((answer = a.rules->ExecuteRequestRules(a.rule_req, o))) return true;
      if (q != std::string::npos) o.path += url->path_and_query.substr(q);
      url->path_and_query = std::move(o.path);
      method = std::move(o.method);
      rule_body = std::move(o.body);
      return false;
    }

    // The exchange, without and with redirects followed; the arguments'
    // temporaries are made here, not in the caller's frame.
    asio::awaitable<Result<std::unique_ptr<http::AsyncUpstreamResponse>>> Send(Forwarder& f, Attempt& a) {
      return f.deps_.transport->RoundTrip(a.w.executor(), url->target, url->host_header, up);
    }
    asio::awaitable<Result<Answer>> Follow(Forwarder& f, Attempt& a, bool& loop) {
      std::string url_text = (url->target.tls ? "https://" : "http://") + url->host_header + url->path_and_query;
      return f.Exchange(a, std::move(url_text), &*url, std::move(method), std::move(out), rule_body, loop);
    }
  };

  Scratch(http::AsyncResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record, const EntryInfo& info)
      : a{w, req, record, info} {}

  // What the request's fields say, read into the attempt before the first
  // pass; true: its body is to be read first. A function of its own, so
  // what it holds is not in ForwardHttp's frame, which must stay small
  // enough for the loop's recycled frame blocks.
  bool ReadRequest(const Forwarder& f) {
    const FieldFacts facts = ScanRequestFields(*a.req.headers);
    a.hops = facts.hops;
    refusal = f.Refusal(a, facts.framing_ok);
    a.client_range = facts.range_value;
    a.client_accept_encoding = facts.accept_encoding;
    if (refusal) return false;
    a.encoding = a.record.compress ? NegotiateEncoding(facts.accept_encoding) : "";
    a.cacheable = f.deps_.cache && IsMethod(a.req.method, "GET") && !facts.range;
    return a.req.async_body && !IsMethod(a.req.method, "GET") && !IsMethod(a.req.method, "HEAD");
  }

  // The order of a pass over `candidates` into `order`. A single target has
  // no order to look up: no vector per request.
  void Order(Forwarder& f, const std::vector<std::string>& candidates) {
    order = std::span<const size_t>(&only, 1);
    if (candidates.size() == 1) return;
    int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ordered = OrderTargets(f.deps_.cache, f.health_, a.record.id, candidates, a.record.strategy, now_ns);
    order = ordered;
  }

  // The candidates the resolver knows without the pool, into `resolved`.
  bool KnownCandidates(TargetResolver& resolver, const std::vector<std::string>& targets) {
    auto k = resolver.KnownCandidates(targets);
    if (k) resolved = std::move(*k);
    return k.has_value();
  }

  Attempt a;
  // Every answer made in ForwardHttp goes out through the one await at its end.
  std::optional<std::pair<int, std::string>> refusal;
  std::optional<WakeFlow> flow;
  // Per pass over the targets.
  std::vector<std::string> resolved;
  std::string last_error;
  std::optional<RuleAnswer> rule_answer;
  std::pair<int, std::string> pass_refusal{0, {}};
  std::vector<size_t> ordered;
  size_t only = 0;
  std::span<const size_t> order;
  std::optional<Try> t;
};

Duration Forwarder::WakeWait() const { return deps_.wake_deadline.count() > 0 ? deps_.wake_deadline : kWakeDeadline; }

asio::awaitable<std::optional<bool>> Forwarder::LoopKnown(std::string_view target) {
  auto is_loop = co_await LoopTarget(target);
  if (!is_loop) co_return std::nullopt;
  co_return *is_loop;
}

asio::awaitable<void> Forwarder::ResolveOnPool(const std::vector<std::string>& targets, Scratch& s) {
  if (auto ran = co_await Blocking([&] { s.resolved = deps_.resolver->Candidates(targets); }); !ran)
    s.refusal = Stopping();
}

asio::awaitable<void> Forwarder::AfterPass(Scratch& s, const std::vector<std::string>& targets, bool candidates_empty) {
  auto now = WakeClock::now();
  if (s.a.streaming && s.a.body_sent) now = WakeClock::time_point::max();  // the body cannot go out again
  WakeFlow::Next next;
  auto after = [&](WakeClock::time_point at) -> asio::awaitable<Status> {
    if (!deps_.waker) {
      next = s.flow->AfterPass(targets, candidates_empty, s.last_error, nullptr, at);
      co_return Ok();
    }
    co_return co_await Blocking(
        [&] { next = s.flow->AfterPass(targets, candidates_empty, s.last_error, deps_.waker, at); });
  };
  if (auto ran = co_await after(now); !ran) {
    s.refusal = Stopping();
    co_return;
  }
  if (next.retry && co_await Pause(kWakePause)) co_return;  // another pass
  if (next.retry) {
    if (auto ran = co_await after(WakeClock::time_point::max()); !ran) {
      s.refusal = Stopping();
      co_return;
    }
  }
  s.refusal = {next.status, std::move(next.message)};
}

asio::awaitable<void> Forwarder::ForwardHttp(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                             const models::Proxy& record, const EntryInfo& info) {
  const auto& targets = record.GetTargets();
  auto s = std::make_unique<Scratch>(w, req, record, info);
  Attempt& a = s->a;
  const std::string& client = info.address.client;
  a.path = TargetPath(req.target);
  a.rules = GetRulesEngine(deps_.cache, record);
  // Read only by the rules: made only when there are some.
  if (a.rules) {
    a.rule_req = RuleRequest{req.host, req.method, a.path, RuleMatchPort(req.host)};
    if ((s->rule_answer = a.rules->ExecuteEarlyResponseRules(a.rule_req)))
      co_return co_await AnswerRule(w, req, record.compress, *s->rule_answer);
  }
  if (s->ReadRequest(*this)) co_await BufferBody(a, s->refusal);

  s->flow.emplace(WakeClock::now() + WakeWait(), WakeWait());
  while (!s->refusal) {
    // Targets that need no resolving are the candidates as they stand: no copy per request.
    s->resolved.clear();
    const std::vector<std::string>* known = &targets;
    if (deps_.resolver && !TargetResolver::AllLiteral(targets)) {
      if (!s->KnownCandidates(*deps_.resolver, targets)) {
        co_await ResolveOnPool(targets, *s);
        if (s->refusal) break;
      }
      known = &s->resolved;
    }
    const std::vector<std::string>& candidates = *known;
    s->last_error.clear();
    if (!candidates.empty()) {
      // One pass over the targets in order, in this frame: a coroutine of its
      // own would be one more frame and resume per request.
      s->Order(*this, candidates);
      // The answers made here wait for the end of the loop: one await each in
      // the frame instead of one per place that decides them. `end` set: the
      // pass ended in the loop.
      std::optional<PassEnd> end;
      s->pass_refusal = {0, {}};
      s->rule_answer.reset();
      for (size_t k = 0; k < s->order.size(); ++k) {
        const std::string& candidate = candidates[s->order[k]];
        // The URL's text is parsed at once: a buffer per thread holds it.
        thread_local std::string url_text;
        url_text.clear();
        AppendTargetUrl(url_text, candidate, a.path, req.target, record.preservePath, record.preserveQuery);
        Scratch::Try& t = s->t.emplace(req.async_body.get(), url_text);
        // The URL with the path names the same host as the target alone, so the
        // loop decision needs no second parse unless it needs a name lookup.
        std::optional<bool> loop_known;
        if (t.url && (a.path.empty() || a.path.front() == '/')) loop_known = LoopWithoutLookup(*t.url, deps_);
        if (!loop_known) {
          loop_known = co_await LoopKnown(candidate);
          if (!loop_known) {
            end = PassEnd::kStopping;
            break;
          }
        }
        if (*loop_known) {
          LogWarn("Proxy: Detected recursive loop for target {}, blocking request with 508 Loop Detected", candidate);
          s->pass_refusal = {508, std::string(kLoopMessage)};
          break;
        }
        if (!t.url) {
          s->last_error = "invalid target " + candidate;
          continue;
        }
        t.url->target.verify = record.verifyTls;
        AssignNumber(t.hops, a.hops + 1);
        AssignInPlace(t.host, record.preserveHost ? WithoutDefaultPort(req.host, info.tls)
                                                  : std::string_view(t.url->host_header));
        // Without rules to run or redirects to follow, the client's fields go out
        // from its own map and the ones set here beside them: no map is built.
        const bool lean = !a.rules && !record.followRedirects;
        if (lean) {
          if (record.preserveHeaders) {
            t.passed.emplace(*req.headers);
            t.fields.client = req.headers.get();
            t.fields.passed = &*t.passed;
          }
          t.fields.Add("Molvex-Server", deps_.server_header);
          t.fields.Add("X-Forwarded-For", client);
          t.fields.Add("X-Forwarded-Host", req.host);
          t.fields.Add("X-Forwarded-Proto", info.tls ? "https" : "http");
          t.fields.Add(kRecursionsHeader, t.hops);
          t.fields.Add("Host", t.host);
        } else {
          if (record.preserveHeaders) CopyProxyHeaders(*req.headers, t.out);
          SetForwardedHeaders(t.out, deps_.server_header, client, req.host, info.tls);
          t.out.Set(kRecursionsHeader, t.hops);
          t.out.Set("Host", t.host);
        }

        // A copy of the method only for the rules to change or the redirects to carry.
        if (!lean) t.method = req.method;
        if (a.rules && t.RunRequestRules(a, s->rule_answer)) break;

        bool loop = false;
        if (!record.followRedirects) {
          // One exchange, awaited here: a coroutine around it would be one
          // more frame per request.
          const std::string& method = lean ? req.method : t.method;
          bool with_body = t.rule_body ||
                           (!IsMethod(method, "GET") && !IsMethod(method, "HEAD") && (!a.body.empty() || a.streaming));
          t.asked_gzip = PrepareRequest(a, method, *t.url, &t.out, lean ? &t.fields : nullptr, t.rule_body, with_body,
                                        t.rest, t.up);
          if (!t.asked_gzip) {
            t.resp = std::unexpected(t.asked_gzip.error());
          } else {
            t.sent = co_await t.Send(*this, a);
            if (t.sent)
              t.resp = MakeAnswer(std::move(*t.sent), *t.asked_gzip, std::nullopt);
            else
              t.resp = std::unexpected(t.sent.error());
          }
        } else {
          t.resp = co_await t.Follow(*this, a, loop);
        }
        if (loop) {
          LogWarn("Proxy: Detected recursive loop for target {}, blocking request with 508 Loop Detected", candidate);
          s->pass_refusal = {508, std::string(kLoopMessage)};
          break;
        }
        if (!t.resp) {
          if (IsLookupError(t.resp.error()) && ServerletIdFromTarget(candidate).empty()) {
            LogDebug("Proxy: DNS resolution failed for target {}: {}", candidate, t.resp.error());
            s->pass_refusal = {502, fmt::format("Bad Gateway: Unable to resolve target host '{}'. The target could "
                                                "not be found or is unreachable.",
                                                candidate)};
            break;
          }
          health_.MarkUnhealthy(record.id, candidate);
          s->last_error = t.resp.error().message();
          if (a.streaming) {
            end = PassEnd::kFailed;  // the body has gone to this target: no second try
            break;
          }
          continue;
        }
        Answer& r = *t.resp;
        // A scanned head is within these limits by the scanner's own bounds.
        if (t.st = r.resp->scanned ? Ok() : CheckHeaderLimits(r.resp->headers, kAnswerHeaderTotal); !t.st) {
          s->last_error = t.st.error().message();
          if (a.streaming) {
            end = PassEnd::kFailed;
            break;
          }
          continue;
        }
        if (s->order.size() > 1) health_.MarkHealthy(record.id, candidate);
        Duration ttl{0};
        if (!StartRelay(a, r, ttl)) {
          co_await RelayPumped(a, r, ttl);
        } else {
          // The common answer's body, copied in this frame: each piece goes
          // out as the backend sent it (events and long polls must not wait
          // in a buffer), the last with the end of the answer.
          auto& backend = *r.resp;
          const size_t piece = AnswerPieceSize(r.content_length);
          int64_t copied = 0;
          bool whole = false;
          while (true) {
            t.piece = co_await backend.ReadView(piece);
            if (!t.piece) {
              LogDebug("Proxy: Error reading backend response body: {}", t.piece.error());
              break;
            }
            if (t.piece->empty()) {
              whole = true;
              break;
            }
            copied += static_cast<int64_t>(t.piece->size());
            // A piece that fits the engine's buffer goes in without a wait.
            t.wrote = w.WriteNow(*t.piece);
            if (!t.wrote) t.wrote = co_await w.Write(*t.piece);
            t.st = Ok();
            if (!*t.wrote)
              t.st = std::unexpected(t.wrote->error());
            else if (r.content_length < 0 || copied < r.content_length)
              t.st = co_await w.Flush();
            if (!t.st) {
              LogDebug("Proxy: Error streaming response body: {}", t.st.error());
              break;
            }
            // A body copied to its declared length needs no read to learn its end.
            if (copied == r.content_length && backend.EndIfRead()) {
              whole = true;
              break;
            }
          }
          // A body cut short (backend failure, client gone) must not look
          // whole to the client: the exchange ends as failed.
          if (!whole) (void)w.Abort();  // an engine that cannot abort ends short
        }
        end = PassEnd::kAnswered;
        break;
      }
      // What the last try holds (its answer, its connection) goes before any wait.
      s->t.reset();
      if (end == PassEnd::kAnswered) co_return;
      if (end == PassEnd::kStopping) {
        s->refusal = Stopping();
        break;
      }
      if (!end && s->rule_answer) co_return co_await AnswerRule(w, req, record.compress, *s->rule_answer);
      if (!end && s->pass_refusal.first != 0) {
        s->refusal = std::move(s->pass_refusal);
        break;
      }
    }
    co_await AfterPass(*s, targets, candidates.empty());
  }
  co_await AnswerError(w, req, record.compress, s->refusal->first, std::move(s->refusal->second), client);
}

asio::awaitable<Result<Forwarder::Answer>> Forwarder::Exchange(Attempt& a, std::string url_text,
                                                               const ForwardUrl* parsed, std::string method,
                                                               http::Header headers,
                                                               const std::optional<std::string>& rule_body,
                                                               bool& loop) {
  const models::Proxy& record = a.record;
  http::IncomingRequest& req = a.req;
  const bool streamed = a.streaming && !rule_body;
  bool with_body =
      rule_body || (!IsMethod(method, "GET") && !IsMethod(method, "HEAD") && (!a.body.empty() || a.streaming));
  HopRequest first{std::move(url_text), std::move(method), std::move(headers), with_body};
  std::optional<HopRequest> chased;  // the request after a redirect
  std::optional<WakeClock::time_point> deadline = WakeClock::now() + kFollowTimeLimit;
  ClientBody rest(req.async_body.get());
  auto loop_ex = a.w.executor();
  for (int redirects = 0;; ++redirects) {
    HopRequest& hop = chased ? *chased : first;
    std::optional<ParsedTarget> url;
    if (chased || !parsed) {
      url = ParseUrl(hop.url);
      if (!url) co_return Failf("invalid target URL {}", hop.url);
      url->target.verify = record.verifyTls;
    }
    const ParsedTarget& to = url ? *url : *parsed;
    if (redirects > 0) {
      auto to_self = co_await LoopTarget(hop.url);
      if (!to_self) co_return std::unexpected(to_self.error());
      if (*to_self) {
        loop = true;
        co_return Fail("redirected to this server");
      }
    }
    // A chase keeps each hop's own headers for the next one.
    http::Header out = hop.headers;
    http::UpstreamRequest up;
    auto asked_gzip = PrepareRequest(a, hop.method, to, &out, nullptr, rule_body, hop.with_body, rest, up);
    if (!asked_gzip) co_return std::unexpected(asked_gzip.error());
    auto resp = co_await deps_.transport->RoundTrip(loop_ex, to.target, to.host_header, up);
    if (!resp) co_return std::unexpected(resp.error());
    if (deadline && WakeClock::now() > *deadline) co_return Fail("timeout exceeded while following redirects");
    auto next = NextHop(first, hop, (*resp)->status, (*resp)->headers, !streamed);
    if (!next) co_return std::unexpected(next.error());
    if (*next) {
      if (redirects + 1 > kMaxRedirects) co_return Failf("stopped after {} redirects", kMaxRedirects);
      co_await Discard(**resp);
      chased = std::move(**next);
      continue;
    }
    co_return MakeAnswer(std::move(*resp), *asked_gzip, deadline);
  }
}

Result<bool> Forwarder::PrepareRequest(Attempt& a, const std::string& method, const ForwardUrl& to, http::Header* map,
                                       OutgoingFields* lean, const std::optional<std::string>& rule_body,
                                       bool with_body, http::AsyncBodySource& rest, http::UpstreamRequest& up) {
  up.method = method;
  up.target = to.path_and_query;
  if (lean) {
    up.fields = std::span<const http::FieldView>(lean->own.data(), lean->count);
    up.headers = lean->client;
    up.filter = lean->passed;
  } else {
    up.headers = map;
  }
  bool asked_gzip = !IsMethod(method, "HEAD");
  if (asked_gzip && lean) {
    // The fields set here hold neither name: what the client sent decides,
    // as the one pass over its fields found it, when it goes through.
    auto sent = [&](std::string_view name, std::string_view client_value) {
      return lean->client && !client_value.empty() && (!lean->passed || lean->passed->Passes(name));
    };
    asked_gzip = !sent("Accept-Encoding", a.client_accept_encoding) && !sent("Range", a.client_range);
  } else if (asked_gzip) {
    asked_gzip = http::SentField(up, "Accept-Encoding").empty() && http::SentField(up, "Range").empty();
  }
  if (asked_gzip) {
    if (lean) {
      lean->Add("Accept-Encoding", "gzip");
      up.fields = std::span<const http::FieldView>(lean->own.data(), lean->count);
    } else {
      map->Set("Accept-Encoding", "gzip");
    }
  }
  if (with_body) {
    // A body set by a rule replaces the client's and can always be sent again.
    up.prefix = rule_body ? *rule_body : a.body;
    if (a.streaming && !rule_body) {
      if (a.body_sent) return Fail("the request body cannot be sent again");
      a.body_sent = true;
      up.rest = &rest;
      up.body_length = a.req.content_length >= 0 ? a.req.content_length : -1;
    }
  }
  return asked_gzip;
}

Forwarder::Answer Forwarder::MakeAnswer(std::unique_ptr<http::AsyncUpstreamResponse> resp, bool asked_gzip,
                                        std::optional<WakeClock::time_point> deadline) {
  Answer ans;
  ans.resp = std::move(resp);
  ans.content_length = ans.resp->content_length;
  ans.deadline = deadline;
  if (asked_gzip && !ans.resp->Lacks(http::kLacksContentEncoding) && TakeGzipAnswer(ans.resp->headers)) {
    ans.content_length = -1;
    ans.gzip = std::make_unique<GzipPuller>();
  }
  return ans;
}

bool Forwarder::StartRelay(Attempt& a, Answer& r, Duration& ttl) {
  http::AsyncResponseWriter& w = a.w;
  http::IncomingRequest& req = a.req;
  auto& backend = *r.resp;
  if (a.rules) {
    a.rules->ExecuteResponseRules(a.rule_req, backend.status, backend.headers);
    backend.lacks = 0;  // the rules may have set any field
    backend.scanned = false;
  }
  // No Cache-Control: nothing to store.
  ttl = a.cacheable && !backend.Lacks(http::kLacksCacheControl)
            ? StorableLifetime(backend.status, backend.headers, *req.headers)
            : Duration(0);
  const bool plain = ttl <= Duration(0) && !r.gzip && !r.deadline;
  // A writer that takes no map (HTTP/2, HTTP/3) gets the merge alone.
  if (plain && w.TakesFields()) {
    // The common answer (not stored, not decoded, not compressed) goes as it
    // came, without the pump, and its fields become the writer's map as they
    // stand, beside the fixed ones the entry gave (Alt-Svc, Molvex-Cache),
    // which a backend's field of the same name brings into the map below.
    // The plan reads only fields the entry never fixes (type, encoding).
    MakeClientFields(backend.headers, r.content_length);
    if (PlanCompression(a.encoding, req.method, backend.status, backend.headers, r.content_length) ==
            CompressMode::kNone &&
        w.TakeFields(backend.headers)) {
      w.WriteHeader(backend.status);
      return true;
    }
  }
  MoveResponseHeaders(backend.headers, w.header(), r.content_length, "BYPASS");
  if (plain &&
      PlanCompression(a.encoding, req.method, backend.status, w.header(), r.content_length) == CompressMode::kNone) {
    w.WriteHeader(backend.status);
    return true;
  }
  return false;
}

asio::awaitable<bool> Forwarder::RelayPumped(Attempt& a, Answer& r, Duration ttl) {
  http::AsyncResponseWriter& w = a.w;
  http::IncomingRequest& req = a.req;
  auto& backend = *r.resp;
  std::unique_ptr<CacheFill> fill;
  // The key is made only for an answer that will be stored.
  if (ttl > Duration(0))
    fill =
        std::make_unique<CacheFill>(*deps_.cache, ResponseCacheKey(a.info.host, a.path, req.target, a.encoding), ttl);

  int64_t read_total = 0;
  bool backend_done = false;  // the declared length arrived: nothing is left to wait for
  int64_t filled = 0;
  bool fill_broken = false;  // the pool stopped under a fill: it stores nothing
  AsyncAnswerIo io;
  io.read = [&](std::span<char> b) -> asio::awaitable<Result<size_t>> {
    auto n = co_await r.Read(b);
    if (n && !r.gzip && r.content_length >= 0) {
      read_total += static_cast<int64_t>(*n);
      backend_done = read_total >= r.content_length;
    }
    co_return n;
  };
  if (!r.gzip) {
    io.read_view = [&](size_t max) -> asio::awaitable<Result<std::string_view>> {
      auto v = co_await r.ReadView(max);
      if (v && r.content_length >= 0) {
        read_total += static_cast<int64_t>(v->size());
        backend_done = read_total >= r.content_length;
      }
      co_return v;
    };
  }
  io.write = [&](std::string_view s) -> asio::awaitable<Status> {
    auto n = co_await w.Write(s);
    if (!n) co_return std::unexpected(n.error());
    // Each piece goes out as the backend sent it: events and long polls must
    // not wait in a buffer. The last piece goes with the end of the answer.
    if (backend_done) co_return Ok();
    co_return co_await w.Flush();
  };
  io.write_head = [&] {
    if (fill) {
      w.header().Set("Molvex-Cache", "MISS");
      fill->Start(backend.status, w.header());
    }
    w.WriteHeader(backend.status);
  };
  if (fill) {
    // A fill beyond its in-memory size hands bytes to its store writer and
    // waits for it: off the loop.
    io.append = [&](std::string_view s) -> asio::awaitable<void> {
      if (fill_broken) co_return;
      filled += static_cast<int64_t>(s.size());
      if (filled <= kCacheSmallBody) {
        fill->Append(s);
        co_return;
      }
      if (auto ran = co_await Blocking([&] { fill->Append(s); }); !ran) fill_broken = true;
    };
    io.finish = [&](bool complete) -> asio::awaitable<void> {
      if (filled <= kCacheSmallBody || fill_broken) {
        // In memory, or failed: nothing here waits for long.
        fill->Finish(complete && !fill_broken);
        co_return;
      }
      if (auto ran = co_await Blocking([&] { fill->Finish(complete); }); !ran) fill->Finish(false);
    };
  }
  // The backend's fields the plan reads (type, encoding) are the client's now.
  auto done =
      co_await PumpAnswerAsync(a.encoding, req.method, backend.status, w.header(), r.content_length, w.header(), io);
  // A body cut short (backend failure, broken encoding, client gone) must not
  // look whole to the client: the exchange ends as failed.
  if (!done.complete) (void)w.Abort();  // an engine that cannot abort ends short
  co_return done.complete;
}

}  // namespace tolvu::proxy
