#include "proxy/entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "api/error_response.hpp"
#include "foundation/byte_words.hpp"
#include "foundation/ids.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "http/websocket.hpp"
#include "proxy/built_answer.hpp"

namespace tolvu::proxy {
namespace {

// The error bodies this thread answered last, by (status, kind, key): a
// host without a record is answered with the same text over and over, so its
// body is rendered once and only the request id and client are spliced in.
// The key is the message, or for the not-found page the host it names, so a
// repeat is known without building the message first.
class ErrorPageMemo {
 public:
  enum class Key : uint8_t { kMessage, kNotFoundHost };

  // One remembered page, and the last body it gave with an id made here: the
  // next one for the same client is those bytes with the new id written over
  // the old (a made id is hex digits and dashes of one length, which no
  // escape touches).
  class Page {
   public:
    const api::ErrorBodyTemplate& body() const { return body_; }
    // The body for `id`, one this process made; valid until the next call.
    std::string_view WithMadeId(std::string_view id, std::string_view client) {
      if (reusable_ && id.size() == id_size_ && SameText(client, client_)) {
        for (size_t at : id_places_) std::memcpy(made_.data() + at, id.data(), id.size());
        return made_;
      }
      made_.clear();
      id_places_.clear();
      reusable_ = body_.AppendTo(made_, id, client, id_places_) && client.size() <= kKeptClient;
      id_size_ = id.size();
      if (reusable_) client_.assign(client);
      return made_;
    }
    // The page's constant fields: its type, with Alt-Svc when given and
    // Molvex-Cache when `bypass`; made again only for another Alt-Svc,
    // known by its key (the HTTPS port it names, 0: none).
    const std::shared_ptr<const http::FixedFields>& Fields(uint64_t alt_key, std::string_view alt_svc, bool bypass) {
      KeptFields& k = fields_[bypass ? 1 : 0];
      if (!k.fields || k.alt_key != alt_key) {
        std::vector<std::pair<http::FieldName, std::string>> v;
        if (!alt_svc.empty()) v.emplace_back(http::FieldName("Alt-Svc"), std::string(alt_svc));
        v.emplace_back(http::FieldName("Content-Type"), std::string(body_.content_type()));
        if (bypass) v.emplace_back(http::FieldName("Molvex-Cache"), "BYPASS");
        k.fields = std::make_shared<const http::FixedFields>(std::move(v));
        k.alt_key = alt_key;
      }
      return k.fields;
    }

   private:
    friend class ErrorPageMemo;
    static constexpr size_t kKeptClient = 64;  // longer than any address text
    void Reset(api::ErrorBodyTemplate body) {
      body_ = std::move(body);
      reusable_ = false;
      std::string().swap(made_);
      for (KeptFields& k : fields_) k = KeptFields();
    }
    struct KeptFields {
      uint64_t alt_key = 0;
      std::shared_ptr<const http::FixedFields> fields;
    };
    api::ErrorBodyTemplate body_;
    bool reusable_ = false;
    size_t id_size_ = 0;
    std::string client_;
    std::string made_;
    std::vector<size_t> id_places_;
    std::array<KeptFields, 2> fields_;  // without and with Molvex-Cache
  };

  // make: the message, called only when nothing is remembered for the key.
  template <class MakeMessage>
  Page& Get(int status, bool html, Key kind, std::string_view key, MakeMessage&& make) {
    for (Entry& e : entries_)
      if (e.status == status && e.html == html && e.kind == kind && SameText(e.key, key)) return e.page;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.status = status;
    e.html = html;
    e.kind = kind;
    e.key.assign(key);
    e.page.Reset(api::ErrorBodyTemplate(status, make(), html));
    return e.page;
  }
  // Room for one body at a time; what an outsized one grew is given back.
  std::string& Scratch() {
    if (scratch_.capacity() > kKeptScratch) std::string().swap(scratch_);
    scratch_.clear();
    return scratch_;
  }

