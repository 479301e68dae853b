// enable/disable (in a private mount namespace over a temporary /etc/init.d),
// versions and upgrade (against a local HTTPS download server with a test CA),
// run on the real binary.

#include "cli/install_commands.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/json.hpp"
#include "foundation/local_certificates.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::cli {
namespace {

using tolvu::test::ChildResult;
using tolvu::test::ReadFile;
using tolvu::test::RunChild;
using tolvu::test::TempDir;
using tolvu::test::WriteFile;

// Checks the generated init script as text and by running it under bash with a recording program
// in place of the daemon, then runs the commands themselves. Both fixtures keep their files in a
// temporary directory and judge a run by its exit code, its output and what it left behind, such
// as a script, a log or a marker file. DownloadServer answers from a map that tests change between
// runs, so one test can go from a good download to a tampered or absent one. The commands that
// need root are also run as an ordinary user to check the refusal.
std::string RealBinary() { return std::filesystem::canonical(TOLVU_BINARY).string(); }

TEST(InitScript, PassesBashAndShellcheck) {
  auto script = InitScript("/usr/local/bin/tolvu", "/root");
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find("\n# Provides:          tolvu\n"), std::string::npos);
  EXPECT_NE(script->find("\nDAEMON='/usr/local/bin/tolvu'\n"), std::string::npos);
  EXPECT_NE(script->find("DAEMON_OPTS=(start --daemonize)"), std::string::npos);
  // With position 0, rfind can match only at the very start, which is where the kernel looks for
  // the interpreter line.
  EXPECT_EQ(script->rfind("#!/bin/bash\n", 0), 0u);
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("tolvu"), *script, 0755));
  // With -n bash only parses the script, so no action of it runs.
  ChildResult n = RunChild({"bash", "-n", dir.File("tolvu")});
  EXPECT_EQ(n.exit_code, 0) << n.err;
  if (!tolvu::test::HaveProgram("shellcheck")) TOLVU_MISSING_PEER() << "shellcheck not installed";
  ChildResult sc = RunChild({"shellcheck", dir.File("tolvu")});
  EXPECT_EQ(sc.exit_code, 0) << sc.out << sc.err;

  // Paths with spaces stay one word; a quote cannot be written safely and is refused.
  auto spaced = InitScript("/opt/my tools/tolvu", "/root");
  ASSERT_TRUE(spaced.has_value());
  ASSERT_TRUE(WriteFile(dir.File("spaced"), *spaced, 0755));
  // An unknown action ends in the usage text, so nothing has to exist at the path with the space.
  EXPECT_EQ(RunChild({"bash", dir.File("spaced"), "bogus"}).out,
            "Usage: " + dir.File("spaced") + " {start|stop|restart|status}\n");
  auto quoted = InitScript("/opt/it's/tolvu", "/root");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_NE(quoted.error().message().find("single quote"), std::string::npos);
}

// Each case hands the program's status on: a failed start or stop must not read as done.
TEST(InitScript, CasesReportTheProgramsStatus) {
  TempDir dir;
  const std::string calls = dir.File("calls");
  ASSERT_TRUE(
      WriteFile(dir.File("stand-in"), "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexit \"$STAND_IN_STATUS\"\n", 0755));
  auto script = InitScript(dir.File("stand-in"), dir.path());
  ASSERT_TRUE(script.has_value());
  ASSERT_TRUE(WriteFile(dir.File("init"), *script, 0755));
  struct Case {
    const char* action;
    const char* args;  // what the program is called with
    const char* banner;
  };
  for (const Case& c : {Case{"start", "start --daemonize", "Starting Tolvu server...\n"},
                        Case{"stop", "stop", "Stopping Tolvu server...\n"},
                        Case{"restart", "restart", "Restarting Tolvu server...\n"}, Case{"status", "status", ""}}) {
    // The 3 tells a status that is handed on from one that is merely turned into 1 on failure.
    for (const char* status : {"0", "1", "3"}) {
      std::filesystem::remove(calls);
      ChildResult r = RunChild({"bash", dir.File("init"), c.action}, {{"STAND_IN_STATUS", status}});
      EXPECT_EQ(r.exit_code, std::stoi(status)) << c.action << " " << r.err;
      EXPECT_EQ(r.out, c.banner) << c.action;
      EXPECT_EQ(ReadFile(calls), std::string(c.args) + "\n") << c.action;
    }
  }
  std::filesystem::remove(calls);
  ChildResult usage = RunChild({"bash", dir.File("init")}, {{"STAND_IN_STATUS", "0"}});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(calls)) << "the program was called for no action";
}

