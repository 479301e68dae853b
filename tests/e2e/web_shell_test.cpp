// The web shell of the running daemon, reached with a Beast websocket client
// over TLS on the API port and on the unix socket.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

constexpr const char* kMaster = "configured-master-token-for-shell-e2e";

template <class Socket>
using Wss = bws::stream<asio::ssl::stream<Socket>>;

struct ShellOpen {
  std::string target = "/v2/servers/self/shell";
  std::string bearer;
  std::string origin;
  bool socket = false;
};

class ShellClient {
 public:
  ShellClient() { ssl_.set_verify_mode(asio::ssl::verify_none); }
  // 101 when the shell opened; else the refusal's status, with its body in `refusal`.
  int Open(const DaemonSetup& s, const ShellOpen& o) {
    beast::error_code ec;
    bws::response_type res;
    auto decorate = [o](bws::request_type& r) {
      r.set(beast::http::field::accept, "application/json");
      if (!o.bearer.empty()) r.set(beast::http::field::authorization, "Bearer " + o.bearer);
      if (!o.origin.empty()) r.set(beast::http::field::origin, o.origin);
    };
    if (o.socket) {
      asio::local::stream_protocol::socket sock(io_);
      sock.connect(asio::local::stream_protocol::endpoint(s.Socket()), ec);
      if (ec) return -1;
      local_ = std::make_unique<Wss<asio::local::stream_protocol::socket>>(std::move(sock), ssl_);
      return Handshake(*local_, decorate, "localhost", o.target, res);
    }
    asio::ip::tcp::socket sock(io_);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.api_port)}, ec);
    if (ec) return -1;
    tcp_ = std::make_unique<Wss<asio::ip::tcp::socket>>(std::move(sock), ssl_);
    return Handshake(*tcp_, decorate, "localhost:" + std::to_string(s.api_port), o.target, res);
  }
  template <class F>
  auto With(F f) {
    return tcp_ ? f(*tcp_) : f(*local_);
  }
  void Send(const std::string& text) {
    With([&](auto& ws) {
      ws.text(true);
      ws.write(asio::buffer(text));
      return 0;
    });
  }
  // Reads messages until the collected output holds `want` (true) or the
  // socket ends (false). Every message is recorded in `sizes`.
  bool ReadUntil(const std::string& want, std::string& all, beast::error_code& ec) {
    while (all.find(want) == std::string::npos) {
      bool binary = With([&](auto& ws) {
        beast::flat_buffer b;
        ws.read(b, ec);
        all += beast::buffers_to_string(b.data());
        if (!ec) sizes.push_back(b.size());
        return ws.got_binary();
      });
      if (ec) return false;
      if (!binary) text_messages++;
    }
    return true;
  }
  bool ReadOne(std::string& all, beast::error_code& ec) {
    With([&](auto& ws) {
      beast::flat_buffer b;
      ws.read(b, ec);
      all += beast::buffers_to_string(b.data());
      return 0;
    });
    return !ec;
  }
  // Drops the connection without a close handshake.
  void Drop() {
    With([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      return 0;
    });
  }
  std::string refusal;
  std::vector<size_t> sizes;
  int text_messages = 0;

 private:
  template <class S, class D>
  int Handshake(S& ws, const D& decorate, const std::string& host, const std::string& target, bws::response_type& res) {
    beast::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return -2;
    ws.set_option(bws::stream_base::decorator(decorate));
    beast::get_lowest_layer(ws).non_blocking(false);
    ws.handshake(res, host, target, ec);
    refusal = res.body();
    return static_cast<int>(res.result_int());
  }

  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  std::unique_ptr<Wss<asio::ip::tcp::socket>> tcp_;
  std::unique_ptr<Wss<asio::local::stream_protocol::socket>> local_;
};