 private:
  static constexpr size_t kKeptScratch = 16384;
  struct Entry {
    int status = 0;  // 0: unused
    bool html = false;
    Key kind = Key::kMessage;
    std::string key;
    Page page;
  };
  std::array<Entry, 8> entries_;
  size_t next_ = 0;
  std::string scratch_;
};

thread_local ErrorPageMemo t_error_pages;

// Lets go of the handler's tally on every way out, while the request is
// still alive (after the counting body has been taken off it).
struct HandlerTally {
  TallyRef& tally;
  const http::IncomingRequest& req;
  ~HandlerTally() { tally.ReleaseWith(req); }
};

// The client address as the WAF takes it; null when it does not parse. A
// loop sees the same few clients over and over: the last one is kept.
const mesh::IpAddr* ParsedClient(std::string_view client) {
  constexpr size_t kKeptText = 64;  // longer than any address text: parsed, not kept
  struct Last {
    bool kept = false;
    std::string text;
    std::optional<mesh::IpAddr> ip;
  };
  thread_local Last last;
  if (!last.kept || !SameText(last.text, client)) {
    last.ip = mesh::IpAddr::Parse(client);
    last.kept = client.size() <= kKeptText;
    if (last.kept) last.text.assign(client);
  }
  return last.ip ? &*last.ip : nullptr;
}

// The fields a loop's answers start with, kept per loop and made again only
// when the Alt-Svc value changes: one set for all loops would put every
// answer's reference count on a line every loop writes.
// By the HTTPS port the Alt-Svc value they carry names (0: none), which is
// all the value depends on: no compare of its text.
struct KeptFixed {
  uint64_t key = 0;
  std::shared_ptr<const http::FixedFields> fields;
};

const std::shared_ptr<const http::FixedFields>& KeptFixedFields(KeptFixed& last, uint64_t key, std::string_view alt_svc,
                                                                bool bypass) {
  if (!last.fields || last.key != key) {
    std::vector<std::pair<http::FieldName, std::string>> v;
    if (!alt_svc.empty()) v.emplace_back(http::FieldName("Alt-Svc"), std::string(alt_svc));
    if (bypass) v.emplace_back(http::FieldName("Molvex-Cache"), "BYPASS");
    last.fields = std::make_shared<const http::FixedFields>(std::move(v));
    last.key = key;
  }
  return last.fields;
}

// Alt-Svc alone, for the answers the entry makes itself.
const std::shared_ptr<const http::FixedFields>& AltSvcField(uint64_t key, std::string_view value) {
  thread_local KeptFixed last;
  return KeptFixedFields(last, key, value, false);
}

// Alt-Svc when given and Molvex-Cache saying the cache is not answering, for
// every forwarded answer: their lines stay aside until a step needs them in
// the map.
const std::shared_ptr<const http::FixedFields>& BypassFields(uint64_t key, std::string_view alt_svc) {
  thread_local KeptFixed last;
  return KeptFixedFields(last, key, alt_svc, true);
}

// Inputs longer than this are worked out afresh, not kept.
constexpr size_t kKeptInput = 256;

// DecideClientAddress, for a loop that sees the same few peers over and
// over: the last answer is kept, by what it depends on (the peer's address
// without its port, and the forwarded list).
void DecideClient(std::string_view remote_addr, std::string_view forwarded_for, ClientAddress& out) {
  struct Last {
    bool kept = false;
    std::string peer, forwarded;
    ClientAddress address;
  };
  thread_local Last last;
  std::string_view peer = AddressWithoutPortView(remote_addr);
  if (!last.kept || !SameText(last.peer, peer) || !SameText(last.forwarded, forwarded_for)) {
    last.kept = false;
    if (peer.size() + forwarded_for.size() > kKeptInput) {
      out = DecideClientAddress(remote_addr, forwarded_for);
      return;
    }
    last.address = DecideClientAddress(remote_addr, forwarded_for);
    last.peer.assign(peer);
    last.forwarded.assign(forwarded_for);
    last.kept = true;
  }
  AssignInPlace(out.connection, last.address.connection);
  AssignInPlace(out.client, last.address.client);
}

// NormalizeHost the same way: false for a host it refuses.
bool NormalizedHost(std::string_view host, std::string& out) {
  struct Last {
    bool kept = false;
    bool valid = false;
    std::string host, normal;
  };
  thread_local Last last;
  if (!last.kept || !SameText(last.host, host)) {
    last.kept = false;
    auto normal = NormalizeHost(host);
    if (host.size() > kKeptInput) {
      if (normal) out = std::move(*normal);
      return normal.has_value();
    }
    last.valid = normal.has_value();
    last.normal = normal ? std::move(*normal) : std::string();
    last.host.assign(host);
    last.kept = true;
  }
  if (last.valid) AssignInPlace(out, last.normal);
  return last.valid;
}

int RetryAfterSeconds() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return 30 + static_cast<int>(rng() % 30);
}

}  // namespace

