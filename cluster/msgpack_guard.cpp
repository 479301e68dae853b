/*
 * Walks the type bytes of a MessagePack document with an explicit stack of item counts in place of
 * recursion. Each byte is turned into a payload to skip or a number of children to visit, and both
 * are checked against the bytes left before the walk moves on. Values are not decoded, so text and
 * numbers pass whatever their content.
 */
#include "cluster/msgpack_guard.hpp"

#include <cstdint>
#include <vector>

namespace tolvu::cluster {

namespace {

uint64_t BigEndian(std::string_view s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

Status CheckMsgpack(std::string_view doc, size_t max_depth) {
  // For the bytes 92 01 a1 61, the array header uses up the initial 1 and pushes 2; the integer
  // and the one-character string bring that to 0, both levels are popped and the walk succeeds. An
  // empty document fails, as the first item is missing.
  std::vector<uint64_t> pending{1};  // items still to read at each open level
  size_t pos = 0;
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    if (pos >= doc.size()) return Fail("truncated MessagePack");
    const uint8_t b = static_cast<uint8_t>(doc[pos++]);
    uint64_t skip = 0;      // payload bytes after the header
    uint64_t children = 0;  // items of a container
    size_t len_bytes = 0;   // size of a length field that follows
    bool is_map = false, is_container = false;
    // Small integers, nil and the booleans are complete in their one byte.
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
    } else if (b <= 0x8f) {
      children = b & 0x0f;
      is_map = is_container = true;
    } else if (b <= 0x9f) {
      children = b & 0x0f;
      is_container = true;
    } else if (b <= 0xbf) {
      skip = b & 0x1f;
    } else {
      switch (b) {
        case 0xc4:
        case 0xd9:
          len_bytes = 1;
          break;
        case 0xc5:
        case 0xda:
          len_bytes = 2;
          break;
        case 0xc6:
        case 0xdb:
          len_bytes = 4;
          break;
        case 0xc7:
          len_bytes = 1;
          // The extension's type byte sits between length and data, and is added to the length
          // read below.
          skip = 1;
          break;
        case 0xc8:
          len_bytes = 2;
          skip = 1;
          break;
        case 0xc9:
          len_bytes = 4;
          skip = 1;
          break;
        case 0xca:
          skip = 4;
          break;
        case 0xcb:
          skip = 8;
          break;
        case 0xcc:
        case 0xd0:
          skip = 1;
          break;
        case 0xcd:
        case 0xd1:
          skip = 2;
          break;
        case 0xce:
        case 0xd2:
          skip = 4;
          break;
        case 0xcf:
        case 0xd3:
          skip = 8;
          break;
        case 0xd4:
          // Fixed-size extensions also carry a type byte: 1 + 1 here, up to 1 + 16 = 17.
          skip = 2;
          break;
        case 0xd5:
          skip = 3;
          break;
        case 0xd6:
          skip = 5;
          break;
        case 0xd7:
          skip = 9;
          break;
        case 0xd8:
          skip = 17;
          break;
        case 0xdc:
          len_bytes = 2;
          is_container = true;
          break;
        case 0xdd:
          len_bytes = 4;
          is_container = true;
          break;
        case 0xde:
          len_bytes = 2;
          is_container = is_map = true;
          break;
        case 0xdf:
          len_bytes = 4;
          is_container = is_map = true;
          break;
        default:
          return Fail("reserved MessagePack type byte");
      }
    }
    if (len_bytes > 0) {
      // pos never exceeds the document size, so this subtraction cannot wrap.
      if (doc.size() - pos < len_bytes) return Fail("truncated MessagePack");
      uint64_t n = BigEndian(doc, pos, len_bytes);
      pos += len_bytes;
      if (is_container) {
        children = n;
      } else {
        skip += n;
      }
    }
    if (doc.size() - pos < skip) return Fail("truncated MessagePack");
    pos += skip;
    if (is_container) {
      // A map holds a key and a value per entry, so 3 entries are 6 items. Even a 32-bit count
      // doubled fits in 64 bits.
      if (is_map) children *= 2;
      // Every item takes at least one byte: a count beyond what is left is a lie.
      if (children > doc.size() - pos) return Fail("truncated MessagePack");
      if (children > 0) {
        // The stack starts with one level for the document itself, so a limit of 64 admits 64
        // nested containers and refuses the 65th. Empty ones are not pushed and do not count.
        if (pending.size() > max_depth) return Fail("MessagePack nested too deeply");
        pending.push_back(children);
      }
    }
  }
  return Ok();
}

}  // namespace tolvu::cluster
