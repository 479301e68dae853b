/*
 * Decides how long an answer may be kept, stores it, finds it again and purges it. Serving starts
 * with LookupCached, which reads only the metadata; ServeFromCache then opens the body and either
 * answers or reports a miss. Storing runs through a CacheFill in the fixed order Start, Append,
 * Finish: short bodies gather in memory, longer ones cross a Pipe to a thread that feeds the
 * Cache. Lookup, fill and purge all depend on the same key text, so a change to its layout has to
 * reach each of them.
 */
#include "proxy/response_cache.hpp"

#include <time.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

// EntryKey needs both prefixes to have one length, and ServeFromCache turns a body key into its
// metadata key by overwriting the prefix in place.
constexpr std::string_view kMetaPrefix = "pmeta:";
constexpr std::string_view kBodyPrefix = "pbody:";
// PurgeResponseCache spells this text out again; the two must stay equal or a purge finds nothing.
constexpr std::string_view kKeyHead = "pcache:";

// Names never kept with an entry nor sent from one: framing, hop-by-hop and
// what every answer gets anew.
bool SkippedName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive",     "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Te",
      "Trailer",    "Content-Length", "Molvex-Cache",     "Server-Timing",     "Alt-Svc",
  };
  for (auto n : kNames)
    if (EqualsIgnoreCase(n, name)) return true;
  return false;
}

// The whole text must be a number: "60" gives 60, while "", "60s" and a value too large for 64
// bits give 0, which the callers read as no lifetime.
int64_t ParseDirectiveNumber(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

// Any Cache-Control line naming the directive (ignoring case).
bool HasDirective(const http::Header& h, std::string_view directive) {
  if (const auto* values = h.Values("Cache-Control")) {
    for (const auto& v : *values)
      for (std::string_view part : Split(v, ',')) {
        // The name ends at '=', so a directive with an argument counts too: private="Set-Cookie"
        // is found as "private".
        part = Trim(part);
        std::string_view name = part.substr(0, part.find('='));
        if (EqualsIgnoreCase(Trim(name), directive)) return true;
      }
  }
  return false;
}

Json MetaToJson(const CachedResponseMeta& m) {
  Json headers = Json::object();
  for (const auto& [name, values] : m.headers) headers[name] = values;
  return Json{{"status", m.status}, {"headers", headers}, {"size", m.size}};
}

// Status and headers are required and one bad header value rejects the whole record. A missing
// size keeps the default -1, and ServeFromCache then sends no Content-Length.
Result<CachedResponseMeta> MetaFromJson(const Json& j) {
  if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer() || !j.contains("headers") ||
      !j["headers"].is_object())
    return Fail("malformed cached response metadata");
  CachedResponseMeta m;
  m.status = j["status"].get<int>();
  if (j.contains("size") && j["size"].is_number_integer()) m.size = j["size"].get<int64_t>();
  for (const auto& [name, values] : j["headers"].items()) {
    if (!values.is_array()) return Fail("malformed cached response metadata");
    auto& out = m.headers[name];
    for (const auto& v : values) {
      if (!v.is_string()) return Fail("malformed cached response metadata");
      out.push_back(v.get<std::string>());
    }
  }
  return m;
}

}  // namespace

void AppendResponseCacheKey(std::string& out, std::string_view host, std::string_view path,
                            std::string_view request_uri, std::string_view encoding) {
  // Asked for every GET: the parts are copied in one step, not six appends.
  constexpr std::string_view kEncoding = "|encoding=";
  // Host "a.com", path "/x", URI "/x?q=1" and encoding "gzip" give
  // "pcache:a.com/x/x?q=1|encoding=gzip". The path stands there twice, which PurgeResponseCache
  // counts on. No part may point into `out`, because growing it can move its text.
  const std::string_view parts[] = {kKeyHead, host, path, request_uri, kEncoding, encoding};
  const size_t at = out.size();
  size_t end = at;
  for (std::string_view part : parts) end += part.size();
  // The end from here, not the callback's size (see AssignInPlace).
  out.resize_and_overwrite(end, [&](char* p, size_t) {
    char* q = p + at;
    for (std::string_view part : parts) {
      // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
      if (!part.empty()) std::memcpy(q, part.data(), part.size());
      q += part.size();
    }
    return end;
  });
}

