#include "proxy/static_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "http/async_bridge.hpp"
#include "models/repository.hpp"
#include "models/volume.hpp"
#include "proxy/built_answer.hpp"
#include "store/database.hpp"

namespace tolvu::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAllow = "GET, HEAD, OPTIONS";
constexpr int64_t kMemoNs = 5'000'000'000;
constexpr size_t kCopyBufferBytes = 131072;
// How long an expired volume answer may still be used while its refresh runs.
constexpr int64_t kRefreshNs = 10'000'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One element beneath `dir` that must not be a link: openat2 refuses links
// and escapes in the kernel; where it is missing, O_NOFOLLOW on every single
// element does the same. O_NONBLOCK: a FIFO must not hold the open.
int OpenStep(int dir, const std::string& name) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::openat(dir, name.c_str(), flags);
}

struct StepInfo {
  int fd = -1;
  struct stat st {};
  int err = 0;
};

StepInfo Step(int dir, const std::string& name) {
  StepInfo s;
  s.fd = OpenStep(dir, name);
  if (s.fd < 0) {
    s.err = errno;
    return s;
  }
  if (::fstat(s.fd, &s.st) != 0) {
    s.err = errno;
    ::close(s.fd);
    s.fd = -1;
  }
  return s;
}

// Walks the elements from the root, each opened with no link followed and
// held while the next is opened, so a swap of any step for a link is seen.
Result<OpenedFile> OpenBeneath(int root, const std::string& root_path, const std::vector<std::string>& parts,
                               const std::string& request_path) {
  int dir = ::dup(root);
  if (dir < 0) return Failf("{}: {}", root_path, std::strerror(errno));
  std::string at = root_path;
  for (size_t i = 0; i < parts.size(); ++i) {
    StepInfo s = Step(dir, parts[i]);
    ::close(dir);
    std::string step = at + "/" + parts[i];
    if (s.fd < 0) {
      if (s.err == ELOOP || s.err == EXDEV)
        return Failf("path \"{}\" contains a symlink at \"{}\", which is not allowed", request_path, step);
      return Failf("{}: {}", step, std::strerror(s.err));
    }
    bool last = i + 1 == parts.size();
    if (S_ISDIR(s.st.st_mode)) {
      dir = s.fd;
      at = step;
      continue;
    }
    if (!last || !S_ISREG(s.st.st_mode)) {
      ::close(s.fd);
      return Failf("{}: not a regular file", step);
    }
    OpenedFile f;
    f.fd = s.fd;
    f.path = step;
    f.size = static_cast<int64_t>(s.st.st_size);
    f.mtime_ns = static_cast<int64_t>(s.st.st_mtim.tv_sec) * 1'000'000'000 + s.st.st_mtim.tv_nsec;
    f.ctime_ns = static_cast<int64_t>(s.st.st_ctim.tv_sec) * 1'000'000'000 + s.st.st_ctim.tv_nsec;
    f.ctime_ns = static_cast<int64_t>(s.st.st_ctim.tv_sec) * 1'000'000'000 + s.st.st_ctim.tv_nsec;
    f.dev = s.st.st_dev;
    f.ino = s.st.st_ino;
    return f;
  }
  // A directory: its index.html, by the same rules.
  StepInfo s = Step(dir, "index.html");
  ::close(dir);
  if (s.fd < 0 || !S_ISREG(s.st.st_mode)) {
    if (s.fd >= 0) ::close(s.fd);
    return Failf("no index.html in directory \"{}\"", at);
  }
  OpenedFile f;
  f.fd = s.fd;
  f.path = at + "/index.html";
  f.size = static_cast<int64_t>(s.st.st_size);
  f.mtime_ns = static_cast<int64_t>(s.st.st_mtim.tv_sec) * 1'000'000'000 + s.st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<int64_t>(s.st.st_ctim.tv_sec) * 1'000'000'000 + s.st.st_ctim.tv_nsec;
  f.dev = s.st.st_dev;
  f.ino = s.st.st_ino;
  return f;
}

