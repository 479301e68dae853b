#pragma once
// Whole-file writes that readers never see half done: the data goes to a
// temporary file in the same directory, created with its final mode, is
// flushed to disk, and then renamed over the target.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

// Writes `data` to `path` atomically with permissions `mode` (the process umask
// does not apply). Errors read "open <tmp>: <reason>", "write <tmp>: ...",
// "rename <tmp> <path>: ...".
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates the directory and its missing parents with `mode` (umask applies as
// for mkdir -p). Error: "mkdir <dir>: <reason>".
Status MakeDirs(const std::string& dir, unsigned mode);

// Reads a whole file. Error: "open <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// The directory part of a path ("." for a bare name, "/" for a file in the root).
std::string DirName(const std::string& path);

}  // namespace tolvu