// Found in one walk over the map instead of a lookup each (most requests
// carry few of them). The map's names are canonical, so each is looked for
// in that one spelling; a field's first value, "" when absent, as the map's
// own lookup gives.
struct EntryFields {
  std::string_view accept, accept_encoding, connection, forwarded_for, request_id, user_agent;
};

namespace {

EntryFields ReadEntryFields(const http::Header& h) {
  using namespace std::string_view_literals;
  EntryFields f;
  for (const auto& [key, values] : h) {
    if (values.empty()) continue;
    std::string_view name = key;
    std::string_view* to = nullptr;
    switch (name.size()) {
      case 6:
        if (SameText(name, "Accept"sv)) to = &f.accept;
        break;
      case 15:
        if (SameText(name, "X-Forwarded-For"sv))
          to = &f.forwarded_for;
        else if (SameText(name, "Accept-Encoding"sv))
          to = &f.accept_encoding;
        break;
      case 10:
        if (SameText(name, "Connection"sv))
          to = &f.connection;
        else if (SameText(name, "User-Agent"sv))
          to = &f.user_agent;
        break;
      case 12:
        if (SameText(name, "X-Request-Id"sv)) to = &f.request_id;
        break;
      default:
        break;
    }
    if (to) *to = values.front();
  }
  return f;
}

// Whether an error body for this Accept value is the HTML page: a loop sees
// the same few values over and over, so the last answer is kept.
bool WantsHtml(std::string_view accept) {
  constexpr size_t kKeptAccept = 256;  // longer values are looked at afresh
  struct Last {
    bool kept = false;
    bool html = false;
    std::string accept;
  };
  thread_local Last last;
  if (last.kept && SameText(last.accept, accept)) return last.html;
  bool html = api::ErrorBodyIsHtml(accept);
  last.kept = accept.size() <= kKeptAccept;
  if (last.kept) {
    last.accept.assign(accept);
    last.html = html;
  }
  return html;
}

}  // namespace

void WritePlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set(http::FieldName("Content-Type"), "text/plain; charset=utf-8");
  w.header().Set(http::FieldName("X-Content-Type-Options"), "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");  // a client that has gone needs no answer
}

namespace {

// bypass: the answer also carries "Molvex-Cache: BYPASS"; alt_svc: the
// Alt-Svc value the gates gave the answer, when they did.
void WritePage(http::ResponseWriter& w, const EntryFields& fields, int status, ErrorPageMemo::Page& page,
               std::string_view client, bool bypass, uint64_t alt_key = 0, std::string_view alt_svc = {}) {
  std::string_view body;
  if (std::string_view given = fields.request_id; !given.empty()) {
    // The client's own id may need an escape: spliced in afresh.
    std::string& text = t_error_pages.Scratch();
    page.body().AppendTo(text, given, client);
    body = text;
  } else {
    IdText made = NewTimeOrderedIdText();
    body = page.WithMadeId(made.view(), client);
  }
  w.SetFixedFields(page.Fields(alt_key, alt_svc, bypass));
  w.WriteHeader(status);
  (void)w.Write(body);  // a client that has gone needs no answer
}

void WriteErrorPage(http::ResponseWriter& w, const EntryFields& fields, int status, std::string_view message,
                    std::string_view client) {
  ErrorPageMemo::Page& page = t_error_pages.Get(status, WantsHtml(fields.accept), ErrorPageMemo::Key::kMessage, message,
                                                [&] { return message; });
  WritePage(w, fields, status, page, client, false);
}

}  // namespace

