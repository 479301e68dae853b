#pragma once
// Calls of the running daemon's API with curl, over TCP or the unix socket,
// answered as status, content type, raw body and parsed JSON; and a fixture
// for a daemon that runs with a configured master token.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// An answer over the unix socket, its body read as JSON (null when it is not).
// The "30s" window of a proxy's metrics once `done` holds for it (a read is
// remembered 10 s, so this may take a while); the last window read otherwise.
inline Json ProxyMetricsWhen(const DaemonSetup& s, const std::string& id,
                             const std::function<bool(const Json&)>& done) {
  Json w;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < end) {
    auto m = CallApi(s, {.path = "/v2/proxies/" + id + "/metrics", .socket = true});
    if (m.status == 200 && m.json && m.json->contains("30s")) {
      w = (*m.json)["30s"];
      if (done(w)) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return w;
}

struct Reply {
  int status = 0;
  Json body;
  std::string raw;
};

inline Reply Call(const DaemonSetup& s, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  auto a = CallApi(s, {.method = method, .path = path, .body = body, .socket = true});
  return {a.status, a.json ? std::move(*a.json) : Json(), std::move(a.body)};
}

// The message of an error answer (API error form or {"error": ...}), else the raw body.
inline std::string ErrorText(const Reply& r) {
  if (r.body.is_object() && r.body.contains("error") && r.body["error"].is_string())
    return r.body["error"].get<std::string>();
  if (r.body.is_object() && r.body.contains("errors") && r.body["errors"].is_array() && !r.body["errors"].empty())
    return r.body["errors"][0].value("message", "");
  return r.raw;
}

// The OpenAPI document `text` passes the checker (a missing checker is a missing peer).
inline void ExpectValidOpenApi(const std::string& text) {
  std::string why;
  auto validator = OpenApiValidatorCommand(why);
  if (validator.empty()) TOLVU_MISSING_PEER() << "OpenAPI checker not available: " << why;
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("openapi.json"), text));
  validator.push_back(dir.File("openapi.json"));
  auto checked = RunChild(validator);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

// A daemon started once to write its whole configuration file, then again with
// `master_token` put into it as the configured master token.
class MasterTokenDaemonTest : public ::testing::Test {
 protected:
  explicit MasterTokenDaemonTest(std::string master_token) : master_token_(std::move(master_token)) {}

  void SetUp() override {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    // The first start writes the whole file; a plain master token put into
    // it is taken as it is.
    Start();
    Stop();
    Json cfg = ConfigFile();
    cfg["api"]["masterToken"] = master_token_;
    ASSERT_TRUE(WriteFile(ConfigPath(), cfg.dump(2), 0600));
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    daemon_ = std::make_unique<DaemonProcess>(setup_, "daemon.log", extra_env_);
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  void Stop() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), std::optional<int>(0)) << daemon_->Log();
    daemon_.reset();
  }
  std::string ConfigPath() const { return setup_.ConfigDir() + "/config.json"; }
  Json ConfigFile() const {
    auto j = JsonParse(ReadFile(ConfigPath()));
    EXPECT_TRUE(j);
    return j ? *j : Json();
  }

  std::string master_token_;
  DaemonSetup setup_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace tolvu::test
