#pragma once
// A multi-token substring search compiled once: every token is looked for in
// one pass over the text, comparing ASCII letters without case. The automaton
// is immutable after Build, so any number of threads may run it at once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvu::waf {

// ASCII-only lower-casing (A-Z); other bytes are returned unchanged.
inline constexpr unsigned char FoldByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
std::string FoldAscii(std::string_view s);

// A fixed-width set of token ids. Its storage is given by the caller so that a
// search allocates nothing.
class TokenBits {
 public:
  explicit TokenBits(std::span<uint64_t> words) : words_(words) {
    for (auto& w : words_) w = 0;
  }
  void Set(uint32_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  bool Test(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  bool Any() const {
    for (auto w : words_) {
      if (w) return true;
    }
    return false;
  }
  void Clear() {
    for (auto& w : words_) w = 0;
  }
  std::span<uint64_t> words() const { return words_; }

 private:
  std::span<uint64_t> words_;
};

class TokenAutomaton {
 public:
  // Tokens are folded here; an empty token is kept (its id stays valid) but never found.
  static TokenAutomaton Build(const std::vector<std::string>& tokens);

  size_t TokenCount() const { return token_count_; }
  size_t WordCount() const { return (token_count_ + 63) / 64; }
  // Sets in `found` the id of every token that occurs in `text`.
  void Scan(std::string_view text, TokenBits& found) const;

 private:
  size_t token_count_ = 0;
  uint32_t classes_ = 1;
  // A transition's target is stored as its row (state * classes_), with
  // kEndsToken set when some token ends there: the scan adds the class and
  // looks at the outputs only on that bit.
  static constexpr uint32_t kEndsToken = uint32_t{1} << 31;
  std::array<uint8_t, 256> class_of_{};  // byte -> symbol class; 0 = a byte no token holds
  std::vector<uint32_t> next_;           // state * classes_ + class -> target row | kEndsToken
  std::vector<uint32_t> out_begin_;      // state -> range in out_ (size states + 1)
  std::vector<uint32_t> out_;            // token ids ending at a state (suffix outputs merged)
};

}  // namespace tolvu::waf