// Gives each test an empty directory to mount over /etc/init.d and a fake update-rc.d that logs
// its calls. The tests need root because making a mount namespace and mounting in it are
// privileged.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!tolvu::test::HaveProgram("unshare")) TOLVU_MISSING_PEER() << "unshare not installed";
    // The child's shell gets a PATH with a single temporary directory, so mount must be named by
    // its full path. The loop does not stop at the first hit: if both paths exist, /bin/mount is
    // used.
    for (const char* m : {"/usr/bin/mount", "/bin/mount"})
      if (::access(m, X_OK) == 0) mount_ = m;
    ASSERT_FALSE(mount_.empty());
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_.File("initd"));
    std::filesystem::create_directories(dir_.File("bin"));
    std::filesystem::create_directories(dir_.File("empty"));
    StandIn("exit 0");
  }
  // Replaces the fake update-rc.d. The call is logged before the tail runs, so a call that is made
  // to fail leaves its line as well.
  void StandIn(const std::string& tail) {
    ASSERT_TRUE(WriteFile(dir_.File("bin/update-rc.d"),
                          "#!/bin/sh\necho \"$*\" >> '" + dir_.File("update-rc.log") + "'\n" + tail + "\n", 0755));
  }
  // Runs the binary with dir/initd mounted over /etc/init.d, in a namespace of its own.
  ChildResult Run(std::vector<std::string> args, const std::string& path_dir = "bin") {
    // Private propagation keeps the bind mount from reaching the host. The && matters: if the
    // mount fails, the binary is not started and cannot write to the real /etc/init.d. The lone
    // "sh" fills $0, so "$@" begins with the binary, and exec makes the binary's exit status that
    // of the shell.
    std::vector<std::string> argv{"unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  mount_ + " --bind \"$INITD\" /etc/init.d && exec \"$@\"",
                                  "sh",
                                  TOLVU_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The directory path goes through the environment and is quoted in the shell command, so it is
    // never parsed as shell code. Passing "empty" as path_dir hides update-rc.d from the binary.
    return RunChild(argv, {{"INITD", dir_.File("initd")}, {"PATH", dir_.File(path_dir)}, {"LOG_FORMAT", ""}});
  }
  // The log is not cleared between runs, so each comparison covers every call made so far in the
  // test.
  std::string Log() { return ReadFile(dir_.File("update-rc.log")); }

  TempDir dir_;
  std::string mount_;
};

