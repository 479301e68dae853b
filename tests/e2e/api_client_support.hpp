#pragma once
// Calls of the running daemon's API with curl, over TCP or the unix socket,
// answered as status, content type, raw body and parsed JSON.

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {

struct ApiAnswer {
  int status = 0;
  std::string type;
  std::string body;
  std::optional<Json> json;
  // errors[0].message of an error body, else "".
  std::string Message() const {
    if (json && json->is_object() && json->contains("errors") && (*json)["errors"].is_array() &&
        !(*json)["errors"].empty())
      return (*json)["errors"][0].value("message", "");
    return {};
  }
};

struct ApiCall {
  std::string method = "GET";
  std::string path;
  std::string body;                       // sent when not empty
  std::string token;                      // "Authorization: Bearer <token>" when not empty
  bool socket = false;                    // the unix socket instead of TCP
  std::vector<std::string> headers = {};  // "Name: value"
};

inline ApiAnswer CallApi(const DaemonSetup& s, const ApiCall& c) {
  std::vector<std::string> args = {
      "-X", c.method, "-H", "Accept: application/json", "-w", "\n%{http_code} %{content_type}"};
  if (!c.token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + c.token});
  for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
  if (!c.body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", c.body});
  if (c.socket) {
    args.insert(args.end(), {"--unix-socket", s.Socket(), "https://localhost" + c.path});
  } else {
    args.push_back(s.ApiUrl(c.path));
  }
  auto r = Curl(s, args);
  ApiAnswer a;
  auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return a;
  a.body = r.out.substr(0, cut);
  std::string tail = r.out.substr(cut + 1);
  auto sp = tail.find(' ');
  a.status = std::atoi(tail.substr(0, sp).c_str());
  if (sp != std::string::npos) a.type = tail.substr(sp + 1);
  if (auto j = JsonParse(a.body)) a.json = std::move(*j);
  return a;
}

}  // namespace tolvu::test