std::string ResponseCacheKey(std::string_view host, std::string_view path, std::string_view request_uri,
                             std::string_view encoding) {
  std::string key;
  AppendResponseCacheKey(key, host, path, request_uri, encoding);
  return key;
}

Duration CacheTtlFromHeaders(const http::Header& headers) {
  std::string_view cc = headers.GetView("Cache-Control");
  if (cc.empty()) return Duration(0);
  // -1 marks a directive that was not given, so a given zero still counts: "s-maxage=0,
  // max-age=60" yields zero, and "max-age=60, s-maxage=300" yields 300 s in either order.
  int64_t s_maxage = -1, max_age = -1;
  for (std::string_view part : Split(cc, ',')) {
    part = Trim(part);
    if (part.starts_with("s-maxage=")) {
      s_maxage = ParseDirectiveNumber(part.substr(9));
    } else if (part.starts_with("max-age=")) {
      max_age = ParseDirectiveNumber(part.substr(8));
    } else if (part == "no-cache" || part == "no-store" || part == "private") {
      // Leaves at once, so one of these overrides a lifetime wherever it stands in the list.
      return Duration(0);
    }
  }
  if (s_maxage >= 0) return std::chrono::seconds(s_maxage);
  if (max_age >= 0) return std::chrono::seconds(max_age);
  return Duration(0);
}

bool IsCacheableRequest(std::string_view method, const http::Header& request_headers) {
  return method == "GET" && !request_headers.Has("Range");
}

Duration StorableLifetime(int status, const http::Header& answer, const http::Header& request) {
  Duration ttl = CacheTtlFromHeaders(answer);
  if (ttl <= Duration(0)) return Duration(0);
  if (status == 206 || answer.Has("Set-Cookie")) return Duration(0);
  // CacheTtlFromHeaders compares these words exactly, so "Private" or private="Set-Cookie" gets
  // past it; HasDirective ignores case and arguments and catches them here.
  if (HasDirective(answer, "private") || HasDirective(answer, "no-store")) return Duration(0);
  if (const auto* vary = answer.Values("Vary")) {
    for (const auto& v : *vary)
      for (std::string_view part : Split(v, ',')) {
        part = Trim(part);
        // "Vary: *" ends here as well, while an empty part from a stray comma is passed over.
        if (!part.empty() && !EqualsIgnoreCase(part, "Accept-Encoding")) return Duration(0);
      }
  }
  // One user's authorized answer is not for everyone unless the origin says it is shared.
  if (request.Has("Authorization") && !HasDirective(answer, "public") && !HasDirective(answer, "s-maxage"))
    return Duration(0);
  return ttl;
}

void RegisterResponseCacheTypes() {
  store::RegisterCacheType<CachedResponseMeta>("proxy.CachedResponseMeta", MetaToJson, MetaFromJson);
}

namespace {

// The Cache keys of an entry, built in one buffer per thread (no allocation
// per request once it has grown): the prefixes have the same length. Only
// for code that does not suspend while it holds the key.
std::string& EntryKey(std::string_view prefix, std::string_view key) {
  static_assert(kBodyPrefix.size() == kMetaPrefix.size());
  // The next call on this thread overwrites the text, whichever prefix it asks for, so two keys
  // cannot be held at once and `key` must not be a view of this buffer.
  thread_local std::string buf;
  buf.assign(prefix);
  buf += key;
  return buf;
}

}  // namespace

std::shared_ptr<const CachedResponseMeta> LookupCached(store::Cache& cache, std::string_view key) {
  return cache.GetObject<CachedResponseMeta>(EntryKey(kMetaPrefix, key));
}

// Only metadata keys are watched. What follows the prefix "pmeta:pcache:" begins with the host,
// which is what MayHoldAnswers passes as the group.
int WatchStoredAnswers(store::Cache& cache) {
  return cache.WatchFamily(std::string(kMetaPrefix) + std::string(kKeyHead));
}

