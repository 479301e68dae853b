#include "foundation/sys_error.hpp"

#include <cctype>
#include <cstring>

namespace tolvu {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + ErrnoText(err), ErrorKind::kNone, err);
}

}  // namespace tolvu
