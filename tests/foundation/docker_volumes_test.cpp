// Docker volume commands against a real engine (the private one scripts/test
// starts), their exact argument lists, and directory usage against du.
#include "foundation/docker_volumes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "foundation/ids.hpp"
#include "foundation/subprocess.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of stand-in programs put first on PATH.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.path() + ":/usr/bin:/bin") {}
  void Add(const std::string& name, const std::string& body) {
    ASSERT_TRUE(test::WriteFile(dir_.File(name), "#!/bin/sh\n" + body, 0755));
  }
  // Only the fake tools (and the shell they run with) are found.
  void Only() { setenv("PATH", dir_.path().c_str(), 1); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

std::string UniqueVolumeName() { return "tolvu-test-" + NewId().substr(0, 8); }

class DockerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("TOLVU_TEST_DOCKER_HOST");
    if (!host || !*host) {
      // Left out on purpose: a skip even where peers are required.
      if (const char* no = std::getenv("TOLVU_TEST_NO_DOCKER"); no && *no)
        GTEST_SKIP() << "Docker engine left out: TOLVU_TEST_NO_DOCKER is set";
      TOLVU_MISSING_PEER() << "no Docker engine: TOLVU_TEST_DOCKER_HOST is not set (scripts/test starts a private "
                              "one; its output says why it could not)";
    }
    env_.emplace("DOCKER_HOST", host);
  }
  void TearDown() override {
    for (const auto& v : created_) (void)RemoveDockerVolume(v, true);
  }
  std::string NewVolume() {
    created_.push_back(UniqueVolumeName());
    return created_.back();
  }
  std::set<std::string> VolumeList() {
    auto r = RunCommandChecked({"docker", "volume", "ls", "--format", "{{.Name}}"});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::set<std::string> out;
    if (!r) return out;
    std::string line;
    for (char c : r->out) {
      if (c == '\n') {
        if (!line.empty()) out.insert(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }

  std::optional<ScopedEnv> env_;
  std::vector<std::string> created_;
};

TEST_F(DockerEngineTest, CreateMountpointRemove) {
  std::string name = NewVolume();
  ASSERT_TRUE(CreateDockerVolume(name)) << name;
  EXPECT_TRUE(VolumeList().contains(name));

  auto mp = GetDockerVolumeMountpoint(name);
  ASSERT_TRUE(mp) << mp.error().message();
  EXPECT_TRUE(mp->starts_with("/")) << *mp;
  EXPECT_TRUE(mp->ends_with("/volumes/" + name + "/_data")) << *mp;
  EXPECT_TRUE(fs::is_directory(*mp)) << *mp;
  ASSERT_TRUE(test::WriteFile(*mp + "/hello.txt", std::string(10000, 'h')));
  auto usage = GetDirectoryUsage(*mp);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_GE(*usage, 10000);

  ASSERT_TRUE(RemoveDockerVolume(name));
  EXPECT_FALSE(VolumeList().contains(name));
  auto gone = GetDockerVolumeMountpoint(name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("failed to inspect volume " + name + ": exit status 1"))
      << gone.error().message();
  auto again = RemoveDockerVolume(name);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("failed to remove volume " + name + ": exit status 1"))
      << again.error().message();
  EXPECT_TRUE(RemoveDockerVolume(name, true));  // -f: a missing volume is no error
}

TEST_F(DockerEngineTest, DriverAndOptionsReachTheEngine) {
  std::string name = NewVolume();
  ASSERT_TRUE(CreateDockerVolume(name, "local", {{"type", "tmpfs"}, {"device", "tmpfs"}, {"o", "size=1m,uid=1000"}}));
  auto r = RunCommandChecked({"docker", "volume", "inspect", "--format", "{{.Driver}} {{json .Options}}", name});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "local {\"device\":\"tmpfs\",\"o\":\"size=1m,uid=1000\",\"type\":\"tmpfs\"}\n");
}

