/*
 * Declares the entry points of the WAF's HTTP API: one function that binds the paths and the
 * handlers behind them, each answering a request from the plugin it is given.
 */
#pragma once
// The WAF API: blocks, stored rules, the feed trigger and the counters.

namespace tolvu::api {
class ApiContext;
class Router;
}  // namespace tolvu::api

namespace tolvu::plugins::waf {

class WafPlugin;

// The routes keep a pointer to the plugin, which must outlive the router's use of them.
void RegisterWafRoutes(api::Router& router, WafPlugin& plugin);

void HandleListWafBlocks(api::ApiContext& ctx, WafPlugin& p);
// Handlers that change something check the caller's right themselves, also when called directly.
void HandleCreateWafBlock(api::ApiContext& ctx, WafPlugin& p);
void HandleDeleteWafBlock(api::ApiContext& ctx, WafPlugin& p);
void HandleListWafRules(api::ApiContext& ctx, WafPlugin& p);
void HandleCreateWafRule(api::ApiContext& ctx, WafPlugin& p);
void HandleDeleteWafRule(api::ApiContext& ctx, WafPlugin& p);
void HandleTriggerWafRuleUpdate(api::ApiContext& ctx, WafPlugin& p);
void HandleWafStats(api::ApiContext& ctx, WafPlugin& p);
void HandleWafLogs(api::ApiContext& ctx, WafPlugin& p);
void HandleTailWafLogs(api::ApiContext& ctx, WafPlugin& p);
void HandleWafDomainLogs(api::ApiContext& ctx, WafPlugin& p);
void HandleTailWafDomainLogs(api::ApiContext& ctx, WafPlugin& p);
void HandleWafDomainMetrics(api::ApiContext& ctx, WafPlugin& p);

}  // namespace tolvu::plugins::waf
