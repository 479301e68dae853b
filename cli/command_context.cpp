#include "cli/command_context.hpp"

#include <cerrno>
#include <cstdlib>

namespace tolvu::cli {

std::optional<int64_t> ParseFlagInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string s = text;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0') {
    base = 8;
    i += 1;
  }
  std::string digits;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] == '_') continue;
    digits += s[k];
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || digits[0] == ' ') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || end == digits.c_str() || *end != '\0') return std::nullopt;
  if (neg) {
    if (v > 9223372036854775808ULL) return std::nullopt;
    return v == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<bool> ParseFlagBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

const FlagValue* CommandContext::Find(const std::string& name) const {
  for (const auto& level : levels_) {
    auto it = level.flags.find(name);
    if (it != level.flags.end()) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> CommandContext::Raw(const std::string& name) const {
  const FlagValue* fv = Find(name);
  if (!fv) return std::nullopt;
  if (fv->given && !fv->values.empty()) return fv->values.back();
  if (fv->spec && fv->spec->inherited) {
    for (const auto& level : levels_) {
      auto it = level.flags.find(name);
      if (it != level.flags.end() && it->second.given && !it->second.values.empty()) return it->second.values.back();
    }
  }
  if (fv->spec && !fv->spec->env.empty()) {
    if (const char* e = std::getenv(fv->spec->env.c_str())) {
      // An environment value of the wrong kind is ignored rather than failing every command.
      std::string v = e;
      if (fv->spec->kind == FlagKind::Bool && !ParseFlagBool(v)) return fv->spec->default_value;
      if ((fv->spec->kind == FlagKind::Int || fv->spec->kind == FlagKind::Int64) && !ParseFlagInt(v))
        return fv->spec->default_value;
      return v;
    }
  }
  return fv->spec ? fv->spec->default_value : std::string();
}

std::string CommandContext::String(const std::string& name) const { return Raw(name).value_or(""); }

bool CommandContext::Bool(const std::string& name) const {
  auto r = Raw(name);
  if (!r) return false;
  return ParseFlagBool(*r).value_or(false);
}

int64_t CommandContext::Int(const std::string& name) const {
  auto r = Raw(name);
  if (!r || r->empty()) return 0;
  return ParseFlagInt(*r).value_or(0);
}

std::vector<std::string> CommandContext::StringList(const std::string& name) const {
  const FlagValue* fv = Find(name);
  if (!fv || !fv->given) return {};
  return fv->values;
}

bool CommandContext::IsSet(const std::string& name) const {
  const FlagValue* fv = Find(name);
  if (!fv) return false;
  if (fv->given) return true;
  if (fv->spec && fv->spec->inherited) {
    for (const auto& level : levels_) {
      auto it = level.flags.find(name);
      if (it != level.flags.end() && it->second.given) return true;
    }
  }
  return false;
}

std::string CommandContext::CommandPath() const {
  std::string path;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (it->name.empty()) continue;
    if (!path.empty()) path += ' ';
    path += it->name;
  }
  return path;
}

}  // namespace tolvu::cli
