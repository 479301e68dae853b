#include "models/repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/cron.hpp"
#include "models/dns.hpp"
#include "models/network.hpp"
#include "models/proxy.hpp"
#include "models/serverlet.hpp"
#include "models/volume.hpp"
#include "models_test_env.hpp"
#include "tests/store/db_test_util.hpp"

namespace tolvu::models {
namespace {

// A record whose hooks fail on demand.
class Hooked : public Record<Hooked> {
 public:
  static constexpr std::string_view kSchemaName = "Hooked";
  std::string name;
  bool fail_before = false;
  bool fail_after = false;

  static const FieldTable<Hooked>& Fields() {
    static const FieldTable<Hooked> t = WithBaseFields<Hooked>({MakeField<Hooked, &Hooked::name>("name", "Name")});
    return t;
  }
  KeyPath KeyParts() const { return {{"/hooked/", name, "name"}}; }
  Status BeforeCreate() {
    if (fail_before) return Fail("before refused");
    return BaseModel::BeforeCreate();
  }
  Status AfterCreate() { return fail_after ? Fail("after refused") : Ok(); }
};

class RepositoryTest : public store::testing::DatabaseFixture {
 protected:
  store::Database& db() { return *db_; }
};

TEST_F(RepositoryTest, CreateGetUpdateDelete) {
  Repository<Proxy> repo(db());
  auto p = NewProxy("example.com", "http", "127.0.0.1:8080");
  ASSERT_TRUE(repo.Create(p));

  auto got = repo.Get("/proxies/example.com");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got->ToJsonText(), *p.ToJsonText());
  EXPECT_FALSE(got->HasDirtyFields());
  EXPECT_TRUE(*repo.Exists(p.Key()));
  EXPECT_EQ(*repo.GetTTL(p.Key()), 0);  // stored without expiry

  // Create over a live key fails and writes nothing.
  auto again = NewProxy("example.com", "tcp", "other");
  auto s = repo.Create(again);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "record already exists");
  EXPECT_TRUE(s.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_EQ(repo.Get(p)->type, "http");

  // Upsert replaces it.
  ASSERT_TRUE(repo.Upsert(again));
  EXPECT_EQ(repo.Get(p)->type, "tcp");

  // Update moves updatedAt, keeps createdAt and cleans the record.
  auto loaded = *repo.Get(p);
  loaded.updatedAt = *Time::ParseRfc3339("2020-01-01T00:00:00Z");
  loaded.target = "new";
  loaded.MarkDirty("Target");
  Time before = Time::Now();
  ASSERT_TRUE(repo.Update(loaded));
  EXPECT_FALSE(loaded.HasDirtyFields());
  auto updated = *repo.Get(p);
  EXPECT_EQ(updated.target, "new");
  EXPECT_GE(updated.updatedAt, before);
  EXPECT_EQ(updated.createdAt, loaded.createdAt);

  ASSERT_TRUE(repo.Delete(p));
  auto gone = repo.Get(p);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "record not found");
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(*repo.Exists(p.Key()));
  EXPECT_TRUE(repo.Delete("/proxies/never-there"));  // a missing key is no error
}

TEST_F(RepositoryTest, UpdateOfMissingRecordRunsNoHook) {
  Repository<Network> repo(db());
  auto n = NewNetwork("net");
  Time stamp = n.updatedAt;
  auto s = repo.Update(n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "record not found");
  EXPECT_EQ(n.updatedAt, stamp);
  EXPECT_FALSE(*repo.Exists(n.Key()));
}

TEST_F(RepositoryTest, UpsertOfLoadedRecordKeepsStoredTimes) {
  Repository<Network> repo(db());
  auto n = NewNetwork("net");
  n.createdAt = *Time::ParseRfc3339("2021-01-01T00:00:00Z");
  n.updatedAt = *Time::ParseRfc3339("2021-06-01T00:00:00Z");
  ASSERT_TRUE(repo.Create(n));
  auto loaded = *repo.Get(n.Key());
  loaded.name = "renamed";
  ASSERT_TRUE(repo.Upsert(loaded));
  auto back = *repo.Get(n.Key());
  EXPECT_EQ(back.name, "renamed");
  EXPECT_EQ(back.createdAt, n.createdAt);
  EXPECT_EQ(back.updatedAt, n.updatedAt);
}

