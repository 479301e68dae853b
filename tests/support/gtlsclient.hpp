#pragma once
// One run of ngtcp2's example HTTP/3 client (gtlsclient) and what its dump
// shows: the answer's status and body, and the server's handshake messages
// in the clear (the certificate it chose is in there).

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvu::test {

struct GtlsFetch {
  int exit_code = -1;
  int status = 0;
  std::string body;
  std::string handshake;  // the Handshake level's CRYPTO data
  std::string output;
};

namespace gtls_detail {
// "000000f0  55 04 03 0c ...  |U....|": the bytes of one dump line; false for other lines.
inline bool DumpLine(const std::string& line, std::string& out) {
  if (line.size() < 12 || line[8] != ' ' || line[9] != ' ') return false;
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  size_t bar = line.find("  |", 10);
  std::istringstream hex(line.substr(10, bar == std::string::npos ? std::string::npos : bar - 10));
  std::string tok;
  while (hex >> tok) out.push_back(static_cast<char>(std::strtol(tok.c_str(), nullptr, 16)));
  return true;
}
}  // namespace gtls_detail

// GET `url` from 127.0.0.1:`port` with `sni` as the server name; `quiet`:
// the exit code alone (no dump to read).
inline GtlsFetch GtlsClient(int port, const std::string& sni, const std::string& url, bool quiet = false) {
  std::vector<std::string> argv = {"gtlsclient",         "--exit-on-all-streams-close",
                                   "--sni=" + sni,       "--handshake-timeout=10s",
                                   "--timeout=15s",      "127.0.0.1",
                                   std::to_string(port), url};
  if (quiet) argv.insert(argv.begin() + 1, "-q");
  auto r = RunChild(argv, {}, "", std::chrono::seconds(30));
  GtlsFetch f;
  f.exit_code = r.exit_code;
  f.output = r.out + r.err;
  std::istringstream in(f.output);
  std::string line;
  std::string* into = nullptr;
  while (std::getline(in, line)) {
    if (into && gtls_detail::DumpLine(line, *into)) continue;
    into = nullptr;
    if (line == "Ordered CRYPTO data in Handshake crypto level") {
      into = &f.handshake;
    } else if (line.starts_with("http: stream 0x0 body ")) {
      into = &f.body;
    } else if (auto p = line.find("http: stream 0x0 [:status: "); p == 0) {
      f.status = std::atoi(line.c_str() + 27);
    }
  }
  return f;
}

}  // namespace tolvu::test
