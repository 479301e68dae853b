#pragma once

#include <istream>
#include <ostream>
#include <string_view>

namespace tolvu {

// Asks "<question> (yes/no): " on standard output and reads one line from
// standard input: yes exactly for "yes" or "y" (any case, blanks trimmed).
// End of input or a read failure is no.
bool ConfirmPrompt(std::string_view question);
bool ConfirmPrompt(std::string_view question, std::istream& in, std::ostream& out);

}  // namespace tolvu
