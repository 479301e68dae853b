/*
 * Gives tests scratch directories, ports, child processes and small files that do not disturb
 * other tests running at the same time. Commands that run to their end go through RunCommand,
 * while BackgroundChild spawns its process directly and owns the pid until it is reaped. A port
 * from FreeTcpPort can be handed to a server and then polled with WaitForTcpPort, which probes
 * through ConnectLoopback. Failures are returned as -1, false or an empty value, but a temporary
 * directory that cannot be made aborts the process.
 */
#include "tests/support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/atomic_file.hpp"
#include "foundation/subprocess.hpp"

namespace tolvu::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvu-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Ports for tests come in pairs {2k, 2k+1} from below the kernel's ephemeral range, so
// no socket the kernel numbers itself can take one. Each pair is held for the life of the
// process by an flock on a file every test process shares, so tests running in parallel
// never get the same port. The odd port is kept free because the daemon puts its cluster
// on the API port + 1.
static bool Bindable(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding the wildcard address also fails when the port is taken on just one local address.
  // SO_REUSEADDR is left unset, so the check stays strict.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

static int FreePort(int) {
  static std::mutex mu;
  // flock conflicts between separate opens of one file even within a process, so keeping these
  // open also stops a later call here from getting the same pair.
  static std::vector<int> held;  // lock descriptors, open until the process ends
  std::lock_guard lock(mu);
  const std::string dir = "/tmp/tolvu-test-ports";
  ::mkdir(dir.c_str(), 0777);
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  // The highest pair is 20000 + 2 * 5999 = 31998 and 31999, just under 32768, where Linux starts
  // its ephemeral range by default.
  constexpr int kFirst = 20000, kPairs = 6000;
  for (int attempt = 0; attempt < 4 * kPairs; ++attempt) {
    int port = kFirst + 2 * static_cast<int>(rng() % kPairs);
    std::string file = dir + "/" + std::to_string(port);
    // Without O_CLOEXEC a spawned child would inherit the descriptor and could keep the lock after
    // this process has ended.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // LOCK_NB moves on to another random pair instead of waiting for a holder that may run for
    // minutes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port + 1) &&
        Bindable(SOCK_DGRAM, port + 1)) {
      held.push_back(fd);
      return port;
    }
    // Something outside the tests uses one of the ports; closing the descriptor gives the lock
    // back.
    close(fd);
  }
  return -1;
}

// Both kinds share one pool and FreePort ignores its argument: a pair is returned only if TCP and
// UDP can be bound on both of its ports.
int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool WriteFile(const std::string& path, const std::string& content, int mode) {
  std::error_code ec;
  // An error here is not checked by itself: if the directory is missing, opening the file fails
  // next, and ec is overwritten by the permissions call.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << content;
  f.close();
  // Set explicitly because the mode of a newly created file depends on the umask.
  fs::permissions(path, static_cast<fs::perms>(mode), ec);
  return !ec;
}

std::string ReadFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  // A file that cannot be read looks the same as an empty one to the caller.
  return text ? std::move(*text) : std::string();
}

size_t ResidentBytes(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
  // statm counts in pages, total size first and resident second; 2500 resident pages of 4096 bytes
  // give 10240000. If the process is gone, both stay 0 and so does the result.
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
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
  // The command could not be run: exit_code keeps its default of -1 and err carries the reason
  // instead of the child's output.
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
    // The probe is a real connection, so the server sees a client that connects and closes without
    // sending anything.
    if (int fd = ConnectLoopback(port); fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check catches a condition that came true during the final sleep, and makes a zero
  // limit still test once.
  return cond();
}

int ListenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port; getsockname then reads it back into the
  // same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv) {
  // posix_spawnp takes non-const char pointers, so they point into a copy, which only has to live
  // until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  if (args.empty() || ::posix_spawnp(&pid_, ptrs[0], nullptr, nullptr, ptrs.data(), environ) != 0) pid_ = -1;
}

void BackgroundChild::Kill() {
  // Signalling pid -1 would reach every process this user may signal, and a reaped pid may already
  // belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
}

bool HaveProgram(const std::string& name) {
  // The name is passed as $0 rather than pasted into the script, so spaces or shell characters in
  // it are not interpreted. A shell is needed because command is a builtin.
  auto r = RunCommand({"sh", "-c", "command -v \"$0\" >/dev/null 2>&1", name});
  return r && r->exit_code == 0;
}

bool PeersRequired() {
  const char* v = std::getenv("TOLVU_TEST_REQUIRE_PEERS");
  // Values such as "false" or "no" count as set; just the empty string and "0" turn it off.
  return v && *v && std::string_view(v) != "0";
}

std::vector<std::string> OpenApiValidatorCommand(std::string& why) {
  const std::string dir = std::string(TOLVU_SOURCE_DIR) + "/tests/tools/openapi-validator";
  if (!HaveProgram("node")) {
    why = "node is not installed (scripts/install-deps --test installs it)";
    return {};
  }
  // Node alone is not enough: the script's packages are installed separately, so their entry file
  // is checked too.
  if (!fs::exists(dir + "/node_modules/@seriousme/openapi-schema-validator/index.js")) {
    why = "the OpenAPI checker's packages are not installed in " + dir + " (run scripts/install-deps --test)";
    return {};
  }
  return {"node", dir + "/validate.mjs"};
}

}  // namespace tolvu::test
