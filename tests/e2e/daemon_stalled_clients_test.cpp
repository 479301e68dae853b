// The daemon against clients that stop taking their answers: HTTP/2 streams
// of the largest public document held at a zero window, and HTTP/1.1
// pipelines never read. Memory stays bounded, other clients are served, and
// the stalled ones end at the write limit (shortened here through the
// environment).

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/daemon_support.hpp"
#include "tests/http/h2_client.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

size_t SocketsOf(pid_t pid) {
  std::string dir = fmt::format("/proc/{}/fd", pid);
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      char target[256];
      ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

class DaemonStalledClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sanitizer builds keep freed memory aside for a while; a small
    // quarantine makes the daemon's resident size mean what it holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options =
        std::string(asan ? asan : "") + ":quarantine_size_mb=16:thread_local_quarantine_size_kb=64";
    daemon_ = std::make_unique<DaemonProcess>(
        setup_, "daemon.log",
        std::map<std::string, std::string>{{"TOLVU_API_WRITE_TIMEOUT", "2s"}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    // The script once in full: what the first answer allocates is not growth.
    auto r = Curl(setup_,
                  {"--http2", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", setup_.ApiUrl("/scalar.js")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.substr(0, 4), "200 ") << r.out;
    script_size_ = std::stoul(r.out.substr(4));
    ASSERT_GT(script_size_, 1000000u);
  }

  // Another client is answered as usual meanwhile.
  void ExpectServed(const char* proto) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Curl(setup_, {proto, "-o", "/dev/null", "-w", "%{http_code}", setup_.ApiUrl("/")});
    EXPECT_EQ(r.out, "200") << proto << " " << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << proto;
  }

  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
  size_t script_size_ = 0;
};

TEST_F(DaemonStalledClients, ZeroWindowStreamsOverTcpAndSocket) {
  size_t idle = ResidentBytes(daemon_->pid());
  std::vector<std::unique_ptr<H2Client>> stalled;
  for (int c = 0; c < 2; ++c) {
    auto cl = std::make_unique<H2Client>();
    ASSERT_TRUE(cl->Connect(setup_.api_port, setup_.Ca(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
                            c == 0 ? "" : setup_.Socket()));
    for (int i = 0; i < 250; ++i) cl->Get("/scalar.js");
    stalled.push_back(std::move(cl));
  }
  for (auto& cl : stalled) {
    ASSERT_TRUE(cl->PumpUntilHeads(250));
  }
  size_t during = ResidentBytes(daemon_->pid());
  ExpectServed("--http2");
  ExpectServed("--http1.1");
  // 500 stalled copies of the script would be gigabytes.
  EXPECT_LT(during, idle + (64u << 20)) << "idle " << idle << " during " << during;
  for (auto& cl : stalled) {
    cl->Pump([&] { return cl->closed(); }, 15s);
    EXPECT_TRUE(cl->goaway);
    size_t reset = 0;
    for (auto& [id, r] : cl->responses) reset += r.closed && r.error == NGHTTP2_CANCEL;
    EXPECT_EQ(reset, 250u);
  }
  ExpectServed("--http2");
}

TEST_F(DaemonStalledClients, PipelinesNeverReadAreClosedAtTheWriteLimit) {
  size_t idle = ResidentBytes(daemon_->pid());
  size_t sockets = SocketsOf(daemon_->pid());
  std::string pipeline;
  for (int i = 0; i < 40; ++i) pipeline += "GET /scalar.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int c = 0; c < 50; ++c) {
    auto cl = std::make_unique<TlsClient>();
    ASSERT_TRUE(cl->Connect(setup_.api_port, {.ca_file = setup_.Ca()}));
    int small = 4096;
    ::setsockopt(cl->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(cl->Write(pipeline));
    clients.push_back(std::move(cl));
  }
  // (The first may already be at their write limit by now.)
  EXPECT_GE(SocketsOf(daemon_->pid()), sockets + 10);
  size_t during = ResidentBytes(daemon_->pid());
  ExpectServed("--http1.1");
  EXPECT_LT(during, idle + (64u << 20)) << "idle " << idle << " during " << during;
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = SocketsOf(daemon_->pid()) <= sockets;
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed) << SocketsOf(daemon_->pid()) << " sockets, " << sockets << " before";
}

TEST(DaemonEngineSettings, BadValuesAreRefusedAtStart) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"TOLVU_RESPONSE_BUFFER_LIMIT", "lots"},
      {"TOLVU_RESPONSE_BUFFER_LIMIT", "0"},
      {"TOLVU_API_WRITE_TIMEOUT", "soon"},
      {"TOLVU_API_WRITE_TIMEOUT", "-1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.name, c.value));
    DaemonSetup setup;
    DaemonProcess d(setup, "daemon.log", {{c.name, c.value}});
    auto code = d.WaitExit(60s);
    ASSERT_TRUE(code.has_value()) << d.Log();
    EXPECT_NE(*code, 0);
    EXPECT_NE(d.Log().find(fmt::format("invalid {}", c.name)), std::string::npos) << d.Log();
  }
}

}  // namespace
}  // namespace tolvu::test
