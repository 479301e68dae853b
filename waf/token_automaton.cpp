/*
 * Builds an Aho-Corasick automaton over byte classes and runs it. Build lays the folded tokens out
 * as a trie, then fills each missing edge from failure links, so Scan takes one table step per
 * byte and never backs up. The ids of tokens ending at a state sit in one flat array, which Scan
 * copies into the caller's bit set.
 */
#include "waf/token_automaton.hpp"

#include <algorithm>
#include <deque>

namespace tolvu::waf {

std::string FoldAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  return out;
}

TokenAutomaton TokenAutomaton::Build(const std::vector<std::string>& tokens) {
  TokenAutomaton a;
  a.token_count_ = tokens.size();
  std::vector<std::string> folded;
  folded.reserve(tokens.size());
  for (const auto& t : tokens) folded.push_back(FoldAscii(t));

  // Bytes that occur in some token get a class of their own; upper-case
  // letters share the class of their lower-case form.
  a.class_of_.fill(0);
  uint32_t classes = 1;
  for (const auto& t : folded) {
    for (unsigned char c : t) {
      // Folded tokens hold no A-Z, so at most 230 bytes get a class and the number fits uint8_t.
      if (a.class_of_[c] == 0) a.class_of_[c] = static_cast<uint8_t>(classes++);
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) a.class_of_[c] = a.class_of_[c + ('a' - 'A')];
  a.classes_ = classes;

  // Trie over classes.
  std::vector<std::vector<uint32_t>> out_sets(1);
  std::vector<uint32_t> go(classes, 0);  // state 0 row; 0 = no edge (state 0 is the root, never a target)
  auto edge = [&](uint32_t s, uint32_t c) -> uint32_t& { return go[s * classes + c]; };
  uint32_t states = 1;
  for (uint32_t id = 0; id < folded.size(); ++id) {
    if (folded[id].empty()) continue;
    uint32_t s = 0;
    for (unsigned char ch : folded[id]) {
      uint32_t c = a.class_of_[ch];
      if (edge(s, c) == 0) {
        edge(s, c) = states++;
        // Growing the table can move it, so no reference from edge may be kept across this line.
        go.resize(static_cast<size_t>(states) * classes, 0);
        out_sets.emplace_back();
      }
      s = edge(s, c);
    }
    out_sets[s].push_back(id);
  }

  // Breadth-first failure links, turned into a full transition table.
  std::vector<uint32_t> fail(states, 0);
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < classes; ++c) {
    uint32_t t = edge(0, c);
    if (t != 0) {
      fail[t] = 0;
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    const auto& inherited = out_sets[fail[s]];
    // Shallower states leave the queue first, so the failure state's list and row are already
    // complete. With "she" and "he", the state for "she" also reports "he".
    out_sets[s].insert(out_sets[s].end(), inherited.begin(), inherited.end());
    for (uint32_t c = 0; c < classes; ++c) {
      uint32_t t = edge(s, c);
      if (t != 0) {
        fail[t] = edge(fail[s], c);
        queue.push_back(t);
      } else {
        edge(s, c) = edge(fail[s], c);
      }
    }
  }
  // Class 0 (a byte no token holds) always returns to the root.
  for (uint32_t s = 0; s < states; ++s) edge(s, 0) = 0;

  a.out_begin_.resize(states + 1);
  for (uint32_t s = 0; s < states; ++s) {
    a.out_begin_[s] = static_cast<uint32_t>(a.out_.size());
    auto& set = out_sets[s];
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    a.out_.insert(a.out_.end(), set.begin(), set.end());
  }
  a.out_begin_[states] = static_cast<uint32_t>(a.out_.size());
  // State numbers become row offsets: with 5 classes, state 3 is stored as 15, plus the flag bit
  // if a token ends there.
  for (uint32_t& t : go) {
    const bool ends = !out_sets[t].empty();
    t *= classes;
    if (ends) t |= kEndsToken;
  }
  a.next_ = std::move(go);
  return a;
}

// Only adds bits, so one set can gather several texts; it needs WordCount() words. Each call
// starts at the root, so a token split across two calls is not found.
void TokenAutomaton::Scan(std::string_view text, TokenBits& found) const {
  // Also covers a default-constructed automaton, whose empty table must not be indexed.
  if (out_.empty()) return;
  const uint32_t* next = next_.data();
  const uint32_t* ob = out_begin_.data();
  uint32_t row = 0;
  for (unsigned char ch : text) {
    const uint32_t t = next[row + class_of_[ch]];
    row = t & ~kEndsToken;
    if (t & kEndsToken) [[unlikely]] {
      const uint32_t s = row / classes_;
      for (uint32_t i = ob[s], e = ob[s + 1]; i < e; ++i) found.Set(out_[i]);
    }
  }
}

}  // namespace tolvu::waf
