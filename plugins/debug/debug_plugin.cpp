#include "plugins/debug/debug_plugin.hpp"

#include <algorithm>
#include <any>

#include "foundation/config.hpp"
#include "foundation/log.hpp"
#include "models/api_token.hpp"
#include "plugins/debug/profiles.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::debug {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

void Answer(api::ApiContext& ctx, const ProfileAnswer& a) {
  DebugResponseWriter w(ctx);
  w.Header().Set("Content-Type", a.content_type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (a.content_type == "application/octet-stream")
    w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.WriteHeader(a.status);
  (void)w.Write(a.body);  // buffered: it cannot fail before the framework sends it
}

// Profiles show the process's insides and a CPU profile holds a worker for a
// minute: over TCP only the master token may ask. The unix socket is the
// local administrator's, as everywhere in the API.
bool Allowed(api::ApiContext& ctx) {
  if (ctx.request().connection_kind == "socket") return true;
  const auto* token = std::any_cast<models::ApiToken>(&ctx.auth.token);
  if (token && token->type == models::kTokenTypeMaster) return true;
  LogDebug("Debug: Forbidden: Master token required for profiling");
  ctx.Error("Forbidden: Master token required for profiling", 403);
  return false;
}

// A named profile over an interval ("seconds") is a delta this runtime does
// not compute; saying so beats answering the whole profile as if it were one.
bool RefuseInterval(api::ApiContext& ctx, std::string_view name) {
  if (ctx.request().GetQuery("seconds").empty()) return false;
  Answer(ctx, NotAvailable(fmt::format("{} profile over an interval (seconds) not available in this runtime; ask "
                                       "without seconds for the profile since start",
                                       name)));
  return true;
}

void ServeNamedProfile(api::ApiContext& ctx, std::string_view name) {
  if (!Allowed(ctx) || RefuseInterval(ctx, name)) return;
  if (name == "heap" || name == "allocs") return Answer(ctx, HeapProfile());
  if (name == "goroutine") return Answer(ctx, ThreadStacks());
  if (name == "mutex")
    return Answer(ctx, NotAvailable("mutex profile not available: this runtime records no lock contention"));
  Answer(ctx,
         NotAvailable(fmt::format("{} profile not available: this runtime records no thread creation stacks", name)));
}

void ServeCpuProfile(api::ApiContext& ctx) {
  if (!Allowed(ctx)) return;
  auto seconds = ProfileSeconds(ctx.request().GetQuery("seconds"));
  if (!seconds) return Answer(ctx, {400, kText, fmt::format("Bad Request: {}\n", seconds.error().message())});
  LogInfo("Debug: CPU profile for {} s", *seconds);
  // A stop drains the API before plugins stop: the profile ends as it begins.
  server::Server* server = ctx.server;
  Answer(ctx,
         CpuProfile(*seconds, [server] { return server && server->health().GetCurrentState() == server::kStateDown; }));
}

constexpr const char* kIndex = R"(<!DOCTYPE html>
<html>
<head><title>/debug/pprof/</title></head>
<body>
<h1>/debug/pprof/</h1>
<p>Profiles of this process (CPU and heap profiles are read by google-pprof):</p>
<table>
<tr><td><a href="allocs">allocs</a></td><td>the heap profile, with every allocation since start counted</td></tr>
<tr><td><a href="goroutine">goroutine</a></td><td>the stack of every thread, as text</td></tr>
<tr><td><a href="heap">heap</a></td><td>the heap profile of live allocations</td></tr>
<tr><td><a href="mutex">mutex</a></td><td>lock contention (not available in this runtime)</td></tr>
<tr><td><a href="profile?seconds=30">profile</a></td><td>a CPU profile over the given seconds (at most 60)</td></tr>
<tr><td><a href="threadcreate">threadcreate</a></td><td>thread creation (not available in this runtime)</td></tr>
</table>
</body>
</html>
)";

}  // namespace

http::Header& DebugResponseWriter::Header() { return ctx_.response().headers; }
Result<size_t> DebugResponseWriter::Write(std::string_view bytes) { return ctx_.response().Write(bytes); }
void DebugResponseWriter::WriteHeader(int code) { ctx_.response().status = code; }

Result<int> ProfileSeconds(std::string_view value) {
  if (value.empty()) return kDefaultProfileSeconds;
  int64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return Fail(fmt::format("invalid seconds value '{}': a whole number of seconds", value));
    v = std::min<int64_t>(v * 10 + (c - '0'), 1000000);
  }
  if (v <= 0) return Fail(fmt::format("invalid seconds value '{}': at least 1", value));
  return static_cast<int>(std::min<int64_t>(v, kMaxProfileSeconds));
}

void DebugPlugin::OnStart(server::Server& server) {
  const std::string& environment = environment_.empty() ? BuildInfo.Environment : environment_;
  bool enabled = server.config().Read([](const ConfigData& c) { return c.debug.enabled; });
  if (!enabled || environment != "development") return;
  AllowCpuProfiles();
  StartHeapProfiling();
  RegisterDebugRoutes(server);
  LogInfo("Debug: profiling routes registered under /debug/pprof/");
}

Status DebugPlugin::OnStop(server::Server&) {
  CancelCpuProfiles();
  return Ok();
}

void RegisterDebugRoutes(server::Server& server) {
  auto& r = server.router();
  r.Get("/debug/pprof/", [](api::ApiContext& ctx) {
     if (Allowed(ctx)) Answer(ctx, {200, "text/html; charset=utf-8", kIndex});
   }).DontDoc();
  r.Get("/debug/pprof/heap", [](api::ApiContext& ctx) { ServeNamedProfile(ctx, "heap"); }).DontDoc();
  r.Get("/debug/pprof/goroutine", [](api::ApiContext& ctx) { ServeNamedProfile(ctx, "goroutine"); }).DontDoc();
  r.Get("/debug/pprof/profile", [](api::ApiContext& ctx) { ServeCpuProfile(ctx); }).DontDoc();
  r.Get("/debug/pprof/allocs", [](api::ApiContext& ctx) { ServeNamedProfile(ctx, "allocs"); }).DontDoc();
  r.Get("/debug/pprof/mutex", [](api::ApiContext& ctx) { ServeNamedProfile(ctx, "mutex"); }).DontDoc();
  r.Get("/debug/pprof/threadcreate", [](api::ApiContext& ctx) { ServeNamedProfile(ctx, "threadcreate"); }).DontDoc();
}

}  // namespace tolvu::plugins::debug
