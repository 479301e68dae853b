/*
 * Checks a backup name against one rule after another and reports the first it breaks; ".." is
 * refused anywhere, so "a..b" fails too.
 */
#include "store/backup_name.hpp"

namespace tolvu::store {

Status ValidateBackupName(std::string_view name) {
  if (name.empty()) return Fail("invalid backup name: name is empty");
  if (name == ".") return Fail("invalid backup name: \".\"");
  if (name.find('/') != std::string_view::npos) return Fail("invalid backup name: must not contain \"/\"");
  if (name.find("..") != std::string_view::npos) return Fail("invalid backup name: must not contain \"..\"");
  // As unsigned char, bytes from 0x80 up stay above 0x20, so UTF-8 names pass.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid backup name: must not contain control characters");
  }
  return Ok();
}

}  // namespace tolvu::store
