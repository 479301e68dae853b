/*
 * Checks the behaviour that stored records share, using Network, Volume and Cert as samples:
 * filling ids and times before a write, the JSON text of empty values, and the tracking of changed
 * fields. Tracking has two parts, a set of marked field names and a snapshot of the last clean
 * state. Setting a member does not mark it; the caller or a helper such as SetFailed does that.
 * The last test covers key building from path segments.
 */
#include "models/base_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "models/cert.hpp"
#include "models/network.hpp"
#include "models/volume.hpp"
#include "models_test_env.hpp"

namespace tolvu::models {
namespace {

// kT1 lies half a second before kT2, and its fraction also shows how part seconds are written.
const Time kT1 = *Time::ParseRfc3339("2024-05-06T07:08:09.5Z");
const Time kT2 = *Time::ParseRfc3339("2024-05-06T07:08:10Z");

TEST(BaseModel, BeforeCreateFillsOnlyWhatIsMissing) {
  Network full;
  full.id = "keep";
  full.createdAt = kT1;
  full.updatedAt = kT2;
  ASSERT_TRUE(full.BeforeCreate());
  EXPECT_EQ(full.id, "keep");
  EXPECT_EQ(full.createdAt, kT1);
  EXPECT_EQ(full.updatedAt, kT2);

  Network only_id;
  only_id.id = "given";
  // Taken before the call, so the new times can be bounded from below without knowing the exact
  // clock value.
  Time before = Time::Now();
  ASSERT_TRUE(only_id.BeforeCreate());
  EXPECT_EQ(only_id.id, "given");
  EXPECT_GE(only_id.createdAt, before);
  EXPECT_GE(only_id.updatedAt, only_id.createdAt);

  Network empty;
  ASSERT_TRUE(empty.BeforeCreate());
  EXPECT_EQ(empty.id.size(), 36u);
  EXPECT_FALSE(empty.createdAt.IsZero());
}

TEST(BaseModel, BeforeUpdateAlwaysMovesUpdatedAt) {
  Network n;
  n.updatedAt = kT1;
  Time before = Time::Now();
  ASSERT_TRUE(n.BeforeUpdate());
  EXPECT_GE(n.updatedAt, before);
}

TEST(BaseModel, EmptyIdIsLeftOutAndZeroTimesWritten) {
  Network n;
  n.name = "net";
  // The whole text is compared, which pins the key order as well: id and times first, then the
  // record's own fields. An unset time is written as year 1, while an empty id leaves no key.
  EXPECT_EQ(*n.ToJsonText(), R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","name":"net"})");
  n.id = "x";
  n.createdAt = kT1;
  EXPECT_EQ(*n.ToJsonText(),
            R"({"id":"x","createdAt":"2024-05-06T07:08:09.5Z","updatedAt":"0001-01-01T00:00:00Z","name":"net"})");
}

TEST(BaseModel, DirtyTracking) {
  Volume v;
  EXPECT_FALSE(v.HasDirtyFields());
  EXPECT_TRUE(v.GetDirtyFields().empty());
  EXPECT_TRUE(v.GetDirtyFieldsWithValues().empty());
  EXPECT_FALSE(v.IsDirty("Type"));

  // Decoding also takes the snapshot, so "local" and 5 become the old values reported below.
  ASSERT_TRUE(v.FromJsonText(R"({"name":"data","type":"local","sizeGb":5})"));
  v.type = "nfs";
  v.sizeGb = 20;
  v.MarkDirty("Type");
  // Marking a field twice keeps one entry, as the list of names shows.
  v.MarkDirty("Type");
  v.MarkDirty("SizeGB");
  v.MarkDirty("sizeGb");  // a JSON key, not a field name
  auto names = v.GetDirtyFields();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SizeGB", "Type", "sizeGb"}));
  EXPECT_TRUE(v.IsDirty("Type"));

  auto values = v.GetDirtyFieldsWithValues();
  // Three names are marked but two have values: "sizeGb" matches no field name, so it stays in the
  // set and is skipped here.
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values["Type"], (std::map<std::string, std::string>{{"old", "local"}, {"new", "nfs"}}));
  EXPECT_EQ(values["SizeGB"], (std::map<std::string, std::string>{{"old", "5"}, {"new", "20"}}));
  EXPECT_FALSE(values.contains("sizeGb"));

