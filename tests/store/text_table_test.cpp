#include "store/text_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::store {
namespace {

// A set of texts over the two halves, the way their users build one: each
// text is a record (its size, then its bytes) in the arena, filed under a tag
// the test chooses, so that collisions are made on purpose.
class TextSet {
 public:
  TextSet(size_t first_slots, size_t block_bytes, unsigned most_full_percent = 50)
      : slots_(first_slots, most_full_percent), arena_(block_bytes) {}

  bool add(std::string_view text, uint32_t tag) {
    if (slots_.slot_count() == 0) slots_.grow_to(0);
    if (find(text, tag)->taken()) return false;
    slots_.grow_to(size_ + 1);
    const auto size = static_cast<uint32_t>(text.size());
    char* record = arena_.reserve(sizeof size + text.size());
    std::memcpy(record, &size, sizeof size);
    if (!text.empty()) std::memcpy(record + sizeof size, text.data(), text.size());
    *find(text, tag) = {tag, record};
    ++size_;
    return true;
  }
  // The text as kept, when it was added under `tag`.
  std::optional<std::string_view> kept(std::string_view text, uint32_t tag) const {
    const Slot* slot = find(text, tag);
    if (slot == nullptr || !slot->taken()) return std::nullopt;
    return std::string_view(slot->record + sizeof(uint32_t), text.size());
  }
  size_t slot_count() const { return slots_.slot_count(); }
  size_t arena_bytes() const { return arena_.bytes(); }

 private:
  struct Slot {
    uint32_t hash = 0;
    const char* record = nullptr;
    bool taken() const { return record != nullptr; }
  };
  Slot* find(std::string_view text, uint32_t tag) const {
    return slots_.find(tag, [text](const Slot& slot) {
      uint32_t size = 0;
      std::memcpy(&size, slot.record, sizeof size);
      return size == text.size() &&
             std::memcmp(slot.record + sizeof size, text.data(), text.size()) == 0;
    });
  }
  ProbeTable<Slot> slots_;
  TextArena arena_;
  size_t size_ = 0;
};

struct Added {
  std::string text;
  uint32_t tag;
};

std::vector<Added> many(size_t count, uint32_t tag_every) {
  std::vector<Added> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({"text " + std::to_string(i), static_cast<uint32_t>(i / tag_every)});
  }
  return out;
}

TEST(TextTable, FindsEveryTextAddedAndNoOther) {
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    std::vector<Added> added;  // repeats are added again and must be refused
    size_t slots_after;        // first slots 4
  };
  const std::vector<Case> cases = {
      {"one tag for several texts", {{"a", 7}, {"b", 7}, {"ab", 7}, {"", 7}}, 8},
      {"the empty text", {{"", 0}, {"", 0}}, 4},
      {"same text under two tags", {{"same", 1}, {"same", 2}}, 4},
      {"probes past the last slot", {{"last", 0xFFFFFFFF}, {"wraps", 0xFFFFFFFF}}, 4},
      {"texts longer than a block", {{long_text, 3}, {long_text + "y", 3}, {"short", 3}}, 8},
      {"growth through many doublings", many(5000, 3), 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSet set(4, 64);
    std::map<std::pair<std::string, uint32_t>, std::string_view> first;
    for (const Added& one : c.added) {
      const bool fresh = !first.contains({one.text, one.tag});
      EXPECT_EQ(set.add(one.text, one.tag), fresh) << one.text;
      if (fresh) first[{one.text, one.tag}] = *set.kept(one.text, one.tag);
    }
    EXPECT_EQ(set.slot_count(), c.slots_after);
    // Every text is found under its tag, in the place it was first kept.
    for (const auto& [key, view] : first) {
      const auto kept = set.kept(key.first, key.second);
      ASSERT_TRUE(kept.has_value()) << key.first;
      EXPECT_EQ(kept->data(), view.data());
      EXPECT_EQ(*kept, key.first);
    }
    EXPECT_FALSE(set.kept("never added", 7).has_value());
    EXPECT_FALSE(set.kept("a", 8).has_value());
  }
}

TEST(TextTable, AFullerTableOfAnySizeFindsEveryText) {
  // Three quarters full, from 5 slots: the slots are no power of two, and
  // the tags at the top of their range probe past the last slot.
  TextSet set(5, 64, 75);
  std::vector<Added> added = many(3000, 4);
  for (uint32_t i = 0; i < 200; ++i) added.push_back({"top " + std::to_string(i), 0xFFFFFFFF - i});
  for (size_t i = 0; i < added.size(); ++i) {
    ASSERT_TRUE(set.add(added[i].text, added[i].tag)) << i;
    // Never fuller than three quarters, and never larger than a growth
    // step (four thirds) past the slots the texts need.
    ASSERT_LE((i + 1) * 4, set.slot_count() * 3) << i;
    ASSERT_LE(set.slot_count(), std::max<size_t>(5, (i + 1) * 16 / 9 + 2)) << i;
  }
  for (const Added& one : added) {
    EXPECT_FALSE(set.add(one.text, one.tag)) << one.text;
    EXPECT_EQ(set.kept(one.text, one.tag), one.text);
  }
  EXPECT_FALSE(set.kept("top 0", 0xFFFFFFFE).has_value());
}

TEST(TextTable, RoomMadeAheadIsSizedToIt) {
  // Growing to a number of entries takes the slots they need at the most
  // share taken, not the next power of two; room already there is kept.
  struct Slot {
    uint32_t hash = 0;
    bool used = false;
    bool taken() const { return used; }
  };
  struct Case {
    unsigned most_full_percent;
    size_t entries, slots;
  };
  for (const Case& c : {Case{50, 1000, 2000}, Case{75, 3000, 4000}, Case{75, 3001, 4002}}) {
    ProbeTable<Slot> table(16, c.most_full_percent);
    table.grow_to(c.entries);
    EXPECT_EQ(table.slot_count(), c.slots) << c.entries;
    EXPECT_TRUE(table.has_room(c.entries));
    table.grow_to(c.entries / 2);
    EXPECT_EQ(table.slot_count(), c.slots) << c.entries;
  }
}

TEST(TextTable, ArenaTakesABlockOfItsOwnForALargeRecord) {
  TextArena arena(64);
  EXPECT_EQ(arena.bytes(), 0u);
  char* small = arena.reserve(60);
  EXPECT_EQ(arena.bytes(), 64u);
  char* large = arena.reserve(1000);
  EXPECT_EQ(arena.bytes(), 1064u);
  std::memset(large, 'z', 1000);
  std::memset(small, 'a', 60);
  EXPECT_EQ(std::string_view(large, 1000), std::string(1000, 'z'));
  // The 4 bytes left in the first block are not gone back to.
  arena.reserve(4);
  EXPECT_EQ(arena.bytes(), 1128u);
}

TEST(TextTable, ArenaBlocksDoubleUpToTheLargest) {
  TextArena arena(64, 256);
  const std::vector<std::pair<size_t, size_t>> asks = {
      {60, 64}, {10, 64 + 128}, {200, 64 + 128 + 256}, {300, 64 + 128 + 256 + 300}, {1, 1004}};
  for (const auto& [ask, bytes] : asks) {
    arena.reserve(ask);
    EXPECT_EQ(arena.bytes(), bytes) << ask;
  }
}

}  // namespace
}  // namespace kivo::store
