#pragma once
// Thin wrappers around the docker command line for named volumes, and the
// disk usage of a directory tree. Programs are found on PATH and run from an
// argv vector, never through a shell; docker reaches the engine through its
// usual environment (DOCKER_HOST). Nothing here logs.

#include <cstdint>
#include <map>
#include <string>

#include "foundation/result.hpp"

namespace tolvu {

// A volume name docker may be given: [A-Za-z0-9_.-]+, not starting with "-".
// Otherwise "invalid volume name: <name>".
Status ValidateDockerVolumeName(const std::string& name);

// docker volume create --name NAME [--driver DRIVER] [--opt KEY=VALUE]...
// A driver starting with "-" or holding blanks, and an option key that is
// empty or holds "=", are refused before docker runs.
Status CreateDockerVolume(const std::string& name, const std::string& driver = "",
                          const std::map<std::string, std::string>& options = {});
// docker volume rm [-f] NAME
Status RemoveDockerVolume(const std::string& name, bool force = false);
// The volume's host directory: docker volume inspect --format {{.Mountpoint}} NAME
Result<std::string> GetDockerVolumeMountpoint(const std::string& name);

// Bytes a directory tree occupies: diskus DIR, else du -sb DIR, else du -s DIR
// (1024-byte blocks). "failed to get directory usage for DIR" when none works.
Result<int64_t> GetDirectoryUsage(const std::string& dir);

}  // namespace tolvu