TEST_F(RepositoryTest, DeletedExpiredAndDamagedValues) {
  Repository<Network> repo(db());
  ASSERT_TRUE(db().Set("/networks/deleted", R"({"id":"deleted","name":"a"})"));
  ASSERT_TRUE(db().Delete("/networks/deleted"));
  // Expired a second ago, as a replicated change can arrive. The database's
  // clock stands still at the fixture's start, so "ago" is measured on it.
  store::BatchOperation expired{"/networks/expiring",
                                R"({"id":"expiring","name":"b"})",
                                clock_.Now(),
                                "beta",
                                "set",
                                clock_.Now().Add(-std::chrono::seconds(1))};
  ASSERT_EQ(*db().BatchSet(std::span(&expired, 1)), 1);
  ASSERT_TRUE(db().Set("/networks/damaged", R"({"name":42})"));
  ASSERT_TRUE(db().Set("/networks/garbage", "not json"));
  auto good = NewNetwork("good");
  ASSERT_TRUE(repo.Create(good));

  for (const char* key : {"/networks/deleted", "/networks/expiring", "/networks/absent"}) {
    auto r = repo.Get(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "record not found") << key;
  }
  EXPECT_EQ(*repo.GetTTL("/networks/expiring"), -1);
  auto damaged = repo.Get("/networks/damaged");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), R"(failed to unmarshal model: field "name": expected a string, got an integer)");
  EXPECT_EQ(repo.Get("/networks/garbage").error().message().rfind("failed to unmarshal model: ", 0), 0u);

  auto listed = repo.List("/networks/");
  ASSERT_TRUE(listed);
  // Damaged values are skipped, deleted and expired ones never seen.
  std::vector<std::string> names;
  for (const auto& n : *listed) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"good"}));
  std::vector<std::string> want = {"/networks/damaged", "/networks/garbage", good.Key()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*repo.Keys("/networks/"), want);
}

TEST_F(RepositoryTest, ListAndKeysReachOneSegment) {
  Repository<Serverlet> serverlets(db());
  Repository<ServerletInstance> instances(db());
  auto a = NewServerlet("a", 1, 1, "img", 0, 1);
  auto b = NewServerlet("b", 1, 1, "img", 0, 1);
  ASSERT_TRUE(serverlets.Create(a));
  ASSERT_TRUE(serverlets.Create(b));
  auto i1 = NewServerletInstance(a.id, "img", "srv", "", 1, 1, {});
  auto i2 = NewServerletInstance(a.id, "img", "srv", "", 1, 1, {});
  auto other = NewServerletInstance(b.id, "img", "srv", "", 1, 1, {});
  for (auto* i : {&i1, &i2, &other}) ASSERT_TRUE(instances.Create(*i));

  auto top = serverlets.List("/serverlets/");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 2u);  // the instances lie deeper
  auto keys = serverlets.Keys("/serverlets");
  ASSERT_TRUE(keys);
  std::vector<std::string> want = {a.Key(), b.Key()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*keys, want);

  auto of_a = instances.List("/serverlets/" + a.id + "/instances/");
  ASSERT_TRUE(of_a);
  ASSERT_EQ(of_a->size(), 2u);
  EXPECT_LT((*of_a)[0].Key(), (*of_a)[1].Key());  // key order
  for (const auto& i : *of_a) EXPECT_EQ(i.serverletId, a.id);

  EXPECT_TRUE(instances.List("/serverlets/none/instances/")->empty());
}

// A prefix is literal: glob characters in an identity select no other parents.
TEST_F(RepositoryTest, ListTakesThePrefixLiterally) {
  Repository<DnsRecord> records(db());
  for (const char* zone :
       {"*.example.com", "a.example.com", "b.example.com", "{a,b}.example.com", "[ab].example.com"}) {
    auto r = NewDnsRecord(zone, std::string("www-") + zone, "A", "192.0.2.1", 60);
    ASSERT_TRUE(records.Create(r)) << zone;
  }
  struct Case {
    std::string zone;
    std::vector<std::string> names;
  } cases[] = {{"*.example.com", {"www-*.example.com"}},
               {"a.example.com", {"www-a.example.com"}},
               {"?.example.com", {}},
               {"{a,b}.example.com", {"www-{a,b}.example.com"}},
               {"[ab].example.com", {"www-[ab].example.com"}},
               {"*", {}}};
  for (const auto& c : cases) {
    auto listed = records.List("/dns/" + c.zone + "/records/");
    ASSERT_TRUE(listed) << c.zone;
    std::vector<std::string> names;
    for (const auto& r : *listed) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.zone;
    auto keys = records.Keys("/dns/" + c.zone + "/records");
    ASSERT_TRUE(keys) << c.zone;
    EXPECT_EQ(keys->size(), c.names.size()) << c.zone;
  }
}

