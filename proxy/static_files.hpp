#pragma once
// Static files from volumes: a proxy whose only target names a volume
// ("volume-<name>") serves that volume's directory on this server. A request
// path becomes a file opened beneath the volume's root without following a
// symbolic link at any step, so neither a crafted path nor a link swapped in
// while requests run reaches outside the volume. Answers carry a weak entity
// tag, Last-Modified, a type from the file's extension, honour conditional
// requests, and stream the file from its descriptor without a worker.
//
// Ownership: VolumeFiles keeps a 5 s memo of volume directories; the opened
// file belongs to the response body once handed over. Threads: Serve and
// ResolveVolumePath may run on any number of handler threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/transport.hpp"
#include "proxy/entry.hpp"

namespace tolvu::store {
class Database;
}

namespace tolvu::proxy {

// A file found beneath a volume's root, open for reading.
struct OpenedFile {
  int fd = -1;
  std::string path;  // the file's path, for log lines
  int64_t size = 0;
  int64_t mtime_ns = 0;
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

// W/"<mtime ns hex>-<size hex>"
std::string WeakEtag(int64_t mtime_ns, int64_t size);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpTime(int64_t unix_seconds);
// An HTTP date in IMF-fixdate, RFC 850 or asctime form; seconds since 1970.
Result<int64_t> ParseHttpTime(std::string_view text);
// The media type of the last path element's extension (from its last "."),
// "application/octet-stream" when none is known.
std::string MediaTypeFor(std::string_view path);

class VolumeFiles {
 public:
  // The directory of a Docker volume by name (the engine's mount point).
  using MountpointFn = std::function<Result<std::string>(const std::string& name)>;
  VolumeFiles(std::shared_ptr<store::Database> db, MountpointFn mountpoint);

  void Serve(http::ResponseWriter& w, http::IncomingRequest& req, const std::string& volume, const EntryInfo& info);
  // The volume's directory; found and not-found answers are kept 5 s.
  Result<std::string> ResolveVolumePath(const std::string& name);

 private:
  struct Entry {
    std::string dir;
    bool found = false;
    int64_t expires_ns = 0;
  };
  std::shared_ptr<store::Database> db_;
  MountpointFn mountpoint_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> paths_;
};

}  // namespace tolvu::proxy
