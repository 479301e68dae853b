/*
 * Keeps open sockets in a map under one mutex and gives callers duplicates, so a caller closing
 * its own never closes the held one. Each entry has a used mark: BeginGeneration clears them,
 * Acquire sets the mark for its key, and CloseUnused drops the entries still unmarked. The three
 * must therefore run in that order around a restart.
 */
#include "foundation/socket_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "foundation/sys_error.hpp"

namespace tolvu {
namespace {

// Duplicates keep close-on-exec: a child process must never hold a listener.
Result<UniqueFd> Dup(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Failf("duplicate socket: {}", ErrnoText(errno));
  return UniqueFd(d);
}

}  // namespace

SocketRegistry& SocketRegistry::Process() {
  static SocketRegistry* registry = new SocketRegistry();  // lives until exit, used from any thread
  return *registry;
}

std::string SocketRegistry::TcpKey(std::string_view host, int port) { return fmt::format("tcp:{}:{}", host, port); }
std::string SocketRegistry::UdpKey(std::string_view host, int port) { return fmt::format("udp:{}:{}", host, port); }
std::string SocketRegistry::UnixKey(std::string_view path) { return fmt::format("unix:{}", path); }

Result<UniqueFd> SocketRegistry::Acquire(const std::string& key, const std::function<Result<UniqueFd>()>& open) {
  // Held while `open` runs, so two callers with the same key cannot both open a socket. `open`
  // must not call back into this registry: the mutex is not recursive and would deadlock.
  std::lock_guard l(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) {
    auto made = open();
    if (!made) return std::unexpected(made.error());
    if (!made->valid()) return Failf("open {}: no socket", key);
    it = held_.emplace(key, Held{std::move(*made), false}).first;
  }
  auto d = Dup(it->second.fd.get());
  if (!d) return std::unexpected(d.error());
  // Marked only once the duplicate exists; after a failed duplication a newly opened socket stays
  // held but unmarked.
  it->second.used = true;
  return d;
}

bool SocketRegistry::Holds(const std::string& key) const {
  std::lock_guard l(mu_);
  return held_.count(key) != 0;
}

bool SocketRegistry::Adopt(const std::string& key, UniqueFd fd) {
  if (!fd.valid()) return false;
  std::lock_guard l(mu_);
  // An adopted socket starts unmarked, so the next CloseUnused closes it unless Acquire has asked
  // for its key.
  return held_.emplace(key, Held{std::move(fd), false}).second;
}

std::vector<std::pair<std::string, UniqueFd>> SocketRegistry::Duplicates() const {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::string, UniqueFd>> out;
  for (const auto& [key, h] : held_) {
    auto d = Dup(h.fd.get());
    // A socket that cannot be duplicated is left out, so the result may be shorter than the map.
    if (d) out.emplace_back(key, std::move(*d));
  }
  return out;
}

void SocketRegistry::BeginGeneration() {
  std::lock_guard l(mu_);
  for (auto& [key, h] : held_) h.used = false;
}

std::vector<std::string> SocketRegistry::CloseUnused() {
  std::lock_guard l(mu_);
  std::vector<std::string> closed;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.used) {
      ++it;
      continue;
    }
    // The key is copied before erase destroys it. Duplicates already handed out keep the
    // underlying socket open.
    closed.push_back(it->first);
    it = held_.erase(it);
  }
  return closed;
}

void SocketRegistry::Close(const std::string& key) {
  std::lock_guard l(mu_);
  held_.erase(key);
}

void SocketRegistry::CloseAll() {
  std::lock_guard l(mu_);
  held_.clear();
}

size_t SocketRegistry::size() const {
  std::lock_guard l(mu_);
  return held_.size();
}

}  // namespace tolvu
