#pragma once
// A pre-check run before a MessagePack document from the network is handed to
// the JSON library, whose reader recurses once per nesting level: a frame of
// nothing but nested array headers would otherwise exhaust the stack. Pure,
// holds nothing (the document stays the caller's), safe from any thread.

#include <cstddef>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::cluster {

inline constexpr size_t kMaxMsgpackDepth = 64;

// Walks one document without recursion: refuses truncation, the reserved type
// byte and nesting deeper than `max_depth`. Trailing bytes are not its concern.
Status CheckMsgpack(std::string_view doc, size_t max_depth = kMaxMsgpackDepth);

}  // namespace tolvu::cluster
