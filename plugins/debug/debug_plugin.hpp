#pragma once
// The debug plugin: profiling routes under /debug/pprof/ on the control API,
// registered only by development builds whose configuration has
// "debug"."enabled" (read once, at start). CPU and heap profiles come in the
// format gperftools' pprof reads, "goroutine" is every thread's stack as
// text, and a profile this runtime cannot give answers 501 with the reason.
// The routes carry no documentation, so they stay out of the OpenAPI
// document; past the API's gate, a TCP caller also needs the master token.
//
// Ownership: the routes refer to nothing but process-wide profiler state.
// Threads: a CPU profile holds its request's worker for its duration (at
// most kMaxProfileSeconds, cut short by the plugin's stop); one runs at a time.

#include <string>
#include <string_view>
#include <utility>

#include "api/api_context.hpp"
#include "foundation/build_info.hpp"
#include "foundation/result.hpp"
#include "server/plugin.hpp"

namespace tolvu::plugins::debug {

inline constexpr int kMaxProfileSeconds = 60;
inline constexpr int kDefaultProfileSeconds = 30;

class DebugPlugin : public server::BasePlugin {
 public:
  // `environment`: the build's unless a test names another.
  DebugPlugin() = default;
  explicit DebugPlugin(std::string environment) : environment_(std::move(environment)) {}
  std::string Name() override { return "debug"; }
  void OnStart(server::Server& server) override;
  Status OnStop(server::Server& server) override;

 private:
  std::string environment_;  // empty: BuildInfo.Environment
};

// Profile output written through the API's response: headers, body and
// status land on the context's Response, which the framework sends after
// the handler returns, as one body with its length.
class DebugResponseWriter {
 public:
  explicit DebugResponseWriter(api::ApiContext& ctx) : ctx_(ctx) {}
  http::Header& Header();
  Result<size_t> Write(std::string_view bytes);
  void WriteHeader(int code);

 private:
  api::ApiContext& ctx_;
};

// The seven GET routes, in their fixed order, each undocumented.
void RegisterDebugRoutes(server::Server& server);

// The `seconds` query value: kDefaultProfileSeconds when empty, at most
// kMaxProfileSeconds; an error for anything but a positive whole number.
Result<int> ProfileSeconds(std::string_view value);

}  // namespace tolvu::plugins::debug
