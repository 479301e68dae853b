#include "foundation/env_files.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/atomic_file.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu {
namespace {

bool KeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (Blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (Blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::vector<std::pair<std::string, std::string>>> Run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (c == '\n' || c == '\r') {
        NextLine();
        continue;
      }
      if (c == '#') {
        SkipToLineEnd();
        continue;
      }
      size_t line_no = line_;
      std::string key = ReadKey();
      if (key == "export" && pos_ < s_.size() && Blank(s_[pos_])) {
        SkipBlanks();
        key = ReadKey();
      }
      if (key.empty()) return Failf("line {}: expected a variable name", line_no);
      SkipBlanks();
      if (pos_ >= s_.size() || (s_[pos_] != '=' && s_[pos_] != ':'))
        return Failf("line {}: expected \"=\" after {}", line_no, key);
      ++pos_;
      SkipBlanks();
      auto value = ReadValue(line_no);
      if (!value) return std::unexpected(value.error());
      seen_[key] = *value;
      out.emplace_back(std::move(key), std::move(*value));
    }
    return out;
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && Blank(s_[pos_])) ++pos_;
  }
  void NextLine() {
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    if (pos_ < s_.size()) NextLine();
  }
  std::string ReadKey() {
    size_t start = pos_;
    while (pos_ < s_.size() && KeyChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::string> ReadValue(size_t line_no) {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char q = s_[pos_++];
      std::string raw;
      std::vector<bool> literal;  // escaped "$" positions, kept out of expansion
      bool closed = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_++];
        if (c == '\n') ++line_;
        if (q == '"' && c == '\\' && pos_ < s_.size()) {
          char e = s_[pos_++];
          switch (e) {
            case 'n':
              raw += '\n';
              break;
            case 'r':
              raw += '\r';
              break;
            case 't':
              raw += '\t';
              break;
            case '"':
              raw += '"';
              break;
            case '\\':
              raw += '\\';
              break;
            case '$':
              raw += '$';
              break;
            default:
              raw += '\\';
              raw += e;
          }
          literal.resize(raw.size(), false);
          if (e == '$') literal.back() = true;
          continue;
        }
        if (c == q) {
          closed = true;
          break;
        }
        raw += c;
      }
      if (!closed) return Failf("line {}: unterminated quoted value", line_no);
      // Only a comment may follow the closing quote.
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r' && s_[pos_] != '#')
        return Failf("line {}: unexpected text after quoted value", line_no);
      SkipToLineEnd();
      if (q == '\'') return raw;
      literal.resize(raw.size(), false);
      return Expand(raw, &literal);
    }
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    std::string_view v = s_.substr(start, pos_ - start);
    if (pos_ < s_.size()) NextLine();
    // An inline comment starts at a "#" after a blank.
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '#' && Blank(v[i - 1])) {
        v = v.substr(0, i);
        break;
      }
    }
    if (!v.empty() && v.front() == '#') v = {};
    return Expand(std::string(TrimBlanks(v)), nullptr);
  }

  // The value the variable will have once loaded: the real environment wins.
  std::string Lookup(const std::string& name) const {
    if (const char* e = std::getenv(name.c_str())) return e;
    auto it = seen_.find(name);
    return it != seen_.end() ? it->second : "";
  }

  std::string Expand(const std::string& v, const std::vector<bool>* literal) const {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '$' || i + 1 >= v.size() || (literal && (*literal)[i])) {
        out += v[i];
        continue;
      }
      if (v[i + 1] == '{') {
        size_t end = v.find('}', i + 2);
        if (end == std::string::npos) {
          out += v[i];
          continue;
        }
        out += Lookup(v.substr(i + 2, end - i - 2));
        i = end;
      } else if (NameChar(v[i + 1])) {
        size_t j = i + 1;
        while (j < v.size() && NameChar(v[j])) ++j;
        out += Lookup(v.substr(i + 1, j - i - 1));
        i = j - 1;
      } else {
        out += v[i];
      }
    }
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  std::map<std::string, std::string> seen_;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  return Parser(text).Run();
}

Status LoadEnvFilesFrom(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto text = ReadWholeFile(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = ParseDotenv(*text);
    if (!parsed) return WrapFail(path + ": ", parsed.error());
    for (const auto& [k, v] : *parsed) setenv(k.c_str(), v.c_str(), 0);
  }
  return Ok();
}

void LoadEnvFiles() { (void)LoadEnvFilesFrom({".env", ".env.local"}); }

}  // namespace tolvu
