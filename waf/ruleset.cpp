/*
 * Compiles rules into token ids and two automata, then matches request texts by scanning each once
 * and testing bits per rule. MatchInline pools all four texts into one bit set and stops at the
 * first hit, while MatchAll keeps one set per field and collects each matching rule. The Plain
 * variants search for the tokens directly, without the automata. The rest decodes ruleset JSON,
 * strictly for the embedded seed and leniently for a feed. Returned rule pointers point into the
 * Ruleset, so the caller must keep it alive while using them.
 */
#include "waf/ruleset.hpp"

#include <array>
#include <unordered_map>

#include "foundation/json.hpp"

namespace tolvu::waf {

namespace {

// Any other text, known or not, means all fields.
RuleTarget TargetKind(std::string_view t) {
  if (t == "path") return RuleTarget::kPath;
  if (t == "query") return RuleTarget::kQuery;
  if (t == "userAgent") return RuleTarget::kUserAgent;
  return RuleTarget::kAny;
}

// Scratch bits on the stack for the common case, so a check allocates nothing.
class ScratchBits {
 public:
  // Up to 16 words, or 1024 token ids, fit on the stack. bits_ refers to this object's own
  // storage, so the object must not be copied or moved.
  explicit ScratchBits(size_t words) {
    if (words <= local_.size()) {
      bits_.emplace(std::span<uint64_t>(local_.data(), words));
    } else {
      heap_.resize(words);
      bits_.emplace(std::span<uint64_t>(heap_));
    }
  }
  TokenBits& operator*() { return *bits_; }

