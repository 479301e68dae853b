#include "api/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "api/object_pool.hpp"
#include "foundation/strings.hpp"

namespace tolvu::api {
namespace {

ObjectPool<Request>& Pool() {
  static ObjectPool<Request> pool;
  return pool;
}

// A reader over kept body bytes; closing it leaves the bytes for the next reader.
class KeptBodyReader final : public http::BodyReader {
 public:
  explicit KeptBodyReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), bytes_->size() - pos_);
    if (n) std::memcpy(buf.data(), bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct ParsedTarget {
  std::string scheme, authority, path, raw_query;
};

ParsedTarget ParseTarget(std::string_view t) {
  ParsedTarget p;
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (!t.starts_with('/')) {
    // Absolute form: scheme "://" authority path.
    auto colon = t.find("://");
    if (colon != std::string_view::npos && colon > 0) {
      bool scheme_ok = true;
      for (char c : t.substr(0, colon))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme_ok = false;
      if (scheme_ok) {
        p.scheme = AsciiLower(t.substr(0, colon));
        t = t.substr(colon + 3);
        auto end = t.find_first_of("/?");
        p.authority = std::string(t.substr(0, end));
        t = end == std::string_view::npos ? std::string_view() : t.substr(end);
      }
    }
  }
  auto q = t.find('?');
  if (q != std::string_view::npos) {
    p.raw_query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  p.path = std::string(t);
  return p;
}

std::string PortOfAuthority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close > colon) return {};
  }
  return std::string(authority.substr(colon + 1));
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> SplitHostFromAddress(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    if (addr.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  return std::string(addr.substr(0, colon));
}

QueryValues ParseQueryString(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

void RequestReleaser::operator()(Request* r) const {
  if (!r) return;
  if (!r->pooled_) {
    delete r;
    return;
  }
  r->Reset();
  Pool().Give(std::unique_ptr<Request>(r));
}

void Request::Reset() {
  method.clear();
  url.clear();
  path.clear();
  headers.reset();  // dropped, never cleared under another holder
  host.clear();
  proto.clear();
  scheme.clear();
  port.clear();
  client_ip.clear();
  connection_kind.clear();
  raw = nullptr;
  explicit_port_ = false;
  query_.reset();
  body_bytes_.reset();
  body_reader_.reset();
  body_error_.reset();
}

void Request::Fill(http::IncomingRequest* in) {
  if (!in) {
    headers = std::make_shared<http::Header>();
    query_.emplace();
    return;
  }
  method = in->method;
  url = in->target;
  auto target = ParseTarget(in->target);
  path = PathUnescape(target.path).value_or(target.path);
  headers = in->headers ? in->headers : std::make_shared<http::Header>();
  if (!in->headers) in->headers = headers;
  host = in->host;
  proto = in->proto;
  scheme = target.scheme;
  port = PortOfAuthority(target.authority);
  explicit_port_ = !port.empty();
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (!in->remote_addr.empty()) client_ip = SplitHostFromAddress(in->remote_addr).value_or(in->remote_addr);
  raw = in;
  body_reader_ = in->body;
}

Result<RequestHandle> AcquireRequest(http::IncomingRequest* in) {
  RequestHandle r(Pool().Take().release());
  r->Reset();
  r->pooled_ = true;
  r->Fill(in);
  return r;
}

Result<RequestHandle> AcquireProxyRequest(http::IncomingRequest* in) { return AcquireRequest(in); }

void Request::SetScheme(std::string value) {
  scheme = std::move(value);
  if (!explicit_port_) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

RequestHandle Request::Clone() const {
  RequestHandle c(new Request());
  c->pooled_ = false;
  c->method = method;
  c->url = url;
  c->path = path;
  c->host = host;
  c->proto = proto;
  c->scheme = scheme;
  c->port = port;
  c->explicit_port_ = explicit_port_;
  c->client_ip = client_ip;
  c->connection_kind = connection_kind;
  c->headers = headers ? std::make_shared<http::Header>(*headers) : std::make_shared<http::Header>();
  c->query_ = query_ ? *query_ : QueryValues{};
  c->body_bytes_ = std::make_shared<const std::string>(body_bytes_ ? *body_bytes_ : std::string());
  return c;
}

std::string Request::String() const { return fmt::format("{} {} {}", method, url, proto); }

Result<std::string_view> Request::Body(std::optional<int64_t> max_size) {
  if (body_bytes_) return std::string_view(*body_bytes_);
  if (body_error_) return Fail(*body_error_);
  if (!body_reader_) return std::string_view();
  int64_t limit = max_size && *max_size > 0 ? *max_size : kDefaultBodyLimit;
  if (raw && raw->content_length > limit) {
    // Declared too large: refuse without reading it.
    body_error_ = Error(fmt::format("request body exceeds maximum size of {} bytes", limit));
    return Fail(*body_error_);
  }
  std::string data;
  if (raw && raw->content_length > 0 && raw->content_length <= limit)
    data.reserve(static_cast<size_t>(raw->content_length));
  char buf[65536];
  while (static_cast<int64_t>(data.size()) <= limit) {
    size_t want = std::min<int64_t>(sizeof(buf), limit + 1 - static_cast<int64_t>(data.size()));
    auto n = body_reader_->Read(std::span<char>(buf, want));
    if (!n) {
      body_error_ = n.error().Wrap("failed to read request body: ");
      return Fail(*body_error_);
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (static_cast<int64_t>(data.size()) > limit) {
    body_error_ = Error(fmt::format("request body exceeds maximum size of {} bytes", limit));
    return Fail(*body_error_);
  }
  body_bytes_ = std::make_shared<const std::string>(std::move(data));
  body_reader_ = std::make_shared<KeptBodyReader>(body_bytes_);
  return std::string_view(*body_bytes_);
}

std::shared_ptr<http::BodyReader> Request::BodyReader() const {
  if (body_bytes_) return std::make_shared<KeptBodyReader>(body_bytes_);
  if (body_reader_) return body_reader_;
  return std::make_shared<KeptBodyReader>(std::make_shared<const std::string>());
}

void Request::SetBody(std::string bytes) {
  body_bytes_ = std::make_shared<const std::string>(std::move(bytes));
  body_reader_ = std::make_shared<KeptBodyReader>(body_bytes_);
  body_error_.reset();
}

void Request::SetBodyReader(std::shared_ptr<http::BodyReader> reader) {
  body_reader_ = std::move(reader);
  body_bytes_.reset();
  body_error_.reset();
}

void Request::ReleaseBufferedBody() {
  body_bytes_.reset();
  body_reader_.reset();
}

std::string Request::GetHeader(std::string_view name) const { return headers ? headers->Get(name) : std::string(); }
void Request::SetHeader(std::string_view name, std::string value) {
  if (!headers) headers = std::make_shared<http::Header>();
  headers->Set(name, std::move(value));
}
void Request::AddHeader(std::string_view name, std::string value) {
  if (!headers) headers = std::make_shared<http::Header>();
  headers->Add(name, std::move(value));
}
void Request::DelHeader(std::string_view name) {
  if (headers) headers->Del(name);
}

QueryValues& Request::EnsureQuery() {
  if (!query_) {
    auto q = url.find('?');
    std::string_view raw_query;
    if (q != std::string::npos) {
      raw_query = std::string_view(url).substr(q + 1);
      raw_query = raw_query.substr(0, raw_query.find('#'));
    }
    query_ = ParseQueryString(raw_query);
  }
  return *query_;
}

const QueryValues& Request::Query() { return EnsureQuery(); }

std::string Request::GetQuery(std::string_view name) {
  auto& q = EnsureQuery();
  auto it = q.find(name);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}
void Request::SetQuery(std::string_view name, std::string value) {
  auto& v = EnsureQuery()[std::string(name)];
  v.clear();
  v.push_back(std::move(value));
}
void Request::AddQuery(std::string_view name, std::string value) {
  EnsureQuery()[std::string(name)].push_back(std::move(value));
}
void Request::DelQuery(std::string_view name) {
  auto& q = EnsureQuery();
  if (auto it = q.find(name); it != q.end()) q.erase(it);
}

std::string Request::GetRealIP() const {
  std::string xff = GetForwardedFor();
  if (!xff.empty()) {
    std::string first(Trim(std::string_view(xff).substr(0, xff.find(','))));
    if (!first.empty()) return first;
  }
  return client_ip;
}

}  // namespace tolvu::api
