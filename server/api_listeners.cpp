#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "foundation/parse_size.hpp"
#include "foundation/socket_registry.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"
#include "http/event_loops.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "server/api_dispatch.hpp"
#include "server/server.hpp"

namespace tolvu::server {

void HandleApiRequest(Server& server, http::ResponseWriter& w, http::IncomingRequest& in, const std::string& kind) {
  auto req = api::AcquireRequest(&in);
  if (!req) {
    LogError("Failed to create API request: {}", req.error());
    return;
  }
  (*req)->connection_kind = kind;
  auto ctx = api::AcquireApiContext(std::move(*req), api::AcquireResponse(&w), &server);
  DispatchApiRequest(server.plugins(), server.router(), *ctx);
}

namespace {

// Engine limits from the environment: the cap on response bytes held for
// slow clients (TOLVU_RESPONSE_BUFFER_LIMIT, a size such as "256MiB") and the
// write limit (TOLVU_API_WRITE_TIMEOUT, a duration; meant for tests).
struct EngineLimits {
  size_t buffered_response_bytes = size_t{256} << 20;
  Duration write_timeout = std::chrono::seconds(30);
};

Result<EngineLimits> ReadEngineLimits() {
  EngineLimits l;
  if (const char* v = std::getenv("TOLVU_RESPONSE_BUFFER_LIMIT"); v && *v) {
    auto n = ParseSize(v);
    if (!n || *n <= 0)
      return Failf("invalid TOLVU_RESPONSE_BUFFER_LIMIT {:?}: want a size above zero, such as 256MiB", v);
    l.buffered_response_bytes = static_cast<size_t>(*n);
  }
  if (const char* v = std::getenv("TOLVU_API_WRITE_TIMEOUT"); v && *v) {
    auto d = ParseDuration(v);
    if (!d || *d <= Duration::zero())
      return Failf("invalid TOLVU_API_WRITE_TIMEOUT {:?}: want a duration such as 30s", v);
    l.write_timeout = *d;
  }
  return l;
}

std::unique_ptr<http::HttpServer> MakeApiServer(Server& server, std::shared_ptr<http::TlsContext> tls, std::string kind,
                                                const EngineLimits& limits) {
  http::ServerOptions o;
  o.tls = std::move(tls);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = limits.write_timeout;
  o.max_buffered_response_bytes = limits.buffered_response_bytes;
  o.idle_timeout = std::chrono::seconds(120);
  o.max_header_bytes = 1 << 20;
  o.loops = http::EventLoops::Process();  // the process's loops, shared with the proxy
  Server* s = &server;
  o.handler = [s, kind = std::move(kind)](http::ResponseWriter& w, http::IncomingRequest& in) {
    HandleApiRequest(*s, w, in, kind);
  };
  return std::make_unique<http::HttpServer>(std::move(o));
}

// The API's unix socket, bound anew at `path`.
Result<http::Listener> BindApiSocket(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) LogWarn("Failed to remove old socket file: {}", ErrnoText(errno));
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);

  // The socket admits requests without a token, so nobody else may reach it
  // even for a moment: it is bound inside a private directory, given its
  // mode there, and only then renamed into place.
  // (A path too long for that is bound where it is, as before.)
  std::string tmpl = (parent.empty() ? std::string(".") : parent.string()) + "/.api-sock-XXXXXX";
  if (tmpl.size() + std::strlen("/api.sock") >= sizeof(sockaddr_un{}.sun_path)) {
    auto direct = http::Listener::Unix(path);
    if (!direct) return WrapFail("failed to create Unix socket listener: ", direct.error());
    if (::chmod(path.c_str(), 0660) != 0) {
      std::string reason = ErrnoText(errno);
      *direct = http::Listener();
      return Failf("failed to set socket permissions: chmod {}: {}", path, reason);
    }
    return direct;
  }
  std::vector<char> tmpdir(tmpl.begin(), tmpl.end());
  tmpdir.push_back('\0');
  if (::mkdtemp(tmpdir.data()) == nullptr)
    return Failf("failed to create Unix socket listener: mkdtemp {}: {}", tmpl, ErrnoText(errno));
  std::string staged = std::string(tmpdir.data()) + "/api.sock";
  auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(tmpdir.data());
  };
  auto sock = http::Listener::Unix(staged);
  if (!sock) {
    cleanup();
    return WrapFail("failed to create Unix socket listener: ", sock.error());
  }
  if (::chmod(staged.c_str(), 0660) != 0) {
    std::string reason = ErrnoText(errno);
    *sock = http::Listener();
    cleanup();
    return Failf("failed to set socket permissions: chmod {}: {}", path, reason);
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    std::string reason = ErrnoText(errno);
    *sock = http::Listener();
    cleanup();
    return Failf("failed to create Unix socket listener: rename to {}: {}", path, reason);
  }
  ::rmdir(tmpdir.data());
  return sock;
}