bool MayHoldAnswers(const store::Cache& cache, int family, std::string_view host, std::string_view path) {
  // The family groups a key by its text up to the first '/': the host, when
  // the host has none and the path starts with one.
  if (!path.starts_with('/') || host.find('/') != std::string_view::npos) return true;
  return cache.MayHoldGroup(family, host);
}

// The result is in seconds since 1970, UTC: "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(Trim(text));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, since a failed attempt may have filled some of the fields.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The format must use up the whole text; a date with anything after it is refused.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

namespace {

// Can point to an empty string, so callers test for that themselves, while RequestValue turns an
// empty first value into null. The pointer is valid only as long as `meta` is unchanged.
const std::string* FirstValue(const CachedResponseMeta& meta, std::string_view name) {
  auto it = meta.headers.find(name);
  return it == meta.headers.end() || it->second.empty() ? nullptr : &it->second.front();
}

const std::string* RequestValue(const http::IncomingRequest& req, std::string_view name) {
  const auto* values = req.headers->Values(name);
  return values && !values->empty() && !values->front().empty() ? &values->front() : nullptr;
}

void WriteNotModified(http::ResponseWriter& w, const CachedResponseMeta& meta) {
  for (std::string_view name : {"Cache-Control", "Etag", "Last-Modified", "Vary", "Expires"}) {
    if (const std::string* v = FirstValue(meta, name)) w.header().Set(name, *v);
  }
  w.header().Set("Molvex-Cache", "HIT");
  w.WriteHeader(304);
}

}  // namespace

bool ServeFromCache(http::ResponseWriter& w, const http::IncomingRequest& req, store::Cache& cache,
                    const CachedResponseMeta& meta, std::string_view key) {
  // Both conditions are settled before the body is opened, because a 304 needs nothing but the
  // metadata.
  const std::string* etag = FirstValue(meta, "Etag");
  const std::string* inm = RequestValue(req, "If-None-Match");
  if (inm && etag && !etag->empty() && (*inm == *etag || *inm == "*")) {
    WriteNotModified(w, meta);
    return true;
  }
  const std::string* ims = RequestValue(req, "If-Modified-Since");
  const std::string* lm = FirstValue(meta, "Last-Modified");
  if (ims && lm && !lm->empty()) {
    auto since = ParseHttpDate(*ims), modified = ParseHttpDate(*lm);
    // Equal times count as unchanged. If either date cannot be read, the full answer is sent.
    if (since && modified && *modified <= *since) {
      WriteNotModified(w, meta);
      return true;
    }
  }

  std::string& entry_key = EntryKey(kBodyPrefix, key);
  // Past the next branch exactly one of the two is set: `bytes` for a body the Cache hands over in
  // one piece, `reader` for one it streams.
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<store::ByteReader> reader;
  if (auto v = cache.Get(entry_key); v && v->AsBytes()) {
    bytes = v->BytesPtr();
  } else if (auto r = cache.StreamingGet(entry_key)) {
    reader = std::move(r);
  } else {
    // The body expired or was evicted apart from its metadata: forget the entry and let the backend answer.
    LogDebug("Proxy: Failed to open cache reader for {}", key);
    // Rewrites "pbody:" to "pmeta:" in the same buffer, so the key that is deleted is the
    // metadata's.
    entry_key.replace(0, kMetaPrefix.size(), kMetaPrefix);
    (void)cache.Delete(entry_key);  // absent already is as good
    return false;
  }
  // The stored names are canonical already: straight into the map, replacing.
  auto& head = w.header();
  for (const auto& [name, values] : meta.headers) {
    if (SkippedName(name)) continue;
    // Replaces values already set under this name; headers the entry does not have stay as they
    // are.
    head.At(name) = values;
  }
  w.header().Set("Molvex-Cache", "HIT");
  if (bytes) {
    w.header().Set("Content-Length", std::to_string(bytes->size()));
    w.WriteHeader(meta.status);
    if (req.method == "HEAD") return true;
    // The head has gone out by now, so a failed body is only logged and the result stays true: the
    // backend could not answer this request any more.
    if (auto st = w.SendBody(http::SharedBytesBody(std::move(bytes))); !st)
      LogDebug("Proxy: Error streaming cached response body after 0 bytes: {}", st.error());
    return true;
  }
  if (meta.size >= 0) w.header().Set("Content-Length", std::to_string(meta.size));
  w.WriteHeader(meta.status);
  // A local file read a piece at a time as the client takes it: no worker waits on a slow client.
  auto body = http::GeneratorBody([reader](std::span<char> buf) -> Result<size_t> { return reader->Read(buf); });
  // The generator holds its own reference to the reader, so the source lives as long as the body
  // does.
  if (auto st = w.SendBody(std::move(body)); !st)
    LogDebug("Proxy: Error streaming cached response body after 0 bytes: {}", st.error());
  return true;
}

