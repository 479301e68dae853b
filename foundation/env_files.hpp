#pragma once
// The dotenv loader run at start-up: ".env" then ".env.local" of the working
// directory. A variable already set in the environment is never overwritten.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu {

// Loads ".env" and then ".env.local"; stops at the first file that is missing
// or cannot be parsed. Errors are ignored; running it twice changes nothing.
void LoadEnvFiles();

// Loads the files in order with the same rules, returning the first failure.
Status LoadEnvFilesFrom(const std::vector<std::string>& paths);

// Parses dotenv text: KEY=VALUE lines, optional "export ", "#" comments,
// single quotes (literal), double quotes (escapes \n \r \t \" \\ \$, may span
// lines), unquoted values trimmed with " #" comments cut. $NAME and ${NAME} in
// unquoted and double-quoted values expand from the assignments above them,
// then the environment; nothing is ever run. A parse failure returns an error
// naming the line, and nothing of the text is used.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

}  // namespace tolvu
