#include "foundation/backup_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "foundation/sys_error.hpp"

namespace tolvu {
namespace {

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t end = s.find('}', i + 2);
      if (end == std::string_view::npos || end == i + 2) {
        // "${" without a name or closing brace: the malformed reference is dropped.
        i = end == std::string_view::npos ? s.size() : end;
        continue;
      }
      out += Env(std::string(s.substr(i + 2, end - i - 2)));
      i = end;
    } else if (NameChar(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && NameChar(s[j])) ++j;
      out += Env(std::string(s.substr(i + 1, j - i - 1)));
      i = j - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<std::string> FindLatestBackupDir(std::string_view dir_text) {
  std::string dir = ExpandEnv(dir_text);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(SysError("failed to read backup directory: open " + dir, errno));
  bool any = false;
  std::string best;
  timespec best_time{};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const timespec& t = st.st_mtim;
    bool newer = best.empty() || t.tv_sec > best_time.tv_sec ||
                 (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec) ||
                 (t.tv_sec == best_time.tv_sec && t.tv_nsec == best_time.tv_nsec && name > best);
    if (newer) {
      best = name;
      best_time = t;
    }
  }
  ::closedir(d);
  if (!any) return Failf("no backups found in {}", dir);
  if (best.empty()) return Failf("no backup directories found in {}", dir);
  return best;
}

}  // namespace tolvu
