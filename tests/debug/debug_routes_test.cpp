// The debug routes in the running daemon: a production build registers none
// even with "debug"."enabled"; a development build registers them only with
// it, behind the API's gate and the master token over TCP, and serves
// profiles that google-pprof reads. None is in the OpenAPI document.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "foundation/build_info.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

// Written into the daemon's configuration by StartWith and sent back as the bearer token, so both
// sides must use this one value.
constexpr const char* kMaster = "configured-master-token-for-debug-e2e";

const std::vector<std::string> kRoutes = {
    "/debug/pprof/",       "/debug/pprof/heap",  "/debug/pprof/goroutine",    "/debug/pprof/profile",
    "/debug/pprof/allocs", "/debug/pprof/mutex", "/debug/pprof/threadcreate",
};

// This is the test program's own build info. It speaks for the daemon as long as both come from
// the same build.
bool Development() { return BuildInfo.Environment == "development"; }

// Runs one daemon at a time over one setup directory, so what a run writes there is found by the
// next.
class DebugRoutes : public ::testing::Test {
 protected:
  // The first run is there to write a full config.json. It is stopped before the file is changed,
  // so the edit meets no running daemon, and the second run starts with the new token and debug
  // switch.
  void StartWith(bool debug_enabled) {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    Start();
    Stop();
    auto cfg = JsonParse(ReadFile(setup_.ConfigDir() + "/config.json"));
    ASSERT_TRUE(cfg);
    (*cfg)["api"]["masterToken"] = kMaster;
    (*cfg)["debug"]["enabled"] = debug_enabled;
    // Mode 0600, as the file now holds the master token.
    ASSERT_TRUE(WriteFile(setup_.ConfigDir() + "/config.json", cfg->dump(2), 0600));
    Start();
  }
  void TearDown() override { Stop(); }
  void Start() {
    daemon_ = std::make_unique<DaemonProcess>(setup_, "daemon.log");
    // A loaded machine can make a start slow; the limit only bounds a hang.
    ASSERT_TRUE(daemon_->WaitReady(std::chrono::seconds(120))) << daemon_->Log();
  }
  // Does nothing without a daemon, which covers tests that skipped before starting one and the
  // test that stops its own. An exit code other than 0 fails the test that is ending.
  void Stop() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), std::optional<int>(0)) << daemon_->Log();
    daemon_.reset();
  }
  // Makes an API token of the given type, using the type as its name too. On failure it returns
  // "", and CallApi then sends no Authorization header, so a case that expects 403 would show 401.
  std::string Token(const std::string& type) {
    auto a = CallApi(setup_, {.method = "POST",
                              .path = "/v2/api-tokens",
                              .body = R"({"name":")" + type + R"(","type":")" + type + R"("})",
                              .token = kMaster});
    EXPECT_TRUE(a.json && a.json->contains("token")) << a.body;
    return a.json ? a.json->value("token", "") : "";
  }
  // google-pprof's text report of `profile` against the daemon's binary.
  ChildResult Pprof(const std::string& profile, const std::string& name) {
    std::string path = setup_.dir.File(name);
    EXPECT_TRUE(WriteFile(path, profile));
    // The profile holds addresses; google-pprof needs the binary that was profiled to turn them
    // into function names.
    return RunChild({"google-pprof", "--text", TOLVU_BINARY, path}, {}, "", std::chrono::seconds(120));
  }
  void ExpectNoRoutes() {
    // Asked over the socket, where no token is needed, so a 404 here means a missing route and not
    // a refusal at the gate.
    for (const auto& path : kRoutes) {
      SCOPED_TRACE(path);
      auto a = CallApi(setup_, {.path = path, .socket = true});
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(a.Message(), "Not found: No matching API route found for path '" + path + "'");
    }
  }
  void ExpectNotInDocument() {
    auto doc = CallApi(setup_, {.path = "/v2/openapi.json", .socket = true});
    ASSERT_EQ(doc.status, 200);
    // Searches the raw text, so a mention of such a path anywhere in the document fails, not just
    // an entry among its paths.
    EXPECT_EQ(doc.body.find("/debug"), std::string::npos);
  }

  // Declared before the daemon so that it is destroyed after it.
  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DebugRoutes, ProductionBuildsRegisterNoneEvenWhenEnabled) {
  // Skips come before StartWith, which saves two daemon starts in a build the test is not for.
  if (Development()) GTEST_SKIP() << "a development build; the production build's suite checks this";
  StartWith(true);
  ExpectNoRoutes();
  ExpectNotInDocument();
}

TEST_F(DebugRoutes, DevelopmentBuildsRegisterNoneWhenDisabled) {
  if (!Development()) GTEST_SKIP() << "only development builds can register them";
  StartWith(false);
  ExpectNoRoutes();
}

