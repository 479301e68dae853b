#include "proxy/entry.hpp"

#include <algorithm>

#include "api/error_response.hpp"
#include "foundation/ids.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::proxy {
namespace {

int RetryAfterSeconds() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return 30 + static_cast<int>(rng() % 30);
}

}  // namespace

void WritePlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");  // a client that has gone needs no answer
}

void WriteErrorPage(http::ResponseWriter& w, const http::IncomingRequest& req, int status, std::string_view message,
                    std::string_view client) {
  std::string request_id = req.headers->Get("X-Request-Id");
  if (request_id.empty()) request_id = NewTimeOrderedId();
  auto body = api::RenderErrorBody(status, message, req.headers->Get("Accept"), request_id, client);
  w.header().Set("Content-Type", body.content_type);
  w.WriteHeader(status);
  (void)w.Write(body.body);  // a client that has gone needs no answer
}

void ProxyEntry::Handle(http::ResponseWriter& w, http::IncomingRequest& req) {
  if (auto st = CheckHeaderLimits(*req.headers, kEntryHeaderTotal); !st) {
    WritePlainError(w, 431, "Request Header Fields Too Large");
    return;
  }
  EntryInfo info;
  info.tls = req.tls;
  std::string forwarded_for = req.headers->Get("X-Forwarded-For");
  info.address = DecideClientAddress(req.remote_addr, forwarded_for);

  if (deps_.https_port > 0) w.header().Set("Alt-Svc", AltSvcValue(deps_.https_port));
  if (req.proto == "HTTP/1.0" && EqualsIgnoreCase(req.headers->Get("Connection"), "keep-alive"))
    w.header().Set("Connection", "keep-alive");

  auto host = NormalizeHost(req.host);
  if (!host) {
    WritePlainError(w, 400, "Bad Request: invalid host");
    return;
  }
  info.host = std::move(*host);

  const std::string& client = info.address.client;
  bool from_header = client != info.address.connection;
  bool exempt = !from_header && (client == "127.0.0.1" || client == "::1");
  if (deps_.limiter && !exempt) {
    RateDecision d = deps_.limiter->AllowRequest(client, 0);
    if (!d.allowed) {
      if (d.soft) {
        w.header().Set("Retry-After", std::to_string(RetryAfterSeconds()));
        w.header().Set("Content-Type", "text/plain");
        w.WriteHeader(429);
        (void)w.Write("429 Too Many Requests\n");  // a client that has gone needs no answer
        return;
      }
      LogDebug("Proxy: Rate limit hard limit exceeded from {}: {} - refusing connection", client, d.reason);
      (void)w.Refuse();  // an engine that cannot refuse ends the exchange with nothing written here
      return;
    }
  }

  std::string_view target = req.target;
  std::string_view raw_path = TargetPath(target);
  if (deps_.waf) {
    if (auto checker = deps_.waf->Load()) {
      if (auto ip = mesh::IpAddr::Parse(client)) {
        std::string path = DecodePath(raw_path);
        WafVerdict v =
            checker->Check(*ip, req.method, info.host, path, TargetQuery(target), req.headers->Get("User-Agent"));
        if (v.Blocks()) {
          std::string message = "Forbidden: Request was blocked by Molvex WAF";
          if (!v.description.empty())
            message += " (" + v.description + ")";
          else if (!v.reason.empty())
            message += " (" + v.reason + ")";
          WriteErrorPage(w, req, 403, message, client);
          return;
        }
      }
    }
  }

  if (raw_path.starts_with(kAcmePrefix) && AnswerAcme(w, req, info.host)) return;
  Dispatch(w, req, info);
}

bool ProxyEntry::AnswerAcme(http::ResponseWriter& w, http::IncomingRequest& req, const std::string& host) {
  std::string token(TargetPath(req.target).substr(kAcmePrefix.size()));
  if (!IsValidAcmeToken(token) || (req.method != "GET" && req.method != "HEAD") || !deps_.acme) return false;
  std::string domain = StripPort(host);
  auto answer = deps_.acme(domain, token);
  if (!answer) return false;
  w.header().Set("Content-Type", "text/plain");
  w.header().Set("Content-Length", std::to_string(answer->size()));
  w.WriteHeader(200);
  if (req.method != "HEAD") (void)w.Write(*answer);  // a client that has gone needs no answer
  LogDebug("Proxy: ACME challenge validated for domain {} (token: {})", domain, token);
  return true;
}

void ProxyEntry::Dispatch(http::ResponseWriter& w, http::IncomingRequest& req, const EntryInfo& info) {
  w.header().Set("Molvex-Cache", "BYPASS");
  std::string name = StripPort(info.host);
  std::shared_ptr<const models::Proxy> record = deps_.lookup ? deps_.lookup->Find(name) : nullptr;
  if (!record) {
    WriteErrorPage(
        w, req, 404,
        fmt::format("Not found: No matching proxy configuration found for website {} on our servers.", req.host),
        info.address.client);
    return;
  }
  if (record->enforceHttps && !info.tls) {
    w.header().Set("Location", HttpsLocation(info.host, deps_.https_port, req.target));
    w.WriteHeader(301);
    return;
  }
  std::string inactive = InactiveMessage(record->status, name);
  if (!inactive.empty()) {
    WriteErrorPage(w, req, 423, inactive, info.address.client);
    return;
  }
  if (!deps_.forward) {
    WriteErrorPage(w, req, 502, "Bad Gateway: forwarding is not available", info.address.client);
    return;
  }
  deps_.forward(w, req, *record, info);
}

}  // namespace tolvu::proxy
