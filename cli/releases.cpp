// upgrade and versions: the maker's download server (TOLVU_DOWNLOAD_URL).

#include <fmt/format.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/install_commands.hpp"
#include "cli/output.hpp"
#include "foundation/sha256.hpp"
#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"
#include "net/https_client.hpp"

extern char** environ;

namespace tolvu::cli {
namespace {

constexpr const char* kDefaultDownloadUrl = "https://download.molvex.com";
constexpr size_t kMaxDownload = 16 * 1024 * 1024;

std::string DownloadBase() {
  const char* v = std::getenv("TOLVU_DOWNLOAD_URL");
  std::string base = v && *v ? v : kDefaultDownloadUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

net::HttpsRequest DownloadRequest(const std::string& url, Duration timeout) {
  net::HttpsRequest r;
  r.url = url;
  // Extra trust anchor for a private download mirror, on top of the system's roots.
  if (const char* ca = std::getenv("TOLVU_DOWNLOAD_CA_FILE")) r.ca_file = ca;
  r.system_roots = true;
  r.timeout = timeout;
  return r;
}

// "<hex>" or "<hex>  install.sh" (sha256sum's form).
Result<std::string> ParseChecksum(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return Fail("checksum file is empty");
  size_t end = text.find_first_of(" \t\r\n", start);
  std::string hex = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return Failf("checksum file does not hold a SHA-256 digest");
  AsciiLowerInPlace(hex);
  return hex;
}

Result<std::string> Download(const std::string& url, const char* what) {
  auto r = net::FetchHttps(DownloadRequest(url, std::chrono::seconds(120)), kMaxDownload);
  if (!r) return Failf("failed to download {}: {}", what, r.error().message());
  if (r->status != 200) return Failf("failed to download {}: unexpected status code: {}", what, r->status);
  return r->body;
}

// Runs argv with this process's standard streams; the exit status, -1 for a signal.
Result<int> RunAttached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Fail(SysError(fmt::format("exec: \"{}\"", argv[0]), rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

Status RunUpgradeCommand(const CommandContext& ctx) {
  const std::string version = ctx.FirstArg();
  passwd* pw = ::getpwuid(::getuid());
  if (!pw) return Failf("failed to get current user: user: unknown userid {}", ::getuid());
  if (std::to_string(pw->pw_uid) != "0") {
    std::string text =
        "ERROR: upgrade command must be run as root\n\nTo upgrade Tolvu, please run:\n  sudo tolvu upgrade\n";
    if (!version.empty()) text += fmt::format("  sudo tolvu upgrade {}\n", version);
    text += "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return Fail("root privileges required");
  }
  std::fputs(version.empty() ? "Upgrading Tolvu to the latest version...\n\n"
                             : fmt::format("Upgrading Tolvu to version {}...\n\n", version).c_str(),
             stdout);
  std::fflush(stdout);

  const std::string url = DownloadBase() + "/tolvu/install.sh";
  auto script = Download(url, "install script");
  if (!script) return Fail(script.error());
  auto sum_text = Download(url + ".sha256", "install script checksum");
  if (!sum_text) return WrapFail("refusing to run an unverified install script: ", sum_text.error());
  auto expected = ParseChecksum(*sum_text);
  if (!expected) return WrapFail("refusing to run an unverified install script: ", expected.error());
  const std::string actual = Sha256Hex(*script);
  if (actual != *expected)
    return Failf("install script checksum mismatch (expected {}, got {}): refusing to run it", *expected, actual);

  // A private copy: nobody can swap the verified bytes before bash reads them.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tolvu-install-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(SysError("failed to run upgrade: create temporary file", errno));
  size_t off = 0;
  while (off < script->size()) {
    ssize_t n = ::write(fd, script->data() + off, script->size() - off);
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(SysError("failed to run upgrade: write temporary file", err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::vector<std::string> argv{"bash", path};
  if (!version.empty()) argv.push_back(version);
  auto rc = RunAttached(argv);
  ::unlink(path.c_str());
  if (!rc) return WrapFail("failed to run upgrade: ", rc.error());
  if (*rc != 0) return Failf("failed to run upgrade: exit status {}", *rc);
  return Ok();
}

Status RunVersionsCommand(const CommandContext& ctx) {
  net::HttpsRequest req = DownloadRequest(DownloadBase() + "/tolvu/index.json", std::chrono::seconds(10));
  req.allow_http = true;
  auto stream = net::OpenHttps(std::move(req));
  if (!stream) return WrapFail("failed to fetch versions: ", stream.error());
  if ((*stream)->status() != 200) return Failf("unexpected status code: {}", (*stream)->status());
  std::string body;
  for (;;) {
    auto chunk = (*stream)->Read();
    if (!chunk) return WrapFail("failed to read response body: ", chunk.error());
    if (chunk->empty()) break;
    body += *chunk;
    if (body.size() > kMaxDownload) return Failf("failed to read response body: larger than {} bytes", kMaxDownload);
  }
  JsonValue index;
  try {
    index = JsonValue::parse(body);
  } catch (const std::exception& e) {
    return Failf("failed to parse versions JSON: {}", e.what());
  }
  if (!index.is_array()) return Fail("failed to parse versions JSON: the release index is not a list");
  Json releases = Json::array();
  for (size_t i = 0; i < index.size(); ++i) {
    const JsonValue& rel = index[i];
    if (!rel.is_object()) return Failf("failed to parse versions JSON: release {} is not an object", i);
    Json out = Json::object();
    for (const char* key : {"name", "createdAt"}) {
      auto it = rel.find(key);
      if (it == rel.end() || it->is_null()) {
        out[key] = "";
      } else if (it->is_string()) {
        out[key] = it->get<std::string>();
      } else {
        return Failf("failed to parse versions JSON: release {}: \"{}\" is not a string", i, key);
      }
    }
    releases.push_back(std::move(out));
  }
  if (ctx.JsonMode()) return PrintJson(releases);
  for (const auto& r : releases)
    if (auto st = PrintLine(r["name"].get<std::string>()); !st) return st;
  return Ok();
}

}  // namespace tolvu::cli
