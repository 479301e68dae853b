#pragma once
// Every rewrite of config.json goes through here: one process-wide lock (held
// together with an exclusive flock on "<path>.lock", so other processes such as
// the command-line client wait too), a fresh read of the file under the lock,
// the caller's change, and an atomic replace (temporary file, then rename) with
// mode 0600. Writers therefore never lose each other's changes, and readers
// never see a torn file.

#include <functional>
#include <string>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tolvu {

struct ConfigFileOptions {
  // A missing file is edited as an empty object (and then created) instead of
  // being a read error.
  bool create_if_missing = false;
  // A file that does not parse as a JSON object is edited as an empty object
  // (for writers that replace the whole document anyway).
  bool replace_unparsable = false;
};

// Reads `path` under the lock, hands the parsed document (member order as in
// the file) to `edit`, and writes the result back two-space indented. An error
// from `edit` is returned unchanged and nothing is written. Failures of its own
// are of kind ErrorKind::kConfigRead, kConfigParse or kConfigWrite, so callers
// can wrap them with their own phrases.
Status UpdateConfigFile(const std::string& path, const std::function<Status(Json& document)>& edit,
                        ConfigFileOptions options = {});

}  // namespace tolvu