void WriteErrorPage(http::ResponseWriter& w, const http::IncomingRequest& req, int status, std::string_view message,
                    std::string_view client) {
  WriteErrorPage(w, ReadEntryFields(*req.headers), status, message, client);
}

ProxyEntry::ProxyEntry(EntryDeps deps) : deps_(std::move(deps)) {
  if (deps_.https_port > 0) {
    alt_svc_ = AltSvcValue(deps_.https_port);
    alt_svc_key_ = static_cast<uint64_t>(deps_.https_port);
  }
}

void ProxyEntry::Handle(http::ResponseWriter& w, http::IncomingRequest& req) {
  if (!deps_.metrics) {
    Serve(w, req, nullptr);
    return;
  }
  TallyRef tally = ExchangeTally::Begin(deps_.metrics, req);
  HandlerTally release{tally, req};
  auto body = req.body;
  if (body) req.body = CountingBody(body, tally);
  {
    RecordingWriter rw(w, *tally.get());
    Serve(rw, req, tally.get());
  }
  req.body = std::move(body);  // the record is not held by the engine's request
}

void ProxyEntry::Serve(http::ResponseWriter& w, http::IncomingRequest& req, ExchangeTally* tally) {
  // An upgrade takes the connection under the engine's own writer over.
  if (http::IsWebSocketUpgrade(*req.headers)) return ServeWith(w, req, tally, nullptr);
  BufferedAnswerWriter bw(w, BeforeWriteHook::For(req));
  ServeWith(bw, req, tally, &bw.hook());
  bw.Finish();
}

void ProxyEntry::ServeWith(http::ResponseWriter& w, http::IncomingRequest& req, ExchangeTally* tally,
                           BeforeWriteHook* hook) {
  EntryInfo info;
  const EntryFields fields = ReadEntryFields(*req.headers);
  if (Gates(w, req, fields, info, tally)) return;
  if (IsAcmeTarget(req.target) && AnswerAcme(w, req, info.host, tally)) return;
  Dispatch(w, req, fields, info, tally, hook);
}

void ProxyEntry::ForwardBuffered(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                                 const EntryInfo& info) {
  if (http::IsWebSocketUpgrade(*req.headers)) return deps_.forward(w, req, record, info);
  BeforeWriteHook hook;
  hook.Set(record.compress, req);
  BufferedAnswerWriter bw(w, std::move(hook));
  deps_.forward(bw, req, record, info);
  bw.Finish();
}

namespace {

// What an exchange holds of its record while the entry serves it: the
// request's body counted for the tally, both given back on every way out,
// while the request is still alive (the record is not held by the engine's
// request, and the tally is let go with it).
class ExchangeHold {
 public:
  ExchangeHold() = default;
  // The tally of a new exchange, begun in place.
  ExchangeHold(http::IncomingRequest& req, ProxyMetrics* metrics)
      : req_(&req), tally_(ExchangeTally::Begin(metrics, req)) {
    body_ = req.async_body;
    if (body_) req.async_body = CountingAsyncBody(body_, tally_);
  }
  ExchangeHold(ExchangeHold&& o) noexcept
      : req_(std::exchange(o.req_, nullptr)), tally_(std::move(o.tally_)), body_(std::move(o.body_)) {}
  ExchangeHold& operator=(ExchangeHold&&) = delete;
  ~ExchangeHold() {
    if (!req_) return;
    req_->async_body = std::move(body_);
    tally_.ReleaseWith(*req_);
  }

  ExchangeTally* tally() const { return tally_.get(); }

 private:
  http::IncomingRequest* req_ = nullptr;  // null: nothing to give back
  TallyRef tally_;
  std::shared_ptr<http::AsyncBodyReader> body_;
};

}  // namespace

enum class ProxyEntry::Next : uint8_t {
  kWrite,    // answered: the answer is to be awaited out
  kAcme,     // an ACME answer to look for, then the record
  kLookup,   // the record to look up off the loop
  kForward,  // the record's gates passed: forwarding answers
};

