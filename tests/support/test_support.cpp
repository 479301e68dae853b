#include "tests/support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/subprocess.hpp"

namespace tolvu::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvu-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

static int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool WriteFile(const std::string& path, const std::string& content, int mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << content;
  f.close();
  fs::permissions(path, static_cast<fs::perms>(mode), ec);
  return !ec;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* TolvuBinary() {
#ifdef TOLVU_BINARY
  return TOLVU_BINARY;
#else
  return "tolvu";
#endif
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& stdin_data, std::chrono::milliseconds limit) {
  CommandOptions opts;
  opts.env_set = env;
  opts.stdin_data = stdin_data;
  opts.timeout = limit;
  ChildResult out;
  auto r = RunCommand(argv, opts);
  if (!r) {
    out.err = r.error().message();
    return out;
  }
  out.exit_code = r->exit_code;
  out.term_signal = r->term_signal;
  out.out = r->out;
  out.err = r->err;
  return out;
}

bool WaitForTcpPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  if (args.empty() || ::posix_spawnp(&pid_, ptrs[0], nullptr, nullptr, ptrs.data(), environ) != 0) pid_ = -1;
}

void BackgroundChild::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
}

bool HaveProgram(const std::string& name) {
  auto r = RunCommand({"sh", "-c", "command -v \"$0\" >/dev/null 2>&1", name});
  return r && r->exit_code == 0;
}

std::vector<std::string> OpenApiValidatorCommand(std::string& why) {
  const std::string dir = std::string(TOLVU_SOURCE_DIR) + "/tests/tools/openapi-validator";
  if (!HaveProgram("node")) {
    why = "node is not installed (scripts/install-deps --test installs it)";
    return {};
  }
  if (!fs::exists(dir + "/node_modules/@seriousme/openapi-schema-validator/index.js")) {
    why = "the OpenAPI checker's packages are not installed in " + dir + " (run scripts/install-deps --test)";
    return {};
  }
  return {"node", dir + "/validate.mjs"};
}

}  // namespace tolvu::test
