// Cost of the WAF request check on the proxy's path (goal: a clean request
// under 2 us), and how the seed ruleset fares on attack payload lists and a
// benign corpus (bench/waf_corpus/): the share the inline check blocks, the
// share the access-log analyzer would score, and the false positives.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "waf/ruleset.hpp"
#include "waf/waf_engine.hpp"

using namespace tolvu;
using namespace tolvu::waf;

namespace {

constexpr std::string_view kUa =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

std::shared_ptr<const Ruleset> Seed() {
  auto doc = LoadSeedRuleset().value();
  return CompileRuleset(doc.version, doc.rules).ruleset;
}

std::unique_ptr<WafEngine> MakeEngine() {
  WafSettings s;
  s.blocking = true;
  s.scan_sample_threshold = int64_t{1} << 40;  // measure the scan itself, never a sampled skip
  auto e = std::make_unique<WafEngine>(std::move(s));
  e->SetRuleset(Seed());
  // A populated blocklist, as a busy node holds.
  for (int i = 0; i < 1000; ++i)
    e->blocklist().Block(mesh::IpAddr::FromV4(0xCB007100u + static_cast<uint32_t>(i % 250) + (i / 250) * 256),
                         std::chrono::hours(1), "bench", "x", 1);
  return e;
}

const mesh::IpAddr kClient = *mesh::IpAddr::Parse("198.18.0.7");

void BM_CheckClean(benchmark::State& state) {
  auto e = MakeEngine();
  for (auto _ : state) {
    auto v = e->Check(kClient, "GET", "shop.example.com", "/products/item-42", "color=blue&size=m&page=2", kUa);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckClean);

void BM_CheckCleanEncodedQuery(benchmark::State& state) {
  auto e = MakeEngine();
  for (auto _ : state) {
    auto v = e->Check(kClient, "GET", "shop.example.com", "/search", "q=red+running+shoes&city=Reykjav%C3%ADk", kUa);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckCleanEncodedQuery);

void BM_CheckMatching(benchmark::State& state) {
  auto e = MakeEngine();
  for (auto _ : state) {
    auto v = e->Check(kClient, "GET", "shop.example.com", "/items", "id=1%20UNION%20SELECT%20password", kUa);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckMatching);

void BM_CheckBlocklisted(benchmark::State& state) {
  auto e = MakeEngine();
  auto listed = mesh::IpAddr::FromV4(0xCB007105u);
  for (auto _ : state) {
    auto v = e->Check(listed, "GET", "shop.example.com", "/", "", kUa);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckBlocklisted);

void BM_AnalyzerMatchAll(benchmark::State& state) {
  auto rs = Seed();
  for (auto _ : state) benchmark::DoNotOptimize(rs->MatchAll("/products/item-42", "color=blue&size=m", kUa));
}
BENCHMARK(BM_AnalyzerMatchAll);

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

struct Request {
  std::string path;   // as the proxy hands it: decoded once
  std::string query;  // raw
};

struct Share {
  int total = 0, inline_blocked = 0, analyzer_flagged = 0;
};

Share Measure(const Ruleset& rs, const std::vector<Request>& reqs) {
  Share s;
  for (const auto& r : reqs) {
    ++s.total;
    std::string q = UnescapeOrSelf(r.query);
    std::string p = UnescapeOrSelf(r.path);
    if (rs.MatchInline("shop.example.com", p, q, kUa)) ++s.inline_blocked;
    // The analyzer decodes the logged (raw) target once.
    if (!rs.MatchAll(r.path, q, kUa).empty()) ++s.analyzer_flagged;
  }
  return s;
}

void PrintCorpusShares() {
  const std::string dir = std::string(TOLVU_BENCH_DIR) + "/waf_corpus/";
  auto rs = Seed();
  fmt::print("WAF seed ruleset on the payload lists in {}\n", dir);
  fmt::print("{:<22} {:>6} {:>14} {:>18}\n", "corpus", "count", "inline blocked", "analyzer flagged");
  for (const char* name : {"sqli", "xss", "traversal", "cmdi"}) {
    auto payloads = ReadLines(dir + name + ".txt");
    std::vector<Request> in_query, in_path;
    for (const auto& p : payloads) {
      in_query.push_back({"/search", "q=" + PercentEncode(p)});
      in_path.push_back({"/files/" + UnescapeOrSelf(p), ""});
    }
    for (auto [where, reqs] : {std::pair{"query", &in_query}, std::pair{"path", &in_path}}) {
      auto s = Measure(*rs, *reqs);
      fmt::print("{:<22} {:>6} {:>13.0f}% {:>17.0f}%\n", fmt::format("{} (in {})", name, where), s.total,
                 100.0 * s.inline_blocked / s.total, 100.0 * s.analyzer_flagged / s.total);
    }
  }
  std::vector<Request> benign;
  for (const auto& line : ReadLines(dir + "benign.txt")) {
    if (line[0] == '/') {
      auto q = line.find('?');
      benign.push_back({line.substr(0, q), q == std::string::npos ? "" : line.substr(q + 1)});
    } else if (line[0] == '{') {
      benign.push_back({"/api/submit", "data=" + PercentEncode(line)});  // a JSON body carried in a query
    } else {
      benign.push_back({"/submit", line});  // a form body as a query
    }
  }
  auto s = Measure(*rs, benign);
  fmt::print("{:<22} {:>6} {:>13.0f}% {:>17.0f}%   (false positives: {} inline, {} analyzer)\n\n", "benign", s.total,
             100.0 * s.inline_blocked / s.total, 100.0 * s.analyzer_flagged / s.total, s.inline_blocked,
             s.analyzer_flagged);
}

}  // namespace

int main(int argc, char** argv) {
  PrintCorpusShares();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
