// The logger as a process shows it: a child program logs, and the exact bytes
// of both streams are checked (piped, on a pseudo-terminal, in JSON), together
// with the level table of TOLVU_LOG_LEVEL, FATAL's exit, the prefix logger, the
// HTTPS error-log filter and the build information.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "foundation/build_info.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/subprocess.hpp"
#include "foundation/time.hpp"
#include "tests/support/test_support.hpp"
#include "tolvu_version.hpp"

// Runs the probe program as a child, captures its two streams and exit status, and compares the
// bytes with literals. Probe goes through RunCommand, while ProbeOnTerminal forks onto a
// pseudo-terminal, because colour depends on what standard output is; both hand back an Output.
// The literals hold no times, so NormalizeText and NormalizeJson first check a timestamp against
// the clock and then put a fixed mark in its place. The last two tests call the library inside the
// test process, and the build information one has to call InitBuildInfo before it reads a field.
extern char** environ;

namespace tolvu {
namespace {

using test::TempDir;

// The default code of -1 stands for a probe that could not be run, or one on a terminal that did
// not exit by itself. It matches neither 0 nor 1, the codes the tests expect.
struct Output {
  int code = -1;
  std::string out, err;
};

// Runs the probe in an empty directory, with UTC as local zone and no log
// settings unless `env` gives them.
Output Probe(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
             const std::string& cwd = "") {
  // The probe loads environment files at startup, so an empty directory keeps a .env from the
  // place where the tests are run out of the result. The directory lives until this function
  // returns, which is after the child has ended.
  TempDir dir;
  std::vector<std::string> argv = {TOLVU_LOG_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions opts;
  // try_emplace adds a value where the caller gave none, so {"TZ", "Asia/Kolkata"} stays as
  // passed. The UTC default matters because NormalizeText reads the text timestamp as UTC.
  env.try_emplace("TZ", "UTC");
  // An empty value rather than no value hides a setting the test process may itself have been
  // started with. The first row of LevelTable shows that empty behaves like INFO.
  env.try_emplace("TOLVU_LOG_LEVEL", "");
  env.try_emplace("LOG_FORMAT", "");
  opts.env_set = env;
  opts.working_dir = cwd.empty() ? dir.path() : cwd;
  opts.timeout = std::chrono::seconds(30);
  auto r = RunCommand(argv, opts);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the caller goes on with code -1 and empty streams.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  return {r->exit_code, r->out, r->err};
}

// Replaces every "[YYYY-MM-DD hh:mm:ss]" with "[T]" after checking that it is
// the current UTC time (within two minutes).
std::string NormalizeText(const std::string& s) {
  // The brackets belong to the match, so a date without them inside a message stays as it is. The
  // six groups feed the tm fields below.
  static const std::regex ts(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\])");
  std::string out;
  auto begin = std::sregex_iterator(s.begin(), s.end(), ts);
  size_t last = 0;
  time_t now = std::time(nullptr);
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0: 2024-03-01 becomes year 124, month 2.
    tm.tm_year = std::stoi((*it)[1]) - 1900;
    tm.tm_mon = std::stoi((*it)[2]) - 1;
    tm.tm_mday = std::stoi((*it)[3]);
    tm.tm_hour = std::stoi((*it)[4]);
    tm.tm_min = std::stoi((*it)[5]);
    tm.tm_sec = std::stoi((*it)[6]);
    // timegm takes the fields as UTC, so a line stamped in another zone would be off by its whole
    // offset and fail. The two minutes leave room for a slow run.
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tm) - now)), 120) << it->str();
    out += s.substr(last, static_cast<size_t>(it->position()) - last) + "[T]";
    last = static_cast<size_t>(it->position() + it->length());
  }
  // Appends what follows the last timestamp. Without a match, last is still 0 and the input comes
  // back unchanged, so empty output compares equal to an empty literal.
  return out + s.substr(last);
}

