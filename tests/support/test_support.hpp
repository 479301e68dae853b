#pragma once
// Shared test helpers: temporary directories, free loopback ports, and child
// processes of the real binary.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvu::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// TZ set to the given zone for the object's lifetime, then put back as it was.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A loopback port that was free a moment ago (bound with port 0, then closed).
int FreeTcpPort();
int FreeUdpPort();

// Writes a whole file (creating parents); returns false on failure.
bool WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// Resident set size of a process in bytes (0: this one), from /proc.
size_t ResidentBytes(pid_t pid = 0);

// Whether bounds on the resident size mean anything in this build: under
// ThreadSanitizer it also holds the shadow of every byte touched, several times
// the program's own, so those bounds are checked by the other builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentBoundsHold = false;
#else
inline constexpr bool kResidentBoundsHold = true;
#endif

// Path of the built `tolvu` executable.
const char* TolvuBinary();

// Result of running a child process to its end.
struct ChildResult {
  int exit_code = -1;
  int term_signal = 0;
  std::string out;
  std::string err;
};

// A child started from argv (argv[0] on PATH or a path) that shares this
// process's output, killed (SIGKILL) and reaped by Kill or at the latest on
// destruction. pid() is -1 when it could not be started; it stays set after Kill.
class BackgroundChild {
 public:
  explicit BackgroundChild(const std::vector<std::string>& argv);
  ~BackgroundChild() { Kill(); }
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;
  pid_t pid() const { return pid_; }
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs argv (argv[0] on PATH or a path) with extra environment, feeding stdin,
// killing it after `limit`. Child output is captured.
ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::string& stdin_data = "", std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when a TCP connection to 127.0.0.1:port succeeds within `limit`.
bool WaitForTcpPort(int port, std::chrono::milliseconds limit);

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when refused.
int ConnectLoopback(int port);

// A TCP socket listening on a free 127.0.0.1 port (close-on-exec), with its
// port in `port`; -1 when the socket cannot be made.
int ListenLoopback(int backlog, int& port);

// Polls `cond` every 100 ms until it holds or `limit` passed; its last answer.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when the program is found on PATH.
bool HaveProgram(const std::string& name);

// True when TOLVU_TEST_REQUIRE_PEERS is set to anything but "" or "0" (CI sets
// it): a missing test peer then fails its test instead of skipping it.
bool PeersRequired();

// For a test that cannot run because a peer (a program, a service) is missing:
// skips it when run by hand, fails it when PeersRequired(). Use it as
// GTEST_SKIP() is used, streaming the reason:
//   if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
#define TOLVU_MISSING_PEER()                                                                                         \
  return ::testing::internal::AssertHelper(::tolvu::test::PeersRequired() ? ::testing::TestPartResult::kFatalFailure \
                                                                          : ::testing::TestPartResult::kSkip,        \
                                           __FILE__, __LINE__,                                                       \
                                           ::tolvu::test::PeersRequired()                                            \
                                               ? "a test peer is missing and TOLVU_TEST_REQUIRE_PEERS is set"        \
                                               : "Skipped") = ::testing::Message()

// The OpenAPI document checker of tests/tools/openapi-validator (official
// OpenAPI JSON schemas, $ref targets, path parameters, operationIds),
// installed by `scripts/install-deps --test`: the command to run with the
// document's path appended. Empty, with the reason in `why`, when node or the
// checker's packages are not installed.
std::vector<std::string> OpenApiValidatorCommand(std::string& why);

}  // namespace tolvu::test