TEST_F(DockerEngineTest, RefusedNamesNeverReachTheEngine) {
  // Other tests create their own "tolvu-test-" volumes on the same engine meanwhile.
  auto others = [this] {
    auto all = VolumeList();
    std::erase_if(all, [](const std::string& v) { return v.starts_with("tolvu-test-"); });
    return all;
  };
  auto before = others();
  for (std::string bad : {"-f", "--help", "a b", "x;touch y", "../up", "", "name/with/slash", "tab\tname"}) {
    auto r = CreateDockerVolume(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid volume name: " + bad);
    EXPECT_FALSE(RemoveDockerVolume(bad, true));
    EXPECT_FALSE(GetDockerVolumeMountpoint(bad));
  }
  EXPECT_EQ(others(), before);
}

TEST(DockerVolumes, ExactArgumentLists) {
  FakeTools tools;
  std::string log = tools.File("argv.log");
  tools.Add("docker", "for a in \"$@\"; do printf '%s|' \"$a\" >>'" + log + "'; done; echo >>'" + log + "'\n");
  ASSERT_TRUE(CreateDockerVolume("data.v1"));
  ASSERT_TRUE(CreateDockerVolume("data_v2", "local", {{"type", "none"}, {"o", "bind x"}, {"device", "-/odd"}}));
  ASSERT_TRUE(RemoveDockerVolume("data.v1"));
  ASSERT_TRUE(RemoveDockerVolume("data.v1", true));
  EXPECT_EQ(test::ReadFile(log),
            "volume|create|--name|data.v1|\n"
            "volume|create|--name|data_v2|--driver|local|--opt|device=-/odd|--opt|o=bind x|--opt|type=none|\n"
            "volume|rm|data.v1|\n"
            "volume|rm|-f|data.v1|\n");

  fs::remove(log);
  for (std::string bad : {"-rf", "$(id)", "a\nb"}) {
    EXPECT_FALSE(CreateDockerVolume(bad));
    EXPECT_FALSE(RemoveDockerVolume(bad));
    EXPECT_FALSE(GetDockerVolumeMountpoint(bad));
  }
  EXPECT_EQ(CreateDockerVolume("ok", "--privileged").error().message(), "invalid volume driver: --privileged");
  EXPECT_EQ(CreateDockerVolume("ok", "", {{"a=b", "c"}}).error().message(), "invalid volume option: a=b");
  EXPECT_FALSE(fs::exists(log)) << test::ReadFile(log);  // docker never ran
}

TEST(DockerVolumes, InspectOutputAndFailures) {
  FakeTools tools;
  tools.Add("docker",
            "case \"$3\" in\n"
            "  --format) if [ \"$5\" = blank ]; then printf '  \\n\\t'; else printf ' "
            "/var/lib/docker/volumes/%s/_data\\n' \"$5\"; fi ;;\n"
            "  *) echo \"Error: boom on $4\" >&2; exit 3 ;;\n"
            "esac\n");
  auto mp = GetDockerVolumeMountpoint("v9");
  ASSERT_TRUE(mp) << mp.error().message();
  EXPECT_EQ(*mp, "/var/lib/docker/volumes/v9/_data");
  auto blank = GetDockerVolumeMountpoint("blank");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "volume blank has no mountpoint");
  auto failed = CreateDockerVolume("v9");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to create volume v9: exit status 3: Error: boom on v9");

  tools.Only();
  fs::remove(tools.File("docker"));
  auto missing = RemoveDockerVolume("v9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to remove volume v9: ")) << missing.error().message();
}

// Apparent size of a tree as du -b counts it: every inode once (hard links
// once), directories and symlinks by their own size.
int64_t ApparentSize(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  int64_t total = 0;
  auto add = [&](const std::string& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    total += st.st_size;
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return total;
}

void MakeFixtureTree(const TempDir& tmp) {
  ASSERT_TRUE(test::WriteFile(tmp.File("tree/a.bin"), std::string(12345, 'a')));
  ASSERT_TRUE(test::WriteFile(tmp.File("tree/sub/b.bin"), std::string(70000, 'b')));
  ASSERT_TRUE(test::WriteFile(tmp.File("tree/sub/deeper/c.txt"), "c"));
  ASSERT_TRUE(test::WriteFile(tmp.File("tree/empty.txt"), ""));
  fs::create_directories(tmp.File("tree/emptydir"));
  fs::create_hard_link(tmp.File("tree/sub/b.bin"), tmp.File("tree/b-again.bin"));
  fs::create_symlink("sub/deeper/c.txt", tmp.File("tree/link"));
}

TEST(DirectoryUsage, MatchesDuOnAFixtureTree) {
  if (!test::HaveProgram("du")) TOLVU_MISSING_PEER() << "du is not installed";
  TempDir tmp;
  MakeFixtureTree(tmp);
  auto usage = GetDirectoryUsage(tmp.File("tree"));
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(*usage, ApparentSize(tmp.File("tree")));
  auto du = test::RunChild({"du", "-sb", tmp.File("tree")});
  ASSERT_EQ(du.exit_code, 0);
  EXPECT_EQ(std::to_string(*usage), du.out.substr(0, du.out.find('\t')));

  // A relative directory whose name begins with "-" is a path, not an option.
  auto old = fs::current_path();
  fs::current_path(tmp.path());
  fs::rename(tmp.File("tree"), tmp.File("-s"));
  auto dashed = GetDirectoryUsage("-s");
  fs::current_path(old);
  ASSERT_TRUE(dashed) << dashed.error().message();
  EXPECT_EQ(*dashed, *usage);
}

TEST(DirectoryUsage, FallsBackInOrder) {
  TempDir tmp;
  MakeFixtureTree(tmp);
  std::string dir = tmp.File("tree");
  {
    FakeTools tools;  // diskus answers with a bare integer: taken as it is
    tools.Add("diskus", "echo 424242\n");
    EXPECT_EQ(*GetDirectoryUsage(dir), 424242);
  }
  {
    FakeTools tools;  // human-readable diskus is no answer: the real du -sb is used
    tools.Add("diskus", "echo '1.21 MB (1,210,000 bytes)'\n");
    EXPECT_EQ(*GetDirectoryUsage(dir), ApparentSize(dir));
  }
  {
    FakeTools tools;  // no diskus; a du without -b: du -s blocks times 1024
    std::string log = tools.File("du.log");
    tools.Add("diskus", "exit 1\n");
    tools.Add("du", "echo \"$@\" >>'" + log +
                        "'\n"
                        "if [ \"$1\" = -sb ]; then echo \"du: invalid option -- 'b'\" >&2; exit 1; fi\n"
                        "printf '8\\t%s\\n' \"$2\"\n");
    tools.Only();
    EXPECT_EQ(*GetDirectoryUsage(dir), 8192);
    EXPECT_EQ(test::ReadFile(log), "-sb " + dir + "\n-s " + dir + "\n");
  }
  {
    FakeTools tools;  // nothing answers
    tools.Add("diskus", "echo\n");
    tools.Add("du", "echo 'no numbers here'\n");
    tools.Only();
    auto r = GetDirectoryUsage(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to get directory usage for " + dir);
  }
}

}  // namespace
}  // namespace tolvu
