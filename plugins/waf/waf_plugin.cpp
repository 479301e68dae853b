/*
 * Builds the request check from the "waf" configuration and runs its background helpers: log,
 * analyzer, optional rule feed and a clean-up thread. OnStart hands the server's configuration
 * snapshot, database source and router to Start, which creates the parts in the order they depend
 * on each other. Stop begins by emptying the checker slot and then ends the helpers. stop_mu_
 * guards stopping_, which together with stop_cv_ wakes and ends the clean-up thread.
 */
#include "plugins/waf/waf_plugin.hpp"

#include <cstdlib>

#include "foundation/log.hpp"
#include "plugins/waf/waf_routes.hpp"
#include "proxy/waf_checker.hpp"
#include "server/server.hpp"
#include "server/server_cluster.hpp"

namespace tolvu::plugins::waf {

namespace {
constexpr auto kCleanupPeriod = std::chrono::seconds(300);

// Zero and negative settings count as unset: OrDefault(0, 300) and OrDefault(-5, 300) give 300,
// OrDefault(20, 300) gives 20.
int64_t OrDefault(int64_t v, int64_t def) { return v > 0 ? v : def; }
}  // namespace

// Destroying a joinable std::thread terminates the process, so a plugin still running is stopped
// here.
WafPlugin::~WafPlugin() { Stop(); }

void WafPlugin::OnStart(server::Server& server) {
  server::Server* s = &server;
  // Builds the list anew on each call, so cluster members that join after the start are included.
  // Text that does not parse as an address is left out.
  auto protect = [s] {
    std::vector<mesh::IpAddr> out;
    for (const auto& a : s->local_addresses()) {
      if (auto ip = mesh::IpAddr::Parse(a)) out.push_back(*ip);
    }
    if (auto c = s->Cluster()) {
      for (const auto& m : c->MeshMembers()) {
        if (auto ip = mesh::IpAddr::Parse(m.address)) out.push_back(*ip);
      }
    }
    return out;
  };
  Start(
      server.config().Snapshot(), [s] { return s->db(); }, &server.router(), protect);
}

Status WafPlugin::OnStop(server::Server&) {
  Stop();
  return Ok();
}

bool WafPlugin::Start(const ConfigData& config, tolvu::waf::RuleStore::DbSource db, api::Router* router,
                      std::function<std::vector<mesh::IpAddr>()> protect) {
  const auto& c = config.waf;
  if (!c.enabled) {
    LogDebug("waf: plugin is disabled in config");
    return false;
  }
  // Assigning a new thread to a joinable cleanup_ would terminate the process, so a running
  // instance is stopped first.
  if (started_) Stop();
  {
    // An earlier Stop leaves the flag true, and the new clean-up thread would end at its first
    // wait.
    std::lock_guard lock(stop_mu_);
    stopping_ = false;
  }
  tolvu::waf::WafSettings settings;
  settings.blocking = c.blockingEnabled;
  settings.scan_sample_threshold = OrDefault(c.scanSampleThreshold, 5000);
  settings.max_block_entries = OrDefault(c.maxBlockEntries, 100000);
  settings.allowlist = tolvu::waf::ParseAllowlist(c.allowlist);
  engine_ = std::make_shared<tolvu::waf::WafEngine>(std::move(settings));
  store_ = std::make_unique<tolvu::waf::RuleStore>(std::move(db));
  ReloadRuleset();

  logs_dir_ = config.logsDir;
  log_ = std::make_shared<tolvu::waf::WafLog>();
  if (!logs_dir_.empty()) log_->Enable(logs_dir_ + "/waf.log", config.logsMaxSize, std::chrono::seconds(30));
  log_->Start();
  engine_->SetLogSink(log_);

  if (router) RegisterWafRoutes(*router, *this);

  tolvu::waf::AnalyzerOptions ao;
  // Without a logs directory there is no access log to read.
  if (!config.logsDir.empty()) ao.log_path = config.logsDir + "/proxy.log";
  ao.interval = std::chrono::seconds(OrDefault(c.analyzerIntervalSecs, 10));
  ao.window = std::chrono::seconds(OrDefault(c.windowSecs, 300));
  ao.protected_addresses = std::move(protect);
  analyzer_ = std::make_unique<tolvu::waf::Analyzer>(*engine_, std::move(ao));
  analyzer_->Start();

  if (c.ruleUpdateEnabled && !c.ruleUpdateUrl.empty()) {
    tolvu::waf::RuleFeedOptions fo;
    fo.url = c.ruleUpdateUrl;
    fo.interval = std::chrono::seconds(OrDefault(c.ruleUpdateIntervalSecs, 86400));
    // Extra trusted roots for a publisher with a private CA.
    if (const char* ca = std::getenv("TOLVU_WAF_FEED_CA_FILE")) fo.ca_file = ca;
    feed_ = std::make_unique<tolvu::waf::RuleFeed>(*store_, *engine_, std::move(fo));
    feed_->Start();
  }

  cleanup_ = std::thread([this] { RunCleanup(); });
  started_ = true;
  // Last: the proxy never sees a half-built check.
  proxy::WafCheckerSlot::Process().Store(engine_);
  auto rs = engine_->ruleset();
  LogInfo("waf: started in {} mode with {} rules ({} inline), {} allowlist prefixes",
          engine_->BlockingEnabled() ? "blocking" : "detect-only", rs->Count(), rs->InlineCount(),
          engine_->AllowlistSize());
  return true;
}

void WafPlugin::Stop() {
  if (!started_) return;
  started_ = false;
  // Only the slot lets go of the engine; engine_ keeps it alive for the API handlers.
  proxy::WafCheckerSlot::Process().Store(nullptr);
  {
    // Set under the mutex so that the clean-up thread cannot miss the change between testing the
    // flag and going to sleep.
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
  if (analyzer_) analyzer_->Stop();
  if (feed_) feed_->Stop();
  feed_.reset();
  if (log_) log_->Stop();
}

void WafPlugin::ReloadRuleset() {
  if (store_ && engine_) tolvu::waf::ReloadRuleset(*store_, *engine_);
}

void WafPlugin::RunCleanup() {
  std::unique_lock lock(stop_mu_);
  // wait_for returns the flag: false after 300 seconds without a stop, which runs one clean-up,
  // true on a stop, which ends the loop. The lock is released during the clean-up so that Stop can
  // set the flag meanwhile.
  while (!stop_cv_.wait_for(lock, kCleanupPeriod, [this] { return stopping_; })) {
    lock.unlock();
    engine_->blocklist().Cleanup();
    lock.lock();
  }
}

}  // namespace tolvu::plugins::waf
