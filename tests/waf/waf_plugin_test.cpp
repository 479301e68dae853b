/*
 * Drives WafPlugin through Start and Stop and watches what callers can see: the log lines, the
 * engine and the checker in the process-wide slot. The slot is shared by the tests in this
 * process, so a test that starts the plugin also stops it.
 */
#include "plugins/waf/waf_plugin.hpp"

#include <gtest/gtest.h>

#include "proxy/waf_checker.hpp"
#include "store/database.hpp"
#include "tests/mesh/mesh_log_capture.hpp"

namespace tolvu::plugins::waf {
namespace {

using mesh::test::LogCapture;

mesh::IpAddr Ip(std::string_view s) { return mesh::IpAddr::Parse(s).value(); }

// Blocking is switched on here to show that the enabled flag decides first: no engine is made and
// the slot stays empty.
TEST(WafPlugin, DisabledDoesNothing) {
  ConfigData c;
  c.waf.enabled = false;
  c.waf.blockingEnabled = true;
  WafPlugin p;
  LogCapture cap("debug");
  EXPECT_FALSE(p.Start(c, {}));
  EXPECT_NE(cap.Take().find("waf: plugin is disabled in config"), std::string::npos);
  EXPECT_EQ(p.engine(), nullptr);
  EXPECT_EQ(proxy::WafCheckerSlot::Process().Load(), nullptr);
}

TEST(WafPlugin, PublishesTheCheckLastAndEmptiesTheSlotOnStop) {
  ConfigData c;
  c.waf.enabled = true;
  c.waf.blockingEnabled = true;
  c.waf.allowlist = {"192.0.2.0/24", "bad entry", "2001:db8::5"};
  WafPlugin p;
  LogCapture cap("info");
  // A getter that yields no database does not stop the plugin from starting; the log line below
  // still reports 125 rules.
  ASSERT_TRUE(p.Start(c, [] { return std::shared_ptr<store::Database>(); }));
  std::string out = cap.Take();
  EXPECT_NE(out.find("waf: ignoring invalid allowlist entry \"bad entry\""), std::string::npos) << out;
  EXPECT_NE(out.find("waf: started in blocking mode with 125 rules (4 inline), 2 allowlist prefixes"),
            std::string::npos)
      << out;
  auto checker = proxy::WafCheckerSlot::Process().Load();
  ASSERT_NE(checker, nullptr);
  auto v = checker->Check(Ip("203.0.113.4"), "GET", "h", "/", "x=<script>", "");
  EXPECT_EQ(v.action, 2);
  EXPECT_EQ(v.description, "Inline script tag injection");
  EXPECT_FALSE(checker->Check(Ip("192.0.2.9"), "GET", "h", "/", "x=<script>", "").Blocks());
  EXPECT_EQ(p.engine()->SampleEvery(), 1);

  p.Stop();
  EXPECT_EQ(proxy::WafCheckerSlot::Process().Load(), nullptr);
  p.Stop();  // a second stop is harmless
}

TEST(WafPlugin, DefaultsForZeroSettingsAndDetectOnly) {
  ConfigData c;
  c.waf.enabled = true;
  c.waf.maxBlockEntries = -3;
  c.waf.scanSampleThreshold = 0;
  WafPlugin p;
  ASSERT_TRUE(p.Start(c, {}));
  // A negative limit of -3 gives way to the default capacity of 100000 and is not used as a size.
  EXPECT_EQ(p.engine()->blocklist().capacity(), 100000);
  EXPECT_FALSE(p.engine()->BlockingEnabled());
  EXPECT_FALSE(p.engine()->Check(Ip("203.0.113.4"), "GET", "h", "/", "x=<script>", "").Blocks());
  p.Stop();
}

}  // namespace
}  // namespace tolvu::plugins::waf
