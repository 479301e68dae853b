// Resident memory of a server process under clients that hold their
// responses back, driven by bench/stalled_clients_bench.sh:
//
//   tolvu_bench_stalled_clients stalled PORT CA PID [CONNS STREAMS PATH]
//     CONNS x STREAMS HTTP/2 streams of PATH at a zero window: RSS idle,
//     while they stall, and after they close.
//   tolvu_bench_stalled_clients idle PORT CA PIDS [CONNS]
//     CONNS idle TLS connections (HTTP/2 preface and SETTINGS exchanged):
//     RSS of the processes PIDS (comma-separated: nginx's master and
//     workers) per connection, and after they close.
// Prints one "key value" per line for the script.

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/http/h2_client.hpp"

namespace {

using namespace std::chrono_literals;

size_t Rss(const std::vector<int>& pids) {
  size_t total = 0;
  for (int pid : pids) {
    std::ifstream f(fmt::format("/proc/{}/statm", pid));
    size_t pages = 0, rss = 0;
    f >> pages >> rss;
    total += rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }
  return total;
}

std::vector<int> Pids(const std::string& list) {
  std::vector<int> out;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

double MiB(size_t b) { return static_cast<double>(b) / (1 << 20); }

int Stalled(int port, const std::string& ca, const std::vector<int>& pids, int conns, int streams,
            const std::string& path) {
  std::this_thread::sleep_for(500ms);
  size_t idle = Rss(pids);
  std::vector<std::unique_ptr<tolvu::test::H2Client>> clients;
  for (int c = 0; c < conns; ++c) {
    auto cl = std::make_unique<tolvu::test::H2Client>();
    if (!cl->Connect(port, ca, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}})) {
      std::cerr << "connect failed\n";
      return 1;
    }
    for (int i = 0; i < streams; ++i) cl->Get(path);
    clients.push_back(std::move(cl));
  }
  for (auto& cl : clients) {
    cl->Pump([&] {
      size_t heads = 0;
      for (auto& [id, r] : cl->responses) heads += r.status != 0;
      return heads == static_cast<size_t>(streams);
    });
  }
  std::this_thread::sleep_for(1s);
  size_t during = Rss(pids);
  clients.clear();
  std::this_thread::sleep_for(3s);
  size_t after = Rss(pids);
  fmt::print("idle_mib {:.1f}\nstalled_mib {:.1f}\nafter_mib {:.1f}\ngrowth_mib {:.1f}\nafter_vs_idle_pct {:.1f}\n",
             MiB(idle), MiB(during), MiB(after), MiB(during) - MiB(idle),
             100.0 * (static_cast<double>(after) - static_cast<double>(idle)) / static_cast<double>(idle));
  return 0;
}

int Idle(int port, const std::string& ca, const std::vector<int>& pids, int conns) {
  std::this_thread::sleep_for(500ms);
  size_t before = Rss(pids);
  std::vector<std::unique_ptr<tolvu::test::H2Client>> clients;
  for (int c = 0; c < conns; ++c) {
    auto cl = std::make_unique<tolvu::test::H2Client>();
    if (!cl->Connect(port, ca)) {
      std::cerr << "connect failed\n";
      return 1;
    }
    cl->Pump([] { return false; }, 20ms);  // the server's SETTINGS in, our ACK out
    clients.push_back(std::move(cl));
  }
  std::this_thread::sleep_for(1s);
  size_t during = Rss(pids);
  clients.clear();
  std::this_thread::sleep_for(3s);
  size_t after = Rss(pids);
  fmt::print("before_mib {:.1f}\nopen_mib {:.1f}\nafter_mib {:.1f}\nper_conn_kib {:.1f}\nkept_after_close_kib {:.1f}\n",
             MiB(before), MiB(during), MiB(after),
             (static_cast<double>(during) - static_cast<double>(before)) / 1024.0 / conns,
             (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / conns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: " << argv[0] << " stalled|idle PORT CA PIDS [CONNS [STREAMS PATH]]\n";
    return 2;
  }
  std::string mode = argv[1];
  int port = std::stoi(argv[2]);
  std::string ca = argv[3];
  auto pids = Pids(argv[4]);
  if (mode == "stalled")
    return Stalled(port, ca, pids, argc > 5 ? std::stoi(argv[5]) : 4, argc > 6 ? std::stoi(argv[6]) : 250,
                   argc > 7 ? argv[7] : "/scalar.js");
  if (mode == "idle") return Idle(port, ca, pids, argc > 5 ? std::stoi(argv[5]) : 500);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