OpenedFile Opened(int fd, const struct stat& st, std::string path) {
  OpenedFile f;
  f.fd = fd;
  f.path = std::move(path);
  f.size = static_cast<int64_t>(st.st_size);
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

std::atomic<bool> have_openat2{true};

// The whole relative path in one openat2: the kernel refuses a link or an
// escape at any step, atomically against swaps. -errno on failure.
int OpenResolved(int dir, const char* rel, bool same_mount) {
  open_how how{};
  how.flags = static_cast<uint64_t>(O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (same_mount) how.resolve |= RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: the kernel could not prove the walk safe against a concurrent
    // rename; it asks for a retry.
    if (errno == EAGAIN || errno == EINTR) continue;
    return -errno;
  }
}

// openat2 of the path, then of index.html for a directory. Nullopt when the
// walk must be repeated step by step (for its message or without openat2).
std::optional<Result<OpenedFile>> OpenFast(int root, const std::string& root_path, const std::string& rel,
                                           bool same_mount, bool* off_mount) {
  if (!have_openat2.load(std::memory_order_relaxed)) return std::nullopt;
  int fd = OpenResolved(root, rel.empty() ? "." : rel.c_str(), same_mount);
  if (fd == -ENOSYS) {
    have_openat2 = false;
    return std::nullopt;
  }
  if (fd == -EXDEV && same_mount && off_mount) {
    *off_mount = true;
    return Result<OpenedFile>(Fail("path crosses into another mount"));
  }
  if (fd == -ELOOP || fd == -EXDEV) return std::nullopt;  // the walk names the step
  std::string path = rel.empty() ? root_path : root_path + "/" + rel;
  if (fd < 0) return Result<OpenedFile>(Failf("{}: {}", path, std::strerror(-fd)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Result<OpenedFile>(Failf("{}: {}", path, std::strerror(e)));
  }
  if (S_ISREG(st.st_mode)) {
    if (rel.empty()) {  // the root itself is never a file to serve
      ::close(fd);
      return Result<OpenedFile>(Failf("{}: not a regular file", path));
    }
    return Result<OpenedFile>(Opened(fd, st, std::move(path)));
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Result<OpenedFile>(Failf("{}: not a regular file", path));
  }
  int index = OpenResolved(fd, "index.html", same_mount);
  ::close(fd);
  if (index == -EXDEV && same_mount && off_mount) {
    *off_mount = true;
    return Result<OpenedFile>(Fail("path crosses into another mount"));
  }
  struct stat ist {};
  if (index >= 0 && ::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode))
    return Result<OpenedFile>(Opened(index, ist, path + "/index.html"));
  if (index >= 0) ::close(index);
  return Result<OpenedFile>(Failf("no index.html in directory \"{}\"", path));
}

// Splits a decoded request path into its elements, refusing what names no
// file of the volume.
Result<std::vector<std::string>> CheckedParts(const std::string& path) {
  if (path.find('%') != std::string::npos)
    return Failf("path \"{}\" contains a percent-encoded sequence, which is not allowed", path);
  if (path.find('\0') != std::string::npos) return Failf("path \"{}\" contains a NUL byte, which is not allowed", path);
  if (path.find('\\') != std::string::npos)
    return Failf("path \"{}\" contains a backslash, which is not allowed", path);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return Failf("path \"{}\" contains a parent directory reference, which is not allowed", path);
    if (!part.empty() && part[0] == '.')
      return Failf("path \"{}\" references a hidden file or directory, which is not allowed", path);
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Filesystems whose reads come from local storage or memory; anything else
// (NFS, SMB, FUSE, Ceph, 9p …) may wait on a network.
bool IsLocalType(int64_t type) {
  switch (static_cast<uint64_t>(static_cast<uint32_t>(type))) {
    case EXT4_SUPER_MAGIC:  // also ext2/ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
    case 0x3153464a:  // jfs
    case 0xca451a4e:  // bcachefs
    case 0x2011bab0:  // exfat
      return true;
    default:
      return false;
  }
}

// Filesystems that stamp an inode's change time on every change of its names
// (link, unlink, rename and exchange, of files and directories alike).
bool NameChangesStampInode(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<uint64_t>(static_cast<uint32_t>(fs.f_type))) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A file the recent-file list holds, with the head's texts made for it.
// A directory on a remembered file's way and its change time then.
struct DirMark {
  int fd = -1;  // the root's is borrowed (the entry holds the root)
  bool owned = false;
  uint64_t ino = 0;
  int64_t ctime_ns = 0;
};

// Bytes of small files the list holds, per loop.
thread_local size_t recent_bytes = 0;
constexpr size_t kRecentBytes = 4 << 20;

struct HeldFile {
  OpenedFile file;
  // The file's bytes as read when its size and times were these, the times
  // then older than kSettledNs: a write since shows as a new time.
  std::shared_ptr<const std::string> bytes;
  int64_t bytes_mtime_ns = 0, bytes_ctime_ns = 0;
  std::string type;  // from the path, which the entry never changes
  // For this modification time and size only: the texts, and the fields of
  // a whole answer made of them.
  int64_t head_mtime_ns = -1, head_size = -1;
  std::string etag, modified;
  http::Header fixed;
  // How a hit shows that the path still leads to this file: see RecentHit.
  enum class Proof { kByPath, kByWay, kByOwnTimes } proof = Proof::kByPath;
  // kByWay: every directory on the way, the root first. kByOwnTimes: the
  // directories below the root only.
  std::vector<DirMark> dirs;
  int64_t marked_ctime_ns = 0;  // kByOwnTimes: the file's change time when marked
  HeldFile() = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    for (const DirMark& d : dirs)
      if (d.owned) ::close(d.fd);
    Keep(nullptr, 0, 0);
  }
  void Keep(std::shared_ptr<const std::string> b, int64_t mtime_ns, int64_t ctime_ns) {
    if (bytes) recent_bytes -= bytes->size();
    bytes = std::move(b);
    if (bytes) recent_bytes += bytes->size();
    bytes_mtime_ns = mtime_ns;
    bytes_ctime_ns = ctime_ns;
  }
  // The kept bytes when they are still the file's.
  std::shared_ptr<const std::string> BytesFor(const OpenedFile& now) const {
    if (!bytes || static_cast<int64_t>(bytes->size()) != now.size || bytes_mtime_ns != now.mtime_ns ||
        bytes_ctime_ns != now.ctime_ns)
      return nullptr;
    return bytes;
  }
};

// Local files this loop opened lately, kept open for a short while so a
// repeated request costs a stat or two instead of an open and a close (the
// bytes only of small ones). A hit is used only when the path still leads to
// the very same file, shown one of three ways:
// - on a filesystem that stamps an inode's change time whenever a name of
//   it is made, removed or renamed (link, unlink, rename, exchange: checked
//   for each one it is trusted with), the file and every directory below the
//   root (all held open) still have the change times they had when marked.
//   Names resolve beneath the held root, so no other name matters, and the
//   file's own stat is the one needed anyway: one syscall for a file at the
//   root. Any write also stamps the time, so the entry is dropped then too;
// - every directory on the way, the root included, has the change time it
//   had when the file was remembered. Any entry made, removed or renamed in a
//   directory changes its change time, so the names on the way still lead
//   to the same directories and the same file;
//   both need the times to have stood for longer than a filesystem's time
//   granularity when marked, so that any later change shows as a new time;
// - a stat of the same path beneath the same root shows the same device and
//   inode, and every directory on the way is still a directory.
// Anything else drops the entry and the request opens afresh with the checks
// above. The file itself is stat'ed through its descriptor every time, so an
// in-place rewrite is seen at once. Only this loop's thread touches its list.
struct RecentFile {
  std::shared_ptr<const void> root;  // keeps the root (and so the key's address) alive
  std::shared_ptr<HeldFile> held;
  std::string rel;  // the file's path beneath the root
  int64_t until_ns = 0;
};
constexpr size_t kRecentFiles = 256;
constexpr int64_t kRecentNs = 2'000'000'000;
// Longer than the coarsest time granularity of the local filesystems (2 s).
constexpr int64_t kSettledNs = 3'000'000'000;

// The root's address and the decoded request path; looked up without a copy.
struct RecentKey {
  const void* root;
  std::string path;
};
struct RecentKeyView {
  const void* root;
  std::string_view path;
};
struct RecentKeyHash {
  using is_transparent = void;
  size_t operator()(const RecentKeyView& k) const noexcept {
    return std::hash<std::string_view>()(k.path) ^ (std::hash<const void*>()(k.root) * 31);
  }
  size_t operator()(const RecentKey& k) const noexcept { return (*this)(RecentKeyView{k.root, k.path}); }
};
struct RecentKeyEq {
  using is_transparent = void;
  static RecentKeyView View(const RecentKey& k) { return {k.root, k.path}; }
  static RecentKeyView View(const RecentKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    auto x = View(a), y = View(b);
    return x.root == y.root && x.path == y.path;
  }
};
thread_local std::unordered_map<RecentKey, RecentFile, RecentKeyHash, RecentKeyEq> recent_files;
thread_local int64_t recent_sweep_ns = 0;

// Drops what has expired now and then, so a file deleted since is not held
// open (its space kept) until its path is asked for again.
void SweepRecent(int64_t now) {
  if (now < recent_sweep_ns) return;
  recent_sweep_ns = now + kRecentNs;
  std::erase_if(recent_files, [now](const auto& e) { return e.second.until_ns <= now; });
}

// The rest of a listed file, sent from the list's descriptor (no copy of it
// made): the entry stays alive while the answer streams.
class HeldFileSource final : public http::BodySource {
 public:
  HeldFileSource(std::shared_ptr<HeldFile> held, int64_t size) : held_(std::move(held)), size_(size) {}
  int64_t Size() const override { return size_; }
  std::optional<FileRest> File() const override { return FileRest{held_->file.fd, off_, size_ - off_}; }
  void Sent(size_t n) override { off_ += static_cast<int64_t>(n); }
  Result<std::string_view> Pull(size_t max) override {
    if (off_ >= size_) return std::string_view();
    size_t want = std::min<size_t>({max, kCopyBufferBytes, static_cast<size_t>(size_ - off_)});
    buf_.resize(want);
    for (;;) {
      ssize_t n = ::pread(held_->file.fd, buf_.data(), want, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failf("read {}: {}", held_->file.path, std::strerror(errno));
      // A file that shrank while being sent cannot keep its promised length.
      if (n == 0) return Failf("read {}: file shrank while being sent", held_->file.path);
      off_ += n;
      return std::string_view(buf_.data(), static_cast<size_t>(n));
    }
  }

 private:
  std::shared_ptr<HeldFile> held_;
  int64_t size_;
  int64_t off_ = 0;
  std::string buf_;
};

int64_t TimeNs(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// fstat through the syscall itself: the library's goes by fstatat with an
// empty path, which the kernel copies in and looks up first.
int StatFd(int fd, struct stat* st) {
#if defined(__x86_64__) && defined(SYS_fstat)
  return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
  return ::fstat(fd, st);
#endif
}

// Whether the directories held still stand as marked, and the file (by its
// descriptor) still has a name; by its own times, also its marked change time.
bool UnchangedMarks(const HeldFile& held, struct stat& st) {
  struct stat ds {};
  for (const DirMark& d : held.dirs)
    if (StatFd(d.fd, &ds) != 0 || ds.st_ino != d.ino || TimeNs(ds.st_ctim) != d.ctime_ns) return false;
  if (StatFd(held.file.fd, &st) != 0 || st.st_nlink == 0) return false;
  return held.proof != HeldFile::Proof::kByOwnTimes || TimeNs(st.st_ctim) == held.marked_ctime_ns;
}

// The same path, stat'ed afresh from the root.
bool SameByPath(int root_fd, const std::string& rel, const OpenedFile& held, struct stat& st) {
  // A stat follows links on the way, so each directory on the way must
  // still be one (not a link, even to inside the volume).
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string step = rel.substr(0, slash);
    if (::fstatat(root_fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return ::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.dev &&
         st.st_ino == held.ino;
}

// The remembered file for `key` as it is now, borrowed; none on a miss.
std::optional<OpenedFile> RecentHit(int root_fd, RecentKeyView key, int64_t now, std::shared_ptr<HeldFile>& keep) {
  auto it = recent_files.find(key);
  if (it == recent_files.end()) return std::nullopt;
  RecentFile& r = it->second;
  const HeldFile& held = *r.held;
  struct stat st {};
  bool same =
      r.until_ns > now &&
      (held.proof != HeldFile::Proof::kByPath ? UnchangedMarks(held, st) : SameByPath(root_fd, r.rel, held.file, st)) &&
      S_ISREG(st.st_mode);
  if (!same) {
    recent_files.erase(it);
    return std::nullopt;
  }
  keep = r.held;
  OpenedFile f;
  f.fd = held.file.fd;
  f.owned = false;  // its path is the held one's
  f.size = static_cast<int64_t>(st.st_size);
  f.mtime_ns = TimeNs(st.st_mtim);
  f.ctime_ns = TimeNs(st.st_ctim);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

// Marks the file and the directories below the root by their own change
// times when `own_times` (the filesystem stamps them on every name change)
// and all of them have stood since before `now - kSettledNs`; else the
// directories from the root to `rel`'s last one when all of them have stood
// unchanged that long. Then proves by path that these are the directories on
// the way and `file` is at its end (a change between the marks and the proof
// shows as a new change time later).
HeldFile::Proof MarkWay(int root_fd, const std::string& rel, const OpenedFile& file, int64_t now, bool own_times,
                        HeldFile& held) {
  std::vector<DirMark> dirs;
  auto release = [&] {
    for (const DirMark& d : dirs)
      if (d.owned) ::close(d.fd);
    return HeldFile::Proof::kByPath;
  };
  dirs.push_back(DirMark{root_fd, false});
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    std::string step = rel.substr(0, slash);
    long fd = ::syscall(SYS_openat2, root_fd, step.c_str(), &how, sizeof how);
    if (fd < 0) return release();
    dirs.push_back(DirMark{static_cast<int>(fd), true});
  }
  struct stat st {};
  const int64_t settled = now - kSettledNs;
  bool way = true, own = own_times && file.ctime_ns < settled;
  for (size_t d = 0; d < dirs.size(); ++d) {
    if (::fstat(dirs[d].fd, &st) != 0 || !S_ISDIR(st.st_mode)) return release();
    dirs[d].ino = st.st_ino;
    dirs[d].ctime_ns = TimeNs(st.st_ctim);
    bool stood = dirs[d].ctime_ns < settled;
    way = way && stood && TimeNs(st.st_mtim) < settled;
    if (d > 0) own = own && stood;
  }
  if (!way && !own) return release();
  size_t i = 1;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1), ++i) {
    std::string step = rel.substr(0, slash);
    if (::fstatat(root_fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != dirs[i].ino) return release();
  }
  if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != file.dev || st.st_ino != file.ino)
    return release();
  if (own) {
    dirs.erase(dirs.begin());  // the root's, borrowed
    held.marked_ctime_ns = file.ctime_ns;
  }
  held.dirs = std::move(dirs);
  return own ? HeldFile::Proof::kByOwnTimes : HeldFile::Proof::kByWay;
}

// Hands a freshly opened file to the list; `file` borrows it after.
void Remember(std::shared_ptr<const void> root, int root_fd, const std::string& root_path, RecentKeyView key,
              OpenedFile& file, int64_t now, bool own_times, std::shared_ptr<HeldFile>& keep) {
  if (!file.owned || !file.path.starts_with(root_path + "/")) return;
  if (recent_files.size() >= kRecentFiles) recent_files.clear();
  auto held = std::make_shared<HeldFile>();
  held->file.fd = file.fd;
  held->file.path = file.path;
  held->file.dev = file.dev;
  held->file.ino = file.ino;
  held->type = MediaTypeFor(file.path);
  file.owned = false;
  std::string rel = file.path.substr(root_path.size() + 1);
  held->proof = MarkWay(root_fd, rel, file, now, own_times, *held);
  keep = held;
  recent_files.insert_or_assign(RecentKey{key.root, std::string(key.path)},
                                RecentFile{std::move(root), std::move(held), std::move(rel), now + kRecentNs});
}

// Whether CheckedParts would take the path, without building its parts.
bool LooksClean(std::string_view path) {
  if (path.find_first_of(std::string_view("%\\\0", 3)) != std::string_view::npos) return false;
  return !path.starts_with('.') && path.find("/.") == std::string_view::npos;
}

const std::unordered_map<std::string, std::string>& MediaTypes() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"xml", "text/xml; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"gz", "application/gzip"},
        {"zip", "application/zip"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
    };
    // The system's registry adds what the built-in list lacks.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) t->emplace(ext, type);
    }
    return t;
  }();
  return *table;
}

