/*
 * Talks to the cloud control plane: each call builds a URL under base_url_, passes it through Send
 * and judges the HTTP status itself, since Send fails only when no usable answer arrived. Join
 * identifies itself by the join token in its body, whereas the other calls need token_ and send it
 * as a bearer header. CheckConnection folds every failure into false; the rest return errors
 * prefixed with the step that failed. Server records in answers go through ParseCloudServer.
 */
#include "plugins/cloud/cloud_client.hpp"

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "net/https_client.hpp"

namespace tolvu::plugins::cloud {
namespace {

// Control-plane answers are small records; anything larger is refused.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// A missing key and a null both give an empty string; only a value of another type is an error.
Result<std::string> StringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("\"{}\" is not a string", key);
  return it->get<std::string>();
}

// Missing or null gives no time at all, while text that does not parse is an error naming the key.
Result<std::optional<Time>> TimeMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<Time>();
  if (!it->is_string()) return Failf("\"{}\" is not a time text", key);
  auto t = Time::ParseRfc3339(it->get<std::string>());
  if (!t) return Failf("\"{}\": {}", key, t.error().message());
  return std::optional<Time>(*t);
}

}  // namespace

// Every key is written even when its value is empty. The object carries three tokens, which is why
// Join logs the URL and not this body.
Json CloudJoinRequest::ToJson() const {
  Json j = Json::object();
  j["joinToken"] = joinToken;
  j["apiHost"] = apiHost;
  j["apiPort"] = apiPort;
  j["apiToken"] = apiToken;
  j["clusterHost"] = clusterHost;
  j["clusterPort"] = clusterPort;
  j["clusterToken"] = clusterToken;
  return j;
}

// The colon form is tried first, so an id may itself hold dashes: "a-b:c" gives "a-b". Without a
// colon, exactly one dash is needed: "srv1-abc" gives "srv1", but "a-b-c" gives "".
std::string ServerIdFromJoinToken(std::string_view token) {
  auto colon = Split(token, ':');
  if (colon.size() == 2 && !colon[0].empty()) return std::string(colon[0]);
  auto dash = Split(token, '-');
  if (dash.size() == 2) return std::string(dash[0]);
  return "";
}

// Keeps the unreserved characters of a URL and percent-encodes every other byte, so an id cannot
// add a path level or a query: "a/b c" becomes "a%2Fb%20c".
std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // The unsigned type matters: a byte above 127 in a signed char would format as a negative number
  // instead of two hex digits.
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // "." and ".." are unreserved but still mean something to a path.
  if (out == "." || out == "..") {
    std::string dots;
    for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// Absent members are left at their defaults and unknown ones are ignored, but one member of the
// wrong type refuses the whole record, so a caller never gets a half-filled one.
Result<CloudServer> ParseCloudServer(std::string_view body) {
  auto parsed = JsonParse(body);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("answer is not a JSON object");
  CloudServer s;
  // Each pair links a JSON key to the member it fills; a new text field needs only another pair.
  for (auto [key, field] : {std::pair{"id", &s.id}, {"name", &s.name}, {"domain", &s.domain}}) {
    auto v = StringMember(j, key);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"createdAt", &s.createdAt},
                            {"updatedAt", &s.updatedAt},
                            {"seenAt", &s.seenAt},
                            {"deletedAt", &s.deletedAt}}) {
    auto v = TimeMember(j, key);
    if (!v) return Fail(v.error());
    *field = *v;
  }
  if (auto it = j.find("region"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("\"region\" is not an object");
    for (auto [key, field] : {std::pair{"id", &s.region.id}, {"name", &s.region.name}, {"domain", &s.region.domain}}) {
      auto v = StringMember(*it, key);
      if (!v) return Fail(v.error().Wrap("region: "));
      *field = std::move(*v);
    }
  }
  if (auto it = j.find("peers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("\"peers\" is not a list");
    for (const auto& p : *it) {
      // One bad entry fails the parse rather than being skipped, so the peer list is never
      // silently shortened.
      if (!p.is_string()) return Fail("\"peers\" holds a value that is not a string");
      s.peers.push_back(p.get<std::string>());
    }
  }
  return s;
}

// Status 422 with message "bad" and errors "a" and "b" gives "422 - bad - a, b". A body that is
// not a JSON object leaves the number alone, and error entries without a text message are skipped.
std::string JoinFailureDetail(int status, std::string_view body) {
  std::string msg = std::to_string(status);
  auto parsed = JsonParse(body);
  if (!parsed || !parsed->is_object()) return msg;
  if (auto m = parsed->find("message"); m != parsed->end() && m->is_string()) msg += " - " + m->get<std::string>();
  if (auto e = parsed->find("errors"); e != parsed->end() && e->is_array()) {
    std::vector<std::string> texts;
    for (const auto& entry : *e) {
      if (!entry.is_object()) continue;
      auto m = entry.find("message");
      if (m != entry.end() && m->is_string()) texts.push_back(m->get<std::string>());
    }
    msg += " - " + fmt::format("{}", fmt::join(texts, ", "));
  }
  return msg;
}