struct ProxyEntry::Pending {
  Next next;
  ExchangeHold hold;
  LoopAnswerWriter answer;
  EntryInfo info;
  std::shared_ptr<const models::Proxy> record;
};

http::AsyncRest ProxyEntry::StartAsync(http::AsyncResponseWriter& w, http::IncomingRequest& req) {
  std::optional<ExchangeHold> hold;
  std::optional<AsyncRecordingWriter> rw;
  ExchangeTally* tally = nullptr;
  if (deps_.metrics) {
    hold.emplace(req, deps_.metrics);
    tally = hold->tally();
    rw.emplace(w, *tally);
  }
  const EntryFields fields = ReadEntryFields(*req.headers);
  // Compression is on until the record says otherwise, as BeforeWriteHook::For sets it.
  LoopAnswerWriter gw(rw ? static_cast<http::AsyncResponseWriter&>(*rw) : w,
                      std::string_view(req.method) == std::string_view("HEAD"), fields.accept_encoding);
  EntryInfo info;
  std::shared_ptr<const models::Proxy> record;
  std::optional<Next> next = ServeNow(gw, req, fields, info, record, tally);
  if (!next) return std::nullopt;
  return ServeRest(
      w, req,
      Pending{*next, hold ? std::move(*hold) : ExchangeHold(), std::move(gw), std::move(info), std::move(record)});
}

asio::awaitable<void> ProxyEntry::HandleAsync(http::AsyncResponseWriter& w, http::IncomingRequest& req) {
  if (auto rest = StartAsync(w, req)) co_await std::move(*rest);
}

std::optional<ProxyEntry::Next> ProxyEntry::ServeNow(LoopAnswerWriter& gw, http::IncomingRequest& req,
                                                     const EntryFields& fields, EntryInfo& info,
                                                     std::shared_ptr<const models::Proxy>& record,
                                                     ExchangeTally* tally) {
  auto answered = [&gw]() -> std::optional<Next> {
    if (gw.FinishNow()) return std::nullopt;
    return Next::kWrite;
  };
  if (Gates(gw, req, fields, info, tally)) return answered();
  if (IsAcmeTarget(req.target)) {
    // The answers come from the database: off the loop when there is a pool for it.
    if (deps_.blocking) return Next::kAcme;
    if (AnswerAcme(gw, req, info.host, tally)) return answered();
  }
  if (deps_.lookup) {
    std::string_view name = HostWithoutPort(info.host);
    if (auto memo = deps_.lookup->Remembered(name))
      record = std::move(*memo);
    else if (deps_.blocking)
      return Next::kLookup;
    else
      record = deps_.lookup->Find(name);
  }
  return AfterLookup(gw, req, fields, info, record.get(), tally);
}

std::optional<ProxyEntry::Next> ProxyEntry::AfterLookup(LoopAnswerWriter& gw, http::IncomingRequest& req,
                                                        const EntryFields& fields, const EntryInfo& info,
                                                        const models::Proxy* record, ExchangeTally* tally) {
  if (record) gw.hook().Set(record->compress, req);
  // A cache hit needs no pool thread: served here, its body pulled by the engine.
  if (RecordGates(gw, req, fields, info, record, tally) || (deps_.cached && deps_.cached(gw, req, *record, info))) {
    if (gw.FinishNow()) return std::nullopt;
    return Next::kWrite;
  }
  return Next::kForward;
}