// Replaces each JSON "time" value with "T" after checking it is an RFC 3339
// time with a fraction, the expected zone suffix, and now.
std::string NormalizeJson(const std::string& s, const std::string& zone_suffix = "Z") {
  static const std::regex tm(R"re("time":"([^"]*)")re");
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), tm); it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[1];
    auto t = Time::ParseRfc3339(text);
    EXPECT_TRUE(t) << text;
    // One to nine fraction digits are accepted, and a time in whole seconds fails.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(T\d{2}:\d{2}:\d{2}\.\d{1,9})"))) << text;
    // Together with the Unix time check below this ties the offset to the clock digits: local
    // digits under a wrong suffix would lie hours away from now.
    EXPECT_TRUE(text.ends_with(zone_suffix)) << text;
    if (t) {
      EXPECT_LE(std::llabs(static_cast<long long>(t->Unix() - std::time(nullptr))), 120) << text;
    }
    // The key is written back with the mark, so the literals still check where "time" stands among
    // the other keys.
    out += s.substr(last, static_cast<size_t>(it->position()) - last) + "\"time\":\"T\"";
    last = static_cast<size_t>(it->position() + it->length());
  }
  return out + s.substr(last);
}

// One message for each level that lets the probe go on. Fatal is left out because it would end the
// run with status 1.
const std::vector<std::string> kFourLevels = {"debug:d", "info:i", "warn:w", "error:e"};