// Running, not a zombie waiting to be reaped.
bool Alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Children of `parent` whose command is `comm`.
std::vector<int> ChildrenNamed(int parent, const std::string& comm) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && name == comm && state != "Z") out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool GoneWithin(const std::vector<int>& pids, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bool any = false;
    for (int p : pids) any = any || Alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class WebShell : public MasterTokenDaemonTest {
 protected:
  WebShell() : MasterTokenDaemonTest(kMaster) {}
  void SetUp() override {
    if (!HaveProgram("bash")) TOLVU_MISSING_PEER() << "bash is not installed";
    MasterTokenDaemonTest::SetUp();
  }
  std::string Token(const std::string& type) {
    auto a = CallApi(setup_, {.method = "POST",
                              .path = "/v2/api-tokens",
                              .body = R"({"name":")" + type + R"(","type":")" + type + R"("})",
                              .token = kMaster});
    EXPECT_TRUE(a.json && a.json->contains("token")) << a.body;
    return a.json ? a.json->value("token", "") : "";
  }
  // Reads bash's own pid from it (the command's echo does not hold the marker).
  int BashPid(ShellClient& c, std::string& out) {
    beast::error_code ec;
    out.clear();
    c.Send("echo \"P\"\"ID=$$\"\n");
    std::smatch m;
    static const std::regex kPid("PID=([0-9]+)\r\n");
    while (!std::regex_search(out, m, kPid))
      if (!c.ReadOne(out, ec)) return -1;
    return std::stoi(m[1].str());
  }
  // Starts a foreground `sleep 100` and returns its pid.
  int ForegroundSleep(ShellClient& c, int bash) {
    c.Send("sleep 100\n");
    for (int i = 0; i < 100; ++i) {
      auto kids = ChildrenNamed(bash, "sleep");
      if (!kids.empty()) return kids[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
};

TEST_F(WebShell, OnlyTheMasterTokenFromTheOwnOriginOpensIt) {
  std::string read = Token("read"), write = Token("write");
  struct Case {
    std::string name;
    ShellOpen open;
    int status;
    std::string text;
  };
  std::string own = "https://localhost:" + std::to_string(setup_.api_port);
  for (const Case& c : std::vector<Case>{
           {"no token", {}, 401, "Unauthorized"},
           {"no token on the socket", {.socket = true}, 401, "Unauthorized"},
           {"read token", {.bearer = read}, 403, "Forbidden: Master token required for shell access"},
           {"write token", {.bearer = write}, 403, "Forbidden: Master token required for shell access"},
           {"read token on the socket", {.bearer = read, .socket = true}, 403, "Master token required"},
           {"another server",
            {.target = "/v2/servers/some-other-server/shell", .bearer = kMaster},
            404,
            "Unknown server Id"},
           {"foreign origin", {.bearer = kMaster, .origin = "https://evil.example"}, 403, "own origin"},
           {"own origin", {.bearer = kMaster, .origin = own}, 101, ""},
           {"token in the query", {.target = std::string("/v2/servers/self/shell?token=") + kMaster}, 101, ""},
       }) {
    SCOPED_TRACE(c.name);
    ShellClient client;
    EXPECT_EQ(client.Open(setup_, c.open), c.status) << client.refusal;
    EXPECT_NE(client.refusal.find(c.text), std::string::npos) << client.refusal;
  }
  // HTTP/2 cannot carry the upgrade: a refusal, not a hang.
  auto r = Curl(setup_, {"-i", "--http2", "--max-time", "10", "-H", std::string("Authorization: Bearer ") + kMaster,
                         setup_.ApiUrl("/v2/servers/self/shell")});
  EXPECT_TRUE(r.out.starts_with("HTTP/2 400")) << r.out << r.err;
  EXPECT_NE(r.out.find("'upgrade' token not found in 'Connection' header"), std::string::npos) << r.out;
  // The query token never reaches a log line.
  EXPECT_EQ(daemon_->Log().find(kMaster), std::string::npos);
}

TEST_F(WebShell, InteractiveBashOverTcpAndSocket) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "tcp");
    ShellClient c;
    ASSERT_EQ(c.Open(setup_, {.bearer = kMaster, .socket = socket}), 101) << c.refusal;
    std::string out;
    beast::error_code ec;
    c.Send("echo answer-$((6*7))\n");
    ASSERT_TRUE(c.ReadUntil("answer-42", out, ec)) << ec.message() << out;
    c.Send("printf 'pwd=%s\\n' \"$PWD\"; echo term=$TERM\n");
    ASSERT_TRUE(c.ReadUntil("term=xterm-256color", out, ec)) << ec.message() << out;
    EXPECT_NE(out.find("pwd=/\r\n"), std::string::npos) << out;

    out.clear();
    c.sizes.clear();
    c.Send("head -c 20000 /dev/zero | tr '\\0' x; echo EN\"\"D\n");
    ASSERT_TRUE(c.ReadUntil("END\r\n", out, ec)) << ec.message();
    EXPECT_GE(std::count(out.begin(), out.end(), 'x'), 20000);
    EXPECT_GE(c.sizes.size(), 5u);
    for (size_t n : c.sizes) EXPECT_LE(n, 4096u);
    EXPECT_EQ(c.text_messages, 0);  // output goes out as binary messages

    int bash = BashPid(c, out);
    ASSERT_GT(bash, 0) << out;
    c.Send("exit\n");
    EXPECT_FALSE(c.ReadUntil("never printed", out, ec));
    EXPECT_EQ(ec, bws::error::closed) << ec.message();
    EXPECT_TRUE(GoneWithin({bash}, std::chrono::seconds(5)));
  }
}

TEST_F(WebShell, ClosingTheSocketOrStoppingTheDaemonEndsBashAndItsJob) {
  struct Case {
    std::string name;
    int how;  // 0: close handshake, 1: connection dropped, 2: daemon stopped
  };
  for (const Case& k : std::vector<Case>{{"close", 0}, {"drop", 1}, {"daemon stop", 2}}) {
    SCOPED_TRACE(k.name);
    ShellClient c;
    ASSERT_EQ(c.Open(setup_, {.bearer = kMaster}), 101) << c.refusal;
    std::string out;
    int bash = BashPid(c, out);
    ASSERT_GT(bash, 0) << out;
    int sleeper = ForegroundSleep(c, bash);
    ASSERT_GT(sleeper, 0);
    if (k.how == 0) {
      c.With([](auto& ws) {
        beast::error_code ec;
        ws.close(bws::close_code::normal, ec);
        return 0;
      });
    } else if (k.how == 1) {
      c.Drop();
    } else {
      Stop();
    }
    EXPECT_TRUE(GoneWithin({bash, sleeper}, std::chrono::seconds(10)));
    if (k.how == 2) Start();
  }
}

}  // namespace
}  // namespace tolvu::test