TEST_F(AutostartTest, EnableThenDisable) {
  // The host may have its own tolvu script, so the test compares its presence before and after
  // instead of expecting it to be absent.
  const bool real_before = ::access("/etc/init.d/tolvu", F_OK) == 0;
  ChildResult en = Run({"enable"});
  EXPECT_EQ(en.exit_code, 0) << en.err;
  EXPECT_EQ(en.out, "Tolvu autostart enabled\nInit.d script created at: /etc/init.d/tolvu\n");
  const std::string script = ReadFile(dir_.File("initd/tolvu"));
  EXPECT_NE(script.find("\nDAEMON='" + RealBinary() + "'\n"), std::string::npos) << script;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("initd/tolvu").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Log(), "tolvu defaults\n");
  EXPECT_EQ(::access("/etc/init.d/tolvu", F_OK) == 0, real_before) << "the host's /etc/init.d was touched";

  ChildResult again = Run({"enable", "--log-format", "json"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "{\n  \"enabled\": true,\n  \"message\": \"Autostart is already enabled\"\n}\n");
  EXPECT_EQ(ReadFile(dir_.File("initd/tolvu")), script);
  // Still one line: enabling twice neither registers again nor changes the script.
  EXPECT_EQ(Log(), "tolvu defaults\n");

  ChildResult dis = Run({"--log-format", "json", "disable"});
  EXPECT_EQ(dis.exit_code, 0) << dis.err;
  EXPECT_EQ(dis.out,
            "{\n  \"enabled\": false,\n  \"message\": \"Tolvu autostart disabled\",\n  \"scriptPath\": "
            "\"/etc/init.d/tolvu\"\n}\n");
  EXPECT_NE(::access(dir_.File("initd/tolvu").c_str(), F_OK), 0);
  EXPECT_EQ(Log(), "tolvu defaults\n-f tolvu remove\n");

  ChildResult none = Run({"disable"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "Autostart is not enabled\n");
  // With no script installed, disable succeeds without calling update-rc.d, so the log has not
  // grown.
  EXPECT_EQ(Log(), "tolvu defaults\n-f tolvu remove\n");
}

TEST_F(AutostartTest, UpdateRcMissingOrFailing) {
  // When update-rc.d cannot be found, both commands succeed without a warning; a tool that is
  // found but fails gives one, as the runs below show.
  ChildResult quiet = Run({"enable"}, "empty");
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "Tolvu autostart enabled\nInit.d script created at: /etc/init.d/tolvu\n");
  ChildResult off = Run({"disable"}, "empty");
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.out, "Tolvu autostart disabled\nInit.d script removed from: /etc/init.d/tolvu\n");

  // The warning is built from the tool's exit status and its stderr, here "exit status 1" and
  // "broken". It does not stop the command: the exit code stays 0 and the script is still written
  // or removed.
  StandIn("echo broken >&2; exit 1");
  ChildResult warn = Run({"enable"});
  EXPECT_EQ(warn.exit_code, 0) << warn.err;
  EXPECT_EQ(warn.out,
            "Warning: failed to register with update-rc.d: exit status 1: broken\n"
            "Tolvu autostart enabled\nInit.d script created at: /etc/init.d/tolvu\n");
  EXPECT_EQ(::access(dir_.File("initd/tolvu").c_str(), F_OK), 0);
  ChildResult warn_off = Run({"disable"});
  EXPECT_EQ(warn_off.exit_code, 0);
  EXPECT_EQ(warn_off.out.rfind("Warning: failed to unregister with update-rc.d: exit status 1: broken\n", 0), 0u)
      << warn_off.out;
  EXPECT_NE(::access(dir_.File("initd/tolvu").c_str(), F_OK), 0);
}

TEST_F(AutostartTest, RefusedForNormalUser) {
  if (!tolvu::test::HaveProgram("setpriv")) TOLVU_MISSING_PEER() << "setpriv not installed";
  for (const char* cmd : {"enable", "disable"}) {
    // This run has no private mount, so it sees the host's real /etc/init.d and depends on the
    // refusal to leave it alone. Root is still needed to start it, as setpriv has to change the
    // user and group ids.
    ChildResult r = RunChild(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOLVU_BINARY, cmd, "--log-format", "json"});
    EXPECT_EQ(r.exit_code, 1);
    auto doc = JsonParse(r.err);
    ASSERT_TRUE(doc.has_value()) << r.err;
    // The advice repeats the path the binary was started with, not the resolved path that enable
    // writes into the script.
    EXPECT_EQ((*doc)["error"],
              std::string("autostart requires root privileges. Please run: sudo ") + TOLVU_BINARY + " " + cmd);
  }
}

// The download server: files by path, 404 otherwise.
class DownloadServer {
 public:
  // Creates the certificates in dir and starts the server with them. The handler captures this, so
  // the object must stay at one address while the server lives. It takes mu_ for each lookup, as
  // Put and Remove do, so files can be changed while the server runs.
  explicit DownloadServer(const TempDir& dir) {
    auto c = GenerateLocalCertificates(dir.File("dl.crt"), dir.File("dl.key"), dir.File("dl-ca.pem"), "");
    EXPECT_TRUE(c.has_value());
    ca_ = dir.File("dl-ca.pem");
    server_ = std::make_unique<test::TlsTestServer>("", c->cert_pem, c->key_pem, [this](const test::SeenRequest& r) {
      std::lock_guard l(mu_);
      auto it = files_.find(r.target);
      if (it == files_.end()) return test::TlsTestServer::Answer(404, "text/plain", "not found");
      return test::TlsTestServer::Answer(200, "application/octet-stream", it->second);
    });
  }
  void Put(const std::string& path, const std::string& body) {
    std::lock_guard l(mu_);
    files_[path] = body;
  }
  void Remove(const std::string& path) {
    std::lock_guard l(mu_);
    files_.erase(path);
  }
  // Points the binary at this server and its CA. TMPDIR is set to dir so that temporary files land
  // where NoTempLeft searches.
  std::map<std::string, std::string> Env(const TempDir& dir) const {
    return {{"TOLVU_DOWNLOAD_URL", "https://127.0.0.1:" + std::to_string(server_->port()) + "/"},
            {"TOLVU_DOWNLOAD_CA_FILE", ca_},
            {"TMPDIR", dir.path()},
            {"LOG_FORMAT", ""}};
  }
  // Counts requests whatever their answer, including those that got a 404.
  size_t Requests() const { return server_->requests().size(); }

