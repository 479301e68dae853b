// The access log on a full disk: a small tmpfs as the logs directory fills
// up under wrk load through the real proxy. The proxy keeps answering every
// request, its resident size stays bounded, and the lost lines are counted
// in the WARN lines.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>

#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

size_t RssOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

struct TmpfsMount {
  std::string dir;
  bool mounted = false;
  ~TmpfsMount() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

struct WrkRun {
  int64_t requests = -1;
  int64_t non_2xx = 0;
  bool socket_errors = false;
  std::string out;
};

WrkRun Wrk(const std::string& url, const std::string& duration) {
  auto r =
      RunChild({"wrk", "-t2", "-c32", "-d" + duration, "-H", "Host: none.test", url}, {}, "", std::chrono::seconds(60));
  WrkRun w;
  w.out = r.out + r.err;
  std::smatch m;
  if (std::regex_search(w.out, m, std::regex(R"((\d+) requests in)"))) w.requests = std::stoll(m[1]);
  if (std::regex_search(w.out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) w.non_2xx = std::stoll(m[1]);
  w.socket_errors = w.out.find("Socket errors") != std::string::npos;
  return w;
}

TEST(ProxyLogFullDisk, ProxyKeepsAnsweringWithBoundedMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!HaveProgram("wrk")) TOLVU_MISSING_PEER() << "wrk is not installed";
  DaemonSetup s;
  TmpfsMount logs{s.dir.File("logs")};
  ASSERT_TRUE(WriteFile(logs.dir + "/.keep", ""));
  if (::mount("tmpfs", logs.dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  logs.mounted = true;

  const char* asan = std::getenv("ASAN_OPTIONS");
  DaemonProcess d(s, "daemon.log",
                  {{"HTTP_HOST", "127.0.0.1"},
                   {"TOLVU_PROXY_LOG_FLUSH_INTERVAL", "100ms"},
                   // A small quarantine makes the resident size mean what the daemon holds.
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=16"}});
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  ASSERT_TRUE(d.WaitForLog("Proxy: HTTP server listening on")) << d.Log();
  const std::string url = "http://127.0.0.1:" + std::to_string(s.http_port) + "/probe";

  // Warm up (and fill the disk), then measure under load.
  WrkRun warm = Wrk(url, "3s");
  ASSERT_GT(warm.requests, 0) << warm.out;
  ASSERT_TRUE(d.WaitForLog("ProxyMetrics: failed to flush request samples to", std::chrono::seconds(10))) << d.Log();
  size_t before = RssOf(d.pid());
  WrkRun load = Wrk(url, "6s");
  size_t after = RssOf(d.pid());
  ASSERT_GT(load.requests, 1000) << load.out;
  // Every request was answered by the proxy (the 404 of an unknown host), none failed.
  EXPECT_EQ(load.non_2xx, load.requests) << load.out;
  EXPECT_FALSE(load.socket_errors) << load.out;
  EXPECT_LT(after, before + (48u << 20)) << "RSS " << (before >> 20) << " MiB -> " << (after >> 20) << " MiB";

  std::string log = d.Log();
  EXPECT_NE(log.find("no space left on device"), std::string::npos) << log.substr(0, 4000);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"((\d+) lines lost, (\d+) in all)"))) << log.substr(0, 4000);
  // The access log itself holds no more than the disk does.
  std::string text = ReadFile(logs.dir + "/proxy.log");
  EXPECT_LE(text.size(), 256u * 1024);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log().substr(0, 4000);
}

}  // namespace
}  // namespace tolvu::test