asio::awaitable<void> ProxyEntry::ServeRest(http::AsyncResponseWriter& w, http::IncomingRequest& req, Pending p) {
  ExchangeTally* tally = p.hold.tally();
  std::optional<AsyncRecordingWriter> rw;
  if (tally) rw.emplace(w, *tally);
  http::AsyncResponseWriter& out = rw ? static_cast<http::AsyncResponseWriter&>(*rw) : w;
  LoopAnswerWriter& gw = p.answer;
  gw.Rebind(out);
  auto blocking = [this](std::function<void()> fn) -> asio::awaitable<Status> {
    if (!deps_.blocking) {
      fn();
      co_return Ok();
    }
    co_return co_await deps_.blocking->Run(std::move(fn));
  };
  if (p.next == Next::kAcme) {
    bool answered = false;
    auto ran = co_await blocking([&] { answered = AnswerAcme(gw, req, p.info.host, tally); });
    if (ran && answered) co_return co_await gw.Finish();
  }
  if (p.next == Next::kAcme || p.next == Next::kLookup) {
    std::string_view name = HostWithoutPort(p.info.host);
    if (deps_.lookup) {
      std::optional<std::shared_ptr<const models::Proxy>> memo;
      if (p.next == Next::kAcme) memo = deps_.lookup->Remembered(name);
      if (memo) {
        p.record = std::move(*memo);
      } else if (auto ran = co_await blocking([&] { p.record = deps_.lookup->Find(name); }); !ran) {
        LogError("Proxy: Lookup for {} failed: {}", name, ran.error());
        WriteErrorPage(gw, req, 503, "Service Unavailable: the server is stopping", p.info.address.client);
        co_return co_await gw.Finish();
      }
    }
    std::optional<Next> next = AfterLookup(gw, req, ReadEntryFields(*req.headers), p.info, p.record.get(), tally);
    if (!next) co_return;
    p.next = *next;
  }
  if (p.next == Next::kWrite) co_return co_await gw.Finish();
  const models::Proxy& record = *p.record;
  if (deps_.forward_async) {
    co_await deps_.forward_async(out, req, record, p.info);
  } else if (deps_.blocking) {
    co_await http::RunBlockingHandler(
        *deps_.blocking, out, req,
        [&](http::ResponseWriter& bw, http::IncomingRequest& r) { ForwardBuffered(bw, r, record, p.info); });
  } else {
    deps_.forward(gw, req, record, p.info);
    co_await gw.Finish();
  }
}

bool ProxyEntry::Gates(http::ResponseWriter& w, http::IncomingRequest& req, const EntryFields& fields, EntryInfo& info,
                       ExchangeTally* tally) {
  if (auto st = CheckHeaderLimits(*req.headers, kEntryHeaderTotal); !st) {
    WritePlainError(w, 431, "Request Header Fields Too Large");
    return true;
  }
  info.tls = req.tls;
  DecideClient(req.remote_addr, fields.forwarded_for, info.address);
  if (tally) tally->SetClient(info.address.client);

  if (!alt_svc_.empty()) w.SetFixedFields(AltSvcField(alt_svc_key_, alt_svc_));
  if (std::string_view(req.proto) == std::string_view("HTTP/1.0") && EqualsIgnoreCase(fields.connection, "keep-alive"))
    w.header().Set(http::FieldName("Connection"), "keep-alive");

  if (!NormalizedHost(req.host, info.host)) {
    WritePlainError(w, 400, "Bad Request: invalid host");
    return true;
  }

  const std::string& client = info.address.client;
  bool from_header = !SameText(client, info.address.connection);
  bool exempt = !from_header && (SameText(client, "127.0.0.1") || SameText(client, "::1"));
  if (deps_.limiter && !exempt) {
    RateDecision d = deps_.limiter->AllowRequest(client, 0);
    if (!d.allowed) {
      if (tally) tally->SetProxyId(kRateLimitProxyId);
      if (d.soft) {
        w.header().Set(http::FieldName("Retry-After"), std::to_string(RetryAfterSeconds()));
        w.header().Set(http::FieldName("Content-Type"), "text/plain");
        w.WriteHeader(429);
        (void)w.Write("429 Too Many Requests\n");  // a client that has gone needs no answer
        return true;
      }
      LogDebug("Proxy: Rate limit hard limit exceeded from {}: {} - refusing connection", client, d.reason);
      if (tally) tally->SetStatus(503);
      (void)w.Refuse();  // an engine that cannot refuse ends the exchange with nothing written here
      return true;
    }
  }

  const TargetParts target = SplitTarget(req.target);
  std::string_view raw_path = target.path;
  if (deps_.waf) {
    if (WafChecker* checker = deps_.waf->LoadForThread()) {
      if (const mesh::IpAddr* ip = ParsedClient(client)) {
        // Decoded only when there is something to decode: most paths are plain.
        std::string decoded;
        std::string_view path = raw_path;
        if (raw_path.find('%') != std::string_view::npos) path = decoded = DecodePath(raw_path);
        WafVerdict v = checker->Check(*ip, req.method, info.host, path, target.query, fields.user_agent);
        if (v.Blocks()) {
          if (tally) tally->SetProxyId(kWafProxyId);
          std::string message = "Forbidden: Request was blocked by Molvex WAF";
          if (!v.description.empty())
            message += " (" + v.description + ")";
          else if (!v.reason.empty())
            message += " (" + v.reason + ")";
          WriteErrorPage(w, fields, 403, message, client);
          return true;
        }
      }
    }
  }
  return false;
}