TEST_F(RepositoryTest, EmptyKeysAndPrefixes) {
  Repository<Network> repo(db());
  struct Case {
    std::string name;
    Error error;
    std::string want;
  } cases[] = {
      {"List", repo.List("").error(), "prefix cannot be empty"},
      {"Keys", repo.Keys("").error(), "prefix cannot be empty"},
      {"Get", repo.Get("").error(), "key cannot be empty"},
      {"Exists", repo.Exists("").error(), "key cannot be empty"},
      {"GetTTL", repo.GetTTL("").error(), "key cannot be empty"},
      {"Delete", repo.Delete("").error(), "key or instance cannot be nil or empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want) << c.name;
}

TEST_F(RepositoryTest, IdentityIsFilledBeforeTheKeyAndEmptyIdentityRefused) {
  // A record made from a map without an id gets one before its key is taken.
  Repository<Network> networks(db());
  auto n = networks.New(Json{{"name", "from-map"}});
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->id.empty());
  ASSERT_TRUE(networks.Create(*n));
  EXPECT_FALSE(n->id.empty());
  EXPECT_EQ(networks.Get("/networks/" + n->id)->name, "from-map");
  EXPECT_FALSE(*networks.Exists("/networks/"));

  // Identity segments other than the id must be given by the caller.
  Repository<Volume> volumes(db());
  auto v = volumes.New(Json{{"type", "local"}, {"sizeGb", 10.0}});
  ASSERT_TRUE(v);
  auto s = volumes.Create(*v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(cannot build the key "/volumes/": name is empty)");
  EXPECT_TRUE(volumes.Keys("/volumes/")->empty());

  Repository<CronExecution> executions(db());
  CronExecution orphan;
  ASSERT_FALSE(executions.Upsert(orphan));
  EXPECT_FALSE(executions.Delete(orphan));
  EXPECT_TRUE(db().Keys("/crons/**")->empty());

  // An update never invents an id.
  Network blank;
  blank.name = "x";
  auto u = networks.Update(blank);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), R"(cannot build the key "/networks/": id is empty)");
}

TEST_F(RepositoryTest, NewDecodesWithoutHooks) {
  Repository<Volume> repo(db());
  auto v = repo.New(Json{{"name", "data"}, {"type", nullptr}, {"sizeGb", nullptr}});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "data");
  EXPECT_TRUE(v->id.empty());
  EXPECT_TRUE(v->createdAt.IsZero());
  EXPECT_FALSE(*repo.Exists("/volumes/data"));

  auto bad = repo.New(Json{{"sizeGb", "ten"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(failed to create model from data: field "sizeGb": expected an integer, got a string)");

  // Two volumes of one name are one record.
  auto first = *repo.New(Json{{"name", "same"}, {"type", "a"}});
  auto second = *repo.New(Json{{"name", "same"}, {"type", "b"}});
  ASSERT_TRUE(repo.Create(first));
  EXPECT_FALSE(repo.Create(second));
  ASSERT_TRUE(repo.Save(second));
  auto back = *repo.Get("/volumes/same");
  EXPECT_EQ(back.type, "b");
  EXPECT_EQ(back.sizeGb, 0);
}

TEST_F(RepositoryTest, HookAndDatabaseFailures) {
  Repository<Hooked> repo(db());
  Hooked h;
  h.name = "a";
  h.fail_before = true;
  auto s = repo.Create(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "before refused");
  EXPECT_FALSE(*repo.Exists("/hooked/a"));

  h.fail_before = false;
  h.fail_after = true;
  s = repo.Upsert(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "after refused");
  EXPECT_TRUE(*repo.Exists("/hooked/a"));  // the value stays written

  ASSERT_TRUE(db().Close());
  s = repo.Create(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to check record existence: ", 0), 0u) << s.error().message();
  auto listed = repo.List("/hooked/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("failed to list records with prefix /hooked/: ", 0), 0u);
  auto keys = repo.Keys("/hooked/");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message().rfind("failed to list keys with prefix /hooked/: ", 0), 0u);
}

TEST_F(RepositoryTest, ConcurrentCreatesOfOneKeyLetOneWin) {
  Repository<Proxy> repo(db());
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Repository<Proxy> mine(db());
      auto p = NewProxy("race.example.com", "http", "t" + std::to_string(i));
      auto s = mine.Create(p);
      if (s)
        ++ok;
      else if (s.error().Is(ErrorKind::kAlreadyExists))
        ++exists;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), kThreads - 1);
  EXPECT_TRUE(repo.Get("/proxies/race.example.com"));
}

}  // namespace
}  // namespace tolvu::models