 private:
  std::array<uint64_t, 16> local_;  // TokenBits clears the words it is given
  std::vector<uint64_t> heap_;
  std::optional<TokenBits> bits_;
};

// An empty list passes, here and in NoneSet.
bool AllSet(const std::vector<uint32_t>& ids, const TokenBits& b) {
  for (auto id : ids) {
    if (!b.Test(id)) return false;
  }
  return true;
}
bool NoneSet(const std::vector<uint32_t>& ids, const TokenBits& b) {
  for (auto id : ids) {
    if (b.Test(id)) return false;
  }
  return true;
}

bool MatchTokensInPlain(const CompiledWafRule& r, std::string_view text) {
  if (text.empty()) return false;
  for (const auto& t : r.all_of) {
    if (!ContainsFoldedToken(text, t)) return false;
  }
  for (const auto& t : r.none_of) {
    if (ContainsFoldedToken(text, t)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct RulesetBuilder {
  // Disabled and invalid rules are dropped first, so they take no inline slot. The remaining ones
  // keep their source order, which decides who gets a slot and which inline rule wins.
  static CompiledRuleset Build(std::string version, const std::vector<models::WafRule>& src) {
    auto rs = std::make_shared<Ruleset>();
    rs->version_ = std::move(version);
    int demoted = 0;
    for (const auto& r : src) {
      if (!r.enabled) continue;
      if (!r.Validate()) continue;
      CompiledWafRule c;
      c.rule_id = r.ruleId;
      c.category = r.category;
      c.target = r.target;
      c.target_kind = TargetKind(r.target);
      c.severity = r.severity;
      c.description = r.description;
      // Tokens are folded once here; the plain search folds only the text and relies on this.
      for (const auto& t : r.allOf) c.all_of.push_back(FoldAscii(t));
      for (const auto& t : r.noneOf) c.none_of.push_back(FoldAscii(t));
      if (r.inline_) {
        if (rs->inline_.size() < kMaxInlineRules) {
          c.inline_ = true;
          // Taken before the push below, the size is the index this rule is about to get. An index
          // stays valid when the vector reallocates, unlike a pointer.
          rs->inline_.push_back(static_cast<uint32_t>(rs->rules_.size()));
        } else {
          // The rule stays in rules_, so MatchAll still applies it.
          ++demoted;
        }
      }
      rs->rules_.push_back(std::move(c));
    }

    // Token ids: one per distinct folded token, one table for all rules and
    // one for the inline rules only (a smaller automaton on the hot path).
    std::vector<std::string> all_tokens, inline_tokens;
    std::unordered_map<std::string, uint32_t> all_ids, inline_ids;
    auto intern = [](std::vector<std::string>& list, std::unordered_map<std::string, uint32_t>& ids,
                     const std::string& t) {
      // The id is the list size before the push, so it equals the token's position. Interning "a",
      // "b", "a" gives 0, 1, 0 and a list of two.
      auto [it, fresh] = ids.emplace(t, static_cast<uint32_t>(list.size()));
      if (fresh) list.push_back(t);
      return it->second;
    };
    for (auto& c : rs->rules_) {
      for (const auto& t : c.all_of) c.all_ids.push_back(intern(all_tokens, all_ids, t));
      for (const auto& t : c.none_of) c.none_ids.push_back(intern(all_tokens, all_ids, t));
      if (c.inline_) {
        for (const auto& t : c.all_of) c.inline_all_ids.push_back(intern(inline_tokens, inline_ids, t));
        for (const auto& t : c.none_of) c.inline_none_ids.push_back(intern(inline_tokens, inline_ids, t));
      }
    }
    // Each list must be complete and in id order here, because the bits a scan sets are tested by
    // these ids.
    rs->all_tokens_ = TokenAutomaton::Build(all_tokens);
    rs->inline_tokens_ = TokenAutomaton::Build(inline_tokens);
    return {std::move(rs), demoted};
  }
};

CompiledRuleset CompileRuleset(std::string version, const std::vector<models::WafRule>& rules) {
  return RulesetBuilder::Build(std::move(version), rules);
}

std::shared_ptr<const Ruleset> EmptyRuleset() { return CompileRuleset("empty", {}).ruleset; }

// A rule's target is ignored here: its required tokens may be spread over several texts, and an
// excluded token in any of them rules it out.
const CompiledWafRule* Ruleset::MatchInline(std::string_view host, std::string_view path, std::string_view query,
                                            std::string_view user_agent) const {
  if (inline_.empty()) return nullptr;
  ScratchBits scratch(inline_tokens_.WordCount());
  TokenBits& found = *scratch;
  inline_tokens_.Scan(host, found);
  inline_tokens_.Scan(path, found);
  inline_tokens_.Scan(query, found);
  inline_tokens_.Scan(user_agent, found);
  if (!found.Any()) return nullptr;
  for (auto idx : inline_) {
    const auto& r = rules_[idx];
    if (AllSet(r.inline_all_ids, found) && NoneSet(r.inline_none_ids, found)) return &r;
  }
  return nullptr;
}

std::vector<const CompiledWafRule*> Ruleset::MatchAll(std::string_view path, std::string_view query,
                                                      std::string_view user_agent) const {
  std::vector<const CompiledWafRule*> out;
  if (rules_.empty()) return out;
  const size_t words = all_tokens_.WordCount();
  // One allocation split into three equal parts; it must not be resized while the bit sets refer
  // to it.
  std::vector<uint64_t> storage(words * 3);
  TokenBits in_path(std::span<uint64_t>(storage.data(), words));
  TokenBits in_query(std::span<uint64_t>(storage.data() + words, words));
  TokenBits in_ua(std::span<uint64_t>(storage.data() + 2 * words, words));
  all_tokens_.Scan(path, in_path);
  all_tokens_.Scan(query, in_query);
  all_tokens_.Scan(user_agent, in_ua);
  if (!in_path.Any() && !in_query.Any() && !in_ua.Any()) return out;
  // An empty text never matches, so its (empty) bit set is never consulted.
  auto in = [](const CompiledWafRule& r, std::string_view text, const TokenBits& b) {
    return !text.empty() && AllSet(r.all_ids, b) && NoneSet(r.none_ids, b);
  };
  for (const auto& r : rules_) {
    bool m = false;
    switch (r.target_kind) {
      case RuleTarget::kPath:
        m = in(r, path, in_path);
        break;
      case RuleTarget::kQuery:
        m = in(r, query, in_query);
        break;
      case RuleTarget::kUserAgent:
        m = in(r, user_agent, in_ua);
        break;
      case RuleTarget::kAny:
        // Each field must satisfy the rule alone. With tokens "a" in the path and "b" in the
        // query, a rule needing both does not match here, though MatchInline would accept it.
        // Likewise an excluded token spoils only the field it occurs in.
        m = in(r, path, in_path) || in(r, query, in_query) || in(r, user_agent, in_ua);
        break;
    }
    if (m) out.push_back(&r);
  }
  return out;
}

// The token must already be folded. An empty token is never found.
bool ContainsFoldedToken(std::string_view text, std::string_view token) {
  if (token.empty() || token.size() > text.size()) return false;
  // Every start position is tried, so overlaps are not missed: for "aab" in "aaab", position 0
  // fails at the third byte and position 1 succeeds.
  for (size_t i = 0; i + token.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < token.size() &&
           FoldByte(static_cast<unsigned char>(text[i + j])) == static_cast<unsigned char>(token[j]))
      ++j;
    if (j == token.size()) return true;
  }
  return false;
}

const CompiledWafRule* MatchInlinePlain(const Ruleset& rs, std::string_view host, std::string_view path,
                                        std::string_view query, std::string_view user_agent) {
  const std::string_view texts[] = {host, path, query, user_agent};
  auto anywhere = [&](const std::string& t) {
    for (auto text : texts) {
      if (ContainsFoldedToken(text, t)) return true;
    }
    return false;
  };
  for (auto idx : rs.inline_rules()) {
    const auto& r = rs.rules()[idx];
    bool ok = true;
    // Once ok is false, the short circuit skips the remaining searches.
    for (const auto& t : r.all_of) ok = ok && anywhere(t);
    for (const auto& t : r.none_of) ok = ok && !anywhere(t);
    if (ok) return &r;
  }
  return nullptr;
}

std::vector<const CompiledWafRule*> MatchAllPlain(const Ruleset& rs, std::string_view path, std::string_view query,
                                                  std::string_view user_agent) {
  std::vector<const CompiledWafRule*> out;
  for (const auto& r : rs.rules()) {
    bool m = false;
    // Compares the target text rather than target_kind, so a new target has to be added both here
    // and in TargetKind.
    if (r.target == "path") {
      m = MatchTokensInPlain(r, path);
    } else if (r.target == "query") {
      m = MatchTokensInPlain(r, query);
    } else if (r.target == "userAgent") {
      m = MatchTokensInPlain(r, user_agent);
    } else {
      m = MatchTokensInPlain(r, path) || MatchTokensInPlain(r, query) || MatchTokensInPlain(r, user_agent);
    }
    if (m) out.push_back(&r);
  }
  return out;
}

namespace {

Result<models::WafRule> DecodeRule(const Json& j, bool default_enabled) {
  models::WafRule r;
  if (auto s = r.FromJson(j); !s) return Fail(s.error());
  // A feed rule that leaves out "enabled" counts as enabled; an explicit false is kept.
  if (default_enabled && j.is_object() && !j.contains("enabled")) r.enabled = true;
  return r;
}

// With validate set, bad rules are skipped one by one; without it, the first undecodable rule
// fails the document. Errors in the document's own structure fail in both modes.
Result<RulesetDocument> DecodeDocument(std::string_view bytes, bool validate) {
  auto parsed = JsonParse(bytes);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("ruleset document is not an object");
  RulesetDocument doc;
  if (auto v = j.find("version"); v != j.end()) {
    if (!v->is_string()) return Fail("version is not a string");
    doc.version = v->get<std::string>();
  }
  auto rules = j.find("rules");
  // A missing or null list gives a document without rules, which ParseRulesetDocument then rejects
  // and LoadSeedRuleset accepts.
  if (rules == j.end() || rules->is_null()) return doc;
  if (!rules->is_array()) return Fail("rules is not a list");
  for (const auto& item : *rules) {
    auto r = DecodeRule(item, validate);
    if (!r) {
      if (validate) continue;  // an undecodable feed rule is an invalid one
      return Fail(r.error());
    }
    if (validate && !r->Validate()) continue;
    doc.rules.push_back(std::move(*r));
  }
  return doc;
}

}  // namespace

Result<RulesetDocument> LoadSeedRuleset() {
  auto doc = DecodeDocument(SeedRulesetJson(), false);
  if (!doc) return WrapFail("failed to parse embedded ruleset: ", doc.error());
  return doc;
}

Result<RulesetDocument> ParseRulesetDocument(std::string_view bytes) {
  auto doc = DecodeDocument(bytes, true);
  if (!doc) return WrapFail("malformed ruleset: ", doc.error());
  // Refusing an empty result keeps a feed with nothing usable from being adopted and its version
  // recorded.
  if (doc->rules.empty()) return Fail("ruleset contains no valid rules");
  return doc;
}

// Decoding is all or nothing: one malformed escape returns the input untouched, including any "+"
// or escapes already handled. "a%20b+c" becomes "a b c", while "a+b%2" comes back unchanged.
std::string UnescapeOrSelf(std::string_view s) {
  if (s.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist before they are read.
      if (i + 2 >= s.size()) return std::string(s);
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::string(s);
      // "%2f" gives 2 * 16 + 15 = 47, a slash. The result is not decoded again, so "%252f" becomes
      // "%2f".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvu::waf
