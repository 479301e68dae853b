#pragma once
// The first code of the proxy that sees a request, whatever the protocol:
// header limits, Host check, client address, rate limiter, WAF, ACME
// challenge answers, then the record by host with its own gates (enforced
// HTTPS, inactive sites) before the request is handed to forwarding.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "http/async_bridge.hpp"
#include "http/async_handler.hpp"
#include "http/transport.hpp"
#include "models/proxy.hpp"
#include "proxy/built_answer.hpp"
#include "proxy/entry_checks.hpp"
#include "proxy/exchange_log.hpp"
#include "proxy/lookup.hpp"
#include "proxy/rate_limiter.hpp"
#include "proxy/waf_checker.hpp"

namespace tolvu::proxy {

namespace asio = boost::asio;

// What the entry worked out about a request, for forwarding.
struct EntryInfo {
  std::string host;  // lower-cased, port kept
  ClientAddress address;
  bool tls = false;
};

struct EntryDeps {
  int https_port = 443;  // 0 or below: no Alt-Svc
  ProxyRateLimiter* limiter = nullptr;
  WafCheckerSlot* waf = nullptr;
  ProxyLookup* lookup = nullptr;
  // The key authorization stored for (domain, token) while the domain's
  // certificate is pending; none otherwise.
  std::function<std::optional<std::string>(const std::string& domain, const std::string& token)> acme;
  // Answers a request whose record was found and is served.
  std::function<void(http::ResponseWriter&, http::IncomingRequest&, const models::Proxy&, const EntryInfo&)> forward;
  // Answers from the response cache without any blocking step, on the
  // connection's event loop (HandleAsync): true when it answered; false
  // when nothing was written and forwarding is to answer. Unset: no try.
  std::function<bool(http::ResponseWriter&, http::IncomingRequest&, const models::Proxy&, const EntryInfo&)> cached;
  // The same on the connection's event loop (HandleAsync); unset: HandleAsync
  // runs `forward` on the blocking pool.
  std::function<asio::awaitable<void>(http::AsyncResponseWriter&, http::IncomingRequest&, const models::Proxy&,
                                      const EntryInfo&)>
      forward_async;
  // Where HandleAsync runs the steps that can block (a lookup the memo does
  // not answer, ACME answers from the database, a blocking `forward`); unset:
  // they run inline.
  http::BlockingPool* blocking = nullptr;
  // Counts every finished exchange and offers it to the request log; may be null.
  ProxyMetrics* metrics = nullptr;
};

// The request fields the entry reads (defined where they are read).
struct EntryFields;

class ProxyEntry {
 public:
  explicit ProxyEntry(EntryDeps deps);

  void Handle(http::ResponseWriter& w, http::IncomingRequest& req);
  // The same as an asynchronous handler in two steps (http::AsyncStartHandler):
  // the gates and a remembered lookup on the loop, answered at once when a
  // gate answers; the rest (forwarding, steps awaited on the blocking pool)
  // in the coroutine returned.
  http::AsyncRest StartAsync(http::AsyncResponseWriter& w, http::IncomingRequest& req);
  // Both steps as one coroutine (http::AsyncHandler).
  asio::awaitable<void> HandleAsync(http::AsyncResponseWriter& w, http::IncomingRequest& req);

  const EntryDeps& deps() const { return deps_; }

 private:
  // tally: the exchange's record (null without metrics).
  void Serve(http::ResponseWriter& w, http::IncomingRequest& req, ExchangeTally* tally);
  // hook: the before-write hook of the answer being built (null: none).
  void ServeWith(http::ResponseWriter& w, http::IncomingRequest& req, ExchangeTally* tally, BeforeWriteHook* hook);
  // `forward` with the answers it builds itself held for the hook.
  void ForwardBuffered(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                       const EntryInfo& info);
  // An exchange StartAsync could not answer at once, with what it found so far.
  struct Pending;
  enum class Next : uint8_t;
  // The gates up to the remembered lookup on the loop; none when answered
  // and sent, else what is left to do.
  std::optional<Next> ServeNow(LoopAnswerWriter& gw, http::IncomingRequest& req, const EntryFields& fields,
                               EntryInfo& info, std::shared_ptr<const models::Proxy>& record, ExchangeTally* tally);
  // The record's gates and the cache, once the record is known.
  std::optional<Next> AfterLookup(LoopAnswerWriter& gw, http::IncomingRequest& req, const EntryFields& fields,
                                  const EntryInfo& info, const models::Proxy* record, ExchangeTally* tally);
  asio::awaitable<void> ServeRest(http::AsyncResponseWriter& w, http::IncomingRequest& req, Pending p);
  // The gates before the record is looked up; true when one answered.
  // `fields`: those of `req` the gates read, valid while its header map is unchanged.
  bool Gates(http::ResponseWriter& w, http::IncomingRequest& req, const EntryFields& fields, EntryInfo& info,
             ExchangeTally* tally);
  bool AnswerAcme(http::ResponseWriter& w, http::IncomingRequest& req, const std::string& host, ExchangeTally* tally);
  void Dispatch(http::ResponseWriter& w, http::IncomingRequest& req, const EntryFields& fields, const EntryInfo& info,
                ExchangeTally* tally, BeforeWriteHook* hook);
  // The gates of the record found (null: none); true when one answered.
  bool RecordGates(http::ResponseWriter& w, http::IncomingRequest& req, const EntryFields& fields,
                   const EntryInfo& info, const models::Proxy* record, ExchangeTally* tally);

  EntryDeps deps_;
  std::string alt_svc_;  // the Alt-Svc value every answer carries (the port does not change)
  // The HTTPS port alt_svc_ names, 0 without one: the fields kept per loop
  // are known by it, not by the text.
  uint64_t alt_svc_key_ = 0;
};

// The plain-text error answer (text, then a line feed).
void WritePlainError(http::ResponseWriter& w, int status, std::string_view text);
// The error body of the server core (JSON or the HTML page by Accept).
void WriteErrorPage(http::ResponseWriter& w, const http::IncomingRequest& req, int status, std::string_view message,
                    std::string_view client);

}  // namespace tolvu::proxy
