#include "foundation/config_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>

#include "foundation/atomic_file.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu {
namespace {

std::mutex& ConfigFileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Status UpdateConfigFile(const std::string& path, const std::function<Status(Json&)>& edit, ConfigFileOptions options) {
  std::lock_guard process_lock(ConfigFileMutex());

  // The lock lives in a file of its own: the configuration is replaced by
  // rename, so a lock on the configuration file itself would not outlive a write.
  std::string lock_path = path + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) {
    // No directory means no configuration file to edit.
    if (errno == ENOENT && !options.create_if_missing)
      return Fail(SysError("open " + path, ENOENT).WithKind(ErrorKind::kConfigRead));
    return Fail(SysError("open " + lock_path, errno).WithKind(ErrorKind::kConfigWrite));
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SysError("lock " + lock_path, errno).WithKind(ErrorKind::kConfigWrite));
  }

  Json doc = Json::object();
  auto text = ReadWholeFile(path);
  if (!text) {
    if (!(options.create_if_missing && text.error().code() == ENOENT))
      return Fail(text.error().WithKind(ErrorKind::kConfigRead));
  } else {
    auto parsed = JsonParse(*text);
    if (parsed && parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (!options.replace_unparsable) {
      if (!parsed) return Fail(parsed.error().WithKind(ErrorKind::kConfigParse));
      return Fail(Error("the file does not hold a JSON object", ErrorKind::kConfigParse));
    }
  }

  if (auto s = edit(doc); !s) return s;

  std::string out;
  try {
    out = JsonWrite(doc, 2);
  } catch (const std::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kConfigWrite));
  }
  if (auto s = WriteFileAtomic(path, out, 0600); !s) return Fail(s.error().WithKind(ErrorKind::kConfigWrite));
  return Ok();
}

}  // namespace tolvu
