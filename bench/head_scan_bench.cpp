// Cost of the quick head scanners on the proxy's path: the upstream
// client's scan of a common origin answer head into its field map, whole
// and arriving in two reads, and the request scanner on a browser's
// request head (goals: the answer under 300 ns, the request under 100 ns).

#include <benchmark/benchmark.h>

#include <string>

#include "http/answer_head.hpp"
#include "http/head_scan.hpp"

using namespace tolvu::http;

namespace {

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 01 Jan 2027 10:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 1024\r\n"
    "Last-Modified: Fri, 01 Jan 2027 09:00:00 GMT\r\nConnection: keep-alive\r\n"
    "ETag: \"6775ea10-400\"\r\nAccept-Ranges: bytes\r\n\r\n";

const std::string kRequest =
    "GET /static/app.js?v=3 HTTP/1.1\r\nHost: www.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: en-GB,en;q=0.9\r\n"
    "Referer: https://www.example.test/\r\nConnection: keep-alive\r\n\r\n";

// Into a new map each time, freed after, as the client does.
void BM_AnswerHead(benchmark::State& state) {
  ScannedAnswer a;
  for (auto _ : state) {
    Header fields;
    benchmark::DoNotOptimize(ScanAnswerHead(kAnswer, fields, a));
  }
}
BENCHMARK(BM_AnswerHead);

// The head cut after its status line and two fields, then whole.
void BM_AnswerHeadInTwoReads(benchmark::State& state) {
  ScannedAnswer a;
  std::string_view first = std::string_view(kAnswer).substr(0, kAnswer.find("Content-Type"));
  for (auto _ : state) {
    Header fields;
    benchmark::DoNotOptimize(ScanAnswerHead(first, fields, a));
    benchmark::DoNotOptimize(ScanAnswerHead(kAnswer, fields, a));
  }
}
BENCHMARK(BM_AnswerHeadInTwoReads);

void BM_RequestHead(benchmark::State& state) {
  ScannedHead head;
  for (auto _ : state) benchmark::DoNotOptimize(ScanRequestHead(kRequest, 16384, head));
}
BENCHMARK(BM_RequestHead);

}  // namespace

BENCHMARK_MAIN();
