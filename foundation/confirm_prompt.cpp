#include "foundation/confirm_prompt.hpp"

#include <cctype>
#include <iostream>
#include <string>

namespace tolvu {

bool ConfirmPrompt(std::string_view question, std::istream& in, std::ostream& out) {
  out << question << " (yes/no): " << std::flush;
  std::string line;
  if (!std::getline(in, line) || in.eof()) return false;  // no complete line: no answer
  size_t b = 0, e = line.size();
  while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  std::string answer = line.substr(b, e - b);
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "yes" || answer == "y";
}

bool ConfirmPrompt(std::string_view question) { return ConfirmPrompt(question, std::cin, std::cout); }

}  // namespace tolvu