// The probe cuts an argument at its first colon, so "error:failed: {x}" logs "failed: {x}". Text
// mode leaves markup characters and braces alone. A message's own newline is kept and another is
// added, which gives the blank line, and an empty message still has the space after the level.
TEST(LoggerProcess, TextLinesOnTheirStreams) {
  auto r = Probe({"debug:hidden", "info:started on port 8585", "warn:slow <disk> & more", "error:failed: {x}",
                  "info:ends with newline\n", "info:"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(NormalizeText(r.out),
            "[T] INFO: started on port 8585\n"
            "[T] WARN: slow <disk> & more\n"
            "[T] INFO: ends with newline\n\n"
            "[T] INFO: \n");
  EXPECT_EQ(NormalizeText(r.err), "[T] ERROR: failed: {x}\n");
}

// Level names match in either case. An empty or unknown name acts as INFO, and "warning" is such
// an unknown name: its row still shows the info line, unlike "Warn".
TEST(LoggerProcess, LevelTable) {
  struct Case {
    const char* level;
    const char* out;
    const char* err;
  } cases[] = {
      {"", "[T] INFO: i\n[T] WARN: w\n", "[T] ERROR: e\n"},
      {"DEBUG", "[T] DEBUG: d\n[T] INFO: i\n[T] WARN: w\n", "[T] ERROR: e\n"},
      {"debug", "[T] DEBUG: d\n[T] INFO: i\n[T] WARN: w\n", "[T] ERROR: e\n"},
      {"INFO", "[T] INFO: i\n[T] WARN: w\n", "[T] ERROR: e\n"},
      {"warning", "[T] INFO: i\n[T] WARN: w\n", "[T] ERROR: e\n"},
      {"verbose", "[T] INFO: i\n[T] WARN: w\n", "[T] ERROR: e\n"},
      {"Warn", "[T] WARN: w\n", "[T] ERROR: e\n"},
      {"error", "", "[T] ERROR: e\n"},
      {"fatal", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Probe(kFourLevels, {{"TOLVU_LOG_LEVEL", c.level}});
    EXPECT_EQ(r.code, 0) << c.level;
    EXPECT_EQ(NormalizeText(r.out), c.out) << "TOLVU_LOG_LEVEL=" << c.level;
    EXPECT_EQ(NormalizeText(r.err), c.err) << "TOLVU_LOG_LEVEL=" << c.level;
  }
}

// Under the level "fatal" the info line is filtered but the fatal line still appears. In both runs
// "info:after" must be missing, since the process has ended by then.
TEST(LoggerProcess, FatalWritesItsLineAndExitsOne) {
  for (const char* level : {"", "fatal"}) {
    auto r = Probe({"info:before", "fatal:cannot open database", "info:after"}, {{"TOLVU_LOG_LEVEL", level}});
    EXPECT_EQ(r.code, 1) << level;
    // *level is the first character, which is the terminating zero for "", so only the run with
    // the level "fatal" expects empty output.
    EXPECT_EQ(NormalizeText(r.out), std::string(*level ? "" : "[T] INFO: before\n")) << level;
    EXPECT_EQ(NormalizeText(r.err), "[T] FATAL: cannot open database\n") << level;
  }
  auto p = Probe({"prefix-fatal:engine gave up", "info:after"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(NormalizeText(p.err), "[T] FATAL: DB - engine gave up\n");
}

TEST(LoggerProcess, JsonLines) {
  auto r = Probe({"debug:hidden", "warn:w <b> & \"q\"", "info:bad \xff utf8 \xe2\x80\xa8 \x01", "error:e"},
                 {{"LOG_FORMAT", "JSON"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(NormalizeJson(r.out),
            "{\"level\":\"warn\",\"time\":\"T\",\"msg\":\"w \\u003cb\\u003e \\u0026 \\\"q\\\"\",\"pid\":0,"
            "\"hostname\":\"\",\"timestamp\":\"\"}\n"
            "{\"level\":\"info\",\"time\":\"T\",\"msg\":\"bad \\ufffd utf8 \\u2028 \\u0001\",\"pid\":0,"
            "\"hostname\":\"\",\"timestamp\":\"\"}\n");
  EXPECT_EQ(NormalizeJson(r.err),
            "{\"level\":\"error\",\"time\":\"T\",\"msg\":\"e\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
  // Every line is one JSON object with the keys in this order.
  auto first = JsonParse(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(first);
  // Collected in a vector rather than a set, so that a changed order fails as well as a missing
  // key.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "msg", "pid", "hostname", "timestamp"}));

  // The local offset is written; fatal lines are JSON too.
  auto zoned = Probe({"fatal:down"}, {{"LOG_FORMAT", "json"}, {"TZ", "Asia/Kolkata"}});
  EXPECT_EQ(zoned.code, 1);
  EXPECT_EQ(NormalizeJson(zoned.err, "+05:30"),
            "{\"level\":\"fatal\",\"time\":\"T\",\"msg\":\"down\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
}

// An unknown format name falls back to text. In the second run the environment asks for JSON,
// "format:text" turns x into a text line, and "format:Json" turns y back into JSON whatever the
// letter case.
TEST(LoggerProcess, FormatNamesAndTheFlagOverride) {
  auto yaml = Probe({"info:x"}, {{"LOG_FORMAT", "yaml"}});
  EXPECT_EQ(NormalizeText(yaml.out), "[T] INFO: x\n");
  // The command line's log-format flag is applied after the environment.
  auto flag = Probe({"format:text", "info:x", "format:Json", "info:y"}, {{"LOG_FORMAT", "json"}});
  // The two normalizers can be nested because one looks for bracketed stamps and the other for the
  // "time" key, so neither touches the other's lines.
  EXPECT_EQ(NormalizeJson(NormalizeText(flag.out)),
            "[T] INFO: "
            "x\n{\"level\":\"info\",\"time\":\"T\",\"msg\":\"y\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
}

// The two files disagree on the level: the debug line appears because the value in .env is loaded
// first and stands against the later "error". LOG_FORMAT is given by .env.local alone and still
// applies.
TEST(LoggerProcess, SettingsComeFromDotenvUnlessTheEnvironmentHasThem) {
  TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.File(".env"), "TOLVU_LOG_LEVEL=debug\n"));
  ASSERT_TRUE(test::WriteFile(dir.File(".env.local"), "LOG_FORMAT=json\nTOLVU_LOG_LEVEL=error\n"));
  // The test process's own settings are saved and removed, since a child that inherited them would
  // prefer them to the files.
  std::optional<std::string> lvl, fmt_;
  if (const char* v = std::getenv("TOLVU_LOG_LEVEL")) lvl = v;
  if (const char* v = std::getenv("LOG_FORMAT")) fmt_ = v;
  unsetenv("TOLVU_LOG_LEVEL");
  unsetenv("LOG_FORMAT");
  // The probe gets no TOLVU_LOG_LEVEL/LOG_FORMAT of its own here, only TZ.
  TempDir empty;
  std::vector<std::string> argv = {TOLVU_LOG_PROBE, "debug:d"};
  CommandOptions opts;
  opts.env_set = {{"TZ", "UTC"}};
  opts.working_dir = dir.path();
  auto from_files = RunCommand(argv, opts);
  // The real variable now beats both files on the level, while the format still comes from
  // .env.local, hence a single JSON line for warn.
  opts.env_set["TOLVU_LOG_LEVEL"] = "warn";
  auto env_wins = RunCommand({TOLVU_LOG_PROBE, "debug:d", "info:i", "warn:w"}, opts);
  // Restored before the ASSERT below, which could leave the function early and let the removal
  // leak into later tests.
  if (lvl) setenv("TOLVU_LOG_LEVEL", lvl->c_str(), 1);
  if (fmt_) setenv("LOG_FORMAT", fmt_->c_str(), 1);
  ASSERT_TRUE(from_files && env_wins);
  EXPECT_EQ(NormalizeJson(from_files->out),
            "{\"level\":\"debug\",\"time\":\"T\",\"msg\":\"d\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
  EXPECT_EQ(NormalizeJson(env_wins->out),
            "{\"level\":\"warn\",\"time\":\"T\",\"msg\":\"w\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
}

// The prefix belongs to the message, so it follows the level name, and these lines obey the same
// threshold as plain ones.
TEST(LoggerProcess, PrefixLoggerFollowsTheLevel) {
  auto info = Probe({"prefix-info:opened 3 column families", "prefix-warn:stall"});
  EXPECT_EQ(NormalizeText(info.out), "[T] INFO: DB - opened 3 column families\n[T] WARN: DB - stall\n");
  auto warn = Probe({"prefix-info:opened", "prefix-warn:stall"}, {{"TOLVU_LOG_LEVEL", "WARN"}});
  EXPECT_EQ(NormalizeText(warn.out), "[T] WARN: DB - stall\n");
  auto err = Probe({"prefix-info:opened", "prefix-warn:stall"}, {{"TOLVU_LOG_LEVEL", "error"}});
  EXPECT_EQ(err.out, "");
}

// The first nine texts are connection noise and vanish even at debug level. The Accept and http2
// errors become warnings, and the remaining text becomes a debug line. Surrounding spaces and the
// final newline are trimmed before logging.
TEST(LoggerProcess, HttpsErrorLogFilter) {
  auto r = Probe(
      {
          "http:http: TLS handshake error from 127.0.0.1:50312: EOF\n",
          "http:http: TLS handshake error from 127.0.0.1:50313: read tcp 127.0.0.1:8585: i/o timeout\n",
          "http:http: TLS handshake error from 10.0.0.9:1: remote error: tls: bad certificate\n",
          "http:http: TLS handshake error from 10.0.0.9:1: tls: client offered only unsupported versions: [301]\n",
          "http:http: TLS handshake error from 10.0.0.9:1: tls: first record does not look like a TLS handshake\n",
          "http:http: TLS handshake error from 10.0.0.9:1: tls: unknown certificate\n",
          "http:http: TLS handshake error from 10.0.0.9:1: tls: certificate required\n",
          "http:http: client sent an HTTP request to an HTTPS server\n",
          "http:read tcp 10.0.0.1:8585->10.0.0.9:1: read: connection reset by peer\n",
          "http:  http: Accept error: accept tcp [::]:8585: too many open files; retrying in 5ms\n",
          "http:http2: server: Error decoding header\n",
          "http:http: superfluous response.WriteHeader call\n",
      },
      {{"TOLVU_LOG_LEVEL", "debug"}});
  EXPECT_EQ(r.code, 0);  // every Write reported the full length
  EXPECT_EQ(NormalizeText(r.out),
            "[T] WARN: HTTP Server: http: Accept error: accept tcp [::]:8585: too many open files; retrying in 5ms\n"
            "[T] WARN: HTTP Server: http2: server: Error decoding header\n"
            "[T] DEBUG: HTTP Server: http: superfluous response.WriteHeader call\n");
  auto quiet = Probe({"http:http: superfluous response.WriteHeader call\n"});
  EXPECT_EQ(quiet.out, "");
}

// Runs the probe with standard output on a pseudo-terminal (no output
// post-processing, so the bytes are the program's own) and standard error
// into a file.
Output ProbeOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  TempDir dir;
  std::string err_path = dir.File("stderr.txt");
  std::vector<std::string> env_store;
  // Copies the test process's environment except for the keys the caller sets, so that no key
  // reaches the child twice with two values.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!env.contains(key)) env_store.push_back(kv);
  }
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  // These pointers lead into the strings of env_store, so that vector has to be complete first:
  // growing it later could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {TOLVU_LOG_PROBE};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  // With output processing on, a "\n" would arrive at the master side as "\r\n" and the literals
  // would not match.
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed: " << errno;
    return {};
  }
  if (pid == 0) {
    // forkpty has put descriptor 2 on the terminal as well, so standard error is moved to the file
    // after the fork.
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The codes 120, 121 and 127 tell which step failed in the child. _exit leaves without
    // flushing the stdio buffers copied from the parent.
    if (fd < 0 || dup2(fd, 2) < 0) _exit(120);
    if (chdir(dir.path().c_str()) != 0) _exit(121);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Output out;
  char buf[4096];
  // The terminal is drained before waitpid, because a child blocked on a full terminal buffer
  // would not exit while the parent waited for it.
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.err = test::ReadFile(err_path);
  return out;
}

// The colour sequence encloses the timestamp as well as the message, and the reset comes before
// the newline. The code is 1 because the last action is fatal.
TEST(LoggerProcess, ColouredOnATerminal) {
  auto r = ProbeOnTerminal({"debug:d", "info:i", "warn:w", "error:e", "fatal:f"},
                           {{"TZ", "UTC"}, {"TOLVU_LOG_LEVEL", "debug"}, {"LOG_FORMAT", ""}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(NormalizeText(r.out),
            "\x1b[90m[T] DEBUG: d\x1b[0m\n"
            "\x1b[97m[T] INFO: i\x1b[0m\n"
            "\x1b[33m[T] WARN: w\x1b[0m\n");
  // Standard error is a file here, but the colour follows standard output.
  EXPECT_EQ(NormalizeText(r.err), "\x1b[31m[T] ERROR: e\x1b[0m\n\x1b[31m[T] FATAL: f\x1b[0m\n");
}

TEST(LoggerProcess, JsonHasNoColourEvenOnATerminal) {
  auto r = ProbeOnTerminal({"warn:w", "error:e"}, {{"TZ", "UTC"}, {"TOLVU_LOG_LEVEL", ""}, {"LOG_FORMAT", "json"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(NormalizeJson(r.out),
            "{\"level\":\"warn\",\"time\":\"T\",\"msg\":\"w\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
  EXPECT_EQ(NormalizeJson(r.err),
            "{\"level\":\"error\",\"time\":\"T\",\"msg\":\"e\",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n");
}

// The texts cover a dropped line, ordinary lines and an empty one. The count includes the newline
// although it is trimmed for the log.
TEST(HttpErrorLogWriter, ReportsTheFullLengthAlways) {
  HttpErrorLogWriter w;
  for (std::string_view text : {"http: TLS handshake error from 1.2.3.4:5: EOF\n", "plain text\n", "an error\n", ""})
    EXPECT_EQ(w.Write(text), text.size());
}

TEST(BuildInfo, DerivedFieldsAndTexts) {
  InitBuildInfo();
  EXPECT_EQ(BuildInfo.ProductName, "Tolvu");
  EXPECT_EQ(BuildInfo.ProductTitle, "Molvex Tolvu - The Cloud Orchestrator");
  EXPECT_EQ(BuildInfo.Version, TOLVU_VERSION);
  EXPECT_EQ(BuildInfo.Environment, "production");
  EXPECT_EQ(BuildInfo.ApiTitle, "Tolvu API");
  EXPECT_EQ(BuildInfo.ServerHeader, std::string("Molvex Tolvu/") + TOLVU_VERSION);
  EXPECT_EQ(BuildInfo.ApiDescription.size(), 307u);

  const std::string& t = BuildInfo.LicenseTemplate;
  EXPECT_EQ(t.size(), 3741u);
  size_t lines = 0;
  for (char c : t) {
    // Without the cast a byte above 0x7f could be negative where char is signed, and would pass.
    EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    if (c == '\n') ++lines;
  }
  EXPECT_EQ(lines, 44u);
  EXPECT_TRUE(t.ends_with("\n"));
  // The placeholder must occur once. Its offset ph then marks the same place in the template and
  // in the finished text.
  size_t ph = t.find("{{version}}");
  ASSERT_NE(ph, std::string::npos);
  EXPECT_EQ(t.find("{{version}}", ph + 1), std::string::npos);

  const std::string& l = BuildInfo.LicenseText;
  EXPECT_EQ(l.find("{{version}}"), std::string::npos);
  // The placeholder is 11 characters long. A five-character version such as 1.2.3 would give 3741
  // - 11 + 5 = 3735.
  EXPECT_EQ(l.size(), t.size() - 11 + BuildInfo.Version.size());
  EXPECT_EQ(l.substr(0, ph), t.substr(0, ph));
  EXPECT_EQ(l.substr(ph + BuildInfo.Version.size()), t.substr(ph + 11));
  EXPECT_EQ(l.substr(ph, BuildInfo.Version.size()), BuildInfo.Version);
}

}  // namespace
}  // namespace tolvu
