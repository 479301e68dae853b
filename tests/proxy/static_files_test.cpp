// Static files from volumes through the real proxy servers, with curl; a
// directory stands in for the volume's mount point.
#include "proxy/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include "models/proxy.hpp"
#include "models/repository.hpp"
#include "models/volume.hpp"
#include "proxy/service.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"
#include "tests/proxy/proxy_fixture.hpp"
#include "tests/proxy/test_certs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

using test::RunChild;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    root_ = dir_.File("vol");
    outside_ = dir_.File("outside");
    ASSERT_TRUE(test::WriteFile(root_ + "/index.html", "<h1>home</h1>"));
    ASSERT_TRUE(test::WriteFile(root_ + "/css/site.css", "body{}"));
    ASSERT_TRUE(test::WriteFile(root_ + "/archive.tar.gz", "gz"));
    ASSERT_TRUE(test::WriteFile(root_ + "/LICENSE", "free"));
    ASSERT_TRUE(test::WriteFile(root_ + "/.env", "SECRET=1"));
    ASSERT_TRUE(test::WriteFile(root_ + "/empty/keep.txt", "k"));
    ::unlink((root_ + "/empty/keep.txt").c_str());
    ASSERT_TRUE(test::WriteFile(outside_ + "/secret.txt", "OUTSIDE"));
    ASSERT_TRUE(test::WriteFile(outside_ + "/index.html", "OUTSIDE"));
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (root_ + "/out.txt").c_str()), 0);
    ASSERT_EQ(::symlink("css/site.css", (root_ + "/in.css").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/outdir").c_str()), 0);

    proxy_ = std::make_unique<testing_fixture::ProxyFixture>(dir_, 1 << 20, [this](ProxyServiceOptions& o) {
      o.volume_mountpoint = [this](const std::string& name) -> Result<std::string> {
        if (name == "site") return root_;
        return Fail("Error: No such volume: " + name);
      };
    });
    ASSERT_TRUE(proxy_->ok);
    db_ = proxy_->db();
    http_port_ = proxy_->http_port;
    ASSERT_TRUE(test::WaitForTcpPort(http_port_, std::chrono::seconds(5)));

    models::Volume v;
    v.name = "site";
    v.type = "local";
    ASSERT_TRUE(models::Repository<models::Volume>(*db_).Upsert(v));
    models::Volume remote;
    remote.name = "remote";
    remote.type = "nfs";
    ASSERT_TRUE(models::Repository<models::Volume>(*db_).Upsert(remote));
    Site("static.test", "volume-site");
    Site("missing.test", "volume-nothing");
    Site("remote.test", "volume-remote");
  }
  void TearDown() override { proxy_.reset(); }
  void Site(const std::string& domain, const std::string& target) { ASSERT_TRUE(proxy_->Site(domain, target)); }
  test::ChildResult Curl(std::vector<std::string> args, const std::string& host = "static.test") const {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--path-as-is", "--max-time", "20", "-H", "Host: " + host};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, {}, "", std::chrono::seconds(30));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // A header of the head, its name in any case.
  static std::string HeaderOf(const std::string& out, const std::string& name) {
    std::string head = Lower(out.substr(0, out.find("\r\n\r\n") + 2));
    size_t at = head.find("\r\n" + Lower(name) + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return out.substr(at, head.find("\r\n", at) - at);
  }
  static std::string Body(const std::string& out) {
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? "" : out.substr(at + 4);
  }

  test::TempDir dir_;
  std::string root_, outside_;
  std::unique_ptr<testing_fixture::ProxyFixture> proxy_;
  std::shared_ptr<store::Database> db_;
  int http_port_ = 0;
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndValidators) {
  struct Case {
    std::string path, type, body;
  };
  for (const Case& c : std::vector<Case>{
           {"/", "text/html; charset=utf-8", "<h1>home</h1>"},
           {"/index.html", "text/html; charset=utf-8", "<h1>home</h1>"},
           {"/css/site.css", "text/css; charset=utf-8", "body{}"},
           {"/css/", "", ""},  // a directory without an index
           {"/archive.tar.gz", "application/gzip", "gz"},
           {"/LICENSE", "application/octet-stream", "free"},
       }) {
    auto r = Curl({Url(c.path)});
    if (c.type.empty()) {
      EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404")) << c.path << "\n" << r.out;
      continue;
    }
    ASSERT_TRUE(r.out.starts_with("HTTP/1.1 200")) << c.path << "\n" << r.out << r.err;
    EXPECT_EQ(HeaderOf(r.out, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(HeaderOf(r.out, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(r.out, "Molvex-Cache"), "BYPASS");
    EXPECT_EQ(HeaderOf(r.out, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(std::regex_match(HeaderOf(r.out, "Server-Timing"), std::regex(R"(molvexProxyTime;dur=\d+\.\d{3})")))
        << r.out;
    // A field the entry set before the file's own ones is kept beside them.
    EXPECT_NE(HeaderOf(r.out, "Alt-Svc").find(fmt::format("h3=\":{}\"", proxy_->https_port)), std::string::npos)
        << r.out;
    EXPECT_EQ(Body(r.out), c.body) << c.path;
  }

  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/css/site.css").c_str(), &st), 0);
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string etag = fmt::format("W/\"{:x}-{:x}\"", mtime_ns, st.st_size);
  auto r = Curl({Url("/css/site.css")});
  EXPECT_EQ(HeaderOf(r.out, "ETag"), etag);
  std::string modified = HeaderOf(r.out, "Last-Modified");
  EXPECT_EQ(modified, HttpTime(st.st_mtim.tv_sec));

  struct Conditional {
    std::vector<std::string> headers;
    int status;
  };
  for (const Conditional& c : std::vector<Conditional>{
           {{"If-None-Match: " + etag}, 304},
           {{"If-None-Match: *"}, 304},
           {{"If-None-Match: W/\"other\"", "If-Modified-Since: " + modified}, 200},  // the tag decides
           {{"If-Modified-Since: " + modified}, 304},
           {{"If-Modified-Since: " + HttpTime(st.st_mtim.tv_sec - 10)}, 200},
           {{"If-Modified-Since: yesterday"}, 200},
       }) {
    std::vector<std::string> args;
    for (auto& h : c.headers) args.insert(args.end(), {"-H", h});
    args.push_back(Url("/css/site.css"));
    auto cr = Curl(args);
    EXPECT_TRUE(cr.out.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.headers[0] << "\n" << cr.out;
    if (c.status == 304) {
      EXPECT_EQ(HeaderOf(cr.out, "ETag"), etag);
      EXPECT_EQ(HeaderOf(cr.out, "Last-Modified"), modified);
      EXPECT_FALSE(HeaderOf(cr.out, "Server-Timing").empty());
      EXPECT_EQ(HeaderOf(cr.out, "Molvex-Cache"), "BYPASS");
      EXPECT_EQ(Body(cr.out), "");
    }
  }
}

TEST_F(StaticFilesTest, MethodsHeadOptionsAndRefusals) {
  auto r = Curl({"-I", Url("/css/site.css")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
  EXPECT_EQ(HeaderOf(r.out, "Content-Length"), "6");
  EXPECT_EQ(Body(r.out), "");

  r = Curl({"-X", "OPTIONS", Url("/css/site.css")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 204")) << r.out;
  EXPECT_EQ(HeaderOf(r.out, "Allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(HeaderOf(r.out, "Server-Timing"), "");

  r = Curl({"-X", "POST", "-d", "x", Url("/css/site.css")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 405")) << r.out;
  EXPECT_EQ(HeaderOf(r.out, "Allow"), "GET, HEAD, OPTIONS");
  EXPECT_NE(r.out.find("Method POST not allowed"), std::string::npos) << r.out;

  r = Curl({Url("/x")}, "missing.test");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502")) << r.out;
  EXPECT_NE(r.out.find("Bad Gateway: The target volume-nothing could not be served: volume \\\"nothing\\\" not found"),
            std::string::npos)
      << r.out;
  r = Curl({Url("/x")}, "remote.test");
  EXPECT_NE(r.out.find("volume \\\"remote\\\" is not a local volume"), std::string::npos) << r.out;
}

TEST_F(StaticFilesTest, TraversalAndLinksAreRefused) {
  for (const std::string& path : std::vector<std::string>{
           "/.env",
           "/css/../index.html",
           "/../outside/secret.txt",
           "/%2e%2e/outside/secret.txt",
           "/css%2f..%2f..%2foutside%2fsecret.txt",
           "/css%2fsite.css",
           "/css%5csite.css",
           "/%252e%252e/outside/secret.txt",
           "/css/site.css%00.png",
           "/out.txt",
           "/in.css",
           "/outdir/secret.txt",
           "/outdir/",
           "/./index.html",
       }) {
    auto r = Curl({Url(path)});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404")) << path << "\n" << r.out;
    EXPECT_EQ(r.out.find("OUTSIDE"), std::string::npos) << path;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << path;
  }
}

// A directory swapped with a link to the outside, again and again, while
// requests run: no answer ever carries the outside's content.
TEST_F(StaticFilesTest, DirectorySwappedForLinkWhileServing) {
  ASSERT_TRUE(test::WriteFile(root_ + "/sub/secret.txt", "inside"));
  ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/swap").c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (root_ + "/sub").c_str(), AT_FDCWD, (root_ + "/swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  std::vector<std::string> args = {"-s", "--path-as-is", "-H", "Host: static.test", "-w", "[%{http_code}]"};
  for (int i = 0; i < 300; ++i) args.push_back(Url("/sub/secret.txt"));
  args.insert(args.begin(), "curl");
  auto r = RunChild(args, {}, "", std::chrono::seconds(60));
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 10);
  EXPECT_EQ(r.out.find("OUTSIDE"), std::string::npos);
  EXPECT_NE(r.out.find("inside[200]"), std::string::npos) << r.out.substr(0, 400);  // the swap did not stop service
}

// Bytes of a test file, a function of the offset and a seed, so a body can
// be checked as it arrives without holding the file in memory.
char PatternByte(int64_t at, int seed) { return static_cast<char>((at * 131 + (at >> 12) * 7 + seed * 29) & 0xff); }

bool WritePattern(const std::string& path, int64_t size, int seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string chunk(1 << 20, '\0');
  for (int64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - off));
    for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(off + static_cast<int64_t>(i), seed);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    off += static_cast<int64_t>(n);
  }
  return ::close(fd) == 0;
}

// A keep-alive HTTP/1.1 client over a raw socket that reads an answer at its
// own pace and checks the body against a pattern as it arrives.
class PacedClient {
 public:
  explicit PacedClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 64 * 1024;  // keeps the kernel's share of a stalled body small
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PacedClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool Get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: static.test\r\n\r\n";
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // Reads until `body_bytes` of the body arrived; false when the connection
  // closed first or `limit` passed. Body bytes are checked against `seed`.
  bool ReadBody(int64_t body_bytes, int seed, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (body_ < body_bytes) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      size_t want = sizeof buf;
      if (head_done_) want = static_cast<size_t>(std::min<int64_t>(want, body_bytes - body_));
      ssize_t n = ::recv(fd_, buf, want, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      std::string_view in(buf, static_cast<size_t>(n));
      if (!head_done_) {
        head_.append(in);
        size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_done_ = true;
        in = std::string_view(head_).substr(end + 4);
        std::string rest(in);
        head_.resize(end + 4);
        Check(rest, seed);
        continue;
      }
      Check(in, seed);
    }
    return true;
  }
  // True when the server closes within `limit` (bytes still arriving are counted).
  bool ClosedWithin(std::chrono::seconds limit, int seed) {
    ReadBody(std::numeric_limits<int64_t>::max(), seed, limit);
    return closed_;
  }
  // One whole answer on this connection (Content-Length framed): head and body.
  std::string Exchange(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: static.test\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string in;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string lower = in.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = lower.find("content-length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
        if (in.size() >= end + 4 + length) return in.substr(0, end + 4 + length);
      }
      if (std::chrono::steady_clock::now() > until) return in;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& head() const { return head_; }
  int64_t body() const { return body_; }
  int64_t mismatches() const { return mismatches_; }

 private:
  void Check(std::string_view in, int seed) {
    for (char c : in) {
      if (c != PatternByte(body_, seed)) ++mismatches_;
      ++body_;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string head_;
  bool head_done_ = false;
  int64_t body_ = 0;
  int64_t mismatches_ = 0;
};

// A client that stops reading a large file costs the server a piece of it,
// not the file; the body then arrives whole and exact.
TEST_F(StaticFilesTest, LargeFileToAStalledClientKeepsMemoryFlat) {
  constexpr int64_t kSize = 64 << 20;
  ASSERT_TRUE(WritePattern(root_ + "/big.bin", kSize, 1));
  PacedClient warm(http_port_);  // the first answer's one-time costs stay out of the measure
  ASSERT_TRUE(warm.ok() && warm.Get("/css/site.css"));
  ASSERT_TRUE(warm.ReadBody(6, 0) || warm.body() == 6);
  size_t before = test::ResidentBytes();
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Get("/big.bin"));
  ASSERT_TRUE(c.ReadBody(1 << 20, 1));
  EXPECT_NE(c.head().find("Content-Length: " + std::to_string(kSize)), std::string::npos) << c.head();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the server meets a full socket
  size_t stalled = test::ResidentBytes();
  EXPECT_LT(stalled, before + (16u << 20)) << "resident grew by " << (stalled - before) / 1024 << " KiB";
  ASSERT_TRUE(c.ReadBody(kSize, 1, std::chrono::seconds(120)));
  EXPECT_EQ(c.body(), kSize);
  EXPECT_EQ(c.mismatches(), 0);
}

// A file's answer is queued corked so it leaves in full segments: on a kept
// alive connection neither the file's tail nor a small answer after it may
// wait for the kernel's cork timer (200 ms each).
TEST_F(StaticFilesTest, FileAnswersLeaveNothingHeldBackOnTheConnection) {
  constexpr int64_t kSize = 300'001;  // sent by the kernel, with a partial last segment
  ASSERT_TRUE(WritePattern(root_ + "/mid.bin", kSize, 3));
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    std::string big = c.Exchange("/mid.bin");
    ASSERT_TRUE(big.starts_with("HTTP/1.1 200")) << big.substr(0, 200);
    ASSERT_EQ(Body(big).size(), static_cast<size_t>(kSize));
    std::string small = c.Exchange("/css/site.css");
    ASSERT_TRUE(small.starts_with("HTTP/1.1 200")) << small;
    EXPECT_EQ(Body(small), "body{}");
  }
  auto took = std::chrono::steady_clock::now() - start;
  // Held back, the 20 answers would take at least 4 s.
  EXPECT_LT(took, std::chrono::milliseconds(2000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A file renamed over while its answer streams: the answer keeps the file it
// opened, byte for byte; the next request gets the new one with a new tag.
TEST_F(StaticFilesTest, FileReplacedWhileBeingServed) {
  constexpr int64_t kOld = 8 << 20, kNew = 3 << 20;
  ASSERT_TRUE(WritePattern(root_ + "/swap.bin", kOld, 1));
  std::string old_tag = HeaderOf(Curl({"-I", Url("/swap.bin")}).out, "ETag");
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok() && c.Get("/swap.bin"));
  ASSERT_TRUE(c.ReadBody(256 << 10, 1));
  ASSERT_TRUE(WritePattern(root_ + "/swap.new", kNew, 2));
  ASSERT_EQ(::rename((root_ + "/swap.new").c_str(), (root_ + "/swap.bin").c_str()), 0);
  ASSERT_TRUE(c.ReadBody(kOld, 1));
  EXPECT_EQ(c.mismatches(), 0);

  PacedClient next(http_port_);
  ASSERT_TRUE(next.ok() && next.Get("/swap.bin"));
  ASSERT_TRUE(next.ReadBody(kNew, 2));
  EXPECT_EQ(next.mismatches(), 0);
  EXPECT_NE(next.head().find("Content-Length: " + std::to_string(kNew)), std::string::npos) << next.head();
  std::string new_tag = HeaderOf(next.head(), "ETag");
  EXPECT_FALSE(new_tag.empty());
  EXPECT_NE(new_tag, old_tag);
}

// A large file held open after its first answer serves many readers at once
// from the one descriptor, each from its own offset: by sendfile over plain
// HTTP/1.1, by reads over TLS (HTTP/1.1 and HTTP/2).
TEST_F(StaticFilesTest, HeldLargeFileServesReadersAtOnceWhole) {
  constexpr int64_t kSize = 3 << 20;
  ASSERT_TRUE(WritePattern(root_ + "/shared.bin", kSize, 4));
  const std::string want = test::ReadFile(root_ + "/shared.bin");
  ASSERT_EQ(static_cast<int64_t>(want.size()), kSize);
  const std::string port = std::to_string(proxy_->https_port);
  auto fetch = [&](int how, const std::string& out) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-o", out};
    if (how == 0) {
      argv.insert(argv.end(), {"-H", "Host: static.test", Url("/shared.bin")});
    } else {
      argv.insert(argv.end(), {"-k", how == 1 ? "--http1.1" : "--http2", "--resolve",
                               "static.test:" + port + ":127.0.0.1", "https://static.test:" + port + "/shared.bin"});
    }
    return RunChild(argv, {}, "", std::chrono::seconds(40));
  };
  ASSERT_EQ(fetch(0, dir_.File("first.bin")).exit_code, 0);
  ASSERT_EQ(test::ReadFile(dir_.File("first.bin")), want);
  std::vector<std::thread> readers;
  std::vector<test::ChildResult> results(9);
  for (int i = 0; i < 9; ++i)
    readers.emplace_back([&, i] { results[i] = fetch(i % 3, dir_.File("got-" + std::to_string(i))); });
  for (auto& t : readers) t.join();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << i << " " << results[i].out;
    EXPECT_TRUE(test::ReadFile(dir_.File("got-" + std::to_string(i))) == want) << "reader " << i << " how " << i % 3;
  }
}

// A listed file deleted afterwards is let go (its space freed) once its entry
// has expired and the loop serves any request, not only one for its path.
TEST_F(StaticFilesTest, DeletedListedFileIsLetGoByLaterRequests) {
  const std::string file = root_ + "/gone.bin";
  ASSERT_TRUE(WritePattern(file, kSmallFileBytes * 4, 5));
  ASSERT_TRUE(Curl({Url("/gone.bin")}).out.starts_with("HTTP/1.1 200"));
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto held = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto to = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && to.string() == file + " (deleted)") return true;
    }
    return false;
  };
  EXPECT_TRUE(held());  // listed: still open right after the answer
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Curl({Url("/index.html")}).out.starts_with("HTTP/1.1 200"));
  }
  EXPECT_FALSE(held());
}

// A file cut short while its answer streams cannot keep its promised length:
// the connection closes after what there was, instead of hanging.
TEST_F(StaticFilesTest, FileTruncatedWhileBeingServedClosesTheConnection) {
  constexpr int64_t kSize = 16 << 20, kCut = 1 << 20;
  ASSERT_TRUE(WritePattern(root_ + "/cut.bin", kSize, 3));
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok() && c.Get("/cut.bin"));
  ASSERT_TRUE(c.ReadBody(64 << 10, 3));
  ASSERT_EQ(::truncate((root_ + "/cut.bin").c_str(), kCut), 0);
  EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(30), 3));
  EXPECT_LT(c.body(), kSize);
  EXPECT_EQ(c.mismatches(), 0);
}

// Requests again and again on one connection (one loop) while the file
// changes under the same path: each answer is what a fresh open would give.
TEST_F(StaticFilesTest, RepeatedRequestsSeeEveryChangeOfTheFile) {
  const std::string file = root_ + "/note.txt";
  ASSERT_TRUE(test::WriteFile(file, "one"));
  ASSERT_TRUE(test::WriteFile(root_ + "/sub/deep.txt", "deep"));
  ASSERT_TRUE(test::WriteFile(outside_ + "/sub/deep.txt", "OUTSIDE"));
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok());
  auto body_of = [&](const std::string& path) {
    std::string a = c.Exchange(path);
    return a.starts_with("HTTP/1.1 200") ? Body(a) : a.substr(0, 12);
  };
  EXPECT_EQ(body_of("/note.txt"), "one");
  EXPECT_EQ(body_of("/note.txt"), "one");
  {  // rewritten in place: same file, new length and bytes
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two!!", 5), 5);
    ::close(fd);
  }
  EXPECT_EQ(body_of("/note.txt"), "two!!");
  ASSERT_TRUE(test::WriteFile(root_ + "/note.new", "three"));
  ASSERT_EQ(::rename((root_ + "/note.new").c_str(), file.c_str()), 0);
  EXPECT_EQ(body_of("/note.txt"), "three");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(body_of("/note.txt"), "HTTP/1.1 404");
  ASSERT_EQ(::symlink((root_ + "/css/site.css").c_str(), file.c_str()), 0);
  EXPECT_EQ(body_of("/note.txt"), "HTTP/1.1 404");

  // A directory on the way swapped for a link, right after an answer: to the
  // very same file inside, then to the outside.
  for (const std::string& to : {root_ + "/sub.real", outside_ + "/sub"}) {
    EXPECT_EQ(body_of("/sub/deep.txt"), "deep");
    ASSERT_EQ(::rename((root_ + "/sub").c_str(), (root_ + "/sub.real").c_str()), 0);
    ASSERT_EQ(::symlink(to.c_str(), (root_ + "/sub").c_str()), 0);
    EXPECT_EQ(body_of("/sub/deep.txt"), "HTTP/1.1 404") << to;
    ASSERT_EQ(::unlink((root_ + "/sub").c_str()), 0);
    ASSERT_EQ(::rename((root_ + "/sub.real").c_str(), (root_ + "/sub").c_str()), 0);
  }
  EXPECT_EQ(body_of("/sub/deep.txt"), "deep");
}

// Once the file and the directories on the way have stood unchanged for a
// while, a repeated request is checked through their times instead of by
// path: every change of the way is still seen on the very next request. One
// directory per case, so a change in one leaves the others' marks standing.
// Files at the root have no directory of their own: their names' changes
// show on the file alone, small or large.
TEST_F(StaticFilesTest, SettledWaysSeeEveryChangeOfTheFile) {
  const std::string w = root_ + "/w";
  for (const char* d : {"a", "b", "c", "d", "e", "f", "g", "h"})
    ASSERT_TRUE(test::WriteFile(w + "/" + d + (d[0] >= 'e' && d[0] <= 'f' ? "/sub/f.txt" : "/f.txt"), "one"));
  ASSERT_TRUE(test::WriteFile(outside_ + "/sub/f.txt", "OUTSIDE"));
  const std::string one_big(static_cast<size_t>(kSmallFileBytes + 5), '1');
  const std::vector<std::string> top = {"/top-renamed.txt",   "/top-exchanged.txt",   "/top-unnamed.txt",
                                        "/top-rewritten.txt", "/top-big-renamed.bin", "/top-big-rewritten.bin"};
  for (const auto& p : top)
    ASSERT_TRUE(test::WriteFile(root_ + p, p.find("big") != std::string::npos ? one_big : "one"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));  // the directories settle
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok());
  auto body_of = [&](const std::string& path) {
    std::string a = c.Exchange(path);
    return a.starts_with("HTTP/1.1 200") ? Body(a) : a.substr(0, 12);
  };
  const std::vector<std::string> paths = {"/w/a/f.txt",     "/w/b/f.txt",     "/w/c/f.txt", "/w/d/f.txt",
                                          "/w/e/sub/f.txt", "/w/f/sub/f.txt", "/w/g/f.txt", "/w/h/f.txt"};
  for (int round = 0; round < 2; ++round) {  // remembered, then answered from the list
    for (const auto& p : paths) ASSERT_EQ(body_of(p), "one") << p;
    for (const auto& p : top) ASSERT_EQ(body_of(p), p.find("big") != std::string::npos ? one_big : "one") << p;
  }

  // At the root: replaced by a rename; swapped with a link to the outside
  // (both names stay, the file keeps its link count); the name removed while
  // the file lives on under another; rewritten in place with as many bytes.
  const std::string two_big(one_big.size(), '2');
  ASSERT_TRUE(test::WriteFile(root_ + "/new.txt", "three"));
  ASSERT_EQ(::rename((root_ + "/new.txt").c_str(), (root_ + "/top-renamed.txt").c_str()), 0);
  ASSERT_TRUE(test::WriteFile(root_ + "/new.bin", two_big));
  ASSERT_EQ(::rename((root_ + "/new.bin").c_str(), (root_ + "/top-big-renamed.bin").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (root_ + "/swap-link").c_str()), 0);
  ASSERT_EQ(::renameat2(AT_FDCWD, (root_ + "/swap-link").c_str(), AT_FDCWD, (root_ + "/top-exchanged.txt").c_str(),
                        RENAME_EXCHANGE),
            0);
  ASSERT_EQ(::link((root_ + "/top-unnamed.txt").c_str(), (root_ + "/kept-name").c_str()), 0);
  ASSERT_EQ(::unlink((root_ + "/top-unnamed.txt").c_str()), 0);
  for (const auto& [p, bytes] :
       {std::pair<std::string, std::string>{"/top-rewritten.txt", "uno"}, {"/top-big-rewritten.bin", two_big}}) {
    int fd = ::open((root_ + p).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  EXPECT_EQ(body_of("/top-renamed.txt"), "three");
  EXPECT_EQ(body_of("/top-big-renamed.bin"), two_big);
  EXPECT_EQ(body_of("/top-rewritten.txt"), "uno");
  EXPECT_EQ(body_of("/top-big-rewritten.bin"), two_big);
  EXPECT_EQ(body_of("/top-exchanged.txt"), "HTTP/1.1 404");
  EXPECT_EQ(body_of("/top-unnamed.txt"), "HTTP/1.1 404");

  {  // a: rewritten in place, the same file
    int fd = ::open((w + "/a/f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two!!", 5), 5);
    ::close(fd);
  }
  ASSERT_TRUE(test::WriteFile(w + "/b/new", "three"));
  ASSERT_EQ(::rename((w + "/b/new").c_str(), (w + "/b/f.txt").c_str()), 0);
  ASSERT_EQ(::unlink((w + "/c/f.txt").c_str()), 0);
  ASSERT_EQ(::unlink((w + "/d/f.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/css/site.css").c_str(), (w + "/d/f.txt").c_str()), 0);
  // e, f: the directory on the way swapped for a link to the outside, or to
  // itself under another name (the very same file)
  ASSERT_EQ(::rename((w + "/e/sub").c_str(), (w + "/e/sub.real").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/sub").c_str(), (w + "/e/sub").c_str()), 0);
  ASSERT_EQ(::rename((w + "/f/sub").c_str(), (w + "/f/sub.real").c_str()), 0);
  ASSERT_EQ(::symlink("sub.real", (w + "/f/sub").c_str()), 0);
  {  // h: rewritten in place with as many bytes (the answer's bytes may be kept)
    int fd = ::open((w + "/h/f.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "uno", 3, 0), 3);
    ::close(fd);
  }
  // g: the name removed while the file lives on under another one
  ASSERT_EQ(::link((w + "/g/f.txt").c_str(), (w + "/g/other").c_str()), 0);
  ASSERT_EQ(::unlink((w + "/g/f.txt").c_str()), 0);

  EXPECT_EQ(body_of("/w/a/f.txt"), "two!!");
  EXPECT_EQ(body_of("/w/b/f.txt"), "three");
  EXPECT_EQ(body_of("/w/h/f.txt"), "uno");
  for (const char* p : {"/w/c/f.txt", "/w/d/f.txt", "/w/e/sub/f.txt", "/w/f/sub/f.txt", "/w/g/f.txt"})
    EXPECT_EQ(body_of(p), "HTTP/1.1 404") << p;
}

// The head of a repeated file follows the file's time and size even when its
// bytes stay the same (only the time moved), both ways: a small file whose
// bytes the recent-file list keeps, a large one it only holds open.
TEST_F(StaticFilesTest, RepeatedRequestsFollowTheFilesTime) {
  for (int64_t size : {int64_t{3}, kSmallFileBytes + 7}) {
    const std::string name = fmt::format("/css/times-{}.css", size);
    const std::string file = root_ + name;
    const std::string bytes(static_cast<size_t>(size), 'a');
    ASSERT_TRUE(test::WriteFile(file, bytes));
    PacedClient c(http_port_);
    ASSERT_TRUE(c.ok());
    std::string previous_etag;
    for (int64_t seconds : {1'600'000'000, 1'700'000'123, 1'600'000'000}) {
      timespec times[2] = {{seconds, 0}, {seconds, 250'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      std::string want_etag = fmt::format("W/\"{:x}-{:x}\"", seconds * 1'000'000'000 + 250'000'000, size);
      for (int round = 0; round < 2; ++round) {  // the second is answered from what the first left
        std::string a = c.Exchange(name);
        ASSERT_TRUE(a.starts_with("HTTP/1.1 200")) << a.substr(0, 300);
        EXPECT_EQ(HeaderOf(a, "ETag"), want_etag) << size << " " << seconds;
        EXPECT_EQ(HeaderOf(a, "Last-Modified"), HttpTime(seconds)) << size;
        EXPECT_EQ(HeaderOf(a, "Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(Body(a), bytes) << size;
      }
      EXPECT_NE(want_etag, previous_etag);
      previous_etag = want_etag;
    }
  }
}

// A directory of the volume that is another mount (another filesystem that
// may wait on a network) is served off the loop, small and large files alike.
TEST_F(StaticFilesTest, FilesOnAnotherMountAreServed) {
  std::string mnt = root_ + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tolvu-test", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0)
    GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ASSERT_TRUE(test::WriteFile(mnt + "/note.txt", "on another mount"));
  ASSERT_TRUE(WritePattern(mnt + "/big.bin", 3 << 20, 4));

  int root_fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  for (auto [path, off] :
       std::vector<std::pair<std::string, bool>>{{"/css/site.css", false}, {"/mnt/note.txt", true}}) {
    bool off_mount = false;
    auto f = OpenVolumeFileAt(root_fd, root_, path, true, &off_mount);
    EXPECT_EQ(off_mount, off) << path;
    EXPECT_EQ(static_cast<bool>(f), !off) << path;
    EXPECT_TRUE(OpenVolumeFileAt(root_fd, root_, path)) << path;  // allowed when not bound to the mount
  }
  ::close(root_fd);

  auto r = Curl({Url("/mnt/note.txt")});
  ASSERT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
  EXPECT_EQ(Body(r.out), "on another mount");
  EXPECT_EQ(HeaderOf(r.out, "Content-Type"), "text/plain; charset=utf-8");
  PacedClient c(http_port_);
  ASSERT_TRUE(c.ok() && c.Get("/mnt/big.bin"));
  ASSERT_TRUE(c.ReadBody(3 << 20, 4));
  EXPECT_EQ(c.mismatches(), 0);
  EXPECT_TRUE(Curl({Url("/mnt/.hidden")}).out.starts_with("HTTP/1.1 404"));
}

// Once the volume's answer expires, one caller looks it up again while the
// others keep the expired answer: a burst costs one mount-point lookup, not
// one each.
TEST_F(StaticFilesTest, ExpiredVolumeIsLookedUpOnceWhileOthersKeepTheAnswer) {
  std::atomic<int> lookups{0};
  VolumeFiles files(db_, [&](const std::string& name) -> Result<std::string> {
    if (lookups.fetch_add(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (name == "site") return root_;
    return Fail("Error: No such volume: " + name);
  });
  ASSERT_TRUE(files.ResolveVolumePath("site"));
  EXPECT_FALSE(files.ResolveVolumePath("nothing"));
  ASSERT_EQ(lookups.load(), 1);  // the missing volume has no record: no mount point asked
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  std::vector<std::thread> burst;
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i)
    burst.emplace_back([&] {
      auto dir = files.ResolveVolumePath("site");
      if (dir && *dir == root_) ++served;
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(served.load(), 8);
  EXPECT_EQ(lookups.load(), 2);
  auto dir = files.ResolveVolumePath("site");  // the refreshed answer, without a lookup
  EXPECT_TRUE(dir && *dir == root_);
  EXPECT_EQ(lookups.load(), 2);
}

TEST(StaticFilesUnitTest, DatesTagsAndTypes) {
  EXPECT_EQ(WeakEtag(0x17a2b3c4d5e6f708, 0x400), "W/\"17a2b3c4d5e6f708-400\"");
  EXPECT_EQ(HttpTime(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  for (const char* form :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    auto t = ParseHttpTime(form);
    ASSERT_TRUE(t) << form;
    EXPECT_EQ(*t, 1136214245) << form;
  }
  EXPECT_FALSE(ParseHttpTime("2006-01-02T15:04:05Z"));
  EXPECT_FALSE(ParseHttpTime("Mon, 02 Jan 2006 15:04:05 GMT trailing"));
  EXPECT_EQ(MediaTypeFor("/a/archive.tar.gz"), "application/gzip");
  EXPECT_EQ(MediaTypeFor("/a/LICENSE"), "application/octet-stream");
  EXPECT_EQ(MediaTypeFor("/a.b/LICENSE"), "application/octet-stream");
  EXPECT_EQ(MediaTypeFor("/x/PHOTO.PNG"), "image/png");
}

}  // namespace
}  // namespace tolvu::proxy