bool ContainsEncodedSeparator(std::string_view raw) {
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    char a = raw[i + 1], b = AsciiLower(raw[i + 2]);
    if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return true;
  }
  return false;
}

// The fields of a whole file answer, in the header's order.
http::Header FileHead(const std::string& type, int64_t length, const std::string& etag, const std::string& modified) {
  http::Header h;
  h.AddUnsorted("Content-Length", std::to_string(length));
  h.AddUnsorted("Content-Type", type);
  h.AddUnsorted("ETag", etag);
  h.AddUnsorted("Last-Modified", modified);
  h.AddUnsorted("Molvex-Cache", "BYPASS");
  h.AddUnsorted("X-Content-Type-Options", "nosniff");
  h.Seal();
  return h;
}

// `fixed` with the fields `h` held before that it does not name itself.
void Join(http::Header& h, http::Header fixed) {
  for (auto& f : h)
    if (!fixed.Has(f.first)) fixed.At(f.first) = std::move(f.second);
  h = std::move(fixed);
}

// "molvexProxyTime;dur=<ms>.<three digits>" from whole microseconds.
void AppendTiming(std::string& out, int64_t us) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, us / 1000).ptr;
  int64_t frac = us % 1000;
  *end++ = '.';
  *end++ = static_cast<char>('0' + frac / 100);
  *end++ = static_cast<char>('0' + frac / 10 % 10);
  *end++ = static_cast<char>('0' + frac % 10);
  out += "molvexProxyTime;dur=";
  out.append(digits, end);
}