// One chunk at a time from the pump to the writer thread: the pump waits
// until the writer took the previous chunk.
struct CacheFill::Pipe final : store::ByteReader {
  // Guards all the fields below, which the pump and the writer thread share.
  std::mutex mu;
  std::condition_variable cv;
  std::string chunk;
  // Bytes of `chunk` already read. pos >= chunk.size() means the slot is free, which also holds at
  // the start, so the first Push does not wait.
  size_t pos = 0;
  bool closed = false;       // no more chunks
  bool failed = false;       // the stream ends with an error
  bool reader_gone = false;  // the writer stopped reading

  // False once the writer has stopped reading.
  bool Push(std::string_view bytes) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pos >= chunk.size() || reader_gone; });
    if (reader_gone) return false;
    // The bytes are copied, so the caller's view may end when Push returns. An empty chunk leaves
    // the slot free, and Read goes on waiting instead of reporting the end.
    chunk.assign(bytes);
    pos = 0;
    cv.notify_all();
    return true;
  }
  void Close(bool with_error) {
    std::unique_lock lk(mu);
    // A regular end waits until the last chunk has been read. A failed one does not wait, as its
    // unread bytes are worthless.
    if (!with_error) cv.wait(lk, [&] { return pos >= chunk.size() || reader_gone; });
    closed = true;
    failed = with_error;
    cv.notify_all();
  }
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pos < chunk.size() || closed; });
    // Tested before the data, so that a failed stream never passes for a shorter whole one.
    if (failed) return Fail("response body incomplete");
    // Closed with nothing left: zero bytes tell the Cache that the stream ended regularly.
    if (pos >= chunk.size()) return size_t{0};
    size_t n = std::min(buf.size(), chunk.size() - pos);
    std::copy_n(chunk.data() + pos, n, buf.data());
    pos += n;
    // A chunk of 10 bytes read through a buffer of 4 goes out as 4, 4 and 2, and only the last
    // read wakes the pump.
    if (pos >= chunk.size()) cv.notify_all();
    return n;
  }
  // Releases a Push or Close that would otherwise wait forever for a reader that has returned
  // early.
  void Gone() {
    std::lock_guard lk(mu);
    reader_gone = true;
    cv.notify_all();
  }
};

CacheFill::CacheFill(store::Cache& cache, std::string key, Duration ttl)
    : cache_(cache), key_(std::move(key)), ttl_(ttl) {}

CacheFill::~CacheFill() {
  // A fill dropped before Finish still has its thread running, and destroying a joinable
  // std::thread ends the process. The stream is failed so that the partial body is not kept.
  if (writer_.joinable()) StopWriter(false);
}

void CacheFill::Start(int status, const http::Header& headers) {
  meta_.status = status;
  meta_.size = 0;
  for (const auto& [name, values] : headers)
    if (!SkippedName(name)) meta_.headers[name] = values;
  started_ = true;
}

void CacheFill::StartWriter() {
  pipe_ = std::make_shared<Pipe>();
  // The thread uses this object's key, lifetime and cache and sets written_, so it has to be
  // joined before the object goes, and written_ may be read only after the join.
  writer_ = std::thread([this, pipe = pipe_] {
    written_ = cache_.StreamingSet(std::string(kBodyPrefix) + key_, *pipe, ttl_);
    pipe->Gone();
  });
}

