#pragma once
// A Caddy of the test's own: HTTPS (and HTTP/3 on the same port over UDP,
// announced by Alt-Svc) with a given certificate, the site's body from
// `site_body` (Caddyfile directives), its access log as JSON lines in a file,
// stopped with the object. No admin endpoint, its state in the test's directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

extern char** environ;

namespace tolvu::test {

class CaddyServer {
 public:
  // `http3`: whether the UDP side serves (and Alt-Svc announces it).
  CaddyServer(const TempDir& dir, const std::string& name, int port, const std::string& cert_file,
              const std::string& key_file, const std::string& site_body, bool http3 = true) {
    d_ = dir.File(name);
    ::mkdir(d_.c_str(), 0755);
    std::string conf = "{\n\tadmin off\n\tauto_https off\n\thttp_port " + std::to_string(FreeTcpPort()) +
                       "\n\thttps_port " + std::to_string(port) + "\n\tstorage file_system " + d_ +
                       "/data\n\tservers {\n\t\tprotocols h1 h2" + (http3 ? " h3" : "") +
                       "\n\t}\n}\nhttps://:" + std::to_string(port) + " {\n\ttls " + cert_file + " " + key_file +
                       "\n\tlog {\n\t\toutput file " + access_log() + "\n\t}\n" + site_body + "\n}\n";
    ok = WriteFile(d_ + "/Caddyfile", conf);
    std::map<std::string, std::string> env = {
        {"HOME", d_}, {"XDG_DATA_HOME", d_ + "/xdg"}, {"XDG_CONFIG_HOME", d_ + "/xdg"}};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = "caddy", run = "run", c = "--config", cf = d_ + "/Caddyfile", a = "--adapter", ad = "caddyfile";
    char* argv[] = {bin.data(), run.data(), c.data(), cf.data(), a.data(), ad.data(), nullptr};
    int fd = ::open(output().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    if (!ok || ::posix_spawnp(&pid_, "caddy", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    ok = pid_ > 0 && WaitForTcpPort(port, std::chrono::seconds(20));
    // The UDP side is up once the server says so.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ok && ReadFile(output()).find("\"server running\"") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) ok = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~CaddyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  CaddyServer(const CaddyServer&) = delete;
  CaddyServer& operator=(const CaddyServer&) = delete;

  std::string access_log() const { return d_ + "/access.log"; }
  std::string output() const { return d_ + "/caddy.out"; }
  // The protocols ("HTTP/2.0", "HTTP/3.0" ...) of the logged requests for `uri`, in order.
  std::vector<std::string> Protocols(const std::string& uri) const {
    std::vector<std::string> out;
    std::string log = ReadFile(access_log());
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(pos, end - pos);
      pos = end + 1;
      if (line.find("\"uri\":\"" + uri + "\"") == std::string::npos) continue;
      size_t p = line.find("\"proto\":\"");
      if (p == std::string::npos) continue;
      p += 9;
      out.push_back(line.substr(p, line.find('"', p) - p));
    }
    return out;
  }
  bool ok = false;

 private:
  std::string d_;
  pid_t pid_ = -1;
};

}  // namespace tolvu::test
