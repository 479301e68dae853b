#include "foundation/recycled.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvu {
namespace {

struct Block : Recycled<Block> {
  std::string text;
  int value = 7;
  explicit Block(std::string t) : text(std::move(t)) {}
};

// Larger than Block: its storage must never come from Block's list.
struct Wider : Block {
  char more[64] = {};
  Wider() : Block("wider") {}
};

TEST(Recycled, ReusesStorageAndConstructsAfresh) {
  auto first = std::make_unique<Block>("one");
  void* at = first.get();
  first->value = 42;
  size_t kept = Block::Kept();
  first.reset();
  EXPECT_EQ(Block::Kept(), kept + 1);

  auto second = std::make_unique<Block>("two");
  EXPECT_EQ(second.get(), at);  // the freed block, last in first out
  EXPECT_EQ(Block::Kept(), kept);
  EXPECT_EQ(second->text, "two");
  EXPECT_EQ(second->value, 7);  // constructed again, nothing left from the first
}

TEST(Recycled, KeepsABoundedListPerThread) {
  std::vector<std::unique_ptr<Block>> many;
  for (size_t i = 0; i < Block::kKeep * 2; ++i) many.push_back(std::make_unique<Block>(std::to_string(i)));
  EXPECT_EQ(Block::Kept(), 0u);
  many.clear();
  EXPECT_EQ(Block::Kept(), Block::kKeep);

  // A larger derived object goes to the heap both ways.
  auto wide = std::make_unique<Wider>();
  EXPECT_EQ(Block::Kept(), Block::kKeep);
  wide.reset();
  EXPECT_EQ(Block::Kept(), Block::kKeep);
}

TEST(Recycled, FreedOnAnotherThreadGoesToThatThreadsList) {
  auto made_here = std::make_unique<Block>("here");
  size_t kept_here = Block::Kept();
  size_t kept_there = 99;
  std::thread([&] {
    size_t before = Block::Kept();
    made_here.reset();
    kept_there = Block::Kept() - before;
  }).join();
  EXPECT_EQ(kept_there, 1u);
  EXPECT_EQ(Block::Kept(), kept_here);
}

}  // namespace
}  // namespace tolvu
