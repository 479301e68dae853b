/*
 * Checks how page, offset and limit choose a slice of a list and how that slice is described in
 * words. One table drives the test: each row holds the inputs, the expected slice and PageInfo,
 * and the expected summary. For each row the loop builds a fresh list, runs Paginate over it and
 * compares the outcome, using the joined inputs as the failure label.
 */
#include "cli/paging.hpp"

#include <gtest/gtest.h>

namespace tolvu::cli {
namespace {

// Element i holds the number i, so first_item serves both as the expected value of the first
// element and as its index in the source list.
std::vector<JsonValue> Items(int n) {
  std::vector<JsonValue> v;
  for (int i = 0; i < n; ++i) v.emplace_back(i);
  return v;
}

TEST(Paging, Table) {
  struct Case {
    int total;
    int64_t page, offset, limit;
    int first_item;  // -1: none
    size_t count;
    PageInfo info;
    std::string summary;
  };
  // A positive page overrides offset, and a limit of 0 then becomes 50: page 3 with offset 50
  // starts at (3 - 1) * 50 = 100 and leaves 20 of 120 items. Without a page, limit 0 means
  // everything from offset on. Negative inputs count as 0, and a start past the end is clamped to
  // the total.
  const std::vector<Case> cases = {
      {120, 2, 0, 0, 50, 50, {2, 50, 50, 120}, "Showing 51-100 of 120 API token(s) (page 2/3)"},
      {120, 3, 0, 50, 100, 20, {3, 100, 50, 120}, "Showing 101-120 of 120 API token(s) (page 3/3)"},
      {120, 0, 10, 20, 10, 20, {0, 10, 20, 120}, "Showing 11-30 of 120 API token(s)"},
      {120, 0, 10, 0, 10, 110, {0, 10, 0, 120}, "Showing 11-120 of 120 API token(s)"},
      {120, 0, 0, 0, 0, 120, {0, 0, 0, 120}, ""},
      {0, 0, 0, 0, -1, 0, {0, 0, 0, 0}, "No API token found"},
      {0, 2, 5, 10, -1, 0, {2, 0, 10, 0}, "No API token found"},
      {10, 2, 0, 10, -1, 0, {2, 10, 10, 10}, "Showing 11-10 of 10 API token(s) (page 2/1)"},
      {120, 0, 500, 0, -1, 0, {0, 120, 0, 120}, "Showing 121-120 of 120 API token(s)"},
      {120, -1, -5, -7, 0, 120, {0, 0, 0, 120}, ""},
      {120, 0, 0, 1000, 0, 120, {0, 0, 1000, 120}, "Showing 1-120 of 120 API token(s)"},
      {5, INT64_MAX, 0, 0, -1, 0, {INT64_MAX, 5, 50, 5}, "Showing 6-5 of 5 API token(s) (page 1/1)"},
      // Sizes near the 64-bit limit do not wrap around.
      {10, 0, 5, INT64_MAX, 5, 5, {0, 5, INT64_MAX, 10}, "Showing 6-10 of 10 API token(s)"},
      {10, 1, 0, INT64_MAX, 0, 10, {1, 0, INT64_MAX, 10}, "Showing 1-10 of 10 API token(s) (page 1/1)"},
  };
  for (const auto& c : cases) {
    auto items = Items(c.total);
    Page p = Paginate(items, c.page, c.offset, c.limit);
    std::string label = std::to_string(c.total) + "/" + std::to_string(c.page) + "/" + std::to_string(c.offset) + "/" +
                        std::to_string(c.limit);
    // Must be an ASSERT: the front() call below needs a non-empty slice.
    ASSERT_EQ(p.items.size(), c.count) << label;
    if (c.first_item >= 0) {
      EXPECT_EQ(p.items.front(), c.first_item) << label;
      EXPECT_EQ(p.items.data(), items.data() + c.first_item) << label << ": a view, not a copy";
    }
    EXPECT_EQ(p.info.Page, c.info.Page) << label;
    EXPECT_EQ(p.info.Offset, c.info.Offset) << label;
    EXPECT_EQ(p.info.Limit, c.info.Limit) << label;
    EXPECT_EQ(p.info.Total, c.info.Total) << label;
    EXPECT_EQ(p.info.Summary("API token"), c.summary) << label;
  }
}

}  // namespace
}  // namespace tolvu::cli
