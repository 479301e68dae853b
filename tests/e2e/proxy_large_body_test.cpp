// The real daemon forwarding a 1 GiB answer from an nginx origin to a client
// that reads it slowly: every byte arrives in order, the daemon's memory
// stays flat, and a client that leaves mid-body frees the backend connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"
#include "tests/support/nginx_server.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Established IPv4 connections towards a local port, from /proc/net/tcp.
int EstablishedTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st;
    ss >> sl >> local >> remote >> st;
    if (st == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == want) ++n;
  }
  return n;
}

TEST(ProxyLargeBody, OneGibToASlowClientKeepsTheDaemonFlat) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  if (!HaveProgram("nginx")) TOLVU_MISSING_PEER() << "nginx is not installed";
  constexpr long long kBody = 1LL << 30;
  DaemonSetup setup;
  int origin_port = FreeTcpPort();
  NginxServer origin(
      setup.dir, "origin",
      // No keep-alive at the origin: a connection still open towards it is one the daemon holds for an exchange.
      fmt::format("  server {{ listen 127.0.0.1:{}; keepalive_timeout 0; root {}; }}", origin_port,
                  setup.dir.File("origin/www")),
      {origin_port});
  ASSERT_TRUE(origin.ok);
  const std::string file = origin.dir() + "/www/big.bin";
  {
    // Mostly sparse (64 MiB of disk): a distinct random block every 64 KiB, so
    // a piece dropped, repeated or reordered changes the checksum.
    std::ofstream f(file, std::ios::binary);
    std::mt19937_64 rng(19);
    std::string block(4096, '\0');
    for (long long off = 0; off < kBody; off += 65536) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      f.seekp(off);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(f.good());
  }
  ASSERT_EQ(::truncate(file.c_str(), kBody), 0);
  auto want_sum = RunChild({"sha256sum", file}, {}, "", 120s);
  ASSERT_EQ(want_sum.exit_code, 0) << want_sum.err;
  const std::string want = want_sum.out.substr(0, 64);

  // Under the address sanitizer freed blocks wait in its quarantine (256 MiB
  // by default), which a stream of copy buffers fills: keep it small so what
  // is measured is the daemon's own memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16";
  DaemonProcess daemon(setup, "daemon.log", {{"HTTP_HOST", "127.0.0.1"}, {"ASAN_OPTIONS", asan_options}});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Proxy: HTTPS server listening on")) << daemon.Log();
  Json site = {{"id", "big.test"},
               {"domain", "big.test"},
               {"type", "http"},
               {"status", "active"},
               {"target", "127.0.0.1:" + std::to_string(origin_port)},
               {"verifyTls", false},
               {"preserveHost", true},
               {"preservePath", true},
               {"preserveQuery", true},
               {"preserveHeaders", true},
               {"strategy", "round_robin"}};
  auto put = CallApi(setup, {.method = "PUT",
                             .path = "/v2/db/keys/proxies/big.test",
                             .body = Json{{"value", site.dump()}}.dump(),
                             .socket = true});
  ASSERT_EQ(put.status, 200) << put.body;
  std::string url = "http://127.0.0.1:" + std::to_string(setup.http_port) + "/big.bin";
  auto fetch = [&](std::vector<std::string> extra, std::chrono::seconds limit) {
    std::vector<std::string> argv = {"curl", "-sS",           "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                     "-H",   "Host: big.test"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return RunChild(argv, {}, "", limit + 10s);
  };
  // The record reaches the proxy through the store's callbacks.
  bool forwarding = false;
  for (int i = 0; i < 100 && !forwarding; ++i) {
    forwarding = fetch({"-r", "0-0"}, 5s).out.starts_with("206 1");
    if (!forwarding) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(forwarding) << daemon.Log();

  // A client that leaves mid-body: the daemon lets go of the origin too.
  auto cut = fetch({"--limit-rate", "8M", "--max-time", "2"}, 2s);
  EXPECT_EQ(cut.exit_code, 28) << cut.out << cut.err;  // cut by its own time limit
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    released = EstablishedTo(origin_port) == 0;
    if (!released) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(released) << EstablishedTo(origin_port) << " connections to the origin remain";

  // The whole body, taken at 160 MB/s at most (a sanitized build under load
  // forwards slower than that: the limit is generous).
  long before = PeakRssKb(daemon.pid());
  ASSERT_GT(before, 0);
  auto whole = RunChild({"bash", "-c",
                         "set -o pipefail; curl -sS -H 'Host: big.test' --limit-rate 160M --max-time 500 -o - -w "
                         "'%{stderr}%{http_code} %{size_download}' " +
                             url + " | sha256sum"},
                        {}, "", 510s);
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.err, "200 " + std::to_string(kBody));
  EXPECT_EQ(whole.out.substr(0, 64), want) << "the body arrived changed";
  long growth = PeakRssKb(daemon.pid()) - before;
  // Far below the body (1048576 kB); the bound leaves room for the sanitizers' own bookkeeping.
  EXPECT_LT(growth, 128 * 1024) << "peak RSS grew by " << growth << " kB";
  RecordProperty("rss_growth_kb", std::to_string(growth));

  daemon.Signal(SIGTERM);
  EXPECT_TRUE(daemon.WaitExit().has_value());
}

}  // namespace
}  // namespace tolvu::test