void CacheFill::StopWriter(bool complete) {
  // Closing must come before the join: the thread may be waiting in Read for a chunk or for the
  // end.
  pipe_->Close(!complete);
  writer_.join();
}

void CacheFill::Append(std::string_view bytes) {
  if (failed_ || !started_) return;
  meta_.size += static_cast<int64_t>(bytes.size());
  // The limit is inclusive: 262000 bytes held plus 144 new ones make 262144 and stay in memory;
  // one byte more starts the writer. Once there is a pipe, everything goes through it.
  if (!pipe_ && memory_.size() + bytes.size() <= static_cast<size_t>(kCacheSmallBody)) {
    memory_.append(bytes);
    return;
  }
  if (!pipe_) {
    StartWriter();
    // The bytes gathered so far go first, which keeps the body in order.
    if (!pipe_->Push(memory_)) failed_ = true;
    memory_.clear();
    // clear() alone would keep the buffer allocated for the rest of a long answer.
    memory_.shrink_to_fit();
  }
  if (!failed_ && !pipe_->Push(bytes)) failed_ = true;
}

// To be called once, after the last Append: it joins the thread and moves the body and the
// metadata out of this object.
void CacheFill::Finish(bool complete) {
  bool ok = complete && started_ && !failed_;
  if (pipe_) {
    StopWriter(ok);
    // The Cache can still fail after it has read every chunk, so its own result is checked before
    // the metadata is written.
    if (ok && !written_) {
      LogError("Proxy - Failed to cache response body: {}", written_.error());
      ok = false;
    }
  } else if (ok) {
    cache_.Set(std::string(kBodyPrefix) + key_, store::CacheValue::Binary(std::move(memory_)), ttl_);
  }
  if (!ok) {
    LogDebug("Proxy - Response not cached: the body did not arrive whole");
    return;
  }
  // An estimate of the record's memory: a fixed 256 plus name and value for each header value, so
  // "Etag" with a 10-byte value adds 14. It must be summed before meta_ is moved away below.
  int64_t size_hint = 256;
  for (const auto& [n, vs] : meta_.headers)
    for (const auto& v : vs) size_hint += static_cast<int64_t>(n.size() + v.size());
  cache_.Set(std::string(kMetaPrefix) + key_, store::CacheValue::Object(std::move(meta_), size_hint), ttl_);
  stored_ = true;
}

size_t PurgeResponseCache(store::Cache& cache, std::string_view host, std::string_view path) {
  // Metadata and body are separate keys, so a complete entry adds two to the count.
  auto both = [&](const std::string& rest) {
    return cache.DeleteByPrefix(std::string(kMetaPrefix) + rest) +
           cache.DeleteByPrefix(std::string(kBodyPrefix) + rest);
  };
  if (host.empty()) return both("pcache:");
  std::string h = AsciiLower(host);
  // Nothing closes the prefix after the host, so "a.com" also takes "a.com:8443" and
  // "a.community".
  if (path.empty()) return both("pcache:" + h);
  // The host as given and every host:port it was asked for with.
  std::set<std::string> hosts = {h};
  std::string with_port = std::string(kMetaPrefix) + "pcache:" + h + ":";
  for (const auto& item : cache.ListByPrefix(with_port)) {
    std::string_view rest = std::string_view(item.key).substr(with_port.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // For "pmeta:pcache:a.com:8443/x/x|encoding=" the rest is "8443/x/x|encoding=": four digits
    // and then '/', so "a.com:8443" joins the set, once however many entries it has.
    if (digits > 0 && digits < rest.size() && rest[digits] == '/')
      hosts.insert(h + ":" + std::string(rest.substr(0, digits)));
  }
  size_t n = 0;
  for (const auto& each : hosts) {
    // The path is doubled as in the key. For "/x" this takes "/x/x?q=1..." and "/x/x|encoding=..."
    // but not "/x/y/x/y|encoding=...".
    std::string base = "pcache:" + each + std::string(path) + std::string(path);
    // The request URI ends at the query or at the encoding: nothing under a longer path goes.
    n += both(base + "?") + both(base + "|encoding=");
  }
  return n;
}

}  // namespace tolvu::proxy