const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0 && owned) ::close(fd);
    fd = o.fd;
    o.fd = -1;
    path = std::move(o.path);
    size = o.size;
    mtime_ns = o.mtime_ns;
    ctime_ns = o.ctime_ns;
    dev = o.dev;
    ino = o.ino;
    owned = o.owned;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd >= 0 && owned) ::close(fd);
}

Result<OpenedFile> OpenVolumeFile(const std::string& root, std::string_view request_path) {
  int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Failf("{}: {}", root, std::strerror(errno));
  auto r = OpenVolumeFileAt(root_fd, root, request_path);
  ::close(root_fd);
  return r;
}

Result<OpenedFile> OpenVolumeFileAt(int root_fd, const std::string& root_path, std::string_view request_path,
                                    bool same_mount, bool* off_mount) {
  std::string path(request_path);
  auto parts = CheckedParts(path);
  if (!parts) return Fail(parts.error());
  std::string rel;
  for (const auto& p : *parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  if (auto fast = OpenFast(root_fd, root_path, rel, same_mount, off_mount)) return std::move(*fast);
  // Without openat2 the walk cannot prove each step stays on the mount.
  if (same_mount && !have_openat2.load(std::memory_order_relaxed) && off_mount) {
    *off_mount = true;
    return Fail("no openat2: the walk runs off the loop");
  }
  return OpenBeneath(root_fd, root_path, *parts, path);
}

bool IsLocalFilesystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return IsLocalType(static_cast<int64_t>(fs.f_type));
}

