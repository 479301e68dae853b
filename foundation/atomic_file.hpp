#pragma once
// The one whole-file reader, and whole-file writes that readers never see half done: the data goes to a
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

struct ReadFileOptions {
  // Refuse a symbolic link at the last component (O_NOFOLLOW) and anything but a
  // regular file: for files in directories others might plant links in.
  bool regular_file_only = false;
};

// Reads a whole file. Errors: "open <path>: <reason>", "read <path>: <reason>",
// "<path> is not a regular file".
Result<std::string> ReadWholeFile(const std::string& path, ReadFileOptions options = {});

// The directory part of a path ("." for a bare name, "/" for a file in the root).
std::string DirName(const std::string& path);

}  // namespace tolvu