bool ProxyEntry::AnswerAcme(http::ResponseWriter& w, http::IncomingRequest& req, const std::string& host,
                            ExchangeTally* tally) {
  std::string token(TargetPath(req.target).substr(kAcmePrefix.size()));
  if (!IsValidAcmeToken(token) || (req.method != "GET" && req.method != "HEAD") || !deps_.acme) return false;
  std::string domain = StripPort(host);
  auto answer = deps_.acme(domain, token);
  if (!answer) return false;
  if (tally) {
    tally->SetProxyId(kAcmeProxyId);
    tally->SkipCounters();
  }
  w.header().Set(http::FieldName("Content-Type"), "text/plain");
  w.header().Set(http::FieldName("Content-Length"), std::to_string(answer->size()));
  w.WriteHeader(200);
  if (req.method != "HEAD") (void)w.Write(*answer);  // a client that has gone needs no answer
  LogDebug("Proxy: ACME challenge validated for domain {} (token: {})", domain, token);
  return true;
}

void ProxyEntry::Dispatch(http::ResponseWriter& w, http::IncomingRequest& req, const EntryFields& fields,
                          const EntryInfo& info, ExchangeTally* tally, BeforeWriteHook* hook) {
  std::shared_ptr<const models::Proxy> record = deps_.lookup ? deps_.lookup->Find(HostWithoutPort(info.host)) : nullptr;
  if (hook && record) hook->Set(record->compress, req);
  if (RecordGates(w, req, fields, info, record.get(), tally)) return;
  if (!deps_.forward) {
    WriteErrorPage(w, fields, 502, "Bad Gateway: forwarding is not available", info.address.client);
    return;
  }
  deps_.forward(w, req, *record, info);
}

bool ProxyEntry::RecordGates(http::ResponseWriter& w, http::IncomingRequest& req, const EntryFields& fields,
                             const EntryInfo& info, const models::Proxy* record, ExchangeTally* tally) {
  if (!record) {
    ErrorPageMemo::Page& page =
        t_error_pages.Get(404, WantsHtml(fields.accept), ErrorPageMemo::Key::kNotFoundHost, req.host, [&] {
          return fmt::format("Not found: No matching proxy configuration found for website {} on our servers.",
                             req.host);
        });
    WritePage(w, fields, 404, page, info.address.client, true, alt_svc_key_, alt_svc_);
    return true;
  }
  w.SetFixedFields(BypassFields(alt_svc_key_, alt_svc_));
  if (tally) tally->SetProxyId(record->id.empty() ? record->domain : record->id);
  if (record->enforceHttps && !info.tls) {
    w.header().Set(http::FieldName("Location"), HttpsLocation(info.host, deps_.https_port, req.target));
    w.WriteHeader(301);
    return true;
  }
  if (!record->status.empty()) {
    if (std::string inactive = InactiveMessage(record->status, HostWithoutPort(info.host)); !inactive.empty()) {
      WriteErrorPage(w, fields, 423, inactive, info.address.client);
      return true;
    }
  }
  if (!deps_.forward && !deps_.forward_async) {
    WriteErrorPage(w, fields, 502, "Bad Gateway: forwarding is not available", info.address.client);
    return true;
  }
  return false;
}

}  // namespace tolvu::proxy