// Trailing slashes are dropped because the calls append "/v2/..." themselves. A base of slashes
// alone ends up empty and so counts as not configured.
CloudClient::CloudClient(std::string base_url, std::string token, CloudClientOptions options)
    : base_url_(std::move(base_url)), token_(std::move(token)), options_(std::move(options)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// An error means the transport failed or the answer exceeded kMaxAnswerBytes; a 404 or 500 is an
// ordinary Answer. A body that is present but empty still counts as a body, unlike nullopt.
Result<CloudClient::Answer> CloudClient::Send(const std::string& method, const std::string& url,
                                              std::vector<std::string> headers, std::optional<std::string> body) const {
  net::HttpsRequest req;
  req.method = method;
  req.url = url;
  req.ca_file = options_.ca_file;
  // The configured CA file adds to the system's roots and does not replace them.
  req.system_roots = true;
  req.timeout = options_.timeout;
  req.stop = options_.stop;
  req.headers = std::move(headers);
  if (body) {
    req.body = std::move(*body);
    req.has_body = true;
  }
  auto r = net::FetchHttps(std::move(req), kMaxAnswerBytes);
  if (!r) return Fail(r.error());
  return Answer{r->status, std::move(r->body)};
}

// False covers a missing configuration, a transport failure and any status outside 200 to 299; the
// answer's body is not examined.
bool CloudClient::CheckConnection(const std::string& server_id) const {
  if (base_url_.empty() || token_.empty()) return false;
  std::string url = fmt::format("{}/v2/servers/{}", base_url_, EscapePathSegment(server_id));
  LogDebug("Checking cloud API connection: GET {}", url);
  auto r = Send("GET", url, {"Authorization: Bearer " + token_, "Accept: application/json"}, std::nullopt);
  if (!r) {
    LogDebug("Cloud API connection failed: {}", r.error());
    return false;
  }
  return r->status >= 200 && r->status <= 299;
}

Result<CloudServer> CloudClient::Join(const CloudJoinRequest& request) const {
  if (base_url_.empty()) return Fail("cloud API URL not configured");
  std::string id = ServerIdFromJoinToken(request.joinToken);
  std::string url = fmt::format("{}/v2/servers/{}/join", base_url_, EscapePathSegment(id));
  std::string body;
  // An exception from writing the JSON becomes an error result, so callers have one kind of
  // failure to handle.
  try {
    body = JsonWrite(request.ToJson());
  } catch (const std::exception& e) {
    return Failf("failed to marshal join request: {}", e.what());
  }
  LogDebug("Sending cloud API join request: POST {}", url);
  auto r = Send("POST", url, {"Content-Type: application/json"}, std::move(body));
  if (!r) return WrapFail("cloud API join request failed: ", r.error());
  // Only these two codes are taken as success, because the server record has to be in the body; a
  // 204 counts as a failure.
  if (r->status == 200 || r->status == 201) {
    auto s = ParseCloudServer(r->body);
    if (!s) return WrapFail("failed to parse cloud API join response: ", s.error());
    return s;
  }
  LogDebug("Cloud API response: {}", r->body);
  return Failf("cloud API join failed: {}", JoinFailureDetail(r->status, r->body));
}

// Reports this moment as the server's seenAt and returns the record the control plane answers
// with. Only 200 is accepted, as the body must be parsed.
Result<CloudServer> CloudClient::UpdateServer(const std::string& server_id) const {
  if (base_url_.empty() || token_.empty()) return Fail("cloud API not configured");
  std::string url = fmt::format("{}/v2/servers/{}", base_url_, EscapePathSegment(server_id));
  Json seen = Json::object();
  seen["seenAt"] = Time::Now().ToRfc3339();
  std::string body;
  try {
    body = JsonWrite(seen);
  } catch (const std::exception& e) {
    return Failf("failed to marshal update server seen request: {}", e.what());
  }
  LogDebug("Sending cloud API update server seen request: PATCH {}", url);
  auto r = Send("PATCH", url, {"Authorization: Bearer " + token_, "Content-Type: application/json"}, std::move(body));
  if (!r) return WrapFail("cloud API update server seen request failed: ", r.error());
  if (r->status != 200) return Failf("cloud API update server seen failed: HTTP {} {}", r->status, r->body);
  LogDebug("Cloud API update server seen response: {}", r->body);
  auto s = ParseCloudServer(r->body);
  if (!s) return WrapFail("failed to parse cloud API update server seen response: ", s.error());
  return s;
}

// 204 is accepted beside 200 because nothing is read from the answer beyond logging it.
Status CloudClient::Leave(const std::string& server_id) const {
  if (base_url_.empty() || token_.empty()) return Fail("cloud API not configured");
  std::string url = fmt::format("{}/v2/servers/{}/leave", base_url_, EscapePathSegment(server_id));
  LogDebug("Sending cloud API leave request: POST {}", url);
  auto r = Send("POST", url, {"Authorization: Bearer " + token_, "Content-Type: application/json"}, "{}");
  if (!r) return WrapFail("cloud API leave request failed: ", r.error());
  if (r->status != 200 && r->status != 204) return Failf("cloud API leave failed: HTTP {}, {}", r->status, r->body);
  LogDebug("Cloud API leave response: {}", r->body);
  return Ok();
}

}  // namespace tolvu::plugins::cloud
