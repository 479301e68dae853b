/*
 * Serves the WAF's HTTP API on top of the plugin's engine, rule store, feed and log file.
 * RegisterWafRoutes binds the handlers to their paths together with their API documentation.
 * Handlers that change something pass Refused before they look at the request's content, and a
 * stored rule change is followed by ReloadRuleset so that the engine gets the new set. Answers are
 * JSON, except for the log routes, which stream text lines. The engine and the store are used
 * without a null test, so the handlers need a plugin whose Start has built both.
 */
#include "plugins/waf/waf_routes.hpp"

#include <cmath>
#include <map>
#include <set>

#include "api/api_context.hpp"
#include "api/list_query.hpp"
#include "api/log_files.hpp"
#include "api/openapi.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "api/router.hpp"
#include "foundation/json.hpp"
#include "models/api_token.hpp"
#include "plugins/waf/waf_plugin.hpp"
#include "waf/waf_log.hpp"

namespace tolvu::plugins::waf {

namespace {

using tolvu::waf::WafEngine;

// Sets the status before the body is written; a body that cannot be written is reported as a 500
// through ctx.Error.
void Answer(api::ApiContext& ctx, const Json& body) {
  auto& res = ctx.response();
  res.status = 200;
  if (auto st = res.WriteJson(body); !st) ctx.Error("failed to write response: " + st.error().message(), 500);
}

void AnswerStatus(api::ApiContext& ctx, std::string_view status) {
  Json j = Json::object();
  j["status"] = status;
  Answer(ctx, j);
}

// Changes need the master token, a write token or the local socket; the
// gate already refuses read tokens, this keeps the rule next to the routes.
bool Refused(api::ApiContext& ctx) {
  // A socket connection passes before any token is looked at, so it needs none.
  if (ctx.request_ptr() && ctx.request().connection_kind == "socket") return false;
  // The pointer form of any_cast gives null instead of throwing when no token, or a value of
  // another type, is stored. Such a request falls through to the 403.
  const auto* t = std::any_cast<models::ApiToken>(&ctx.auth.token);
  if (t && (t->type == models::kTokenTypeMaster || t->type == models::kTokenTypeWrite)) return false;
  ctx.Error("Forbidden: changing the WAF needs a master or write token", 403);
  return true;
}

// The keys must match the BlockInfo schema that RegisterWafRoutes registers, so a field added here
// needs an entry there too.
Json BlockInfoJson(const tolvu::waf::BlockInfo& b) {
  Json j = Json::object();
  j["key"] = b.key;
  j["reason"] = b.reason;
  j["ruleId"] = b.rule_id;
  j["expiresAt"] = b.expires_at;
  j["offenseCount"] = b.offense_count;
  return j;
}

}  // namespace

void HandleListWafBlocks(api::ApiContext& ctx, WafPlugin& p) {
  auto entries = p.engine()->blocklist().Entries();
  // With no active block the client gets JSON null, not an empty array.
  if (entries.empty()) {
    Answer(ctx, Json(nullptr));
    return;
  }
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(BlockInfoJson(e));
  Answer(ctx, out);
}

void HandleCreateWafBlock(api::ApiContext& ctx, WafPlugin& p) {
  if (Refused(ctx)) return;
  auto body = ctx.request().Body();
  if (!body) {
    ctx.Error("Failed to read request body", 400);
    return;
  }
  auto parsed = JsonParse(*body);
  // The body must be a JSON object; an array or a bare value is refused here, before the lookups
  // by field name below.
  if (!parsed || !parsed->is_object()) {
    ctx.Error("Invalid request body", 400);
    return;
  }
  const Json& j = *parsed;
  auto addr = j.find("address");
  // A missing, a non-string and an empty address all get the same answer. The type is tested
  // before the value is read as a string.
  if (addr == j.end() || !addr->is_string() || addr->get<std::string>().empty()) {
    ctx.Error("address field is required", 400);
    return;
  }
  const std::string address = addr->get<std::string>();
  // Stays in force when durationSecs is missing, is not a number or is below 1.
  Duration d = std::chrono::seconds(300);
  if (auto ds = j.find("durationSecs"); ds != j.end() && ds->is_number()) {
    // The fraction is cut off: 90.7 gives 90 seconds, while 0.5 fails the test and leaves the 300.
    // The cap at 1e12 is applied before the cast because converting a double beyond the range of
    // int64_t is undefined.
    double secs = ds->get<double>();
    // Whole seconds; the blocklist clamps the duration to its bounds.
    if (std::isfinite(secs) && secs >= 1) d = std::chrono::seconds(static_cast<int64_t>(std::min(secs, 1e12)));
  }
  std::string reason = "manual block via API";
  // An empty or non-string reason keeps the default text, so a block made here carries a reason in
  // any case.
  if (auto r = j.find("reason"); r != j.end() && r->is_string() && !r->get<std::string>().empty())
    reason = r->get<std::string>();

  if (address.find('/') != std::string::npos) {
    auto net = mesh::ParseCidr(address);
    if (!net) {
      ctx.Error("Invalid IP address or CIDR: " + net.error().message(), 400);
      return;
    }
    p.engine()->blocklist().BlockPrefix(*net, d, reason);
  } else if (auto ip = mesh::IpAddr::Parse(address)) {
    // The address goes through Unmapped here and in HandleDeleteWafBlock, so both hand the
    // blocklist the same form of it. If only one of them did, a block might not be found again for
    // its removal.
    p.engine()->blocklist().Block(tolvu::waf::Unmapped(*ip), d, reason, "manual", 1);
  } else {
    ctx.Error("Invalid IP address or CIDR: invalid IP address: " + address, 400);
    return;
  }
  AnswerStatus(ctx, "blocked");
}

// Removes the block of a single address, which is taken from the path and parsed in the same way
// as on creation.
void HandleDeleteWafBlock(api::ApiContext& ctx, WafPlugin& p) {
  if (Refused(ctx)) return;
  std::string key = ctx.Param("key");
  if (key.empty()) {
    ctx.Error("Missing key parameter", 400);
    return;
  }
  auto ip = mesh::IpAddr::Parse(key);
  if (!ip) {
    ctx.Error("Invalid IP address: invalid IP address: " + key, 400);
    return;
  }
  // The answer is "unblocked" whether or not the address was blocked, so a repeated delete gets
  // the same reply as the first.
  p.engine()->blocklist().Unblock(tolvu::waf::Unmapped(*ip));
  AnswerStatus(ctx, "unblocked");
}

// Joins two sources: the rules come from the store, the counts from the ruleset the engine holds
// at the moment. The length of the list and activeCount therefore need not be equal.
void HandleListWafRules(api::ApiContext& ctx, WafPlugin& p) {
  Json rules = Json::array();
  if (auto listed = p.rule_store()->List()) {
    for (const auto& r : *listed) rules.push_back(r.ToJson());
  }
  // Both counts are taken from this one ruleset, so they belong together even if a reload puts
  // another one in place meanwhile.
  auto rs = p.engine()->ruleset();
  Json out = Json::object();
  out["rules"] = std::move(rules);
  out["activeCount"] = rs->Count();
  out["inlineCount"] = rs->InlineCount();
  Answer(ctx, out);
}

// Parses, validates, saves and reloads in that order, so an invalid rule never reaches the store.
// The client gets the rule back as it was saved.
void HandleCreateWafRule(api::ApiContext& ctx, WafPlugin& p) {
  if (Refused(ctx)) return;
  auto body = ctx.request().Body();
  if (!body) {
    ctx.Error("Failed to read request body", 400);
    return;
  }
  models::WafRule rule;
  if (auto s = rule.FromJsonText(*body); !s) {
    ctx.Error("Invalid request body", 400);
    return;
  }
  // The text of a failed validation goes to the client, whereas a body that cannot be parsed gets
  // a fixed message.
  if (auto s = rule.Validate(); !s) {
    ctx.Error(s.error().message(), 400);
    return;
  }
  rule.enabled = true;
  if (auto s = p.rule_store()->Save(rule); !s) {
    ctx.Error("Failed to create rule: " + s.error().message(), 500);
    return;
  }
  // Save changes the store alone; this step hands the stored rules to the engine.
  p.ReloadRuleset();
  Answer(ctx, rule.ToJson());
}

void HandleDeleteWafRule(api::ApiContext& ctx, WafPlugin& p) {
  if (Refused(ctx)) return;
  std::string id = ctx.Param("ruleId");
  if (id.empty()) {
    ctx.Error("Missing ruleId parameter", 400);
    return;
  }
  // A failed delete returns before the reload and so leaves the engine's ruleset as it was.
  if (auto s = p.rule_store()->Delete(id); !s) {
    ctx.Error("Failed to delete rule: " + s.error().message(), 500);
    return;
  }
  p.ReloadRuleset();
  AnswerStatus(ctx, "deleted");
}

void HandleTriggerWafRuleUpdate(api::ApiContext& ctx, WafPlugin& p) {
  if (Refused(ctx)) return;
  // The feed exists only if updates are switched on and a URL is set, and Stop drops it again. In
  // each of these cases the client gets this 400.
  if (!p.feed()) {
    ctx.Error("rule updates are not enabled", 400);
    return;
  }
  // The reply confirms the trigger only; it says nothing about whether an update brought new
  // rules.
  p.feed()->TriggerNow();
  AnswerStatus(ctx, "update triggered");
}

// Reports the engine's counters next to its present state. ruleCount and inlineRuleCount are the
// figures that the rule listing calls activeCount and inlineCount.
void HandleWafStats(api::ApiContext& ctx, WafPlugin& p) {
  auto c = p.engine()->Counters();
  auto rs = p.engine()->ruleset();
  Json out = Json::object();
  out["checks"] = c.checks;
  out["blocked"] = c.blocked;
  out["suspect"] = c.suspect;
  out["scanned"] = c.scanned;
  out["blockingEnabled"] = p.engine()->BlockingEnabled();
  out["activeBlocks"] = p.engine()->blocklist().Count();
  out["ruleCount"] = rs->Count();
  out["inlineRuleCount"] = rs->InlineCount();
  out["sampleEvery"] = p.engine()->SampleEvery();
  Answer(ctx, out);
}

namespace {

// Must stay the same path that WafPlugin::Start gives to WafLog::Enable, or the log and metrics
// routes would read a file that the log does not write.
std::string WafLogPath(WafPlugin& p) { return p.logs_dir() + "/waf.log"; }

// The paged and the tail forms, with or without a domain.
void StreamWafLogs(api::ApiContext& ctx, WafPlugin& p, bool by_domain, bool paged) {
  std::string domain;
  if (by_domain) {
    domain = ctx.Param("domain");
    if (domain.empty()) {
      ctx.Error("Missing domain parameter", 400);
      return;
    }
  }
  // The tail forms keep these fixed values; the paged forms replace them with those of the query.
  api::Pagination page{0, 100};
  if (paged) {
    auto pg = api::ParsePagination(ctx);
    if (!pg) {
      ctx.Error(pg.error().message(), 400);
      return;
    }
    page = *pg;
  }
  auto filter = api::ParseLogFilter(ctx);
  if (!filter) {
    ctx.Error(filter.error().message(), 400);
    return;
  }
  auto& res = ctx.response();
  // From here on lines go out as they are read. The parameter checks stand above this point so
  // that a bad request is still answered with a 400 and not with the start of a stream.
  res.EnableStreaming();
  res.headers.Set("Content-Type", "text/plain");
  auto st = api::ReadLogFileFiltered(WafLogPath(p), page.offset, page.limit, [&](std::string_view line) -> Status {
    // A line that fails either test returns Ok, which skips it without reporting a failure. A
    // failed write, in contrast, is returned as an error.
    if (by_domain && !tolvu::waf::WafLogLineMatchesDomain(line, domain)) return Ok();
    if (!filter->Matches(line)) return Ok();
    std::string out(line);
    out += "\r\n";
    if (auto w = res.Write(out); !w) return Fail(w.error());
    // Flushed after each line, so the client sees a match at once and need not wait for the end of
    // the file.
    res.Flush();
    return Ok();
  });
  if (!st) ctx.Error("Failed to read waf logs: " + st.error().message(), 500);
}

}  // namespace

// The two flags are by_domain and paged, in that order.
void HandleWafLogs(api::ApiContext& ctx, WafPlugin& p) { StreamWafLogs(ctx, p, false, true); }
void HandleTailWafLogs(api::ApiContext& ctx, WafPlugin& p) { StreamWafLogs(ctx, p, false, false); }
void HandleWafDomainLogs(api::ApiContext& ctx, WafPlugin& p) { StreamWafLogs(ctx, p, true, true); }
void HandleTailWafDomainLogs(api::ApiContext& ctx, WafPlugin& p) { StreamWafLogs(ctx, p, true, false); }

// Works the figures out from the log on each call and keeps no totals between calls. They cover
// just the lines that the log reader delivers.
void HandleWafDomainMetrics(api::ApiContext& ctx, WafPlugin& p) {
  std::string domain = ctx.Param("domain");
  if (domain.empty()) {
    ctx.Error("Missing domain parameter", 400);
    return;
  }
  uint64_t blocked = 0, suspect = 0;
  std::set<std::string> ips;
  std::map<std::string, uint64_t> rules;
  auto st = api::ReadLogFileFiltered(WafLogPath(p), 0, 0, [&](std::string_view line) -> Status {
    // Lines that do not parse and lines of other domains are passed over with Ok, so one odd line
    // does not spoil the whole count.
    auto r = tolvu::waf::ParseWafLogLine(line);
    if (!r || !tolvu::waf::WafLogLineMatchesDomain(line, domain)) return Ok();
    // Taken from each matching line whatever its action; the set keeps an address once. Three
    // lines from two addresses give a uniqueIPs of 2.
    ips.insert(r->client_ip);
    if (r->action == "block") ++blocked;
    if (r->action == "suspect") {
      ++suspect;
      // Only suspect lines count towards ruleCounts, and those without a rule ID are left out.
      // Three suspect lines with the IDs "r1", "r1" and "-" give a suspect of 3 and ruleCounts of
      // {"r1": 2}, so the sum can be lower than suspect.
      if (!r->rule_id.empty() && r->rule_id != "-") ++rules[r->rule_id];
    }
    return Ok();
  });
  if (!st) {
    ctx.Error("Failed to compute waf metrics: " + st.error().message(), 500);
    return;
  }
  Json counts = Json::object();
  for (const auto& [k, v] : rules) counts[k] = v;
  Json out = Json::object();
  out["blocked"] = blocked;
  out["domain"] = domain;
  out["ruleCounts"] = std::move(counts);
  out["suspect"] = suspect;
  out["uniqueIPs"] = ips.size();
  Answer(ctx, out);
}

void RegisterWafRoutes(api::Router& r, WafPlugin& p) {
  // Fills in what the WAF routes have in common, such as the tag and the bearer flag. Each route
  // then adds its own responses, body or parameters to the returned object.
  auto doc = [](std::string summary, std::string description) {
    api::RouteDoc d;
    d.documented = true;
    d.summary = std::move(summary);
    d.description = std::move(description);
    d.tag = "WAF";
    d.tag_description = "Web application firewall: rules, blocks, and stats";
    d.bearer = true;
    return d;
  };
  auto err = [](std::string text) {
    return api::ResponseDoc{.description = std::move(text), .schema = "ErrorResponse"};
  };
  WafPlugin* pp = &p;
  // Turns a plain handler function into the one-argument callable that the router takes. Both
  // pointers are captured by value, since the wrapper lives on after this function has returned
  // and a reference to a local would dangle.
  auto bind = [pp](void (*h)(api::ApiContext&, WafPlugin&)) { return [pp, h](api::ApiContext& ctx) { h(ctx, *pp); }; };

  auto field = [](const char* name, const char* tag, api::TypeRef type) {
    return api::FieldInfo{.name = name, .json_tag = tag, .type = std::move(type)};
  };
  // list_blocks refers to this schema by its name as a string, so a renaming has to be made in
  // both places.
  api::RegisterSchema("BlockInfo",
                      api::MakeRecordType("BlockInfo", {
                                                           field("Key", "key", api::TypeOf<std::string>()),
                                                           field("Reason", "reason", api::TypeOf<std::string>()),
                                                           field("RuleId", "ruleId", api::TypeOf<std::string>()),
                                                           field("ExpiresAt", "expiresAt", api::TypeOf<int64_t>()),
                                                           field("OffenseCount", "offenseCount", api::TypeOf<int>()),
                                                       }));
  auto list_blocks = doc("List blocked IP addresses",
                         "Returns all currently active blocked IP addresses with reason, rule ID, expiration time, and "
                         "offense count");
  list_blocks.responses[200] = {.description = "List of blocked IP addresses", .schema = "BlockInfo", .is_array = true};
  list_blocks.responses[500] = err("Failed to list blocks");
  r.Get("/v2/waf/blocks", bind(HandleListWafBlocks)).Doc(list_blocks);

  auto create_block =
      doc("Block an IP address or subnet", "Blocks an IP address or CIDR subnet for a specified duration");
  // The 300 seconds and the reason text repeat the defaults in HandleCreateWafBlock; change them
  // together.
  create_block.body = api::RequestBodyDoc{
      .description = "Block creation request",
      .fields =
          {{"address",
            {.type = "string", .description = "IP address (1.2.3.4) or CIDR subnet (1.2.3.0/24)", .required = true}},
           {"durationSecs", {.type = "integer", .description = "Block duration in seconds (default: 300)"}},
           {"reason", {.type = "string", .description = "Block reason (default: 'manual block via API')"}}},
  };
  create_block.responses[200] = {.description = "IP address blocked"};
  create_block.responses[400] = err("Invalid request");
  create_block.responses[500] = err("Failed to block address");
  r.Post("/v2/waf/blocks", bind(HandleCreateWafBlock)).Doc(create_block);

  auto delete_block = doc("Unblock an IP address", "Removes an IP address from the blocklist");
  delete_block.responses[200] = {.description = "IP address unblocked"};
  delete_block.responses[400] = err("Invalid address parameter");
  delete_block.responses[500] = err("Failed to unblock address");
  // The name after the colon must equal the one the handler passes to ctx.Param, otherwise the
  // handler finds no value and answers 400. The same holds for ":ruleId" and ":domain" below.
  r.Delete("/v2/waf/blocks/:key", bind(HandleDeleteWafBlock)).Doc(delete_block);

  auto list_rules = doc("List WAF rules", "Returns all WAF rules from the database with active and inline counts");
  list_rules.responses[200] = {.description = "List of WAF rules with counts"};
  list_rules.responses[500] = err("Failed to list rules");
  r.Get("/v2/waf/rules", bind(HandleListWafRules)).Doc(list_rules);

  auto create_rule = doc("Create a WAF rule", "Creates a new WAF detection rule");
  create_rule.body = api::RequestBodyDoc{
      .description = "WAF rule creation request",
      .fields =
          {{"ruleId", {.type = "string", .description = "Unique rule identifier", .required = true}},
           {"category",
            {.type = "string", .description = "Rule category (sqli, xss, traversal, rce, scanner)", .required = true}},
           {"target",
            {.type = "string",
             .description = "Target part of request (path, query, userAgent, any)",
             .required = true}},
           {"allOf",
            {.type = "array", .description = "Tokens that must all be present to trigger the rule", .required = true}},
           {"noneOf", {.type = "array", .description = "Tokens that must not be present (optional)"}},
           {"severity", {.type = "string", .description = "Rule severity (high, medium, low)", .required = true}},
           {"inline", {.type = "boolean", .description = "Whether to evaluate on hot path (default: false)"}},
           {"enabled", {.type = "boolean", .description = "Whether the rule is enabled (default: true)"}},
           {"description", {.type = "string", .description = "Rule description"}}},
  };
  create_rule.responses[200] = {.description = "WAF rule created", .schema = "WafRule"};
  create_rule.responses[400] = err("Invalid rule");
  create_rule.responses[500] = err("Failed to create rule");
  r.Post("/v2/waf/rules", bind(HandleCreateWafRule)).Doc(create_rule);

  auto delete_rule = doc("Delete a WAF rule", "Removes a WAF rule by ID");
  delete_rule.responses[200] = {.description = "WAF rule deleted"};
  delete_rule.responses[400] = err("Invalid ruleId parameter");
  delete_rule.responses[500] = err("Failed to delete rule");
  r.Delete("/v2/waf/rules/:ruleId", bind(HandleDeleteWafRule)).Doc(delete_rule);

  auto update = doc("Trigger WAF rule update", "Triggers an immediate remote rule update if configured");
  update.responses[200] = {.description = "Rule update triggered"};
  update.responses[400] = err("Rule updates not enabled");
  update.responses[500] = err("Failed to trigger update");
  // This path also fits the pattern of the delete route above, with "update" as the ruleId; the
  // HTTP method keeps the two apart.
  r.Post("/v2/waf/rules/update", bind(HandleTriggerWafRuleUpdate)).Doc(update);

  auto stats =
      doc("Get WAF statistics", "Returns global WAF statistics including request counts, blocks, and rule information");
  stats.responses[200] = {.description = "WAF statistics"};
  stats.responses[500] = err("Failed to get statistics");
  r.Get("/v2/waf/stats", bind(HandleWafStats)).Doc(stats);

  auto logs = doc("Stream WAF logs",
                  "Returns waf.log entries (blocked and suspect requests) across all domains, with optional pagination "
                  "and search");
  // The paged routes pass true and the tail routes false, in step with the paged flag of their
  // handlers.
  logs.parameters = api::ListQueryParameters(true);
  logs.responses[200] = {.description = "waf.log lines"};
  logs.responses[500] = err("Failed to read waf logs");
  r.Get("/v2/waf/logs", bind(HandleWafLogs)).Doc(logs);

  auto tail = doc("Stream recent WAF logs", "Returns the most recent waf.log entries across all domains");
  tail.parameters = api::ListQueryParameters(false);
  tail.responses[200] = {.description = "waf.log lines"};
  tail.responses[500] = err("Failed to read waf logs");
  r.Get("/v2/waf/logs/tail", bind(HandleTailWafLogs)).Doc(tail);

  auto dlogs = doc("Stream WAF logs for a domain",
                   "Returns waf.log entries for a specific domain, with optional pagination and search");
  dlogs.parameters = api::ListQueryParameters(true);
  dlogs.responses[200] = {.description = "waf.log lines"};
  dlogs.responses[400] = err("Missing domain parameter");
  dlogs.responses[500] = err("Failed to read waf logs");
  // "/v2/waf/logs/tail" has just as many segments, but it ends in "tail" and this one in "logs",
  // so no path fits both.
  r.Get("/v2/waf/:domain/logs", bind(HandleWafDomainLogs)).Doc(dlogs);

  auto dtail =
      doc("Stream recent WAF logs for a domain", "Returns the most recent waf.log entries for a specific domain");
  dtail.parameters = api::ListQueryParameters(false);
  dtail.responses[200] = {.description = "waf.log lines"};
  dtail.responses[400] = err("Missing domain parameter");
  dtail.responses[500] = err("Failed to read waf logs");
  r.Get("/v2/waf/:domain/logs/tail", bind(HandleTailWafDomainLogs)).Doc(dtail);

  // No query parameters are documented because the handler reads neither paging nor a search
  // filter.
  auto metrics =
      doc("Get WAF metrics for a domain", "Returns block/suspect counts derived from waf.log for a specific domain");
  metrics.responses[200] = {.description = "Counts for the domain"};
  metrics.responses[400] = err("Missing domain parameter");
  metrics.responses[500] = err("Failed to compute waf metrics");
  r.Get("/v2/waf/:domain/metrics", bind(HandleWafDomainMetrics)).Doc(metrics);
}

}  // namespace tolvu::plugins::waf
