/*
 * Downloads a ruleset document, parses it and hands it to AdoptRuleset unless its version equals
 * the stored one. The background task and TriggerNow share Fetch, which fetch_mu_ serializes. Any
 * failure ends that attempt with a warning before adoption, and the next interval tries again.
 */
#include "waf/rule_feed.hpp"

#include "foundation/log.hpp"
#include "net/https_client.hpp"
#include "waf/rule_store.hpp"
#include "waf/ruleset.hpp"

namespace tolvu::waf {

RuleFeed::RuleFeed(const RuleStore& store, WafEngine& engine, RuleFeedOptions options)
    : store_(store), engine_(engine), opt_(std::move(options)) {}

RuleFeed::~RuleFeed() { Stop(); }

void RuleFeed::Start() {
  // A running task is left alone. After Stop has joined it, Start can be called again, which is
  // why the stop flag is reset.
  if (task_.joinable()) return;
  {
    std::lock_guard l(stop_mu_);
    stopping_ = false;
  }
  task_ = std::thread([this] {
    Fetch();
    std::unique_lock l(stop_mu_);
    // The wait returns false when the interval passes without a stop request, and true once
    // stopping_ is set, which ends the loop.
    while (!stop_cv_.wait_for(l, opt_.interval, [this] { return stopping_; })) {
      // Released during the download so that Stop can set the flag meanwhile; its join still waits
      // for that fetch to end.
      l.unlock();
      Fetch();
      l.lock();
    }
  });
}

void RuleFeed::Stop() {
  {
    std::lock_guard l(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void RuleFeed::TriggerNow() { Fetch(); }

void RuleFeed::Fetch() {
  std::lock_guard fetching(fetch_mu_);
  net::HttpsRequest req;
  req.url = opt_.url;
  req.timeout = opt_.timeout;
  req.ca_file = opt_.ca_file;
  req.system_roots = opt_.system_roots;
  if (!opt_.url.starts_with("https://")) {
    LogWarn("waf: failed to fetch rules from {}: the rule feed must be an https URL", opt_.url);
    return;
  }
  auto stream = net::OpenHttps(std::move(req));
  if (!stream) {
    LogWarn("waf: failed to fetch rules from {}: {}", opt_.url, stream.error().message());
    return;
  }
  auto& s = **stream;
  if (s.status() != 200) {
    LogWarn("waf: rule feed returned status {} from {}", s.status(), opt_.url);
    return;
  }
  std::string body;
  for (;;) {
    auto piece = s.Read();
    if (!piece) {
      LogWarn("waf: failed to read rule feed: {}", piece.error().message());
      return;
    }
    if (piece->empty()) break;
    // Checked before appending, so body never grows past the limit.
    if (body.size() + piece->size() > kMaxFeedBytes) {
      LogWarn("waf: failed to read rule feed: the document exceeds {} bytes", kMaxFeedBytes);
      return;
    }
    body += *piece;
  }
  auto doc = ParseRulesetDocument(body);
  if (!doc) {
    LogWarn("waf: failed to parse rule feed: {}", doc.error().message());
    return;
  }
  // A document without a version is adopted on each fetch, as there is nothing to compare.
  if (!doc->version.empty() && doc->version == store_.StoredVersion()) {
    LogDebug("waf: rule feed unchanged (version {})", doc->version);
    return;
  }
  // Copied for the log line, since the document is moved away below.
  const std::string version = doc->version;
  const size_t count = doc->rules.size();
  if (auto st = AdoptRuleset(store_, engine_, std::move(*doc)); !st) {
    LogWarn("waf: failed to adopt new ruleset: {}", st.error().message());
    return;
  }
  LogInfo("waf: adopted ruleset version {} with {} rules", version, count);
}

}  // namespace tolvu::waf
