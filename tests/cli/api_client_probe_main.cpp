// A tiny program the client tests run as a child (for example as another
// user): it sends one request over the unix socket given as its argument and
// writes the client's error text, or "ok", to standard output.
#include <cstdio>

#include "cli/api_client.hpp"
#include "foundation/build_info.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tolvu_api_client_probe SOCKET\n", stderr);
    return 2;
  }
  tolvu::InitBuildInfo();
  tolvu::cli::ApiClient client;
  client.SetApiUrl(std::string("unix://") + argv[1]);
  client.SetCaFile("/nonexistent/ca.pem");
  tolvu::cli::ApiReply r = client.Request("GET", "/v2/servers");
  std::fputs(r.error ? "ok" : r.error.error().message().c_str(), stdout);
  return 0;
}
