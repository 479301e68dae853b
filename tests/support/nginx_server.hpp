#pragma once
// An nginx of the test's own on loopback ports, stopped with the object.
// `http_body` is what goes inside "http { }": the servers the test needs.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

extern char** environ;

namespace tolvu::test {

class NginxServer {
 public:
  NginxServer(const TempDir& dir, const std::string& name, const std::string& http_body, const std::vector<int>& ports,
              int workers = 1) {
    d_ = dir.File(name);
    ::mkdir(d_.c_str(), 0755);
    ::mkdir((d_ + "/tmp").c_str(), 0755);
    ::mkdir((d_ + "/www").c_str(), 0755);
    // Workers started by root would drop to a user that cannot read the test's private directory.
    std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes " +
                       std::to_string(workers) + ";\npid " + d_ + "/nginx.pid;\nerror_log " + d_ +
                       "/error.log warn;\nevents { worker_connections 1024; }\n" +
                       "http {\n  access_log off;\n  client_body_temp_path " + d_ + "/tmp;\n  proxy_temp_path " + d_ +
                       "/tmp;\n  fastcgi_temp_path " + d_ + "/tmp;\n  uwsgi_temp_path " + d_ +
                       "/tmp;\n  scgi_temp_path " + d_ + "/tmp;\n  default_type text/plain;\n" + http_body + "\n}\n";
    ok = WriteFile(d_ + "/nginx.conf", conf);
    std::string bin = "nginx", c = "-c", cf = d_ + "/nginx.conf", p = "-p", pd = d_;
    char* argv[] = {bin.data(), c.data(), cf.data(), p.data(), pd.data(), nullptr};
    if (!ok || ::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    ok = pid_ > 0;
    for (int port : ports) ok = ok && WaitForTcpPort(port, std::chrono::seconds(10));
  }
  ~NginxServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Where "root <dir>/www" serves from.
  const std::string& dir() const { return d_; }
  bool ok = false;

 private:
  std::string d_;
  pid_t pid_ = -1;
};

}  // namespace tolvu::test
