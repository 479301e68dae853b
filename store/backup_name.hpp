#pragma once
// Names of backups chosen by API callers become directories under the backup
// root; a name must stay one plain directory name there.

#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::store {

// Refuses an empty name, ".", and any name holding "/", "..", a NUL byte or
// another control character.
Status ValidateBackupName(std::string_view name);

}  // namespace tolvu::store
