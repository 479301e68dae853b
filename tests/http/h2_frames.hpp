#pragma once
// HTTP/2 frames built by hand, and a reader that splits what the server
// sends back into frames: for inputs no client library would produce.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/http/pki_shared.hpp"
#include "tests/http/tls_client.hpp"

namespace tolvu::test {

enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRst = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWinUp = 8,
  kContinuation = 9,
};
enum : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kFlowControlError = 3,
  kStreamClosed = 5,
  kFrameSizeError = 6,
  kCompressionError = 9,
  kEnhanceYourCalm = 11,
};

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload, int len = -1) {
  uint32_t n = len < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(len);
  std::string out = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type), static_cast<char>(flags)};
  return out + Be32(stream) + payload;
}

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HPACK by hand: indexed :method GET / POST, :scheme https, then literal
// :authority and :path (name from the static table, value not indexed).
inline std::string Hpack(bool post, const std::string& path, const std::string& extra = {}) {
  std::string out;
  out += static_cast<char>(post ? 0x83 : 0x82);
  out += static_cast<char>(0x87);
  out += static_cast<char>(0x01);
  out += static_cast<char>(9);
  out += "localhost";
  out += static_cast<char>(0x04);
  out += static_cast<char>(path.size());
  out += path;
  return out + extra;
}

// A literal field, new name, not indexed.
inline std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

inline std::string Settings(uint16_t id, uint32_t v) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + Be32(v);
}

struct SeenFrame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
  uint32_t code() const {
    size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return 0xffffffff;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(payload[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
};

// Reads frames until one matches `stop`, or the connection ends.
struct RawH2 {
  TlsClient tls;
  std::string in;
  std::vector<SeenFrame> frames;
  bool eof = false;

  bool Connect(int port) {
    return tls.Connect(port, {.ca_file = SharedPki().ca(), .alpn = "h2"}) && tls.alpn() == "h2";
  }

  // Ends a stream we opened for a body: waits for the server's response head.
  const SeenFrame* WaitFor(const std::function<bool(const SeenFrame&)>& stop) {
    for (;;) {
      for (; parsed_ < frames.size(); ++parsed_) {
        if (stop(frames[parsed_])) return &frames[parsed_++];
      }
      if (eof) return nullptr;
      std::string more = tls.ReadSome();
      if (more.empty()) {
        eof = true;
        continue;
      }
      in += more;
      while (in.size() >= 9) {
        size_t n = static_cast<unsigned char>(in[0]) << 16 | static_cast<unsigned char>(in[1]) << 8 |
                   static_cast<unsigned char>(in[2]);
        if (in.size() < 9 + n) break;
        SeenFrame f{static_cast<uint8_t>(in[3]), static_cast<uint8_t>(in[4]),
                    static_cast<uint32_t>(static_cast<unsigned char>(in[5]) & 0x7f) << 24 |
                        static_cast<uint32_t>(static_cast<unsigned char>(in[6])) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(in[7])) << 8 |
                        static_cast<unsigned char>(in[8]),
                    in.substr(9, n)};
        in.erase(0, 9 + n);
        // Settings are acknowledged so the server goes on as with any client.
        if (f.type == kSettings && !(f.flags & 1)) (void)tls.Write(Frame(kSettings, 1, 0, ""));
        frames.push_back(std::move(f));
      }
    }
  }
  size_t parsed_ = 0;
};

}  // namespace tolvu::test
