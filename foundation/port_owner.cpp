/*
 * Matches two views of the same sockets under the proc root: the TCP tables give the inodes of
 * listening sockets on the port, and the descriptor links of each process name the inodes it
 * holds. The inode is the only tie between them, so the tables are read first and the process walk
 * is skipped when they yield nothing.
 */
#include "foundation/port_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace tolvu {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";

// Socket inodes in LISTEN state on the port, from one /proc/net table.
void ListeningInodes(const std::string& table, int port, std::set<unsigned long>& out) {
  std::ifstream f(table);
  std::string line;
  if (!std::getline(f, line)) return;  // header
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::vector<std::string> fields;
    std::string field;
    while (ls >> field && fields.size() < 10) fields.push_back(field);
    // Counting from 0, field 1 is the local address, 3 the state and 9 the inode, so a row needs
    // ten fields before it can be indexed.
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const std::string& local = fields[1];
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    // Address and port are hexadecimal: "0100007F:1F90" gives 0x1F90, which is port 8080.
    auto pr = std::from_chars(local.data() + colon + 1, local.data() + local.size(), p, 16);
    if (pr.ec != std::errc() || static_cast<int>(p) != port) continue;
    unsigned long inode = 0;
    auto ir = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ir.ec == std::errc() && inode != 0) out.insert(inode);
  }
}

}  // namespace

std::optional<int> FindPidListeningOnPort(int port, const std::string& proc_root) {
  if (port <= 0 || port > 65535) return std::nullopt;
  std::set<unsigned long> inodes;
  ListeningInodes(proc_root + "/net/tcp", port, inodes);
  ListeningInodes(proc_root + "/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;

  std::error_code ec;
  int best = INT_MAX;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    int pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Names such as "self" or "net" fail the full-number check. Directory order is not relied on:
    // after a match at 900 only lower ids are still examined, so the lowest holder wins.
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0 || pid >= best) continue;
    std::error_code fec;
    // A process that exits or denies access ends only this inner walk; the outer one has its own
    // error code and goes on.
    for (fs::directory_iterator fd(it->path() / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
      std::error_code lec;
      std::string target = fs::read_symlink(fd->path(), lec);
      if (lec || !target.starts_with("socket:[") || target.back() != ']') continue;
      unsigned long inode = 0;
      // Skips the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" gives
      // 12345.
      auto ir = std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
      if (ir.ec == std::errc() && inodes.contains(inode)) {
        best = pid;
        break;
      }
    }
  }
  if (best == INT_MAX) return std::nullopt;
  return best;
}

std::optional<int> FindPidListeningOnPort(int port) { return FindPidListeningOnPort(port, "/proc"); }

}  // namespace tolvu