 private:
  std::string ca_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Declared last and therefore destroyed first, while the map and mutex used by its handler still
  // exist.
  std::unique_ptr<test::TlsTestServer> server_;
};

// Gives two lower-case digits per byte, 64 for SHA-256. The zero padding matters: byte 0x0a must
// become "0a", not "a".
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST(Versions, ListsReleaseIndex) {
  TempDir dir;
  DownloadServer dl(dir);
  // The second entry has no createdAt, which the JSON output shows as an empty string. The notes
  // field is left out, and the order of the index is kept.
  dl.Put("/tolvu/index.json",
         R"([{"name":"2.0.118","createdAt":"2026-12-01T00:00:00Z","notes":"x"},{"name":"2.0.117"}])");
  ChildResult text = RunChild({TOLVU_BINARY, "versions"}, dl.Env(dir));
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "2.0.118\n2.0.117\n");
  ChildResult json = RunChild({TOLVU_BINARY, "versions", "--log-format", "json"}, dl.Env(dir));
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n  {\n    \"name\": \"2.0.118\",\n    \"createdAt\": \"2026-12-01T00:00:00Z\"\n  },\n  {\n    \"name\": "
            "\"2.0.117\",\n    \"createdAt\": \"\"\n  }\n]\n");

  dl.Remove("/tolvu/index.json");
  ChildResult missing = RunChild({TOLVU_BINARY, "versions", "--log-format", "json"}, dl.Env(dir));
  EXPECT_EQ(missing.exit_code, 1);
  // The server's 404 appears only in the message; the status field is 1, as for any error that
  // carries no API status.
  EXPECT_EQ(missing.err, "{\n  \"error\": \"unexpected status code: 404\",\n  \"status\": 1\n}\n");

  // This body arrives with status 200, so the failure comes from parsing. Only the start of the
  // message is checked, which leaves the parser's own wording open.
  dl.Put("/tolvu/index.json", "{not json");
  ChildResult bad = RunChild({TOLVU_BINARY, "versions", "--log-format", "json"}, dl.Env(dir));
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("failed to parse versions JSON: "), std::string::npos) << bad.err;

  // Without the test CA the server's certificate is not trusted.
  auto env = dl.Env(dir);
  env.erase("TOLVU_DOWNLOAD_CA_FILE");
  ChildResult untrusted = RunChild({TOLVU_BINARY, "versions", "--log-format", "json"}, env);
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_NE(untrusted.err.find("failed to fetch versions: "), std::string::npos) << untrusted.err;
}

// Serves an install script together with its matching checksum, so each test starts from a
// download that verifies and then changes one part of it.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "upgrade runs only as root";
    // The script records its argument count and first argument in a marker file. A missing marker
    // therefore shows that the script did not run.
    script_ = "#!/bin/bash\nprintf '%s\\n' \"$#\" \"$1\" > '" + dir_.File("marker") + "'\necho \"installing $1\"\n";
    dl_.Put("/tolvu/install.sh", script_);
    // This is the sha256sum layout, digest, two spaces and file name. A later test serves the
    // digest alone, so both forms must be accepted.
    dl_.Put("/tolvu/install.sh.sha256", Sha256Hex(script_) + "  install.sh\n");
  }
  ChildResult Upgrade(std::vector<std::string> args) {
    args.insert(args.begin(), {TOLVU_BINARY, "upgrade"});
    return RunChild(args, dl_.Env(dir_));
  }
  // Looks only at names directly in dir_ that start with "tolvu-install-"; the test's own files
  // there do not count.
  bool NoTempLeft() {
    for (auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("tolvu-install-", 0) == 0) return false;
    return true;
  }
  TempDir dir_;
  // Must follow dir_: members are built in order of declaration, and the server writes its
  // certificates into that directory.
  DownloadServer dl_{dir_};
  std::string script_;
};

