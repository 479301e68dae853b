#include "foundation/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu {

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    auto p = MakeDirs(parent, mode);
    if (!p) return p;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir " + dir, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  std::string tmp = name.data();
  if (!fd) return Fail(SysError("open " + tmp, errno));
  auto discard = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemp creates 0600; set the final mode before any byte is written.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return discard(SysError("chmod " + tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(SysError("write " + tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return discard(SysError("sync " + tmp, errno));
  if (::close(fd.release()) != 0) return discard(SysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(SysError("rename " + tmp + " " + path, errno));
  // Make the rename itself durable.
  UniqueFd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path, ReadFileOptions options) {
  // O_NONBLOCK so that a planted FIFO fails the type check instead of blocking the open;
  // it changes nothing for regular files.
  int flags = O_RDONLY | O_CLOEXEC | (options.regular_file_only ? O_NOFOLLOW | O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(SysError("open " + path, errno));
  std::string out;
  if (options.regular_file_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tolvu
