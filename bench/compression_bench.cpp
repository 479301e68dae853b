// Throughput of the proxy's answer encoders (the settings the proxy uses:
// gzip 1, Brotli 0, zstd 1) on a text body of 4 KiB, 256 KiB and 1 MiB, in
// one pass and as a stream flushed every 16 KiB (a backend sending pieces).
//
//   taskset -c 9 build-bench/bench/tolvu_bench_compression
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "proxy/compression.hpp"

namespace {

// A page-like text: words, markup and numbers, so ratios resemble HTML and JSON answers.
const std::string& Body(size_t n) {
  static std::string text = [] {
    std::mt19937 rng(11);
    static const char* parts[] = {
        "<div class=\"item\">", "</div>\n", "\"name\": \"", "\", ", "proxy ", "answer ", "cache ", "header ", "value ",
        "<a href=\"/p/",        "\">"};
    std::string s;
    while (s.size() < (1 << 20)) {
      s += parts[rng() % std::size(parts)];
      s += std::to_string(rng() % 100000);
    }
    return s;
  }();
  static std::string sizes[3];
  std::string& out = sizes[n == 4096 ? 0 : n == 262144 ? 1 : 2];
  if (out.empty()) out = text.substr(0, n);
  return out;
}

void BM_OnePass(benchmark::State& state, const char* token) {
  const std::string& body = Body(static_cast<size_t>(state.range(0)));
  size_t out_size = 0;
  for (auto _ : state) {
    auto packed = tolvu::proxy::CompressBytes(token, body);
    if (!packed) {
      state.SkipWithError(packed.error().message().c_str());
      return;
    }
    out_size = packed->size();
    benchmark::DoNotOptimize(packed->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(body.size());
}

void BM_Stream(benchmark::State& state, const char* token) {
  const std::string& body = Body(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    auto enc = tolvu::proxy::StreamEncoder::Create(token);
    if (!enc) {
      state.SkipWithError(enc.error().message().c_str());
      return;
    }
    out.clear();
    for (size_t at = 0; at < body.size(); at += 16384)
      if (!(*enc)->Write(std::string_view(body).substr(at, 16384), true, out)) state.SkipWithError("encoder failed");
    if (!(*enc)->Finish(out)) state.SkipWithError("encoder failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(body.size());
}

#define SIZES ->Arg(4096)->Arg(262144)->Arg(1 << 20)
BENCHMARK_CAPTURE(BM_OnePass, gzip, "gzip") SIZES;
BENCHMARK_CAPTURE(BM_OnePass, br, "br") SIZES;
BENCHMARK_CAPTURE(BM_OnePass, zstd, "zstd") SIZES;
BENCHMARK_CAPTURE(BM_Stream, gzip, "gzip") SIZES;
BENCHMARK_CAPTURE(BM_Stream, br, "br") SIZES;
BENCHMARK_CAPTURE(BM_Stream, zstd, "zstd") SIZES;

}  // namespace

BENCHMARK_MAIN();
