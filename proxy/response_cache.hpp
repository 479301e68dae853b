#pragma once
// The proxy's response cache on the process Cache: GET answers kept for as
// long as their Cache-Control allows, one entry per host, URI and negotiated
// encoding, served later without a backend, with 304 for conditional
// requests, and purged per host or per host and path.
//
// An entry is two Cache values with one lifetime: "pbody:" + key (the body,
// written first) and "pmeta:" + key (status and headers, written last), so a
// half-written answer is never found. Bodies up to 256 KiB are stored in one
// piece; longer ones pass chunk by chunk to a writer thread that feeds the
// Cache's streamed store, which keeps the value only when the stream ended
// regularly (a client gone or a backend reset fails the stream).
//
// Ownership: the Cache must outlive every fill and every hit being served.
// Threads: all functions may run concurrently; one CacheFill serves one
// answer on one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/transport.hpp"
#include "proxy/answer.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

inline constexpr int64_t kCacheSmallBody = 262144;

// "pcache:" + host + path + request URI + "|encoding=" + encoding.
std::string ResponseCacheKey(std::string_view host, std::string_view path, std::string_view request_uri,
                             std::string_view encoding);
// The same key appended to `out`.
void AppendResponseCacheKey(std::string& out, std::string_view host, std::string_view path,
                            std::string_view request_uri, std::string_view encoding);

// The lifetime Cache-Control allows (s-maxage over max-age; no-cache,
// no-store and private give zero); zero means not stored.
Duration CacheTtlFromHeaders(const http::Header& headers);

// Whether the request may be answered from or stored in the cache at all:
// GET without Range.
bool IsCacheableRequest(std::string_view method, const http::Header& request_headers);

// The lifetime an answer may be stored for, zero when it must not be: no
// lifetime, Set-Cookie, a Vary on anything but Accept-Encoding (the key
// holds only the encoding), a partial answer, or an answer to a request with
// Authorization that Cache-Control does not declare shareable.
Duration StorableLifetime(int status, const http::Header& answer_headers, const http::Header& request_headers);

struct CachedResponseMeta {
  int status = 200;
  http::Header::Map headers;
  int64_t size = -1;  // body bytes, -1 when unknown
};

// Registers the metadata record with the Cache's codecs (spill and snapshot); idempotent.
void RegisterResponseCacheTypes();

// The metadata of a complete entry, or null.
std::shared_ptr<const CachedResponseMeta> LookupCached(store::Cache& cache, std::string_view key);

// The entries' metadata as a Cache key family grouped by host (see
// Cache::WatchFamily); -1 when the cache watches too many families.
int WatchStoredAnswers(store::Cache& cache);
// False only when no answer was ever stored under a key of this host and
// path (the path of the request target): the lookup would miss.
bool MayHoldAnswers(const store::Cache& cache, int family, std::string_view host, std::string_view path);

// Answers the request from the entry: 304 by ETag or date, else the cached
// head with Molvex-Cache "HIT" and the body. When the body is gone (expired
// or evicted apart from the metadata) the entry is forgotten, nothing is
// written and the result is false: the backend is to answer.
bool ServeFromCache(http::ResponseWriter& w, const http::IncomingRequest& req, store::Cache& cache,
                    const CachedResponseMeta& meta, std::string_view key);

// Collects one answer's client bytes and stores the entry when the body
// ended regularly; otherwise nothing is stored.
class CacheFill final : public AnswerSink {
 public:
  CacheFill(store::Cache& cache, std::string key, Duration ttl);
  ~CacheFill() override;
  // The head as the client gets it (Content-Length and Molvex-Cache are not kept).
  void Start(int status, const http::Header& headers);
  void Append(std::string_view bytes) override;
  void Finish(bool complete) override;
  bool stored() const { return stored_; }

 private:
  struct Pipe;
  void StartWriter();
  void StopWriter(bool complete);
  store::Cache& cache_;
  std::string key_;
  Duration ttl_;
  CachedResponseMeta meta_;
  bool started_ = false;
  bool failed_ = false;
  bool stored_ = false;
  std::string memory_;
  std::shared_ptr<Pipe> pipe_;
  std::thread writer_;
  Status written_;
};

// Removes entries (metadata and body): host "" -> all; path "" -> every host
// whose name begins with `host`; both -> every key form (query, encoding,
// port) of that host and path. Returns how many Cache keys went.
size_t PurgeResponseCache(store::Cache& cache, std::string_view host, std::string_view path);

// An HTTP date in any of the three forms (IMF-fixdate, RFC 850, asctime).
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace tolvu::proxy
