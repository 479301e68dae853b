#include "proxy/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "models/repository.hpp"
#include "models/volume.hpp"
#include "store/database.hpp"

namespace tolvu::proxy {
namespace {

constexpr std::string_view kAllow = "GET, HEAD, OPTIONS";
constexpr int64_t kMemoNs = 5'000'000'000;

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
  return f;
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

const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
    path = std::move(o.path);
    size = o.size;
    mtime_ns = o.mtime_ns;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

Result<OpenedFile> OpenVolumeFile(const std::string& root, std::string_view request_path) {
  std::string path(request_path);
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
  int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Failf("{}: {}", root, std::strerror(errno));
  auto r = OpenBeneath(root_fd, root, parts, path);
  ::close(root_fd);
  return r;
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

VolumeFiles::VolumeFiles(std::shared_ptr<store::Database> db, MountpointFn mountpoint)
    : db_(std::move(db)), mountpoint_(std::move(mountpoint)) {}

Result<std::string> VolumeFiles::ResolveVolumePath(const std::string& name) {
  int64_t now = NowNs();
  {
    std::lock_guard l(mu_);
    auto it = paths_.find(name);
    if (it != paths_.end()) {
      if (it->second.expires_ns > now) {
        if (it->second.found) return it->second.dir;
        return Failf("volume \"{}\" not found", name);
      }
      paths_.erase(it);
    }
  }
  auto remember = [&](std::string dir, bool found) {
    std::lock_guard l(mu_);
    paths_[name] = Entry{std::move(dir), found, now + kMemoNs};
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
  remember(*dir, true);
  return *dir;
}

void VolumeFiles::Serve(http::ResponseWriter& w, http::IncomingRequest& req, const std::string& volume,
                        const EntryInfo& info) {
  auto start = std::chrono::steady_clock::now();
  auto timing = [&] {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string entry = fmt::format("molvexProxyTime;dur={:.3f}", ms);
    std::string had = w.header().Get("Server-Timing");
    w.header().Set("Server-Timing", had.empty() ? entry : had + ", " + entry);
  };
  const std::string& m = req.method;
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") {
    w.header().Set("Allow", std::string(kAllow));
    return WriteErrorPage(w, req, 405, fmt::format("Method {} not allowed", m), info.address.client);
  }
  if (m == "OPTIONS") {
    w.header().Set("Allow", std::string(kAllow));
    w.header().Set("Molvex-Cache", "BYPASS");
    w.WriteHeader(204);
    return;
  }
  auto dir = ResolveVolumePath(volume);
  if (!dir)
    return WriteErrorPage(w, req, 502,
                          fmt::format("Bad Gateway: The target volume-{} could not be served: {}", volume, dir.error()),
                          info.address.client);
  std::string_view raw = TargetPath(req.target);
  // An encoded slash or backslash names no file: refused before decoding
  // can make it a separator.
  Result<OpenedFile> file = Fail("");
  if (ContainsEncodedSeparator(raw))
    file = Failf("path \"{}\" contains an encoded separator, which is not allowed", raw);
  else
    file = OpenVolumeFile(*dir, DecodePath(raw));
  if (!file) {
    LogDebug("Proxy: Volume file refused for {}: {}", volume, file.error());
    return WriteErrorPage(w, req, 404, "Not found", info.address.client);
  }
  std::string etag = WeakEtag(file->mtime_ns, file->size);
  int64_t mtime_s = file->mtime_ns / 1'000'000'000;
  std::string modified = HttpTime(mtime_s);

  bool not_modified = false;
  if (req.headers->Has("If-None-Match")) {
    std::string inm = req.headers->Get("If-None-Match");
    not_modified = inm == etag || inm == "*";
  } else if (req.headers->Has("If-Modified-Since")) {
    if (auto since = ParseHttpTime(req.headers->Get("If-Modified-Since"))) not_modified = mtime_s <= *since;
  }
  if (not_modified) {
    w.header().Set("ETag", etag);
    w.header().Set("Last-Modified", modified);
    timing();
    w.header().Set("Molvex-Cache", "BYPASS");
    w.WriteHeader(304);
    return;
  }
  w.header().Set("Molvex-Cache", "BYPASS");
  w.header().Set("Content-Type", MediaTypeFor(file->path));
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(file->size));
  w.header().Set("ETag", etag);
  w.header().Set("Last-Modified", modified);
  timing();
  w.WriteHeader(200);
  if (m == "HEAD") return;
  int fd = file->fd;
  file->fd = -1;
  if (auto st = w.SendBody(http::FileDescriptorBody(fd, file->size)); !st)
    LogDebug("Proxy: Error streaming volume file {}: {}", file->path, st.error());
}

}  // namespace tolvu::proxy
