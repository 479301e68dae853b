#pragma once
// Keeps the stored WAF rules up to date from a ruleset publisher: a verified
// HTTPS GET of a ruleset document at start and then periodically, adopted
// when its version differs from the one adopted last.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/time.hpp"

namespace tolvu::waf {

class RuleStore;
class WafEngine;

inline constexpr size_t kMaxFeedBytes = 10485760;

struct RuleFeedOptions {
  std::string url;  // https only
  Duration interval = std::chrono::hours(24);
  Duration timeout = std::chrono::seconds(30);
  std::string ca_file;       // extra trusted roots
  bool system_roots = true;  // the system's roots as well
};

class RuleFeed {
 public:
  RuleFeed(const RuleStore& store, WafEngine& engine, RuleFeedOptions options);
  ~RuleFeed();

  // One fetch now, then one per interval, on the feed's task.
  void Start();
  void Stop();
  // One fetch in the caller's thread; its failures are only logged.
  void TriggerNow();

 private:
  void Fetch();

  const RuleStore& store_;
  WafEngine& engine_;
  RuleFeedOptions opt_;
  std::mutex fetch_mu_;  // one fetch at a time: the task and the API may both ask
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread task_;
};

}  // namespace tolvu::waf
