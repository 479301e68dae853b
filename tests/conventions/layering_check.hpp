#pragma once
// Reads every C++ file of a source tree and reports each #include that crosses
// the folder layering: a folder may include only folders below it in the table,
// engine libraries only each other's listed contract headers, no plugin another
// plugin, and a private header (*_impl.hpp, *_internal.hpp) only its own folder
// (and that folder's tests). Plain functions over the file system; no threads.

#include <string>
#include <vector>

namespace tolvu::test {

struct LayeringViolation {
  std::string file;      // relative to the tree's root
  int line = 0;          // 1-based
  std::string included;  // the included path, relative to the root
  std::string reason;

  std::string ToString() const;
};

// Every violation below `root`, in file then line order. Build folders
// ("build*"), hidden folders and node_modules are not read.
std::vector<LayeringViolation> CheckLayering(const std::string& root);

}  // namespace tolvu::test
