// The client's entry as a user meets it: version, help, output format and the
// error exit, run on the real binary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "tests/support/test_support.hpp"
#include "tolvu_version.hpp"

namespace tolvu::test {
namespace {

// Runs the real binary with the given arguments and returns its exit code and both output streams.
// The binary's path goes in front of the arguments, and both parameters are taken by value, so a
// caller's case table stays unchanged.
ChildResult Tolvu(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), TOLVU_BINARY);
  // Pinned unless the case sets it, so a LOG_FORMAT exported in the shell that runs the tests
  // cannot decide the outcome.
  if (!env.count("LOG_FORMAT")) env["LOG_FORMAT"] = "";
  return RunChild(args, env);
}

const std::string kVersion = TOLVU_VERSION;
// Must stay below kVersion: constants in one source file are initialised from top to bottom, and
// this one reads the other.
const std::string kVersionJson = "{\n  \"version\": \"" + kVersion + "\"\n}\n";

TEST(CliApp, VersionForms) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--version"}, {}, "Tolvu version " + kVersion + "\n"},
      {{"-v"}, {}, "Tolvu version " + kVersion + "\n"},
      {{"version"}, {}, kVersion + "\n"},
      {{"--log-format", "json", "version"}, {}, kVersionJson},
      {{"version", "--log-format", "json"}, {}, kVersionJson},
      {{"version", "--log-format=json"}, {}, kVersionJson},
      {{"version"}, {{"LOG_FORMAT", "json"}}, kVersionJson},
      // The command line wins over the environment.
      {{"version", "--log-format", "text"}, {{"LOG_FORMAT", "json"}}, kVersion + "\n"},
      // Only exactly "json" is JSON mode for command output.
      {{"--log-format", "JSON", "version"}, {}, kVersion + "\n"},
      {{"--log-format", "yaml", "version"}, {}, kVersion + "\n"},
  };
  for (const auto& c : cases) {
    ChildResult r = Tolvu(c.args, c.env);
    // args[0] can be read without a check because each case has at least one argument.
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.size();
    // Holds for the unknown formats too: "yaml" falls back to text without a warning.
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliApp, LicensePrintsBuildLicence) {
  ChildResult text = Tolvu({"license"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find(kVersion), std::string::npos) << text.out;
  ChildResult json = Tolvu({"license", "--log-format", "json"});
  auto doc = JsonParse(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  // The two modes must carry the same text. The command adds just the final newline in text mode,
  // so it is added here before comparing.
  EXPECT_EQ((*doc)["license"].get<std::string>() + "\n", text.out);
}

TEST(CliApp, HelpListsCommandsInOrder) {
  ChildResult r = Tolvu({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> names = {"start",   "stop",    "restart",  "reload",     "status",     "servers",
                                          "enable",  "disable", "db",       "api-tokens", "proxies",    "certs",
                                          "dns",     "cloud",   "volumes",  "networks",   "serverlets", "crons",
                                          "upgrade", "license", "versions", "version"};
  // The search starts at the heading, so a command name in the usage text above it does not count.
  size_t pos = r.out.find("COMMANDS:");
  ASSERT_NE(pos, std::string::npos);
  for (const auto& n : names) {
    // The line break, the indent and the trailing space make this match a whole entry: "version "
    // does not match "versions". Each search starts at the previous hit, so if "stop" were listed
    // before "start" it would not be found. Additional commands in between are tolerated.
    size_t at = r.out.find("\n   " + n + " ", pos);
    ASSERT_NE(at, std::string::npos) << n;
    pos = at;
  }
  // A group alone shows its help; help of help works at any level.
  EXPECT_EQ(Tolvu({"db"}).out, Tolvu({"db", "--help"}).out);
  EXPECT_EQ(Tolvu({"help", "db"}).out, Tolvu({"db", "-h"}).out);
  EXPECT_EQ(Tolvu({"db", "help", "list"}).out, Tolvu({"db", "list", "--help"}).out);
}

TEST(CliApp, UnknownCommandExits) {
  ChildResult json = Tolvu({"--log-format", "json", "frobnicate"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "{\n  \"error\": \"No help topic for 'frobnicate'\",\n  \"status\": 1\n}\n");

  ChildResult text = Tolvu({"frobnicate"});
  // The same mistake ends with 3 in text mode but with 1 in JSON mode, where the code matches the
  // "status" field.
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_EQ(text.err, "No help topic for 'frobnicate'\n");

  // The format flag comes after the unknown word here and still selects the JSON error.
  ChildResult sub = Tolvu({"crons", "executions", "frobnicate", "--log-format", "json"});
  EXPECT_EQ(sub.exit_code, 1);
  EXPECT_EQ(sub.err, "{\n  \"error\": \"No help topic for 'frobnicate'\",\n  \"status\": 1\n}\n");
}

TEST(CliApp, FailedCommandEndsWithStatusOne) {
  // Text mode: the fatal log line on standard error.
  ChildResult text = Tolvu({"db", "get"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  // Searched for, not compared whole, because the log line may carry more around the message.
  EXPECT_NE(text.err.find("FATAL: Error executing command: key required\n\nExample: tolvu db get my-key\n"),
            std::string::npos)
      << text.err;

  // JSON mode: the error document only.
  ChildResult json = Tolvu({"db", "get", "--log-format", "json"});
  EXPECT_EQ(json.exit_code, 1);
  // The message's own line breaks appear as backslash and n inside the JSON string; the breaks
  // around the fields are real.
  EXPECT_EQ(json.err, "{\n  \"error\": \"key required\\n\\nExample: tolvu db get my-key\",\n  \"status\": 1\n}\n");

  // "JSON" switches the log line to JSON but not the error exit.
  ChildResult upper = Tolvu({"db", "get", "--log-format", "JSON"});
  EXPECT_EQ(upper.exit_code, 1);
  // The whole of standard error is parsed, so it must hold a single JSON document and nothing
  // after it.
  auto line = JsonParse(upper.err);
  ASSERT_TRUE(line.has_value()) << upper.err;
  EXPECT_EQ((*line)["level"], "fatal");
  EXPECT_EQ((*line)["msg"], "Error executing command: key required\n\nExample: tolvu db get my-key");

  // Flag errors are reported the same way.
  ChildResult flag = Tolvu({"proxies", "list", "--api-url", "https://x", "--log-format", "json"});
  EXPECT_EQ(flag.exit_code, 1);
  EXPECT_EQ(flag.err, "{\n  \"error\": \"flag provided but not defined: --api-url\",\n  \"status\": 1\n}\n");
  ChildResult req = Tolvu({"proxies", "create"});
  EXPECT_EQ(req.exit_code, 1);
  // Both missing flags are named in one message, not one per run.
  EXPECT_NE(req.err.find("Error executing command: Required flags \"domain, target\" not set"), std::string::npos)
      << req.err;
}

TEST(CliApp, CommandsOfLaterSubsystemsSayNotAvailable) {
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it cannot supply one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"db", "status"}, {"proxies", "list"}, {"crons", "executions", "list", "c1"}}) {
    // Copied because the elements of an initializer list are const and the flag has to be
    // appended.
    std::vector<std::string> a = args;
    a.push_back("--log-format=json");
    ChildResult r = Tolvu(a);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "{\n  \"error\": \"not available in this build\",\n  \"status\": 1\n}\n") << args[0];
  }
}

}  // namespace
}  // namespace tolvu::test
