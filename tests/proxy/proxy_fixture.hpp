#pragma once
// A proxy service on loopback in front of an nginx origin serving files (with
// the headers a test asks for per location) and a scripted origin that sends
// its answer in steps a test releases, with curl as the client (whole answers,
// or a live stream read as it arrives).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/proxy.hpp"
#include "models/repository.hpp"
#include "proxy/service.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"
#include "tests/proxy/test_certs.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace tolvu::proxy::testing_fixture {

// nginx on one port; `locations` is inserted into its server block, files live under dir/www.
class NginxFiles {
 public:
  NginxFiles(const test::TempDir& dir, std::string locations) : dir_(dir), locations_(std::move(locations)) {
    port = test::FreeTcpPort();
    root = dir.File("nginx");
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/www").c_str(), 0755);
  }
  // Starts nginx once the files are in place.
  bool Start() {
    server_ = std::make_unique<test::NginxServer>(dir_, "nginx",
                                                  fmt::format(R"(  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    types {{ text/html html; text/css css; application/json json; image/png png; text/plain txt; }}
    default_type application/octet-stream;
{2}
  }})",
                                                              root, port, locations_),
                                                  std::vector<int>{port});
    return server_->ok;
  }
  void Put(const std::string& path, const std::string& bytes) const { test::WriteFile(root + "/www" + path, bytes); }
  int port = 0;
  std::string root;

 private:
  const test::TempDir& dir_;
  std::string locations_;
  std::unique_ptr<test::NginxServer> server_;
};

// An origin that answers every request with `head` and then the `parts`, one
// at a time: part i+1 is sent only once Release(i+1) was called (part 0 goes
// at once). A part "RESET" aborts the connection instead.
class StepOrigin {
 public:
  StepOrigin(std::string head, std::vector<std::string> parts) : head_(std::move(head)), parts_(std::move(parts)) {
    fd_ = test::ListenLoopback(16, port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StepOrigin() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      released_ = parts_.size();
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void Release(size_t upto) {
    {
      std::lock_guard lk(mu_);
      released_ = std::max(released_, upto);
    }
    cv_.notify_all();
  }
  int requests() const { return requests_.load(); }
  int port = 0;

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      ++requests_;
      auto send = [&](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
      bool ok = send(head_);
      for (size_t i = 0; ok && i < parts_.size(); ++i) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_ >= i || stop_; });
        lk.unlock();
        if (parts_[i] == "RESET") {
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
        ok = send(parts_[i]);
      }
      ::close(c);
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
  }
  std::string head_;
  std::vector<std::string> parts_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t released_ = 0;
  bool stop_ = false;
  std::atomic<int> requests_{0};
};

// curl with its output read while it runs.
class LiveCurl {
 public:
  explicit LiveCurl(std::vector<std::string> args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<std::string> argv = {"curl", "-sS", "-N", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "curl", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  ~LiveCurl() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `done(output so far)` holds; false after `limit` or at the end of output.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return done(out);
      out.append(buf, n);
    }
    return true;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  std::string out;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The proxy service with its database and cache in a temp dir; `edit` sees
// the options before the service starts.
class ProxyFixture {
 public:
  explicit ProxyFixture(const test::TempDir& dir, int64_t cache_memory = 64 << 20,
                        const std::function<void(ProxyServiceOptions&)>& edit = {}) {
    auto db = store::OpenDatabase(dir.File("db"), true, "node-1");
    if (!db) return;
    db_ = std::shared_ptr<store::Database>(std::move(*db));
    cache_ = store::NewCache(4, cache_memory, dir.File("cache"));
    auto pem = test::MakeSelfSigned("default-cert");
    if (!test::WriteFile(dir.File("api.crt"), pem.cert) || !test::WriteFile(dir.File("api.key"), pem.key, 0600)) return;
    ProxyServiceOptions o;
    o.http_host = "127.0.0.1";
    o.http_port = http_port = test::FreeTcpPort();
    o.https_port = https_port = test::FreeTcpPort();
    o.cert_file = dir.File("api.crt");
    o.key_file = dir.File("api.key");
    o.db = db_;
    o.cache = cache_.get();
    o.io_threads = 1;
    if (edit) edit(o);
    service_ = std::make_unique<ProxyService>(std::move(o));
    service_->Start();
    ok = !service_->HttpAddress().empty();
  }
  ~ProxyFixture() {
    if (service_) service_->Stop(std::chrono::seconds(1));
    service_.reset();
    if (cache_) cache_->Stop();
    if (db_) (void)db_->Close();  // the directory goes with the test
  }
  ProxyFixture(const ProxyFixture&) = delete;
  ProxyFixture& operator=(const ProxyFixture&) = delete;

  bool Site(const std::string& domain, const std::string& target,
            const std::function<void(models::Proxy&)>& edit = {}) {
    auto p = models::NewProxy(domain, "http", target);
    p.strategy = "primary_failover";
    if (edit) edit(p);
    bool stored = static_cast<bool>(models::Repository<models::Proxy>(*db_).Upsert(p));
    db_->WaitForCallbacks();
    return stored;
  }
  std::string Plain(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + path; }
  // curl -i: head and body; extra args first.
  test::ChildResult Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunChild(argv, {}, "", std::chrono::seconds(30));
  }
  store::Cache& cache() { return *cache_; }
  const std::shared_ptr<store::Database>& db() const { return db_; }
  bool ok = false;
  int http_port = 0, https_port = 0;

 private:
  std::shared_ptr<store::Database> db_;
  std::unique_ptr<store::Cache> cache_;
  std::unique_ptr<ProxyService> service_;
};

// The head of a `curl -i` output (up to the blank line) and the body after it.
inline std::pair<std::string, std::string> SplitHead(const std::string& out) {
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

// The value of a header in a head (first occurrence, name ignoring case), or "" when absent.
inline std::string HeadValue(const std::string& head, const std::string& name) {
  std::string lower_head = head, lower_name = name + ":";
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower_head.find("\r\n" + lower_name);
  if (at == std::string::npos) return "";
  size_t start = at + 2 + lower_name.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

inline int HeadCount(const std::string& head, const std::string& name) {
  std::string lower_head = head, lower_name = "\r\n" + name + ":";
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int n = 0;
  for (size_t at = lower_head.find(lower_name); at != std::string::npos; at = lower_head.find(lower_name, at + 1)) ++n;
  return n;
}

}  // namespace tolvu::proxy::testing_fixture
