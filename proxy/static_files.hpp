#pragma once
// Static files from volumes: a proxy whose only target names a volume
// ("volume-<name>") serves that volume's directory on this server. A request
// path becomes a file opened beneath the volume's root without following a
// symbolic link at any step, so neither a crafted path nor a link swapped in
// while requests run reaches outside the volume. Answers carry a weak entity
// tag, Last-Modified, a type from the file's extension, honour conditional
// requests, and stream the file from its descriptor.
//
// Files on a local filesystem are opened and read on the connection's event
// loop: a small file goes out with the head in one write, a larger one is
// pulled by the engine as the client takes it. A volume on a network or
// user-space filesystem (or a path crossing into another mount) can stall,
// so its opens and reads run on the blocking pool instead.
//
// Ownership: VolumeFiles keeps a 5 s memo of volume directories, each with
// its root held open; the opened file belongs to the response body once
// handed over. Threads: ServeAsync runs on any number of loops at once,
// ResolveVolumePath on any thread.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/async_handler.hpp"
#include "http/transport.hpp"
#include "proxy/entry.hpp"

namespace tolvu::store {
class Database;
}
namespace tolvu::http {
class BlockingPool;
}

namespace tolvu::proxy {

// A file found beneath a volume's root, open for reading.
struct OpenedFile {
  int fd = -1;
  std::string path;  // the file's path, for log lines
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;       // the inode's last change
  uint64_t dev = 0, ino = 0;  // the file's identity
  bool owned = true;          // false: the descriptor is borrowed and not closed here
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  OpenedFile(OpenedFile&& o) noexcept { *this = std::move(o); }
  OpenedFile& operator=(OpenedFile&& o) noexcept;
  ~OpenedFile();
};

// The regular file a request path (percent-decoded) names beneath `root`,
// "index.html" for a directory. Refused: "%", NUL, backslash, "..", names
// beginning with ".", and a symbolic link at any step (also one pointing
// inside the volume). Errors are for the log; the client sees 404.
Result<OpenedFile> OpenVolumeFile(const std::string& root, std::string_view request_path);

// The same beneath an open root directory. With `same_mount` the file must
// lie on the root's own mount; `off_mount` is then set when it does not (or
// when the kernel cannot tell), and the open should be retried without.
Result<OpenedFile> OpenVolumeFileAt(int root_fd, const std::string& root_path, std::string_view request_path,
                                    bool same_mount = false, bool* off_mount = nullptr);

// Whether reads beneath this directory (any descriptor on its mount) can be
// served on an event loop: true for known local filesystems only.
bool IsLocalFilesystem(int fd);

// W/"<mtime ns hex>-<size hex>"
std::string WeakEtag(int64_t mtime_ns, int64_t size);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpTime(int64_t unix_seconds);
// An HTTP date in IMF-fixdate, RFC 850 or asctime form; seconds since 1970.
Result<int64_t> ParseHttpTime(std::string_view text);
// The media type of the last path element's extension (from its last "."),
// "application/octet-stream" when none is known.
std::string MediaTypeFor(std::string_view path);

// Files up to this size are read whole and sent with the head.
inline constexpr int64_t kSmallFileBytes = 64 * 1024;

class VolumeFiles {
 public:
  // The directory of a Docker volume by name (the engine's mount point).
  using MountpointFn = std::function<Result<std::string>(const std::string& name)>;
  // `pool` runs the steps that can block (database read, mount point
  // lookup, files on a network filesystem); unset: they run inline.
  VolumeFiles(std::shared_ptr<store::Database> db, MountpointFn mountpoint, http::BlockingPool* pool = nullptr);

  // Answers the request on the loop of `w`; `compress`: the record's
  // setting, applied to the error pages built here (never to files).
  boost::asio::awaitable<void> ServeAsync(http::AsyncResponseWriter& w, http::IncomingRequest& req,
                                          const std::string& volume, const EntryInfo& info, bool compress);
  // The volume's directory; found and not-found answers are kept 5 s.
  Result<std::string> ResolveVolumePath(const std::string& name);

 private:
  // The volume's directory held open (O_PATH), and whether it is local.
  struct Root {
    std::string dir;
    int fd = -1;  // -1: the directory could not be opened
    int open_errno = 0;
    bool local = false;
    bool own_times = false;  // its filesystem stamps an inode's change time on every name change
    ~Root();
  };
  struct Entry {
    std::string dir;
    bool found = false;
    int64_t expires_ns = 0;
    std::shared_ptr<const Root> root;
    // Past expiry, one caller looks the volume up again; until it is done (or
    // this passes) the others keep the expired answer instead of a lookup each.
    int64_t refresh_until_ns = 0;
  };
  // The memo's answer without blocking; none when this caller must look the
  // volume up.
  std::optional<Result<std::shared_ptr<const Root>>> Remembered(const std::string& name);
  // Looks the volume up (blocking) and remembers its root.
  Result<std::shared_ptr<const Root>> Lookup(const std::string& name);
  boost::asio::awaitable<Status> Blocking(std::function<void()> fn);

  std::shared_ptr<store::Database> db_;
  MountpointFn mountpoint_;
  http::BlockingPool* pool_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> paths_;
};

}  // namespace tolvu::proxy
