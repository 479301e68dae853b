/*
 * Turns bytes into base64 text and back for three public variants, which differ only in alphabet
 * and in whether "=" fill is used. Encode packs three bytes into 24 bits and emits four characters
 * of six bits; Decode runs the other way through a bit accumulator. Decoding is strict:
 * whitespace, stray fill and nonzero leftover bits are errors, so a byte string has one accepted
 * spelling per variant.
 */
#include "foundation/base64.hpp"

#include <array>

namespace tolvu {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Exact size of the padded form: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Compared as i + 2 < size because size - 2 would wrap around for an empty input.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  std::array<int, 256> map{};
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  if (pad) {
    // Reports the start of the incomplete group: a text of 6 characters names byte 4.
    if (in.size() % 4 != 0) return Failf("illegal base64 data at input byte {}", in.size() / 4 * 4);
  } else if (in.size() % 4 == 1) {
    return Failf("illegal base64 data at input byte {}", in.size() - 1);
  }
  size_t padding = 0;
  if (pad) {
    while (padding < 2 && in.size() > padding && in[in.size() - 1 - padding] == '=') ++padding;
  }
  std::string_view body = in.substr(0, in.size() - padding);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  // Older bits fall off the top of acc without harm: fewer than 8 pending bits remain after each
  // step.
  uint32_t acc = 0;
  int bits = 0;
  // For "TQ==", T is 19 and Q is 16, so acc is 1232 with 12 bits: 1232 >> 4 is 77, the letter M,
  // and the four bits left are zero. "TR==" leaves 0001 and is refused below.
  for (size_t i = 0; i < body.size(); ++i) {
    int v = map[static_cast<unsigned char>(body[i])];
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero (canonical encoding), and the length must fit the padding.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0)
    return Failf("illegal base64 data at input byte {}", body.size() - 1);
  if (pad && padding > 0 && (body.size() % 4) + padding != 4)
    return Failf("illegal base64 data at input byte {}", body.size());
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view b) { return Encode(b, kStd, true); }
std::string Base64UrlEncode(std::string_view b) { return Encode(b, kUrl, true); }
std::string Base64RawUrlEncode(std::string_view b) { return Encode(b, kUrl, false); }
Result<std::string> Base64StdDecode(std::string_view t) { return Decode(t, kStd, true); }
Result<std::string> Base64UrlDecode(std::string_view t) { return Decode(t, kUrl, true); }
Result<std::string> Base64RawUrlDecode(std::string_view t) { return Decode(t, kUrl, false); }

}  // namespace tolvu
