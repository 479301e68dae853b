#include "foundation/confirm_prompt.hpp"

#include <cctype>
#include <iostream>
#include <string>

#include "foundation/strings.hpp"

namespace tolvu {

bool ConfirmPrompt(std::string_view question, std::istream& in, std::ostream& out) {
  out << question << " (yes/no): " << std::flush;
  std::string line;
  if (!std::getline(in, line) || in.eof()) return false;  // no complete line: no answer
  std::string answer = AsciiLower(Trim(line));
  return answer == "yes" || answer == "y";
}

bool ConfirmPrompt(std::string_view question) { return ConfirmPrompt(question, std::cin, std::cout); }

}  // namespace tolvu
