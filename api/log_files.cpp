/*
 * Reads a log and its numbered siblings as one run of lines, oldest first. WalkLog takes the order
 * from ListRotatedLogFiles, opens one file at a time as a LineFile and passes its lines to a
 * visitor, which can stop the walk. ReadLogFileLines hands lines on as they are read;
 * ReadLogFileFiltered gathers the newest ones and calls its handler after the walk. A line view
 * points into the LineFile's buffer and lasts only until the next call to Next.
 */
#include "api/log_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

#include "foundation/sys_error.hpp"

namespace tolvu::api {
namespace {

// Streams the lines of one file; a missing file is no error.
class LineFile {
 public:
  static Result<LineFile> Open(const std::string& path, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        // The caller must look at `missing` before calling Next, as this object has no descriptor
        // to read. The listing adds the log's own path unchecked, and a sibling can vanish before
        // it is opened.
        missing = true;
        return LineFile(-1, path);
      }
      return Failf("open {}: {}", path, ErrnoText(errno));
    }
    return LineFile(fd, path);
  }
  LineFile(LineFile&& o) noexcept
      : fd_(o.fd_), path_(std::move(o.path_)), buf_(std::move(o.buf_)), start_(o.start_), eof_(o.eof_) {
    // Otherwise both destructors would close the same descriptor.
    o.fd_ = -1;
  }
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Next line into `line`; false at the end.
  Result<bool> Next(std::string_view& line) {
    while (true) {
      auto nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        if (nl - start_ > kMaxLogLineBytes) return TooLong();
        size_t end = nl;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        line = std::string_view(buf_).substr(start_, end - start_);
        start_ = nl + 1;
        return true;
      }
      if (eof_) {
        // A last line without a newline still counts: "a\nb" gives "a" and "b", while "a\n" gives
        // only "a".
        if (start_ >= buf_.size()) return false;
        if (buf_.size() - start_ > kMaxLogLineBytes) return TooLong();
        size_t end = buf_.size();
        if (end > start_ && buf_[end - 1] == '\r') --end;
        line = std::string_view(buf_).substr(start_, end - start_);
        start_ = buf_.size();
        return true;
      }
      if (buf_.size() - start_ > kMaxLogLineBytes) return TooLong();
      // What is left is one unfinished line; dropping the used bytes before it keeps the buffer to
      // at most 1048576 + 65536 bytes.
      buf_.erase(0, start_);
      start_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + 65536);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + old, 65536);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Saved because the resize could change errno.
        int e = errno;
        buf_.resize(old);
        return Failf("read {}: {}", path_, ErrnoText(e));
      }
      buf_.resize(old + static_cast<size_t>(n));
      // The loop goes round once more to hand out the tail.
      if (n == 0) eof_ = true;
    }
  }

  Status Close() {
    if (fd_ < 0) return Ok();
    int fd = fd_;
    // Cleared before closing, so the destructor doesn't close the same number again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Failf("close {}: {}", path_, ErrnoText(errno));
    return Ok();
  }

 private:
  LineFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::unexpected<Error> TooLong() const {
    return Failf("read {}: line longer than {} bytes", path_, kMaxLogLineBytes);
  }
  int fd_;
  std::string path_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// Walks every line of the log (oldest file first). The visitor returns
// false to stop early, or an error.
template <typename Visit>
Status WalkLog(const std::string& path, Visit&& visit) {
  auto files = ListRotatedLogFiles(path);
  if (!files) return Fail(files.error());
  for (const auto& file : *files) {
    bool missing;
    auto f = LineFile::Open(file, missing);
    if (!f) return Fail(f.error());
    if (missing) continue;
    std::string_view line;
    while (true) {
      auto more = f->Next(line);
      if (!more) return Fail(more.error());
      if (!*more) break;
      Result<bool> go = visit(line);
      if (!go) return Fail(go.error());
      if (!*go) return f->Close();
    }
    if (auto c = f->Close(); !c) return c;
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> ListRotatedLogFiles(const std::string& path) {
  auto slash = path.rfind('/');
  // "app.log" is looked for in ".", "/app.log" in "/" and "/var/log/app.log" in "/var/log".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{path};
    return Failf("open {}: {}", dir, ErrnoText(errno));
  }
  std::vector<std::pair<uint64_t, std::string>> found;
  std::string prefix = base + ".";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == base || !name.starts_with(prefix)) continue;
    std::string_view num = name.substr(prefix.size());
    // Eighteen digits fit in 64 bits, so stoull can't go out of range. Names such as
    // "app.log.1.gz" drop out here.
    if (num.empty() || num.size() > 18 ||
        !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t n = std::stoull(std::string(num));
    if (n == 0) continue;
    std::string full = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(name);
    struct stat st {};
    // If stat fails the name stays in the list, and Open deals with it.
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    found.emplace_back(n, std::move(full));
  }
  ::closedir(d);
  // Comparing numbers puts 10 ahead of 9, which sorting by name would not.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  out.push_back(path);
  return out;
}

Status ReadLogFileLines(const std::string& path, int64_t offset, int64_t limit, const LineHandler& handler) {
  if (path.empty()) return Fail("log path is empty");
  if (offset < 0) offset = 0;
  if (limit < 0) limit = 0;
  int64_t seen = 0, handed = 0;
  return WalkLog(path, [&](std::string_view line) -> Result<bool> {
    // With offset 2 and limit 3, the first two lines are skipped and the next three handed over;
    // the third ends the walk, as 3 < 3 is false.
    if (seen++ < offset) return true;
    if (auto s = handler(line); !s) return Fail(s.error());
    ++handed;
    return limit == 0 || handed < limit;
  });
}

Status ReadLogFileFiltered(const std::string& path, int64_t offset, int64_t limit, const LineHandler& handler) {
  if (path.empty()) return Fail("log path is empty");
  if (limit <= 0) limit = 1000;
  if (offset < 0) offset = 0;
  // The ring grows with what is read, never to offset+limit up front.
  uint64_t cap = static_cast<uint64_t>(offset) > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(limit)
                     ? std::numeric_limits<uint64_t>::max()
                     : static_cast<uint64_t>(offset) + static_cast<uint64_t>(limit);
  std::deque<std::string> ring;
  auto walked = WalkLog(path, [&](std::string_view line) -> Result<bool> {
    // The view dies with the next read, so the ring keeps copies.
    ring.emplace_back(line);
    if (ring.size() > cap) ring.pop_front();
    return true;
  });
  if (!walked) return walked;
  if (ring.size() <= static_cast<uint64_t>(offset)) return Ok();
  size_t hand = ring.size() - static_cast<size_t>(offset);
  for (size_t i = 0; i < hand; ++i)
    if (auto s = handler(ring[i]); !s) return s;
  return Ok();
}

}  // namespace tolvu::api
