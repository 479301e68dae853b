#pragma once
// HTTP forwarding of a request whose record was found: targets in order with
// failover, the hop count and loop checks, the headers both ways, and the
// backend's answer streamed to the client.
//
// Threads: Forward is a coroutine on the event loop that owns the client's
// connection, and the exchange with the target runs on that same loop; the
// steps that can block (database reads, name lookups, a large cache fill)
// are awaited on the blocking pool. A websocket upgrade is dialled and
// pumped on the loop as well.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/time.hpp"
#include "http/async_bridge.hpp"
#include "http/async_handler.hpp"
#include "http/async_upstream.hpp"
#include "http/transport.hpp"
#include "models/proxy.hpp"
#include "proxy/decoding.hpp"
#include "proxy/entry.hpp"
#include "proxy/h3_fallback.hpp"
#include "proxy/rules.hpp"
#include "proxy/target_resolver.hpp"
#include "proxy/targets.hpp"
#include "proxy/wakeup.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

class VolumeFiles;
struct ForwardUrl;      // a target URL taken apart
struct OutgoingFields;  // outgoing fields sent without a map of their own

struct ForwardDeps {
  H3FallbackTransport* transport = nullptr;  // HTTP exchanges; unset: every target fails
  http::BlockingPool* blocking = nullptr;    // where blocking steps run; unset: inline
  store::Cache* cache = nullptr;             // health marks and remembered orders; may be null
  std::string server_header;                 // Molvex-Server
  int http_port = 80;                        // a target on one of these ports of this host is a loop
  int https_port = 443;
  std::vector<std::string> own_addresses;  // besides loopback
  TargetResolver* resolver = nullptr;      // internal names; unset: targets as configured
  ServerletWaker* waker = nullptr;         // unset: nothing is woken
  Duration wake_deadline{0};               // 0: the standard wait
  // Connect and handshake of a websocket target together.
  Duration connect_timeout = std::chrono::seconds(10);
  VolumeFiles* volumes = nullptr;  // serves a record whose only target is a volume
};

class Forwarder {
 public:
  explicit Forwarder(ForwardDeps deps);

  // Answers the request on the loop of `w`. A cache hit is the entry's own
  // step before this one (ServeCached).
  boost::asio::awaitable<void> Forward(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                       const models::Proxy& record, const EntryInfo& info);

  // Answers from the response cache when the request would be served from it
  // (no early rule answer, no loop or framing refusal) and nothing in it can
  // block; false: nothing written.
  bool ServeCached(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                   const EntryInfo& info);

  // A target naming this server on one of the proxy's own ports.
  bool IsLoopTarget(std::string_view target) const;

  // Requests waiting for a waking serverlet stop waiting and answer now.
  void Cancel();

 private:
  struct Attempt {
    http::AsyncResponseWriter& w;
    http::IncomingRequest& req;
    const models::Proxy& record;
    const EntryInfo& info;
    int hops = 0;
    std::string body;  // buffered body, or its first part when streaming
    bool streaming = false;
    bool body_sent = false;  // a streamed body went out: nothing can be sent again
    std::string_view path;   // in the request's target
    std::shared_ptr<const RulesEngine> rules;
    RuleRequest rule_req;
    std::string encoding;  // negotiated answer encoding, "" for none
    bool cacheable = false;
    // The client's first Range and Accept-Encoding values (empty: none).
    std::string_view client_range, client_accept_encoding;
  };
  struct Answer;
  struct Scratch;  // ForwardHttp's state outside its frame
  enum class PassEnd { kAnswered, kFailed, kStopping };

  // Forward is a plain function that picks one of these: the awaited chain
  // of a request stays one frame shorter. ForwardHttp makes its passes over
  // the targets (one attempt per candidate in order) in its own frame, and
  // waits for a waking serverlet between them.
  boost::asio::awaitable<void> ForwardHttp(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                           const models::Proxy& record, const EntryInfo& info);
  // Websocket upgrades and volume files.
  boost::asio::awaitable<void> ForwardOther(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                            const models::Proxy& record, const EntryInfo& info, bool upgrade);
  // The answer refusing the request before any target is tried; none: go on.
  // `framing_ok`: the fields' framing was seen to be sound already.
  std::optional<std::pair<int, std::string>> Refusal(const Attempt& a, bool framing_ok) const;
  // The request body read from the client into `a`; a failure sets `refusal`.
  boost::asio::awaitable<void> BufferBody(Attempt& a, std::optional<std::pair<int, std::string>>& refusal);
  // The rare steps of ForwardHttp, each a frame of its own only when taken:
  // candidates that need the pool to resolve (stopping sets `s.refusal`), the
  // wait for a waking serverlet after a pass that found no answer (none set
  // afterwards: another pass).
  boost::asio::awaitable<void> ResolveOnPool(const std::vector<std::string>& targets, Scratch& s);
  boost::asio::awaitable<void> AfterPass(Scratch& s, const std::vector<std::string>& targets, bool candidates_empty);

  // One exchange with a target, redirects followed (the record asks for it),
  // gzip asked for and decoded when the client asked for no encoding.
  // `loop`: a redirect pointed back at this server. `parsed`: `url` taken
  // apart already (or null).
  boost::asio::awaitable<Result<Answer>> Exchange(Attempt& a, std::string url, const ForwardUrl* parsed,
                                                  std::string method, http::Header headers,
                                                  const std::optional<std::string>& rule_body, bool& loop);
  // The request `up` of one exchange; whether gzip was asked for. Without
  // redirects to follow, the fields go out from `lean` when set (no map
  // built), else from `map`.
  Result<bool> PrepareRequest(Attempt& a, const std::string& method, const ForwardUrl& to, http::Header* map,
                              OutgoingFields* lean, const std::optional<std::string>& rule_body, bool with_body,
                              http::AsyncBodySource& rest, http::UpstreamRequest& up);
  static Answer MakeAnswer(std::unique_ptr<http::AsyncUpstreamResponse> resp, bool asked_gzip,
                           std::optional<WakeClock::time_point> deadline);
  // The answer's head for the client. True: its body goes as it came (not
  // stored, decoded or compressed), the head is written and the caller
  // copies the body; false: RelayPumped sends it (`ttl` > 0: stored).
  bool StartRelay(Attempt& a, Answer& r, Duration& ttl);
  // The answer's body to the client through compression and the cache fill;
  // true when it arrived whole.
  boost::asio::awaitable<bool> RelayPumped(Attempt& a, Answer& r, Duration ttl);
  // IsLoopTarget without blocking the loop: a name lookup runs on the pool.
  boost::asio::awaitable<Result<bool>> LoopTarget(std::string_view target);
  // How long a request waits for a waking serverlet.
  Duration WakeWait() const;
  // LoopTarget's answer; none: the pool stopped.
  boost::asio::awaitable<std::optional<bool>> LoopKnown(std::string_view target);
  // `fn` on the blocking pool (inline without one); fails when the pool stopped.
  boost::asio::awaitable<Status> Blocking(std::function<void()> fn);
  // False when cancelled.
  boost::asio::awaitable<bool> Pause(Duration d);

  ForwardDeps deps_;
  TargetHealth health_;
  int stored_answers_ = -1;  // the response cache's family in deps_.cache
  std::atomic<bool> cancelled_{false};
};

}  // namespace tolvu::proxy
