// Ids, tokens, dotenv, sizes, durations, prompts, backup directories, listeners,
// port owners, signals and the service-manager notification.
#include "foundation/system_utils.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/go_quote.hpp"
#include "foundation/ids.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Exercises the system helpers against real resources: environment variables, temporary
// directories, sockets, child processes and a made-up process table. EnvGuard sets or removes a
// variable for one scope and puts the old state back when it ends, which keeps tests in the same
// process from affecting each other. Helpers that contain ASSERT checks return void and pass
// results through their arguments. Most functions with many inputs are checked by a table that
// holds the input beside the wanted value or the exact error message.
class EnvGuard {
 public:
  // A null value removes the variable for the scope, while an empty string sets it to empty.
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old text is copied before the variable is changed, because the pointer from getenv may
    // not survive a later setenv or unsetenv.
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one that was set to an empty string, since old_ is empty
  // in both cases.
  bool had_ = false;
};

// Expects 36 characters with dashes at 8, 13, 18 and 23. isxdigit also accepts A to F, so upper
// case is refused separately.
bool IsLowerHexUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Every byte value in every place: the digits, their order within a byte and
// the bytes' order around the dashes, against a printf of each byte.
TEST(Ids, UuidTextOfBytes) {
  struct Case {
    std::array<unsigned char, 16> bytes;
    std::string want;  // empty: built below, a byte at a time
  };
  std::vector<Case> cases = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
       "01234567-89ab-cdef-fedc-ba9876543210"},
      {{0x09, 0x0a, 0x90, 0xa0, 0x99, 0xaa, 0x9f, 0xf9, 0x7f, 0x80, 0xff, 0x0f, 0xf0, 0x10, 0x01, 0x00},
       "090a90a0-99aa-9ff9-7f80-ff0ff0100100"},
  };
  // Steps of 7 give neighbouring bytes unrelated digits, so swapped bytes or digits show. Start 16
  // gives 10, 17, 1e and so on. The wanted text stays empty here and is built below.
  for (int start = 0; start < 256; start += 16) {
    Case c;
    for (int i = 0; i < 16; ++i) c.bytes[i] = static_cast<unsigned char>((start + i * 7) % 256);
    cases.push_back(c);
  }
  // Consecutive values this time: the 16 cases together cover 0 to 255 once.
  for (int start = 0; start < 256; start += 16) {
    Case c;
    for (int i = 0; i < 16; ++i) c.bytes[i] = static_cast<unsigned char>(start + i);
    cases.push_back(c);
  }
  for (auto& c : cases) {
    if (c.want.empty()) {
      for (size_t i = 0; i < c.bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10. With two digits a byte and the dashes already
        // written, those are text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) c.want += '-';
        // Room for two digits and the terminating zero.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c.bytes[i]);
        c.want += two;
      }
    }
    EXPECT_EQ(std::string(UuidChars(c.bytes).view()), c.want);
  }
}

TEST(Ids, RandomIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewId();
    ASSERT_TRUE(IsLowerHexUuid(id)) << id;
    // Character 14 opens the third group and holds the version. Character 19 opens the fourth,
    // where the variant bits 10 leave 8, 9, a or b as the possible digits.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, TimeOrderedIdsSortByCreationAndCarryVersion7) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(NewTimeOrderedId());
    // The pause puts successive ids into different milliseconds, so their order rests on the time
    // field and not on the lower bits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(IsLowerHexUuid(ids[i])) << ids[i];
    EXPECT_EQ(ids[i][14], '7') << ids[i];
    EXPECT_NE(std::string("89ab").find(ids[i][19]), std::string::npos) << ids[i];
    if (i) {
      // Comparing the texts is enough: with equal lengths and lower-case hex digits, text order is
      // the numeric order.
      EXPECT_LT(ids[i - 1], ids[i]);
    }
  }
  // The first 48 bits are the Unix time in milliseconds.
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Takes 8 digits, skips the dash at position 8 and takes 4 more: 12 hex digits make 48 bits.
  std::string hex = ids.back().substr(0, 8) + ids.back().substr(9, 4);
  int64_t ms = std::stoll(hex, nullptr, 16);
  // The clock is read after the last id was made, so the id's time may not lie ahead of it. Five
  // seconds back allows for a slow machine.
  EXPECT_LE(ms, now_ms);
  EXPECT_GT(ms, now_ms - 5000);
}

