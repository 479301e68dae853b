#pragma once
// The WAF plugin: reads the "waf" section, builds the check (blocklist,
// allowlist, ruleset), runs the blocklist clean-up and publishes the check in
// the proxy's checker slot as the last step of its start.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/config.hpp"
#include "server/plugin.hpp"
#include "waf/analyzer.hpp"
#include "waf/rule_feed.hpp"
#include "waf/rule_store.hpp"
#include "waf/waf_engine.hpp"
#include "waf/waf_log.hpp"

namespace tolvu::api {
class Router;
}

namespace tolvu::plugins::waf {

class WafPlugin : public server::BasePlugin {
 public:
  ~WafPlugin() override;
  std::string Name() override { return "waf"; }
  void OnStart(server::Server& server) override;
  Status OnStop(server::Server& server) override;

  // The start without a server: what OnStart runs after reading the server's
  // configuration and database (tests call it directly). False when disabled.
  // `protect` lists the addresses no analyzer block may cover (own, cluster).
  bool Start(const ConfigData& config, tolvu::waf::RuleStore::DbSource db, api::Router* router = nullptr,
             std::function<std::vector<mesh::IpAddr>()> protect = {});
  void Stop();

  // Null until started.
  std::shared_ptr<tolvu::waf::WafEngine> engine() const { return engine_; }
  const tolvu::waf::RuleStore* rule_store() const { return store_.get(); }
  tolvu::waf::Analyzer* analyzer() const { return analyzer_.get(); }
  // Null when the feed is not configured.
  tolvu::waf::RuleFeed* feed() const { return feed_.get(); }
  const std::string& logs_dir() const { return logs_dir_; }
  void ReloadRuleset();

 private:
  void RunCleanup();

  std::shared_ptr<tolvu::waf::WafEngine> engine_;
  std::unique_ptr<tolvu::waf::RuleStore> store_;
  std::unique_ptr<tolvu::waf::Analyzer> analyzer_;
  std::unique_ptr<tolvu::waf::RuleFeed> feed_;
  std::shared_ptr<tolvu::waf::WafLog> log_;
  std::string logs_dir_;
  bool started_ = false;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread cleanup_;
};

}  // namespace tolvu::plugins::waf
