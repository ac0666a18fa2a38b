// The text index beside the name table: finding, and removing the newest
// entries without losing any other.
#include "store/pool.h"

#include <gtest/gtest.h>

#include <string>

namespace tolven {
namespace {

struct Entry {
  std::string text;
};

std::string_view key_of(const Entry& entry) { return entry.text; }

TEST(TextIndex, FindsEveryEntryAfterRemovals) {
  Pool<Entry> pool;
  TextIndex<Entry, key_of> index;
  for (int i = 0; i < 5000; ++i) {
    pool.append().text = "name" + std::to_string(i);
    index.insert(pool, static_cast<std::uint32_t>(i));
  }
  // Remove the newest thousand, as forgetting names does, newest first.
  for (int i = 4999; i >= 4000; --i) {
    index.erase(pool, static_cast<std::uint32_t>(i));
    pool.pop_back();
  }
  for (int i = 0; i < 4000; ++i)
    ASSERT_EQ(i, index.find(pool, "name" + std::to_string(i))) << i;
  for (int i = 4000; i < 5000; ++i)
    ASSERT_EQ(-1, index.find(pool, "name" + std::to_string(i))) << i;
  EXPECT_EQ(-1, index.find(pool, "missing"));
}

TEST(TextArena, TextsStayValidAcrossBlocks) {
  TextArena arena;
  std::vector<std::string_view> stored;
  for (int i = 0; i < 20000; ++i)
    stored.push_back(arena.store("text number " + std::to_string(i)));
  stored.push_back(arena.store(std::string(100000, 'x')));
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ("text number " + std::to_string(i), stored[i]);
  EXPECT_EQ(std::string(100000, 'x'), stored.back());
}

}  // namespace
}  // namespace tolven