std::string WeakEtag(int64_t mtime_ns, int64_t size) { return fmt::format("W/\"{:x}-{:x}\"", mtime_ns, size); }

std::string HttpTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<int64_t> ParseHttpTime(std::string_view text) {
  std::string s(text);
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return Failf("parsing time \"{}\": not an HTTP date", s);
}

std::string MediaTypeFor(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = AsciiLower(name.substr(dot + 1));
  const auto& table = MediaTypes();
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

VolumeFiles::Root::~Root() {
  if (fd >= 0) ::close(fd);
}

VolumeFiles::VolumeFiles(std::shared_ptr<store::Database> db, MountpointFn mountpoint, http::BlockingPool* pool)
    : db_(std::move(db)), mountpoint_(std::move(mountpoint)), pool_(pool) {}

std::optional<Result<std::shared_ptr<const VolumeFiles::Root>>> VolumeFiles::Remembered(const std::string& name) {
  int64_t now = NowNs();
  std::lock_guard l(mu_);
  auto it = paths_.find(name);
  if (it == paths_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.expires_ns <= now && e.refresh_until_ns <= now) {
    e.refresh_until_ns = now + kRefreshNs;
    return std::nullopt;
  }
  if (!e.found) return Result<std::shared_ptr<const Root>>(Failf("volume \"{}\" not found", name));
  return Result<std::shared_ptr<const Root>>(e.root);
}

Result<std::shared_ptr<const VolumeFiles::Root>> VolumeFiles::Lookup(const std::string& name) {
  int64_t now = NowNs();
  auto remember = [&](std::string dir, bool found) {
    std::shared_ptr<Root> root;
    if (found) {
      root = std::make_shared<Root>();
      root->dir = dir;
      root->fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root->fd < 0) root->open_errno = errno;
      root->local = root->fd >= 0 && IsLocalFilesystem(root->fd);
      root->own_times = root->local && NameChangesStampInode(root->fd);
    }
    std::lock_guard l(mu_);
    paths_[name] = Entry{std::move(dir), found, now + kMemoNs, root};
    return root;
  };
  if (!db_) {
    remember("", false);
    return Failf("volume \"{}\" not found", name);
  }
  auto volume = models::Repository<models::Volume>(*db_).Get("/volumes/" + name);
  if (!volume) {
    remember("", false);
    return Failf("volume \"{}\" not found", name);
  }
  if (volume->type != "local") {
    remember("", false);
    return Failf("volume \"{}\" is not a local volume", name);
  }
  auto dir = mountpoint_ ? mountpoint_(volume->name) : Result<std::string>(Fail("no volume mount points here"));
  if (!dir) {
    remember("", false);
    return Fail(dir.error());
  }
  return std::shared_ptr<const Root>(remember(*dir, true));
}

