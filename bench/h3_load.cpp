// A closed-loop HTTP/3 load generator on the tests' HTTP/3 client: CONNS
// connections, each on its own thread, sending GET requests one after
// another for SECONDS. Prints "rps p50_ms p99_ms errors" (errors: failed
// requests, answers other than STATUS, and connections that had to be made
// again), the format the bench scripts read from wrk and h2load.
//
//   tolvu_h3_load PORT AUTHORITY PATH CONNS SECONDS [STATUS ["name: value"...]]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/h3_client.hpp"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT AUTHORITY PATH CONNS SECONDS [STATUS [\"name: value\"...]]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string authority = argv[2], path = argv[3];
  int conns = std::max(1, std::atoi(argv[4]));
  auto seconds = std::chrono::seconds(std::max(1, std::atoi(argv[5])));
  int want = argc > 6 ? std::atoi(argv[6]) : 200;
  std::string sni = authority.substr(0, authority.find(':'));
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 7; i < argc; ++i) {
    std::string h = argv[i];
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon), value = h.substr(colon + 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value.erase(0, value.find_first_not_of(' '));
    headers.emplace_back(name, value);
  }

  std::atomic<bool> go{false};
  std::vector<std::vector<uint32_t>> latencies(conns);  // microseconds
  std::vector<uint64_t> errors(conns, 0);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto end = start + seconds;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto& lat = latencies[i];
      lat.reserve(1 << 20);
      auto client = std::make_unique<tolvu::test::H3TestClient>();
      bool connected = client->Connect(port, sni);
      std::this_thread::sleep_until(start);
      tolvu::test::H3Request rq;
      rq.path = path;
      rq.authority = authority;
      rq.keep_body = false;
      rq.headers = headers;
      while (std::chrono::steady_clock::now() < end) {
        if (!connected) {
          ++errors[i];
          client = std::make_unique<tolvu::test::H3TestClient>();
          connected = client->Connect(port, sni);
          continue;
        }
        auto t0 = std::chrono::steady_clock::now();
        tolvu::test::H3Answer a;
        if (!client->Fetch(rq, a, std::chrono::seconds(10))) {
          ++errors[i];
          connected = false;
          continue;
        }
        auto t1 = std::chrono::steady_clock::now();
        if (a.status != want || !a.complete) ++errors[i];
        if (t1 <= end)
          lat.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  uint64_t errs = 0;
  for (int i = 0; i < conns; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    errs += errors[i];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))] / 1000.0;
  };
  double rps = static_cast<double>(all.size()) / static_cast<double>(seconds.count());
  std::printf("%.0f %.2f %.2f %llu\n", rps, pct(0.50), pct(0.99), static_cast<unsigned long long>(errs));
  return 0;
}
