#pragma once
// HTTP forwarding of a request whose record was found: targets in order with
// failover, the hop count and loop checks, the headers both ways, and the
// backend's answer streamed to the client.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/time.hpp"
#include "http/transport.hpp"
#include "http/upstream.hpp"
#include "models/proxy.hpp"
#include "proxy/decoding.hpp"
#include "proxy/entry.hpp"
#include "proxy/rules.hpp"
#include "proxy/target_resolver.hpp"
#include "proxy/targets.hpp"
#include "proxy/wakeup.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

class VolumeFiles;

struct ForwardDeps {
  http::UpstreamPool* pool = nullptr;
  store::Cache* cache = nullptr;  // health marks and remembered orders; may be null
  std::string server_header;      // Molvex-Server
  int http_port = 80;             // a target on one of these ports of this host is a loop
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
  explicit Forwarder(ForwardDeps deps) : deps_(std::move(deps)), health_(deps_.cache) {}

  void Forward(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record, const EntryInfo& info);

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
  struct Context {
    http::ResponseWriter& w;
    http::IncomingRequest& req;
    const models::Proxy& record;
    const EntryInfo& info;
  };
  struct Attempt {
    Context ctx;
    int hops = 0;
    std::string body;  // buffered body, or its first part when streaming
    bool streaming = false;
    bool body_sent = false;  // a streamed body went out: nothing can be sent again
    std::string path;
    std::shared_ptr<const RulesEngine> rules;
    RuleRequest rule_req;
    std::string encoding;  // negotiated answer encoding, "" for none
    bool cacheable = false;
    std::string cache_key;
  };
  // The backend's answer as the client gets it.
  struct Answer {
    std::unique_ptr<http::UpstreamResponse> resp;
    std::unique_ptr<GzipBodyReader> gzip;  // set: the body is handed on decoded
    int64_t content_length = -1;
    std::optional<WakeClock::time_point> deadline;  // the whole exchange's limit, when it has one
    Result<size_t> Read(std::span<char> buf);
  };
  // One exchange with a target: redirects followed when the record asks for
  // it, gzip asked for and decoded when the client asked for no encoding.
  // `loop`: a redirect pointed back at this server.
  Result<Answer> Exchange(Attempt& a, std::string url, std::string method, http::Header headers,
                          const std::optional<std::string>& rule_body, bool& loop);
  // One attempt per candidate in order; true when the request was answered.
  bool Pass(Attempt& a, const std::vector<std::string>& candidates, std::string& last_error);
  // False when cancelled.
  bool Pause(Duration d);

  ForwardDeps deps_;
  TargetHealth health_;
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  bool cancelled_ = false;
};

}  // namespace tolvu::proxy
