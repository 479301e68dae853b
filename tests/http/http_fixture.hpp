/*
 * Gives HTTP tests a throwaway PKI, a running TLS server and a curl client that trusts it. The PKI
 * must be built first, since the server loads its certificate and key from there and the client
 * its CA. A request reaches the engine's handler, which looks up its path in a map that tests may
 * change while the server runs; that map and the collected error log share one mutex. Setup
 * failures are kept as text in `error`, so check it before using the rest.
 */
#pragma once
// Test server on loopback: a self-signed certificate made with the openssl
// command, the engine on a free TCP port and a unix socket, and routes by path.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/tls_context.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {

// Starts `server` on a free loopback TCP port: the port, or 0 when it did not start.
inline int StartOnFreePort(http::HttpServer& server) {
  auto l = http::Listener::Tcp("127.0.0.1", 0);
  if (!l) return 0;
  // Read before the move below, which hands the listener over. Port 0 above lets the system
  // choose, so parallel tests do not collide.
  int port = l->port();
  std::vector<http::Listener> ls;
  ls.push_back(std::move(*l));
  return server.Start(std::move(ls)) ? port : 0;
}

// PKI in a temporary directory: ca.pem/ca.key, server cert.pem/key.pem for
// localhost and 127.0.0.1, and client certificates from two unrelated CAs.
struct TestPki {
  TempDir dir;
  bool ok = false;
  std::string error;

  std::string ca() const { return dir.File("ca.pem"); }
  std::string cert() const { return dir.File("cert.pem"); }
  std::string key() const { return dir.File("key.pem"); }
  std::string other_ca() const { return dir.File("other-ca.pem"); }
  std::string good_client_cert() const { return dir.File("client-good.pem"); }
  std::string good_client_key() const { return dir.File("client-good.key"); }
  std::string bad_client_cert() const { return dir.File("client-bad.pem"); }
  std::string bad_client_key() const { return dir.File("client-bad.key"); }

  TestPki() {
    auto run = [&](std::vector<std::string> argv) {
      // After the first failure the later commands are skipped, so `error` keeps the cause and not
      // its consequences, for example "req -x509: ..." from the first CA.
      if (!ok && !error.empty()) return;
      auto r = RunChild(argv, {}, "", std::chrono::seconds(30));
      if (r.exit_code != 0) error = argv[1] + " " + argv[2] + ": " + r.err;
    };
    auto d = [&](const std::string& f) { return dir.File(f); };
    WriteFile(d("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    WriteFile(d("client.cnf"), "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    // Both CAs are self-signed with unencrypted keys (-nodes), so openssl never stops to ask for a
    // passphrase.
    for (std::string ca : {"ca", "other-ca"}) {
      run({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           d(ca + ".key"),
           "-out",
           d(ca + ".pem"),
           "-days",
           "2",
           "-subj",
           "/CN=Test " + ca,
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    }
    // Two steps: a new key with its signing request, then a certificate signed by `ca`. The
    // extensions come from the `ext` file at signing, so the CA must already exist.
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& cn, const std::string& ext) {
      run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d(name + ".key"), "-out", d(name + ".csr"), "-subj", "/CN=" + cn});
      run({"openssl", "x509", "-req", "-in", d(name + ".csr"), "-CA", d(ca + ".pem"), "-CAkey", d(ca + ".key"),
           "-CAcreateserial", "-out", d(name + ".pem"), "-days", "2", "-extfile", d(ext)});
    };
    issue("server", "ca", "localhost", "ext.cnf");
    issue("client-good", "ca", "good client", "client.cnf");
    // Signed by the other CA, so it does not chain to ca.pem.
    issue("client-bad", "other-ca", "bad client", "client.cnf");
    if (error.empty()) {
      WriteFile(d("cert.pem"), ReadFile(d("server.pem")));
      WriteFile(d("key.pem"), ReadFile(d("server.key")), 0600);
      // Set last: true means that every openssl command exited with 0.
      ok = true;
    }
  }
};

using Route = std::function<void(http::ResponseWriter&, http::IncomingRequest&)>;

class TestServer {
 public:
  // Starts on a free loopback port and a unix socket in a temp directory.
  explicit TestServer(const TestPki& pki, std::function<void(http::ServerOptions&, http::TlsOptions&)> tweak = {}) {
    http::TlsOptions tls;
    auto st = http::LoadTlsKeyPair(tls, pki.cert(), pki.key());
    if (!st) {
      error = st.error().message();
      return;
    }
    http::ServerOptions opt;
    opt.handler = [this](http::ResponseWriter& w, http::IncomingRequest& r) { Dispatch(w, r); };
    opt.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    };
    // Runs after the defaults, so it can replace them, and before the context is built from `tls`.
    // A value it gives `opt.tls` is overwritten below; a handler it sets bypasses the routes.
    if (tweak) tweak(opt, tls);
    auto ctx = http::NewTlsContext(tls);
    if (!ctx) {
      error = ctx.error().message();
      return;
    }
    opt.tls = *ctx;
    server = std::make_unique<http::HttpServer>(std::move(opt));
    auto tcp = http::Listener::Tcp("127.0.0.1", 0);
    if (!tcp) {
      error = tcp.error().message();
      return;
    }
    port = tcp->port();
    socket_path = dir.File("api.sock");
    auto unix_l = http::Listener::Unix(socket_path);
    if (!unix_l) {
      error = unix_l.error().message();
      return;
    }
    std::vector<http::Listener> ls;
    ls.push_back(std::move(*tcp));
    ls.push_back(std::move(*unix_l));
    auto started = server->Start(std::move(ls));
    if (!started) error = started.error().message();
  }

  // The engine goes first: its handlers use the routes and the log below.
  ~TestServer() { server.reset(); }

  // A second call for the same path replaces the first. This method hides the alias `Route` inside
  // the class, hence the qualified type name.
  void Route(const std::string& path, tolvu::test::Route fn) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(fn);
  }

  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port) + path; }
  std::string log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  TempDir dir;
  std::unique_ptr<http::HttpServer> server;
  int port = 0;
  std::string socket_path;
  // Empty once the server has started. After an early return `server` may be null and `port` 0.
  std::string error;

 private:
  void Dispatch(http::ResponseWriter& w, http::IncomingRequest& r) {
    // The query is cut off: "/a?x=1" looks up "/a". Without a '?' the whole target is used.
    std::string path = r.target.substr(0, r.target.find('?'));
    tolvu::test::Route fn;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(path);
      // Copied so that the route runs without the lock: one that calls log() or Route() would
      // otherwise deadlock on `mu_`.
      if (it != routes_.end()) fn = it->second;
    }
    if (!fn) {
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(404);
      (void)w.Write("no route\n");
      return;
    }
    fn(w, r);
  }

  mutable std::mutex mu_;
  std::map<std::string, tolvu::test::Route> routes_;
  std::string log_;
};

// curl with the test CA against the test server, capturing body and exit code.
inline ChildResult Curl(const TestPki& pki, std::vector<std::string> args) {
  // curl's 20-second limit is below the 30 seconds given to the child, so a stalled transfer ends
  // with curl's own exit code and message.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", pki.ca()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv, {}, "", std::chrono::seconds(30));
}

}  // namespace tolvu::test
