// Per-request costs of the API framework: taking and returning the pooled
// records, matching a route among many, and rendering an error body.

#include <benchmark/benchmark.h>

#include "api/error_response.hpp"
#include "foundation/build_info.hpp"
#include "server/api_dispatch.hpp"
#include "tests/support/memory_transport.hpp"

using namespace tolvu;
using namespace tolvu::api;
using namespace tolvu::server;

namespace {

// Builds a table of 301 routes: three for each of 100 resources, then the key route that the
// dispatch benchmark asks for, registered last. The function-local static is filled on the first
// call and reused afterwards.
Router& BigRouter() {
  static Router r = [] {
    Router router;
    for (int i = 0; i < 100; ++i) {
      std::string base = "/v2/resource" + std::to_string(i);
      router.Get(base, [](ApiContext&) {});
      router.Get(base + "/:id", [](ApiContext&) {});
      router.Post(base + "/:id/action", [](ApiContext&) {});
    }
    router.Get("/v2/db/keys/:key*", [](ApiContext& c) { c.response().Write(c.Param("key")); });
    return router;
  }();
  return r;
}

void BM_AcquireReleaseContext(benchmark::State& state) {
  // Every benchmark here makes this call itself, because a --benchmark_filter run may start with
  // any one of them.
  InitBuildInfo();
  test::MemoryRequest m("GET", "/v2/servers?limit=5");
  m.Header("X-Request-Id", "bench-id");
  for (auto _ : state) {
    // Declared before ctx so that it is destroyed after it: the response inside the context was
    // given a pointer to w.
    test::MemoryResponseWriter w;
    auto ctx = AcquireApiContext(std::move(*AcquireRequest(&m.in)), AcquireResponse(&w), nullptr);
    benchmark::DoNotOptimize(ctx->id.data());
  }
}
BENCHMARK(BM_AcquireReleaseContext);

// One GET /v2/db/keys/a/b/c through the router per iteration.
void DispatchKeyRequests(benchmark::State& state, const Router& router) {
  test::MemoryRequest m("GET", "/v2/db/keys/a/b/c");
  for (auto _ : state) {
    test::MemoryResponseWriter w;
    auto ctx = AcquireApiContext(std::move(*AcquireRequest(&m.in)), AcquireResponse(&w), nullptr);
    DispatchApiRequest({}, router, *ctx);
    benchmark::DoNotOptimize(w.body.data());
  }
}

void BM_RouteLastOfThreeHundred(benchmark::State& state) {
  InitBuildInfo();
  // Fetched before the timed loop, so registering the routes stays out of the figures.
  const Router& router = BigRouter();
  DispatchKeyRequests(state, router);
}
BENCHMARK(BM_RouteLastOfThreeHundred);

// Sends the same request as BM_RouteLastOfThreeHundred to a router holding just the key route, so
// the gap between the two figures is what the other 300 routes cost.
void BM_RouteOnlyRoute(benchmark::State& state) {
  InitBuildInfo();
  Router router;
  router.Get("/v2/db/keys/:key*", [](ApiContext& c) { c.response().Write(c.Param("key")); });
  DispatchKeyRequests(state, router);
}
BENCHMARK(BM_RouteOnlyRoute);

void BM_RenderHtmlError(benchmark::State& state) {
  InitBuildInfo();
  for (auto _ : state) {
    auto b = RenderErrorBody(404, "Not found: No matching API route found for path '/x'", "text/html", "id", "1.2.3.4");
    benchmark::DoNotOptimize(b.body.data());
  }
}
BENCHMARK(BM_RenderHtmlError);

// Takes the same arguments as BM_RenderHtmlError except for the content type, so the two figures
// differ by the output format alone.
void BM_RenderJsonError(benchmark::State& state) {
  InitBuildInfo();
  for (auto _ : state) {
    auto b = RenderErrorBody(404, "Not found: No matching API route found for path '/x'", "application/json", "id",
                             "1.2.3.4");
    benchmark::DoNotOptimize(b.body.data());
  }
}
BENCHMARK(BM_RenderJsonError);

}  // namespace

BENCHMARK_MAIN();