// A burst fills many ids into one millisecond on several threads: the
// fraction bits and one draw each must still keep every id apart.
TEST(Ids, TimeOrderedIdsOfOneBurstOnSeveralThreadsAreDistinct) {
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> made(3);
  std::vector<std::thread> threads;
  // Each thread fills a list of its own, so no lock is needed, and the lists are read after the
  // joins. The outer vector is not resized meanwhile, which keeps the references valid.
  for (auto& list : made)
    threads.emplace_back([&list] {
      // Alternates between the two functions, so an id from one must also differ from the ids of
      // the other.
      for (int i = 0; i < kPerThread; ++i)
        list.push_back(i % 2 ? NewTimeOrderedId() : std::string(NewTimeOrderedIdText().view()));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : made)
    for (const auto& id : list) {
      ASSERT_TRUE(IsLowerHexUuid(id)) << id;
      ASSERT_EQ(id[14], '7') << id;
      ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      seen.insert(id);
    }
  // Three threads of 20000 ids each must leave 60000 entries in the set.
  EXPECT_EQ(seen.size(), made.size() * kPerThread);
}

// The lengths are those of padded base64 over the random bytes. 32 bytes fill 11 groups of three
// with one byte lacking, giving 44 characters and one "=". 64 bytes need 22 groups with two
// lacking, giving 88 and "==", which is also what the default length yields.
TEST(Ids, RandomTokenLengths) {
  auto t32 = GenerateRandomToken(32);
  ASSERT_TRUE(t32);
  EXPECT_EQ(t32->size(), 44u);
  EXPECT_TRUE(t32->ends_with("=") && !t32->ends_with("=="));
  auto t64 = GenerateRandomToken();
  ASSERT_TRUE(t64);
  EXPECT_EQ(t64->size(), 88u);
  EXPECT_TRUE(t64->ends_with("=="));
  EXPECT_NE(*t64, *GenerateRandomToken());
  for (int bad : {0, -1}) {
    auto r = GenerateRandomToken(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "length must be greater than 0");
  }
}

// Units are powers of 1024, so 50M is 50 * 1048576 = 52428800. 8589934591G is 2^63 - 2^30, the
// largest whole number of G that fits, and one more reaches 2^63 and is refused. B alone is not a
// unit, so "100B" is quoted whole in its parse error, while "1.5G" is quoted without its suffix.
TEST(ParseSize, Table) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"50M", 52428800, nullptr},
      {"1gb", 1073741824, nullptr},
      {"512KiB", 524288, nullptr},
      {"100", 100, nullptr},
      {"  50 m  ", 52428800, nullptr},
      {"0", 0, nullptr},
      {"8589934591G", 9223372035781033984, nullptr},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"", 0, "size value is empty"},
      {"   ", 0, "size value is empty"},
      {"M", 0, "size value \"M\" is missing a numeric component"},
      {" kib ", 0, "size value \"kib\" is missing a numeric component"},
      {"-1K", 0, "invalid size value \"-1K\": must be non-negative"},
      {"100B", 0, "invalid size value \"100B\": parsing \"100B\": invalid syntax"},
      {"1.5G", 0, "invalid size value \"1.5G\": parsing \"1.5\": invalid syntax"},
      {"8589934592G", 0, "invalid size value \"8589934592G\": does not fit in a signed 64-bit byte count"},
      {"9223372036854775808", 0,
       "invalid size value \"9223372036854775808\": \"9223372036854775808\" does not fit in a signed 64-bit byte "
       "count"},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.in);
    // A non-null err marks a row that must fail. The want of such a row is not looked at.
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Rounds to whole seconds with halves going up: 3725.6 becomes 3726, which is 1h 2m 6s, and 500 ms
// becomes 1s. Once a larger unit appears the smaller ones are written even when zero, and hours
// are not turned into days.
TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {duration_cast<Duration>(duration<double>(3725.6)), "1h 2m 6s"},
      {duration_cast<Duration>(duration<double>(59.4)), "59s"},
      {Duration(0), "0s"},
      {milliseconds(500), "1s"},
      {milliseconds(499), "0s"},
      {seconds(120), "2m 0s"},
      {hours(50), "50h 0m 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// An answer counts once its newline has arrived, so "y" at the end of input is a no. Surrounding
// blanks and letter case do not matter, but the whole line has to be the answer.
TEST(ConfirmPrompt, Answers) {
  struct Case {
    const char* input;
    bool want;
  } cases[] = {
      {"yes\n", true}, {"y\n", true}, {"Y  \n", true}, {"  YES\t\n", true}, {"yes please\n", false},
      {"no\n", false}, {"\n", false}, {"", false},     {"y", false},        {"ye\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(ConfirmPrompt("Continue?", in, out), c.want) << '"' << c.input << '"';
    // The question is written once whatever the answer, and a refused answer does not bring it up
    // again.
    EXPECT_EQ(out.str(), "Continue? (yes/no): ");
  }
}

// Sets access and modification time together, so the tests do not depend on the order in which the
// entries were created.
void SetMtime(const std::string& path, time_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The choice follows the modification time: 2024-03-01 is 900 seconds newer than 2024-01-01.
// old-but-z would win by name but is the oldest, and the tar file is the newest entry but not a
// directory. The result is the bare name without its path.
TEST(FindLatestBackupDir, NewestDirectoryByNameWithEnvExpansion) {
  TempDir tmp;
  fs::create_directories(tmp.File("backups/2024-01-01"));
  fs::create_directories(tmp.File("backups/2024-03-01"));
  fs::create_directories(tmp.File("backups/old-but-z"));
  ASSERT_TRUE(test::WriteFile(tmp.File("backups/newest-file.tar"), "x"));
  SetMtime(tmp.File("backups/2024-01-01"), 1700000000);
  SetMtime(tmp.File("backups/2024-03-01"), 1700000900);
  SetMtime(tmp.File("backups/old-but-z"), 1600000000);
  SetMtime(tmp.File("backups/newest-file.tar"), 1800000000);

  EnvGuard g("TOLVU_TEST_BACKUP_ROOT", tmp.path().c_str());
  for (const char* dir : {"$TOLVU_TEST_BACKUP_ROOT/backups", "${TOLVU_TEST_BACKUP_ROOT}/backups"}) {
    auto r = FindLatestBackupDir(dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "2024-03-01");
  }
}

// A directory with no entries and one that holds nothing but files give different messages, so
// both are set up here.
TEST(FindLatestBackupDir, Errors) {
  TempDir tmp;
  fs::create_directories(tmp.File("empty"));
  ASSERT_TRUE(test::WriteFile(tmp.File("files/a.txt"), "a"));
  auto empty = FindLatestBackupDir(tmp.File("empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no backups found in " + tmp.File("empty"));
  auto files = FindLatestBackupDir(tmp.File("files"));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "no backup directories found in " + tmp.File("files"));
  auto missing = FindLatestBackupDir(tmp.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read backup directory: open " + tmp.File("missing") + ": no such file or directory");
}

// An unset variable becomes empty text, and an unclosed "${" disappears. Command substitution,
// backquotes, a lone "$", "~" and "*" come back exactly as written.
TEST(ExpandEnv, EnvironmentOnlyNothingRuns) {
  EnvGuard a("TOLVU_X", "/data");
  EnvGuard b("TOLVU_UNSET_VAR", nullptr);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$TOLVU_X/b", "/data/b"},
      {"${TOLVU_X}b", "/datab"},
      {"$TOLVU_UNSET_VAR/x", "/x"},
      {"$(touch /tmp/tolvu-pwned)", "$(touch /tmp/tolvu-pwned)"},
      {"`id`/$", "`id`/$"},
      {"~/backups", "~/backups"},
      {"a${", "a"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

TEST(Dotenv, ParsesAssignments) {
  EnvGuard home("TOLVU_DOTENV_BASE", "/base");
  auto r = ParseDotenv(
      "# comment\n"
      "A=1\n"
      "export B = two words  # trailing comment\n"
      "C='single $A # kept'\n"
      "D=\"double\\n$A ${TOLVU_DOTENV_BASE} \\$A\"\n"
      "E=\"multi\nline\"\n"
      "F=\n"
      "G=x#not-a-comment\r\n"
      "H: yaml style\n");
  ASSERT_TRUE(r) << r.error().message();
  // Single quotes keep $A as text. Double quotes turn \n into a newline, take $A from the earlier
  // line and the base from the environment, and leave \$A as $A. A # starts a comment after a
  // space but not inside x#not-a-comment, and the carriage return is dropped. The vector also
  // checks that file order is kept.
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"},           {"B", "two words"}, {"C", "single $A # kept"}, {"D", "double\n1 /base $A"},
      {"E", "multi\nline"}, {"F", ""},          {"G", "x#not-a-comment"},  {"H", "yaml style"},
  };
  EXPECT_EQ(*r, want);
}

// In turn: no separator, a quote left open, no key, text after the closing quote, and a dash in
// the key.
TEST(Dotenv, RefusesMalformedText) {
  for (const char* bad : {"JUSTAWORD\n", "A=\"unterminated\n", "=value\n", "A='x' trailing\n", "BAD-KEY=1\n"}) {
    auto r = ParseDotenv(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Dotenv, LoadsEnvThenLocalWithoutOverwriting) {
  TempDir tmp;
  ASSERT_TRUE(test::WriteFile(tmp.File(".env"), "TOLVU_T_A=from-env\nTOLVU_T_B=from-env\nTOLVU_T_REAL=file\n"));
  ASSERT_TRUE(test::WriteFile(tmp.File(".env.local"), "TOLVU_T_B=from-local\nTOLVU_T_C=from-local\n"));
  // The guards also undo what LoadEnvFiles sets in this process, so the values do not reach later
  // tests.
  EnvGuard a("TOLVU_T_A", nullptr), b("TOLVU_T_B", nullptr), c("TOLVU_T_C", nullptr), real("TOLVU_T_REAL", "real");
  // The files are looked up in the working directory, which belongs to the whole process, so it is
  // put back before the checks.
  auto old = fs::current_path();
  fs::current_path(tmp.path());
  LoadEnvFiles();
  LoadEnvFiles();  // a second run changes nothing
  fs::current_path(old);
  EXPECT_STREQ(std::getenv("TOLVU_T_A"), "from-env");
  // Both files define this one. .env is loaded first, and a variable that exists already is not
  // replaced.
  EXPECT_STREQ(std::getenv("TOLVU_T_B"), "from-env");
  EXPECT_STREQ(std::getenv("TOLVU_T_C"), "from-local");
  EXPECT_STREQ(std::getenv("TOLVU_T_REAL"), "real");
}

// The missing first file ends the loading, so the variable from the readable second file must stay
// unset.
TEST(Dotenv, StopsAtFirstMissingOrBrokenFile) {
  TempDir tmp;
  EnvGuard a("TOLVU_T_LOCAL_ONLY", nullptr), b("TOLVU_T_BROKEN", nullptr);
  ASSERT_TRUE(test::WriteFile(tmp.File("local"), "TOLVU_T_LOCAL_ONLY=1\n"));
  EXPECT_FALSE(LoadEnvFilesFrom({tmp.File("missing"), tmp.File("local")}));
  EXPECT_EQ(std::getenv("TOLVU_T_LOCAL_ONLY"), nullptr);
  // The first line is valid, which shows that the text is parsed to its end before a variable is
  // set.
  ASSERT_TRUE(test::WriteFile(tmp.File("broken"), "TOLVU_T_BROKEN=1\nnot an assignment\n"));
  EXPECT_FALSE(LoadEnvFilesFrom({tmp.File("broken"), tmp.File("local")}));
  EXPECT_EQ(std::getenv("TOLVU_T_BROKEN"), nullptr);  // a broken file sets nothing
  EXPECT_EQ(std::getenv("TOLVU_T_LOCAL_ONLY"), nullptr);
}

// Each block has its own guards, so the next one starts from the original environment. CONFIG_DIR
// moves the socket and the config file, a trailing slash does not double, and CONFIG_PATH
// overrides the place of the config file.
TEST(ConfigPaths, Defaults) {
  {
    EnvGuard d("CONFIG_DIR", nullptr), p("CONFIG_PATH", nullptr);
    EXPECT_EQ(DefaultApiSocketPath(), "/etc/tolvu/api/api.sock");
    EXPECT_EQ(ConfigFilePath(), "/etc/tolvu/config.json");
  }
  {
    EnvGuard d("CONFIG_DIR", "/srv/tolvu/"), p("CONFIG_PATH", nullptr);
    EXPECT_EQ(DefaultApiSocketPath(), "/srv/tolvu/api/api.sock");
    EXPECT_EQ(ConfigFilePath(), "/srv/tolvu/config.json");
  }
  {
    EnvGuard d("CONFIG_DIR", "/srv/tolvu"), p("CONFIG_PATH", "/elsewhere/c.json");
    EXPECT_EQ(ConfigFilePath(), "/elsewhere/c.json");
  }
  // Path cleaning works on the text: c/.. cancels out, ".." at the root is dropped, and a leading
  // ".." of a relative path stays. Joining skips empty parts, so "" and "db" give "db" and not
  // "/db".
  EXPECT_EQ(CleanPath("a//b/./c/../d/"), "a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("../x"), "../x");
  EXPECT_EQ(JoinPath({"", "db"}), "db");
}

TEST(GoQuote, EscapesLikeMessagesShowThem) {
  EXPECT_EQ(GoQuote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(GoQuote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(GoQuote("\xff\x01"), "\"\\xff\\x01\"");
  EXPECT_EQ(GoQuote("\u200b"), "\"\\u200b\"");
}

TEST(ReusePort, TwoTcpListenersShareAPortAndAccept) {
  auto first = ListenTcpReusePort("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  auto port = SocketLocalPort(first->get());
  ASSERT_TRUE(port);
  std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto second = ListenTcpReusePort("tcp", addr);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*SocketLocalPort(second->get()), *port);

  // A plain socket without SO_REUSEPORT cannot take the port: it really is shared.
  UniqueFd plain(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(plain.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);

  // Connections are spread over both; each one lands on one of them.
  second->reset();
  // The second listener is closed by now. Otherwise the kernel might give it this connection, and
  // the accept on the first would block.
  UniqueFd c(test::ConnectLoopback(*port));
  ASSERT_TRUE(c.valid());
  UniqueFd accepted(accept(first->get(), nullptr, nullptr));
  EXPECT_TRUE(accepted.valid());
  int flags = fcntl(first->get(), F_GETFD);
  // With close-on-exec set, a program started later does not inherit the listener and hold the
  // port.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(ReusePort, UdpSharedAndBadInput) {
  auto first = ListenUdpReusePort("udp4", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  int port = *SocketLocalPort(first->get());
  auto second = ListenUdpReusePort("udp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(second) << second.error().message();
  auto v6 = ListenTcpReusePort("tcp6", "[::1]:0");
  // Not a failure when it cannot bind, since a machine may have no IPv6 loopback.
  if (v6) {
    EXPECT_GT(*SocketLocalPort(v6->get()), 0);
  }

  // 99999 lies above the highest port, 65535. Each message repeats the network and address as
  // given.
  struct Case {
    const char* net;
    const char* addr;
    const char* err;
  } bad[] = {
      {"tcp", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
      {"sctp", ":0", "listen sctp :0: unknown network sctp"},
      {"udp", "[::1:0", "listen udp [::1:0: address [::1:0: missing ']' in address"},
  };
  for (const auto& c : bad) {
    // The network name picks the function. "sctp" goes to the TCP one, which has to refuse it.
    auto r =
        std::string(c.net).starts_with("udp") ? ListenUdpReusePort(c.net, c.addr) : ListenTcpReusePort(c.net, c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ReusePort, EmptyHostListensOnAllAddresses) {
  auto l = ListenTcpReusePort("tcp", ":0");
  ASSERT_TRUE(l) << l.error().message();
  int port = *SocketLocalPort(l->get());
  UniqueFd c(test::ConnectLoopback(port));  // IPv4 loopback reaches the dual-stack listener
  EXPECT_TRUE(c.valid());
}

// A child process that holds a listener until its pipe closes.
struct ListeningChild {
  pid_t pid = -1;
  int port = 0;
  int release_fd = -1;
  // Closing the pipe ends the child's read, and the kill covers a child that has not left yet.
  // waitpid then removes the zombie. The test for pid > 0 matters because kill with -1 would
  // signal every process the user may signal.
  ~ListeningChild() {
    if (release_fd >= 0) close(release_fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Fills the caller's object step by step, so its destructor still cleans up when an ASSERT returns
// halfway.
void StartListeningChild(ListeningChild& child) {
  auto l = ListenTcpReusePort("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  child.port = *SocketLocalPort(l->get());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    // The child drops its own copy of the write end. Otherwise its read would not see the end of
    // the pipe when the parent closes the other copy.
    close(p[1]);
    char b;
    (void)!read(p[0], &b, 1);
    _exit(0);
  }
  close(p[0]);
  child.release_fd = p[1];
  l->reset();  // only the child holds the listener now
}

TEST(FindPidListeningOnPort, ReportsTheListenerNotAConnectedClient) {
  ListeningChild child;
  StartListeningChild(child);
  // This process holds a connected socket whose remote port is the child's port,
  // and its id is lower than the child's: it must still not be reported.
  UniqueFd client(test::ConnectLoopback(child.port));
  ASSERT_TRUE(client.valid());
  auto pid = FindPidListeningOnPort(child.port);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(*pid, child.pid);
}

TEST(FindPidListeningOnPort, NoneForAFreePortOrBadInput) {
  int port = test::FreeTcpPort();
  EXPECT_FALSE(FindPidListeningOnPort(port).has_value());
  // 0 and 70000 are outside the range a listener can have, and the call below gives a process
  // directory that does not exist. These cases yield no pid rather than an error.
  EXPECT_FALSE(FindPidListeningOnPort(0).has_value());
  EXPECT_FALSE(FindPidListeningOnPort(70000).has_value());
  TempDir tmp;
  EXPECT_FALSE(FindPidListeningOnPort(80, tmp.File("no-proc")).has_value());
}

// The lookup goes from a table row to its inode, and from there to the process with a matching
// socket:[inode] link. State 0A is listening and 01 is connected. For port 80, row 0 has it as the
// remote port and row 1 is connected, so only inode 444 in tcp6 counts, which leads to process 30.
TEST(FindPidListeningOnPort, FixtureTablesOnlyListenStateOnLocalPort) {
  TempDir tmp;
  const std::string hdr =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Port 8080 = 0x1F90, port 80 = 0x0050.
  ASSERT_TRUE(test::WriteFile(
      tmp.File("net/tcp"),
      hdr + "   0: 0100007F:C350 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000 0 111 1\n"
            "   1: 0100007F:0050 0100007F:C351 01 00000000:00000000 00:00000000 00000000  1000 0 222 1\n"
            "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 333 1\n"));
  ASSERT_TRUE(test::WriteFile(
      tmp.File("net/tcp6"), hdr +
                                "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
                                "00000000:00000000 00:00000000 00000000  1000 0 444 1\n"));
  // Builds pid/fd/number as a link whose target need not exist, since a symbolic link may point to
  // nothing.
  auto link = [&](const std::string& pid, const std::string& fd, const std::string& target) {
    fs::create_directories(tmp.File(pid + "/fd"));
    fs::create_symlink(target, tmp.File(pid + "/fd/" + fd));
  };
  link("10", "3", "socket:[111]");  // client with remote port 80
  link("20", "4", "socket:[222]");  // connected socket on local port 80
  link("30", "5", "socket:[444]");  // IPv6 listener on 80
  link("30", "6", "/dev/null");
  link("40", "3", "socket:[333]");  // listener on 8080
  EXPECT_EQ(FindPidListeningOnPort(80, tmp.path()), 30);
  EXPECT_EQ(FindPidListeningOnPort(8080, tmp.path()), 40);
  // 50000 is C350, the local port of row 0, but that socket is connected and not listening.
  EXPECT_FALSE(FindPidListeningOnPort(50000, tmp.path()).has_value());
}

TEST(SignalProcess, DeliversAndReportsFailures) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child waits here for the signal. If SIGTERM comes before pause is reached, its default
    // action ends the child just the same.
    pause();
    _exit(0);
  }
  ASSERT_TRUE(SignalProcess(pid, SIGTERM));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  auto gone = SignalProcess(pid, SIGHUP);  // reaped: no such process any more
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            fmt::format("failed to send signal hangup to process {}: process already finished", pid));
  // kill would take 0 as the caller's process group and -1 as every process it may signal, so both
  // have to be refused before that call.
  for (int bad : {0, -1}) {
    auto r = SignalProcess(bad, SIGTERM);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("failed to find process {}: invalid process id", bad));
  }
  EXPECT_EQ(SignalDescription(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
}

// Waits at most five seconds. The marker texts in angle brackets make a timeout or a failed read
// visible in the comparison.
std::string ReceiveDatagram(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "<nothing>";
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifySystemd, DeliversToPathAndAbstractSockets) {
  {
    // Without the variable there is no service manager to tell, and that counts as success.
    EnvGuard g("NOTIFY_SOCKET", nullptr);
    EXPECT_TRUE(NotifySystemd("READY=1"));
  }
  TempDir tmp;
  std::string path = tmp.File("notify.sock");
  UniqueFd srv(socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(srv.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    EnvGuard g("NOTIFY_SOCKET", path.c_str());
    ASSERT_TRUE(NotifySystemd("READY=1\nMAINPID=4242"));
    EXPECT_EQ(ReceiveDatagram(srv.get()), "READY=1\nMAINPID=4242");
  }

  // Abstract names have no file and are shared by processes outside this test, so a fresh id
  // avoids a clash with a parallel run.
  std::string name = "tolvu-test-" + NewId();
  UniqueFd abs(socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un b{};
  b.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which marks an abstract name. The length ends right
  // after the name, because trailing zeros would count as part of it.
  std::memcpy(b.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(abs.get(), reinterpret_cast<sockaddr*>(&b), len), 0);
  {
    // The "@" in the variable stands for that leading zero byte.
    std::string env = "@" + name;
    EnvGuard g("NOTIFY_SOCKET", env.c_str());
    ASSERT_TRUE(NotifySystemd("STOPPING=1"));
    EXPECT_EQ(ReceiveDatagram(abs.get()), "STOPPING=1");
  }
  {
    // Nothing was bound at this path, so the connect fails and its error text has to name the
    // path.
    std::string missing = tmp.File("nobody.sock");
    EnvGuard g("NOTIFY_SOCKET", missing.c_str());
    auto r = NotifySystemd("READY=1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dial unixgram " + missing + ": connect: no such file or directory");
  }
}

}  // namespace
}  // namespace tolvu
