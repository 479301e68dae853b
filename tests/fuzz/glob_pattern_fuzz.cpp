// Glob patterns of subscriptions: any text compiles or fails cleanly, and a key
// that matches starts with the prefix the database scans under.
// Input: "<pattern>\n<key>".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/glob_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string key(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  auto glob = tolvu::store::CompileGlob(pattern);
  if (!glob) return 0;
  bool matched = glob->Match(key);
  std::string normalised = key.empty() ? "/" : (key[0] == '/' ? key : "/" + key);
  if (matched && !normalised.starts_with(glob->GetPrefix())) __builtin_trap();
  return 0;
}
