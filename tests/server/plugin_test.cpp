/*
 * Checks how plugin hooks and the router share a request, using in-memory requests and responses
 * instead of sockets. DispatchApiRequest offers the context to the plugins in list order and goes
 * on to the router only while no hook has ended the response. The fixture puts a gate in front of
 * a recorder and a route, and the tests read the counters of all three to see how far a request
 * got. The last test drives one router from several threads, each with its own request, writer and
 * context.
 */
#include "server/plugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/api_dispatch.hpp"
#include "tests/server/server_test_env.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::server {
namespace {

using test::MemoryRequest;
using test::MemoryResponseWriter;

// Overrides OnStart alone, so the name, the stop result and the request hook that the test sees
// are those of BasePlugin.
class OnlyStart : public BasePlugin {
 public:
  void OnStart(Server&) override { started = true; }
  bool started = false;
};

class Gate : public BasePlugin {
 public:
  std::string Name() override { return "core"; }
  void OnApiRequest(ApiContext& ctx) override {
    // Counted before the check, so refused requests show up in calls too.
    ++calls;
    if (ctx.request().GetAuthorization().empty()) ctx.Error("Unauthorized: Missing authorization token", 401);
  }
  int calls = 0;
};

class Recorder : public BasePlugin {
 public:
  std::string Name() override { return "recorder"; }
  void OnApiRequest(ApiContext&) override { ++calls; }
  // Atomic because the concurrency test calls a single Recorder from eight threads at once.
  std::atomic<int> calls{0};
};

TEST(Plugin, BaseSuppliesDefaults) {
  OnlyStart p;
  EXPECT_EQ(p.Name(), "default");
  // The server is only passed through; the base hooks never touch it.
  alignas(64) static char storage[256];
  Server& server = *reinterpret_cast<Server*>(storage);
  p.OnStart(server);
  EXPECT_TRUE(p.started);
  EXPECT_TRUE(p.OnStop(server));
  MemoryRequest m("GET", "/");
  MemoryResponseWriter w;
  auto ctx = api::AcquireApiContext(std::move(*api::AcquireRequest(&m.in)), api::AcquireResponse(&w), nullptr);
  p.OnApiRequest(*ctx);
  // The default request hook must leave the response open, as an ended one would stop the chain
  // for every plugin that doesn't override it.
  EXPECT_FALSE(ctx->response().ended);
}

// The list order matters: gate comes before rec, so a refusal shows as a recorder that was not
// called. plugins is initialised from the two pointers and must stay declared after them. The
// route captures this, so a Fixture must not be copied or moved once built.
struct Fixture {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::vector<std::shared_ptr<Plugin>> plugins{gate, rec};
  api::Router router;
  int route_calls = 0;
  Fixture() {
    router.Get("/v2/ok", [this](ApiContext& c) {
      ++route_calls;
      EXPECT_TRUE(c.response().WriteJson(Json{{"ok", true}}));
    });
  }
  MemoryResponseWriter Run(MemoryRequest m) {
    MemoryResponseWriter w;
    auto ctx = api::AcquireApiContext(std::move(*api::AcquireRequest(&m.in)), api::AcquireResponse(&w), nullptr);
    DispatchApiRequest(plugins, router, *ctx);
    return w;
  }
};

TEST(DispatchApiRequest, HookThatEndsStopsTheChainAndRouting) {
  Fixture f;
  auto w = f.Run(MemoryRequest("GET", "/v2/ok").Header("Accept", "application/json"));
  EXPECT_EQ(w.status_code, 401);
  EXPECT_EQ(f.gate->calls, 1);
  EXPECT_EQ(f.rec->calls, 0);
  EXPECT_EQ(f.route_calls, 0);
  // The closing quote is part of the search: some message field holds the bare word, without the
  // detail text that Gate passed.
  EXPECT_NE(w.body.find("\"message\":\"Unauthorized\""), std::string::npos);
}

TEST(DispatchApiRequest, PassingHooksReachTheRoute) {
  Fixture f;
  auto w = f.Run(MemoryRequest("GET", "/v2/ok").Header("Authorization", "Bearer x"));
  EXPECT_EQ(w.status_code, 200);
  EXPECT_EQ(f.rec->calls, 1);
  EXPECT_EQ(f.route_calls, 1);
  // WriteJson indents by two spaces, while the error body searched above has no space after its
  // colon.
  EXPECT_EQ(w.body, "{\n  \"ok\": true\n}");
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json");
}

TEST(DispatchApiRequest, UnmatchedPathAnswers404) {
  Fixture f;
  auto w = f.Run(MemoryRequest("GET", "/v2/none?x=1").Header("Authorization", "Bearer x").Header("Accept", "*/*"));
  EXPECT_EQ(w.status_code, 404);
  // The message quotes the path without its query: "?x=1" is gone.
  EXPECT_NE(w.body.find("No matching API route found for path '/v2/none'"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace tolvu::server

namespace tolvu::server {
namespace {

// Eight threads send 300 requests each. A request or context that carried over state from another
// thread would answer with the wrong id.
TEST(DispatchApiRequest, ConcurrentRequestsShareRouterAndPools) {
  api::Router router;
  router.Get("/v2/items/:id", [](ApiContext& c) { EXPECT_TRUE(c.response().Write("item " + c.Param("id"))); });
  std::vector<std::shared_ptr<Plugin>> plugins{std::make_shared<Recorder>()};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Ids never repeat, since i stays below 1000: thread 3 at i = 7 asks for 3007, and thread
        // 4 starts at 4000.
        std::string id = std::to_string(t * 1000 + i);
        MemoryRequest m("GET", "/v2/items/" + id);
        MemoryResponseWriter w;
        auto ctx = api::AcquireApiContext(std::move(*api::AcquireRequest(&m.in)), api::AcquireResponse(&w), nullptr);
        DispatchApiRequest(plugins, router, *ctx);
        if (w.body != "item " + id || w.status_code != 200) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tolvu::server
