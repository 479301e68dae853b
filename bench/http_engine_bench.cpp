// The HTTP engine under load. Two modes:
//   tolvu_bench_http_engine serve --port P --cert C --key K --json FILE --robots FILE [--io-threads N]
//     serves FILE bytes at /v2/openapi.json and /robots.txt over TLS (h2, http/1.1)
//     until SIGINT/SIGTERM; bench/http_engine_bench.sh drives it with h2load
//     side by side with nginx.
//   tolvu_bench_http_engine [benchmark flags]
//     in-process micro benchmarks of the pieces on the request path.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/atomic_file.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/tls_context.hpp"
#include "http/transport.hpp"

namespace {

// A file that can't be read comes back as an empty string, so Serve's emptiness check covers
// missing and empty files alike.
std::string Slurp(const std::string& path) {
  auto text = tolvu::ReadWholeFile(path);
  return text ? std::move(*text) : std::string();
}

// Returns 2 for bad arguments, 1 when the keys, the TLS context, the listener or the engine fail,
// and 0 once a signal has ended the run.
int Serve(int argc, char** argv) {
  std::string cert, key, json_file, robots_file, host = "127.0.0.1";
  int port = 0;
  size_t io_threads = 4;
  // Flags are read in pairs after "serve": with "--port 8443", i = 2 is the flag and i + 1 = 3 its
  // value. A last flag without a value ends the loop unread.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      port = std::stoi(v);
    else if (k == "--host")
      host = v;
    else if (k == "--cert")
      cert = v;
    else if (k == "--key")
      key = v;
    else if (k == "--json")
      json_file = v;
    else if (k == "--robots")
      robots_file = v;
    else if (k == "--io-threads")
      io_threads = std::stoul(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  // Both bodies are read once, before the server starts, so answering a request costs no file
  // access.
  const std::string json = Slurp(json_file), robots = Slurp(robots_file);
  if (json.empty() || robots.empty()) {
    std::fprintf(stderr, "serve: --json and --robots must name non-empty files\n");
    return 2;
  }
  tolvu::http::TlsOptions tls;
  if (auto st = tolvu::http::LoadTlsKeyPair(tls, cert, key); !st) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  auto ctx = tolvu::http::NewTlsContext(tls);
  if (!ctx) {
    std::fprintf(stderr, "serve: %s\n", ctx.error().message().c_str());
    return 1;
  }
  tolvu::http::ServerOptions opt;
  opt.tls = *ctx;
  opt.io_threads = io_threads;
  // The handler captures json and robots by reference. They are declared before the server and so
  // are destroyed after it; keep that order.
  opt.handler = [&](tolvu::http::ResponseWriter& w, tolvu::http::IncomingRequest& r) {
    std::string_view path(r.target);
    // The query is cut off before matching: "/robots.txt?x=1" becomes "/robots.txt". Without a
    // '?', find gives npos and substr keeps the whole target.
    path = path.substr(0, path.find('?'));
    if (path == "/v2/openapi.json") {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(json);
    } else if (path == "/robots.txt") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(robots);
    } else {
      w.WriteHeader(404);
      (void)w.Write("not found\n");
    }
  };
  tolvu::http::HttpServer server(std::move(opt));
  auto listener = tolvu::http::Listener::Tcp(host, static_cast<uint16_t>(port));
  if (!listener) {
    std::fprintf(stderr, "serve: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::vector<tolvu::http::Listener> ls;
  ls.push_back(std::move(*listener));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so SIGINT and SIGTERM stay pending until sigwait takes them.
  // Left unblocked in some thread, either signal would kill the process by its default action and
  // skip Shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the engine's threads start
  if (auto st = server.Start(std::move(ls)); !st) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Addresses().front().c_str());
  // When stdout is a pipe or a file it is block-buffered, and the process now sleeps in sigwait;
  // without the flush a waiting script would not see the line.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Shutdown(std::chrono::seconds(2));
  return 0;
}

void BM_CanonicalHeaderKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolvu::http::CanonicalHeaderKey("x-forwarded-for"));
}
BENCHMARK(BM_CanonicalHeaderKey);

void BM_HeaderFill(benchmark::State& state) {
  // The map is built and destroyed within each iteration, so allocating and freeing its fields
  // counts towards the time.
  for (auto _ : state) {
    tolvu::http::Header h;
    h.Add("Host", "localhost");
    h.Add("User-Agent", "h2load nghttp2/1.52.0");
    h.Add("Accept", "*/*");
    h.Add("Accept-Encoding", "gzip, deflate");
    benchmark::DoNotOptimize(h.Get("Host"));
  }
}
BENCHMARK(BM_HeaderFill);

}  // namespace

int main(int argc, char** argv) {
  // Only a first argument of "serve" selects the server; otherwise the whole command line goes to
  // the benchmark library.
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