TEST_F(DebugRoutes, DevelopmentBuildsServeThemBehindTheGate) {
  if (!Development()) GTEST_SKIP() << "only development builds register them";
  StartWith(true);
  ExpectNotInDocument();
  std::string read = Token("read"), write = Token("write");
  struct Case {
    const char* name;
    ApiCall call;
    int status;
    std::string body_has;  // in the body
  };
  // The first five cases are the gate: the socket needs no token, while TCP answers 401 without
  // one and 403 for a read or write token, before any profile is taken. The others get past it:
  // 501 for a profile that is known but cannot be given, 400 for a length that is not a positive
  // whole number, and 404 for an unknown name, which the index route must not swallow.
  for (const Case& c : std::vector<Case>{
           {"index, socket", {.path = "/debug/pprof/", .socket = true}, 200, "goroutine"},
           {"index, master over TCP", {.path = "/debug/pprof/", .token = kMaster}, 200, "goroutine"},
           {"no token over TCP", {.path = "/debug/pprof/"}, 401, "Unauthorized"},
           {"read token", {.path = "/debug/pprof/goroutine", .token = read}, 403, "Master token required"},
           {"write token", {.path = "/debug/pprof/profile?seconds=1", .token = write}, 403, "Master token required"},
           {"stacks", {.path = "/debug/pprof/goroutine", .socket = true}, 200, "tolvu::"},
           {"mutex", {.path = "/debug/pprof/mutex", .socket = true}, 501, "mutex profile not available"},
           {"threadcreate", {.path = "/debug/pprof/threadcreate", .socket = true}, 501, "not available"},
           {"heap over an interval", {.path = "/debug/pprof/heap?seconds=5", .socket = true}, 501, "interval"},
           {"bad seconds", {.path = "/debug/pprof/profile?seconds=ten", .socket = true}, 400, "invalid seconds"},
           {"zero seconds", {.path = "/debug/pprof/profile?seconds=0", .socket = true}, 400, "invalid seconds"},
           {"no other name below the index", {.path = "/debug/pprof/block", .socket = true}, 404, "No matching API"},
       }) {
    SCOPED_TRACE(c.name);
    auto a = CallApi(setup_, c.call);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Stack dumps can be very long, so a failure prints no more than the first 2000 characters.
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body.substr(0, 2000);
  }
}

// A 2-second CPU profile taken while the daemon answers requests, and the
// heap profile: google-pprof reads both and names functions of ours.
TEST_F(DebugRoutes, DevelopmentProfilesOpenInPprof) {
  if (!Development()) GTEST_SKIP() << "only development builds link the profilers";
  if (!HaveProgram("google-pprof")) TOLVU_MISSING_PEER() << "google-pprof is not installed (google-perftools)";
  StartWith(true);
  // A CPU profile samples code that is running, so an idle daemon could give one with no function
  // of ours in it. curl expands [1-100000] into a run of requests and stops after 4 seconds, which
  // leaves room around the 2-second profile.
  auto load = std::async(std::launch::async, [&] {
    // Requests one after another on one connection, for about the profile's time.
    return RunChild({"curl", "-s", "-o", "/dev/null", "--max-time", "4", "--unix-socket", setup_.Socket(),
                     "https://localhost/v2/openapi.json?n=[1-100000]"},
                    {}, "", std::chrono::seconds(20));
  });
  auto started = std::chrono::steady_clock::now();
  auto cpu = CallApi(setup_, {.path = "/debug/pprof/profile?seconds=2", .token = kMaster});
  // Taken before load.get(), which may wait for curl's remaining seconds and would hide a profile
  // that came back too early.
  auto took = std::chrono::steady_clock::now() - started;
  load.get();
  ASSERT_EQ(cpu.status, 200) << cpu.body.substr(0, 500);
  // Leaves 100 ms of slack below the 2 seconds asked for. A much shorter time would mean the
  // profile was not run in full.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  auto r = Pprof(cpu.body, "cpu.prof");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Total:"), std::string::npos) << r.out << r.err;
  // Names from our namespace show that the addresses were resolved against the right binary.
  EXPECT_NE(r.out.find("tolvu::"), std::string::npos) << r.out << r.err;

  auto heap = CallApi(setup_, {.path = "/debug/pprof/heap", .socket = true});
  ASSERT_EQ(heap.status, 200) << heap.body.substr(0, 500);
  EXPECT_TRUE(heap.body.starts_with("heap profile:")) << heap.body.substr(0, 200);
  r = Pprof(heap.body, "heap.prof");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("tolvu::"), std::string::npos) << r.out << r.err;
  // allocs answers in the same text format as heap, so checking its first words is enough here.
  auto allocs = CallApi(setup_, {.path = "/debug/pprof/allocs", .socket = true});
  EXPECT_EQ(allocs.status, 200);
  EXPECT_TRUE(allocs.body.starts_with("heap profile:")) << allocs.body.substr(0, 200);
}

// A stop during a long CPU profile does not wait the profile out.
TEST_F(DebugRoutes, StopCutsALongCpuProfileShort) {
  if (!Development()) GTEST_SKIP() << "only development builds link the profilers";
  StartWith(true);
  // Runs on its own thread, because the call blocks until the profile ends or the daemon goes
  // away.
  auto profile = std::async(
      std::launch::async, [&] { return CallApi(setup_, {.path = "/debug/pprof/profile?seconds=60", .socket = true}); });
  // The log line shows that the profile has begun. A signal sent earlier could stop the daemon
  // before there was anything to cut short.
  ASSERT_TRUE(daemon_->WaitForLog("Debug: CPU profile for 60 s")) << daemon_->Log();
  auto t0 = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  // The wait is longer than the 30 seconds allowed below, so a stop that takes 35 seconds is
  // reported as too slow and not as a daemon that did not exit. Waiting out the profile would take
  // about 60.
  EXPECT_EQ(daemon_->WaitExit(std::chrono::seconds(40)), std::optional<int>(0)) << daemon_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // Leaves nothing for Stop in TearDown, which would otherwise signal and wait for a process that
  // has already ended.
  daemon_.reset();
  (void)profile.get();  // answered or cut off by the stop; only the stop's time matters
}

}  // namespace
}  // namespace tolvu::test
