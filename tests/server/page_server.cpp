// Test-only: serves the embedded pages over plain HTTP/1.1 on 127.0.0.1 so a
// headless browser can render them (scripts/screenshot-pages). One request
// per connection, no keep-alive; unmatched paths get the error page.
//
//   tolvu_page_server PORT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/error_response.hpp"
#include "api/openapi.hpp"
#include "foundation/build_info.hpp"
#include "http/server.hpp"
#include "server/api_dispatch.hpp"
#include "tests/support/memory_transport.hpp"

using namespace tolvu;
using namespace tolvu::server;

namespace {

// Reads until the blank line that ends the head, 65536 bytes, end of stream or an error, and
// returns whatever arrived, so the caller must cope with an incomplete head. The size is tested
// before each read, so a buffer holding 65535 bytes can still grow by another 4096.
std::string ReadHead(int fd) {
  std::string data;
  char buf[4096];
  // The whole string is searched again after each read, because the four-byte terminator may be
  // split across two reads.
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Turns the head into an in-memory request, lets the dispatcher fill an in-memory response, then
// writes that response to the socket. A head without a usable request line returns with nothing
// written, and the caller closes the descriptor either way.
void Answer(int fd, const api::Router& router) {
  std::string head = ReadHead(fd);
  auto line_end = head.find("\r\n");
  if (line_end == std::string::npos) return;
  std::string line = head.substr(0, line_end);
  // The target is what lies between the first and the last space. For "GET /a HTTP/1.1" sp1 is 3
  // and sp2 is 6, so the target is the two characters from index 4, "/a". With a single space both
  // searches find the same one and the line is rejected.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  test::MemoryRequest m(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), "", "127.0.0.1:1");
  size_t pos = line_end + 2;
  while (true) {
    // An empty line (e == pos) ends the headers. A line without a colon is skipped rather than
    // failing the request.
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string h = head.substr(pos, e - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      m.Header(h.substr(0, colon), v);
    }
    pos = e + 2;
  }
  test::MemoryResponseWriter w;
  // The context is built on pointers to m and w, so both are declared before it and outlive it.
  auto ctx = api::AcquireApiContext(std::move(*api::AcquireRequest(&m.in)), api::AcquireResponse(&w), nullptr);
  // The plugin list is empty, so no hook can end the request before routing.
  DispatchApiRequest({}, router, *ctx);
  std::string out = "HTTP/1.1 " + std::to_string(w.status_code ? w.status_code : 200) + " " +
                    std::string(http::StatusText(w.status_code)) + "\r\nConnection: close\r\n";
  for (const auto& [name, values] : w.sent_headers)
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  out += "\r\n" + w.body;
  size_t off = 0;
  // write may accept only part of the data, so off advances by what was taken. An error drops the
  // rest of the response.
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  InitBuildInfo();
  api::InitSchemaRegistry();
  // The 500 entry of the networks route below refers to this schema by the same string, so the two
  // spellings must agree.
  api::RegisterSchema<api::ErrorResponse>("ErrorResponse");
  api::Router router;
  router.ServeEmbedFile("embed/scalar.html", "/").DontDoc();
  router.ServeEmbedFile("embed/scalar.js", "/scalar.js").DontDoc();
  router.ServeEmbedFile("embed/favicon.ico", "/favicon.ico").DontDoc();
  router.ServeEmbedFile("embed/robots.txt", "/robots.txt").DontDoc();
  router.ServeOpenApiJson("/v2/openapi.json").DontDoc();
  router
      .Get("/v2/networks",
           [](ApiContext& c) {
             // A failed write means the client went away; there is no one left to tell.
             (void)c.response().WriteJson(Json::array());
           })
      .Doc(
          api::RouteDoc{.documented = true,
                        .summary = "List networks",
                        .tag = "Networks",
                        .tag_description = "Docker networks",
                        .responses = {{200, {"The networks", "", false}}, {500, {"Failure", "ErrorResponse", false}}}});
  router
      .Get("/v2/health",
           [](ApiContext& c) {
             (void)c.response().WriteJson(Json{{"ok", true}});  // as above: the client left
           })
      .Doc(api::RouteDoc{.documented = true, .summary = "Health", .tag = "Server", .is_public = true});

  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a new run bind the port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen is tried only if bind succeeded. Either failure exits with 1, which a script can tell
  // from the 2 for wrong usage.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  // Connections are handled strictly one after another: the next accept waits until Answer has
  // returned, and further clients queue in the listen backlog. That is why the router needs no
  // locking here.
  while (true) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    Answer(c, router);
    ::close(c);
  }
}