  v.MarkClean();
  EXPECT_FALSE(v.HasDirtyFields());
  EXPECT_TRUE(v.GetDirtyFieldsWithValues().empty());
  // The new snapshot is the "old" side from now on.
  v.type = "tmpfs";
  v.MarkDirty("Type");
  EXPECT_EQ(v.GetDirtyFieldsWithValues()["Type"]["old"], "nfs");
  v.ClearDirtyFields();
  EXPECT_FALSE(v.IsDirty("Type"));
}

TEST(BaseModel, DirtyFieldWithoutSnapshotHasEmptyOld) {
  Volume v;  // never cleaned: no snapshot yet
  v.name = "n";
  v.MarkDirty("Name");
  EXPECT_EQ(v.GetDirtyFieldsWithValues()["Name"], (std::map<std::string, std::string>{{"old", ""}, {"new", "n"}}));
}

TEST(BaseModel, FromJSONFailureLeavesRecordAndTracking) {
  Volume v;
  v.name = "before";
  v.MarkDirty("Name");
  // In turn: broken syntax, a text that is not an object, a wrong type, a fraction for an integer,
  // and an unreadable time. After each one the old name and the dirty mark must still be there, so
  // decoding may not change the record before it has succeeded.
  for (const char* bad : {"{", "[1]", R"({"sizeGb":"ten"})", R"({"sizeGb":1.5})", R"({"createdAt":"yesterday"})"}) {
    auto s = v.FromJsonText(bad);
    EXPECT_FALSE(s) << bad;
    EXPECT_EQ(v.name, "before") << bad;
    EXPECT_TRUE(v.IsDirty("Name")) << bad;
  }
  auto s = v.FromJsonText(R"({"sizeGb":"ten"})");
  EXPECT_EQ(s.error().message(), R"(field "sizeGb": expected an integer, got a string)");
}

TEST(BaseModel, CertChangesMarkTheirFields) {
  auto c = NewCert("example.com", {}, "ec", "");
  // NewCert's own values become the baseline, so the lists below hold just what each call marks.
  c.MarkClean();
  c.SetFailed("timeout");
  auto names = c.GetDirtyFields();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CheckedAt", "Checks", "ErrorMessage", "State"}));
  auto values = c.GetDirtyFieldsWithValues();
  EXPECT_EQ(values["State"]["old"], "pending");
  EXPECT_EQ(values["State"]["new"], "failed");
  // The new record starts with no checks, and one failure raises the count to 1. Values are
  // reported as text, numbers included.
  EXPECT_EQ(values["Checks"]["new"], "1");

  c.MarkClean();
  c.SetActive("pub", "priv", "chain", kT2);
  names = c.GetDirtyFields();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CertChain", "ErrorMessage", "ExpiresAt", "IssuedAt", "PrivateKey",
                                             "PublicKey", "State"}));
  EXPECT_EQ(c.GetDirtyFieldsWithValues()["ExpiresAt"]["new"], "2024-05-06T07:08:10Z");

  c.MarkClean();
  c.UpdateChallenges("https://acme/order", {"https://acme/a"}, {"http-01"});
  // The two calls run without MarkClean between them, so their marks add up to one list.
  c.ClearChallengeInfo();
  names = c.GetDirtyFields();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ACMEAuthzURLs", "ACMEOrderURL", "ChallengeRecord", "ChallengeToken",
                                             "Challenges"}));
  // A list field is reported as JSON text. The value also shows that ClearChallengeInfo leaves the
  // authorization URLs in place.
  EXPECT_EQ(c.GetDirtyFieldsWithValues()["ACMEAuthzURLs"]["new"], R"(["https://acme/a"])");
}

TEST(KeyPath, EmptyIdentityIsRefused) {
  KeyPath ok{{"/crons/", "c1", "cronId"}, {"/executions/", "e1", "id"}};
  EXPECT_EQ(*ok.Checked(), "/crons/c1/executions/e1");
  KeyPath missing{{"/crons/", "", "cronId"}, {"/executions/", "e1", "id"}};
  // Text joins the segments even when one is empty; Checked refuses that and names the segment by
  // its third member, here cronId. Without the refusal the record would land under a key with a
  // double slash.
  EXPECT_EQ(missing.Text(), "/crons//executions/e1");
  ASSERT_FALSE(missing.Checked());
  EXPECT_EQ(missing.Checked().error().message(), R"(cannot build the key "/crons//executions/e1": cronId is empty)");
}

}  // namespace
}  // namespace tolvu::models