Result<UniqueFd> ListenerFd(Result<http::Listener> l) {
  if (!l) return std::unexpected(l.error());
  return UniqueFd(l->Release());
}

// A listener over a duplicate the process registry handed out.
Result<http::Listener> Wrap(Result<UniqueFd> fd) {
  if (!fd) return std::unexpected(fd.error());
  auto l = http::Listener::FromFd(fd->get());
  if (l) (void)fd->release();  // the listener owns it now
  return l;
}

bool IsSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Status Server::StartApiListeners() {
  ConfigData cfg = config_->Snapshot();
  std::string version = TlsVersionName(api_tls_ ? api_tls_->min_version() : 0);
  auto& sockets = SocketRegistry::Process();
  auto limits = ReadEngineLimits();
  if (!limits) return Fail(limits.error());

  // Both listening sockets come from the process registry: a reload finds the
  // ones it had, a newer instance the ones it took over, and only a first
  // start binds.
  auto tcp = Wrap(sockets.Acquire(SocketRegistry::TcpKey(cfg.api.host, cfg.api.port), [&] {
    return ListenerFd(http::Listener::Tcp(cfg.api.host, static_cast<uint16_t>(cfg.api.port)));
  }));
  if (!tcp) return WrapFail("failed to create TCP listener: ", tcp.error());
  api_tcp_port_.store(tcp->port());
  auto tcp_server = MakeApiServer(*this, api_tls_, "tcp", *limits);
  std::vector<http::Listener> tcp_listeners;
  tcp_listeners.push_back(std::move(*tcp));
  if (auto st = tcp_server->Start(std::move(tcp_listeners)); !st)
    return WrapFail("failed to create TCP listener: ", st.error());
  api_tcp_server_ = std::move(tcp_server);
  LogInfo("Starting API TCP server on {}:{} (TLS {}+, HTTP/2)", cfg.api.host, api_tcp_port_.load(), version);

  const std::string& path = cfg.api.sockPath;
  std::string key = SocketRegistry::UnixKey(path);
  if (sockets.Holds(key) && !IsSocketFile(path)) {
    // Somebody removed the file: the held socket can no longer be reached.
    LogWarn("API socket file {} is gone; binding a new socket", path);
    sockets.Close(key);
  }
  auto sock = Wrap(sockets.Acquire(key, [&] { return ListenerFd(BindApiSocket(path)); }));
  if (!sock) return std::unexpected(sock.error());
  return ServeSocket(std::move(*sock), path, version);
}

Status Server::ServeSocket(http::Listener sock, const std::string& path, const std::string& version) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    socket_path_ = path;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
    socket_owned_ = true;
  }
  auto limits = ReadEngineLimits();
  if (!limits) return Fail(limits.error());
  auto sock_server = MakeApiServer(*this, api_tls_, "socket", *limits);
  std::vector<http::Listener> sock_listeners;
  sock_listeners.push_back(std::move(sock));
  if (auto st2 = sock_server->Start(std::move(sock_listeners)); !st2)
    return WrapFail("failed to create Unix socket listener: ", st2.error());
  api_socket_server_ = std::move(sock_server);
  LogInfo("Starting API Socket server on {} (TLS {}+, HTTP/2)", path, version);
  return Ok();
}

}  // namespace tolvu::server
