#pragma once
// Where the configuration lives, read from the environment at each call.

#include <initializer_list>
#include <string>

namespace tolvu {

// CONFIG_DIR, else "/etc/tolvu".
std::string ConfigDir();
// CONFIG_PATH, else ConfigDir() + "/config.json".
std::string ConfigFilePath();
// ConfigDir() + "/api/api.sock": where the local client finds the daemon.
std::string DefaultApiSocketPath();

// Lexical clean of a path: one "/" between elements, no "." elements, ".."
// folded into its parent, no trailing "/"; an empty result is ".".
std::string CleanPath(const std::string& path);
// The elements joined with "/" (empty ones skipped), then cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string> parts);

// Value of an environment variable, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace tolvu