TEST_F(UpgradeTest, VerifiedScriptRunsWithVersionAsOneArgument) {
  // The version holds a semicolon, quotes and a command substitution. If it were pasted into a
  // shell command, touch would create the file "pwned"; passed as one argument, it reaches the
  // script unchanged and the count is 1.
  const std::string version = "2.0.118; touch '" + dir_.File("pwned") + "' $(id)";
  ChildResult r = Upgrade({version});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Upgrading Tolvu to version " + version + "...\n\ninstalling " + version + "\n");
  EXPECT_EQ(ReadFile(dir_.File("marker")), "1\n" + version + "\n");
  EXPECT_NE(::access(dir_.File("pwned").c_str(), F_OK), 0);
  EXPECT_TRUE(NoTempLeft());

  ChildResult latest = Upgrade({});
  EXPECT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_EQ(latest.out, "Upgrading Tolvu to the latest version...\n\ninstalling \n");
  // Without a version the script gets no argument at all, rather than one empty argument: the
  // count is 0, and the unset $1 prints as an empty line.
  EXPECT_EQ(ReadFile(dir_.File("marker")), "0\n\n");
}

TEST_F(UpgradeTest, TamperedOrUnverifiableScriptDoesNotRun) {
  // Only the script changes, so the checksum still belongs to the old text and the two no longer
  // match.
  dl_.Put("/tolvu/install.sh", script_ + "echo tampered\n");
  ChildResult tampered = Upgrade({"2.0.118", "--log-format", "json"});
  EXPECT_EQ(tampered.exit_code, 1);
  auto doc = JsonParse(tampered.err);
  ASSERT_TRUE(doc.has_value()) << tampered.err;
  EXPECT_NE((*doc)["error"].get<std::string>().find("install script checksum mismatch"), std::string::npos);
  EXPECT_NE(::access(dir_.File("marker").c_str(), F_OK), 0);

  // The good script is put back so that the absent checksum is the only reason left to refuse.
  dl_.Put("/tolvu/install.sh", script_);
  dl_.Remove("/tolvu/install.sh.sha256");
  ChildResult unsummed = Upgrade({"2.0.118", "--log-format", "json"});
  EXPECT_EQ(unsummed.exit_code, 1);
  EXPECT_NE(unsummed.err.find("refusing to run an unverified install script: failed to download install script "
                              "checksum: unexpected status code: 404"),
            std::string::npos)
      << unsummed.err;
  dl_.Put("/tolvu/install.sh.sha256", "not a digest\n");
  ChildResult garbled = Upgrade({"2.0.118"});
  EXPECT_EQ(garbled.exit_code, 1);
  // No run in this test may create the marker, so this check covers all three refusals.
  EXPECT_NE(::access(dir_.File("marker").c_str(), F_OK), 0);
  EXPECT_TRUE(NoTempLeft());
}

TEST_F(UpgradeTest, FailingScriptAndNormalUser) {
  const std::string failing = "#!/bin/bash\nexit 3\n";
  dl_.Put("/tolvu/install.sh", failing);
  // The checksum fits the failing script, so it does run, and the error comes from its exit
  // status. That 3 is reported in the message, while the command itself exits with 1.
  dl_.Put("/tolvu/install.sh.sha256", Sha256Hex(failing) + "\n");
  ChildResult r = Upgrade({"--log-format", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "{\n  \"error\": \"failed to run upgrade: exit status 3\",\n  \"status\": 1\n}\n");

  if (!tolvu::test::HaveProgram("setpriv")) TOLVU_MISSING_PEER() << "setpriv not installed";
  const size_t before = dl_.Requests();
  ChildResult user = RunChild({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOLVU_BINARY, "upgrade",
                               "2.0.118", "--log-format", "json"},
                              dl_.Env(dir_));
  EXPECT_EQ(user.exit_code, 1);
  // The instructions go to stdout even in JSON mode, which leaves stderr as a single JSON
  // document. The requested version is repeated in the second suggested command.
  EXPECT_EQ(user.out,
            "ERROR: upgrade command must be run as root\n\nTo upgrade Tolvu, please run:\n  sudo tolvu upgrade\n  sudo "
            "tolvu upgrade 2.0.118\n\n");
  EXPECT_EQ(user.err, "{\n  \"error\": \"root privileges required\",\n  \"status\": 1\n}\n");
  // An unchanged count shows that the refusal comes before any download.
  EXPECT_EQ(dl_.Requests(), before);
}

}  // namespace
}  // namespace tolvu::cli
