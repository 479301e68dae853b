/*
 * Appends CR LF lines to one file and, before a line would take it past the limit, shifts the file
 * and its numbered siblings up by one. Write and WriteText work under `mu_`; the private steps
 * OpenFile, WriteAll, Rotate and SyncFile take no lock themselves. `size_` follows the file's
 * length, so no stat is needed per line. `fd_` is -1 when no file is open, and the next write then
 * opens it, unless Close has set `closed_`.
 */
#include "api/rotating_log_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/sys_error.hpp"

namespace tolvu::api {
namespace {

// The most a batch hands to one write: what a failed write loses is counted
// in these, as the lines of one run.
constexpr size_t kBuffer = 65536;

std::unexpected<Error> SysFail(std::string_view what, const std::string& path, int e) {
  return Failf("{} {}: {}", what, path, ErrnoText(e));
}

// For "/a/b" this makes "/a" and then "/a/b"; the empty piece before the first slash is skipped.
// EEXIST is also what mkdir gives for a plain file, so the full path is checked with stat at the
// end.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    cur = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
    pos = slash == std::string::npos ? dir.size() + 1 : slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return SysFail("mkdir", cur, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysFail("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", dir);
  return Ok();
}

}  // namespace

RotatingLogWriter::RotatingLogWriter(std::string path, int64_t max_size, int max_files)
    : path_(std::move(path)), max_size_(max_size), max_files_(max_files <= 0 ? 1 : max_files) {}

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RotatingLogWriter>> RotatingLogWriter::Open(const std::string& path, int64_t max_size,
                                                                   int max_files) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto s = MakeDirs(path.substr(0, slash)); !s) return Fail(s.error());
  std::unique_ptr<RotatingLogWriter> w(new RotatingLogWriter(path, max_size, max_files));
  if (auto s = w->OpenFile(); !s) return Fail(s.error());
  return w;
}

std::string RotatingLogWriter::Sibling(int n) const { return fmt::format("{}.{}", path_, n); }

Status RotatingLogWriter::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysFail("open", path_, errno);
  struct stat st {};
  // Starts from the length already on disk, so lines from an earlier run count toward the limit.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  fd_ = fd;
  return Ok();
}

// write may take only part of the data, so the loop goes on with the rest; after an error some
// bytes may already be in the file.
Status RotatingLogWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysFail("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status RotatingLogWriter::Rotate() {
  // What a batch left unsynced is synced before the file takes its old name.
  if (auto s = SyncFile(); !s) return s;
  int fd = fd_;
  // Cleared first, so that after a failure below the next write opens the file again.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return SysFail("close", path_, errno);
  ::unlink(Sibling(max_files_).c_str());  // absent is fine
  // From the highest number down, so no rename lands on a file still to be moved. With max_files_
  // 3, path.3 is deleted, path.2 becomes path.3, path.1 becomes path.2, and then path becomes
  // path.1.
  for (int n = max_files_ - 1; n >= 1; --n) {
    struct stat st {};
    std::string from = Sibling(n);
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (::rename(from.c_str(), Sibling(n + 1).c_str()) != 0) return SysFail("rename", from, errno);
  }
  if (::rename(path_.c_str(), Sibling(1).c_str()) != 0 && errno != ENOENT) return SysFail("rename", path_, errno);
  return OpenFile();
}

void RotatingLogWriter::EndLine(std::string& out, std::string_view line) {
  out.append(line);
  if (line.ends_with("\r\n")) {
  } else if (line.ends_with('\n')) {
    out.insert(out.size() - 1, 1, '\r');
  } else {
    out.append("\r\n");
  }
}

Status RotatingLogWriter::WriteLines(std::span<const std::string> lines, size_t* written, bool sync) {
  std::string text;
  std::vector<size_t> ends;
  ends.reserve(lines.size());
  for (const auto& line : lines) {
    EndLine(text, line);
    // "ab" and "c" become 4 and 3 bytes with their line ends, so `ends` holds 4 and 7.
    ends.push_back(text.size());
  }
  return WriteText(text, ends, written, sync);
}

Status RotatingLogWriter::WriteText(std::string_view text, std::span<const size_t> ends, size_t* written, bool sync) {
  if (written) *written = 0;
  std::lock_guard lock(mu_);
  if (closed_) return Failf("write {}: log writer is closed", path_);
  if (fd_ < 0)
    if (auto s = OpenFile(); !s) return s;
  size_t from = 0;                              // the first line not written yet
  size_t begin = 0;                             // where it starts
  auto write_to = [&](size_t upto) -> Status {  // lines [from, upto)
    if (upto == from) return Ok();
    size_t end = ends[upto - 1];
    auto s = WriteAll(text.substr(begin, end - begin));
    if (!s) {
      // As for a batch of lines: the size counted no longer holds.
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return s;
    }
    unsynced_ = true;
    if (written) *written += upto - from;
    from = upto;
    begin = end;
    return Ok();
  };
  for (size_t i = 0; i < ends.size(); ++i) {
    size_t start = i == 0 ? 0 : ends[i - 1];
    size_t len = ends[i] - start;
    // The test size_ > 0 lets a line longer than the limit go whole into an empty file. Waiting
    // lines are written before the rotation, as they were counted for the old file.
    if (max_size_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(len) > max_size_) {
      if (auto s = write_to(i); !s) return s;
      if (auto s = Rotate(); !s) return s;
    }
    // With 60000 bytes waiting, a line of 6000 would make 66000, so the waiting lines go out
    // first. A single line over 64 KiB is still handed over in one run.
    if (start - begin + len > kBuffer)
      if (auto s = write_to(i); !s) return s;
    size_ += static_cast<int64_t>(len);
  }
  if (auto s = write_to(ends.size()); !s) return s;
  if (sync) return SyncFile();
  return Ok();
}

Status RotatingLogWriter::SyncFile() {
  if (fd_ < 0 || !unsynced_) return Ok();
  // EINVAL means the file cannot be synced, as with a pipe, and is not an error here.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) return SysFail("sync", path_, errno);
  unsynced_ = false;
  return Ok();
}

Status RotatingLogWriter::Write(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 2);
  EndLine(text, line);

  std::lock_guard lock(mu_);
  if (closed_) return Failf("write {}: log writer is closed", path_);
  if (fd_ < 0)
    if (auto s = OpenFile(); !s) return s;
  // The added line end counts too: with limit 100 and size 90, a line of 9 characters without one
  // makes 11 bytes and rotates.
  if (max_size_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(text.size()) > max_size_)
    if (auto s = Rotate(); !s) return s;
  if (auto s = WriteAll(text); !s) return s;
  size_ += static_cast<int64_t>(text.size());
  return Ok();
}

Status RotatingLogWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) return Ok();
  // The result waits until the descriptor is closed, so a failed sync does not leak it.
  Status synced = SyncFile();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SysFail("close", path_, errno);
  return synced;
}

}  // namespace tolvu::api