Result<std::string> VolumeFiles::ResolveVolumePath(const std::string& name) {
  auto memo = Remembered(name);
  auto root = memo ? std::move(*memo) : Lookup(name);
  if (!root) return Fail(root.error());
  return (*root)->dir;
}

asio::awaitable<Status> VolumeFiles::Blocking(std::function<void()> fn) {
  if (!pool_) {
    fn();
    co_return Ok();
  }
  co_return co_await pool_->Run(std::move(fn));
}

asio::awaitable<void> VolumeFiles::ServeAsync(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                              const std::string& volume, const EntryInfo& info, bool compress) {
  auto start = std::chrono::steady_clock::now();
  auto timing = [&] {
    int64_t us = std::chrono::round<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    http::HeaderValues& v = w.header().At("Server-Timing");
    std::string entry;
    if (!v.empty() && !v.front().empty()) {
      entry = std::move(v.front());
      entry += ", ";
    }
    AppendTiming(entry, us);
    v.clear();
    v.push_back(std::move(entry));
  };
  // Pages built here are held whole (and compressed as the record asks);
  // files pass untouched. Made only when a page is.
  std::optional<LoopAnswerWriter> reply;
  auto page = [&](int status, std::string message) -> asio::awaitable<void> {
    BeforeWriteHook hook;
    hook.Set(compress, req);
    reply.emplace(w, std::move(hook));
    WriteErrorPage(*reply, req, status, message, info.address.client);
    co_await reply->Finish();
  };
  const std::string& m = req.method;
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") {
    w.header().Set("Allow", std::string(kAllow));
    co_return co_await page(405, fmt::format("Method {} not allowed", m));
  }
  if (m == "OPTIONS") {
    w.header().Set("Allow", std::string(kAllow));
    w.header().Set("Molvex-Cache", "BYPASS");
    w.WriteHeader(204);
    co_return;
  }
  std::optional<Result<std::shared_ptr<const Root>>> root = Remembered(volume);
  if (!root) {
    Result<std::shared_ptr<const Root>> found = Fail("the server is stopping");
    if (auto ran = co_await Blocking([&] { found = Lookup(volume); }); !ran) found = Fail(ran.error());
    root = std::move(found);
  }
  if (!*root)
    co_return co_await page(
        502, fmt::format("Bad Gateway: The target volume-{} could not be served: {}", volume, root->error()));
  std::shared_ptr<const Root> dir = std::move(**root);

  std::string_view raw = TargetPath(req.target);
  // An encoded slash or backslash names no file: refused before decoding
  // can make it a separator.
  Result<OpenedFile> file = Fail("");
  std::shared_ptr<HeldFile> keep;  // a remembered file this answer reads
  bool local = dir->local;
  if (dir->fd < 0) {
    file = Failf("{}: {}", dir->dir, std::strerror(dir->open_errno));
  } else if (ContainsEncodedSeparator(raw)) {
    file = Failf("path \"{}\" contains an encoded separator, which is not allowed", raw);
  } else {
    std::string path = DecodePath(raw);
    bool off_mount = false;
    if (local) {
      // The request path is checked as text every time, cached or not.
      int64_t now = NowNs();
      RecentKeyView key{dir.get(), path};
      SweepRecent(now);
      std::optional<OpenedFile> hit;
      if (!LooksClean(path))
        file = Fail(CheckedParts(path).error());
      else if ((hit = RecentHit(dir->fd, key, now, keep)))
        file = std::move(*hit);
      else if ((file = OpenVolumeFileAt(dir->fd, dir->dir, path, true, &off_mount)) && m == "GET")
        Remember(dir, dir->fd, dir->dir, key, *file, now, dir->own_times, keep);
    }
    if (!local || off_mount) {
      local = false;
      if (auto ran = co_await Blocking([&] { file = OpenVolumeFileAt(dir->fd, dir->dir, path); }); !ran)
        file = Fail(ran.error());
    }
  }
  if (!file) {
    LogDebug("Proxy: Volume file refused for {}: {}", volume, file.error());
    co_return co_await page(404, "Not found");
  }
  const std::string& path_of = keep ? keep->file.path : file->path;
  int64_t mtime_s = file->mtime_ns / 1'000'000'000;
  if (keep && (keep->head_mtime_ns != file->mtime_ns || keep->head_size != file->size)) {
    keep->etag = WeakEtag(file->mtime_ns, file->size);
    keep->modified = HttpTime(mtime_s);
    keep->head_mtime_ns = file->mtime_ns;
    keep->head_size = file->size;
    keep->fixed = FileHead(keep->type, file->size, keep->etag, keep->modified);
  }
  const std::string* etag_of = keep ? &keep->etag : nullptr;
  const std::string* modified_of = keep ? &keep->modified : nullptr;
  if (!keep) {
    // Both texts follow from the time and size alone: a loop keeps the last
    // few it made (a large file is never remembered, yet asked for again).
    struct Texts {
      int64_t mtime_ns = -1, size = -1;
      std::string etag, modified;
    };
    constexpr size_t kTexts = 8;
    thread_local Texts made[kTexts];
    Texts& t = made[static_cast<uint64_t>(file->mtime_ns ^ (file->size * 0x9E3779B97F4A7C15LL)) % kTexts];
    if (t.mtime_ns != file->mtime_ns || t.size != file->size) {
      t.etag = WeakEtag(file->mtime_ns, file->size);
      t.modified = HttpTime(mtime_s);
      t.mtime_ns = file->mtime_ns;
      t.size = file->size;
    }
    // Read before this coroutine first waits, so no other answer on the loop can change them meanwhile.
    etag_of = &t.etag;
    modified_of = &t.modified;
  }
  const std::string& etag = *etag_of;
  const std::string& modified = *modified_of;

  bool not_modified = false;
  if (const auto* inm = req.headers->Values("If-None-Match")) {
    std::string_view tag = inm->empty() ? std::string_view() : std::string_view(inm->front());
    not_modified = tag == etag || tag == "*";
  } else if (const auto* ims = req.headers->Values("If-Modified-Since")) {
    if (auto since = ParseHttpTime(ims->empty() ? std::string_view() : std::string_view(ims->front())))
      not_modified = mtime_s <= *since;
  }
  http::Header& h = w.header();
  if (not_modified) {
    h.Set("ETag", etag);
    h.Set("Last-Modified", modified);
    timing();
    h.Set("Molvex-Cache", "BYPASS");
    w.WriteHeader(304);
    co_return;
  }
  bool head = m == "HEAD";
  // A small local file is read now (or was, unchanged since), so head and
  // body leave in one write.
  std::shared_ptr<const std::string> small;
  int64_t length = file->size;
  if (!head && local && file->size <= kSmallFileBytes) {
    if (keep) small = keep->BytesFor(*file);
    if (!small) {
      auto read = std::make_shared<std::string>(static_cast<size_t>(file->size), '\0');
      size_t got = 0;
      while (got < read->size()) {
        ssize_t n = ::pread(file->fd, read->data() + got, read->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          LogDebug("Proxy: Error streaming volume file {}: {}", path_of, std::strerror(errno));
          co_return co_await page(404, "Not found");
        }
        if (n == 0) break;  // shrank since it was opened: send what is there, framed as such
        got += static_cast<size_t>(n);
      }
      read->resize(got);
      if (keep) {
        keep->Keep(nullptr, 0, 0);  // no longer the file's
        int64_t settled = NowNs() - kSettledNs;
        if (static_cast<int64_t>(got) == file->size && file->mtime_ns < settled && file->ctime_ns < settled &&
            recent_bytes + got <= kRecentBytes)
          keep->Keep(read, file->mtime_ns, file->ctime_ns);
      }
      small = std::move(read);
    }
    length = static_cast<int64_t>(small->size());
  }
  if (keep) {  // the listed file's fields, made once for its time and size
    Join(h, keep->fixed);
    if (length != file->size) h.Set("Content-Length", std::to_string(length));
  } else {
    Join(h, FileHead(MediaTypeFor(path_of), length, etag, modified));
  }
  timing();
  w.WriteHeader(200);
  if (head) co_return;
  if (local && file->size <= kSmallFileBytes) {
    if (auto n = co_await w.Write(*small); !n)
      LogDebug("Proxy: Error streaming volume file {}: {}", path_of, n.error());
    co_return;
  }
  if (local && keep) {
    // From the list's descriptor, pulled by the engine as the client takes it.
    if (auto st = w.SendBody(std::make_shared<HeldFileSource>(keep, file->size)); !st)
      LogDebug("Proxy: Error streaming volume file {}: {}", path_of, st.error());
    co_return;
  }
  if (local) {
    // Pulled by the engine as the client takes it, a piece at a time.
    int fd = file->owned ? std::exchange(file->fd, -1) : ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      LogDebug("Proxy: Error streaming volume file {}: {}", path_of, std::strerror(errno));
      (void)w.Abort();
      co_return;
    }
    if (auto st = w.SendBody(http::FileDescriptorBody(fd, file->size)); !st)
      LogDebug("Proxy: Error streaming volume file {}: {}", path_of, st.error());
    co_return;
  }
  // A file that may wait on a network: each read on the pool, each write
  // awaited, so one buffer is all it holds.
  std::string buf(kCopyBufferBytes, '\0');
  int64_t off = 0;
  while (off < file->size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBufferBytes, file->size - off));
    ssize_t n = -1;
    int err = 0;
    auto ran = co_await Blocking([&] {
      do n = ::pread(file->fd, buf.data(), want, static_cast<off_t>(off));
      while (n < 0 && errno == EINTR);
      if (n < 0) err = errno;
    });
    std::string why = !ran     ? ran.error().message()
                      : n < 0  ? std::strerror(err)
                      : n == 0 ? "file shrank while being sent"
                               : "";
    if (!why.empty()) {
      LogDebug("Proxy: Error streaming volume file {}: {}", path_of, why);
      (void)w.Abort();  // the promised length cannot be kept
      co_return;
    }
    off += n;
    if (auto wrote = co_await w.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !wrote) {
      LogDebug("Proxy: Error streaming volume file {}: {}", path_of, wrote.error());
      co_return;
    }
  }
}

}  // namespace tolvu::proxy
