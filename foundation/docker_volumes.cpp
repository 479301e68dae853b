#include "foundation/docker_volumes.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "foundation/strings.hpp"
#include "foundation/subprocess.hpp"

namespace tolvu {
namespace {

bool VolumeNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

Status RunDocker(const std::vector<std::string>& args, const std::string& context, std::string* out) {
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions opts;
  opts.capture_stdout = out != nullptr;
  auto r = RunCommandChecked(argv, opts);
  if (!r) return WrapFail(context, r.error());
  if (out) *out = std::move(r->out);
  return Ok();
}

std::optional<int64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Standard output of a command that ran and exited 0, or none.
std::optional<std::string> Output(const std::vector<std::string>& argv) {
  CommandOptions opts;
  opts.capture_stderr = false;
  auto r = RunCommand(argv, opts);
  if (!r || !r->Success()) return std::nullopt;
  return std::move(r->out);
}

std::string_view FirstField(std::string_view s) {
  s = Trim(s);
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  return s.substr(0, end);
}

}  // namespace

Status ValidateDockerVolumeName(const std::string& name) {
  bool ok = !name.empty() && name[0] != '-';
  for (char c : name) ok = ok && VolumeNameChar(c);
  if (!ok) return Failf("invalid volume name: {}", name);
  return Ok();
}

Status CreateDockerVolume(const std::string& name, const std::string& driver,
                          const std::map<std::string, std::string>& options) {
  if (auto s = ValidateDockerVolumeName(name); !s) return s;
  std::vector<std::string> args = {"volume", "create", "--name", name};
  if (!driver.empty()) {
    bool ok = driver[0] != '-';
    for (char c : driver)
      ok = ok && !std::isspace(static_cast<unsigned char>(c)) && !std::iscntrl(static_cast<unsigned char>(c));
    if (!ok) return Failf("invalid volume driver: {}", driver);
    args.insert(args.end(), {"--driver", driver});
  }
  for (const auto& [k, v] : options) {
    if (k.empty() || k.find('=') != std::string::npos) return Failf("invalid volume option: {}", k);
    args.insert(args.end(), {"--opt", k + "=" + v});
  }
  return RunDocker(args, "failed to create volume " + name + ": ", nullptr);
}

Status RemoveDockerVolume(const std::string& name, bool force) {
  if (auto s = ValidateDockerVolumeName(name); !s) return s;
  std::vector<std::string> args = {"volume", "rm"};
  if (force) args.push_back("-f");
  args.push_back(name);
  return RunDocker(args, "failed to remove volume " + name + ": ", nullptr);
}

Result<std::string> GetDockerVolumeMountpoint(const std::string& name) {
  if (auto s = ValidateDockerVolumeName(name); !s) return std::unexpected(s.error());
  std::string out;
  if (auto s = RunDocker({"volume", "inspect", "--format", "{{.Mountpoint}}", name},
                         "failed to inspect volume " + name + ": ", &out);
      !s)
    return std::unexpected(s.error());
  std::string_view mp = Trim(out);
  if (mp.empty()) return Failf("volume {} has no mountpoint", name);
  return std::string(mp);
}

Result<int64_t> GetDirectoryUsage(const std::string& dir) {
  // A path that begins with "-" must not be read as an option by the tools.
  std::string arg = dir.starts_with("-") ? "./" + dir : dir;
  if (auto out = Output({"diskus", arg})) {
    if (auto v = ParseCount(Trim(*out))) return *v;
  }
  if (auto out = Output({"du", "-sb", arg})) {
    if (auto v = ParseCount(FirstField(*out))) return *v;
  }
  if (auto out = Output({"du", "-s", arg})) {
    if (auto v = ParseCount(FirstField(*out)); v && *v <= std::numeric_limits<int64_t>::max() / 1024) return *v * 1024;
  }
  return Failf("failed to get directory usage for {}", dir);
}

}  // namespace tolvu
