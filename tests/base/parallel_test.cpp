#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kivo {
namespace {

TEST(ParallelTest, RunsEveryPartOnceAndReturnsWhenAllHave) {
  for (size_t parts : {0, 1, 5}) {
    std::vector<int> runs(parts, 0);
    run_in_parallel(parts, [&](size_t part) { ++runs[part]; });
    EXPECT_EQ(runs, std::vector<int>(parts, 1)) << parts;
  }
}

// Parts 0 and 2 fail as an allocation does; the others still run to their
// end (part 3 only after part 0 has failed) before part 0's failure reaches
// the caller, which unwinds with no thread of its own still running.
TEST(ParallelTest, AFailingPartReachesTheCallerAfterEveryPartHasEnded) {
  std::latch part_0_failing(1);
  std::vector<std::atomic<bool>> ended(4);
  auto run = [&] {
    run_in_parallel(4, [&](size_t part) {
      if (part == 0) {
        part_0_failing.count_down();
        throw std::bad_alloc();
      }
      if (part == 2) throw std::length_error("part 2");
      if (part == 3) part_0_failing.wait();
      ended[part] = true;
    });
  };
  EXPECT_THROW(run(), std::bad_alloc);
  EXPECT_TRUE(ended[1]);
  EXPECT_TRUE(ended[3]);
}

// Every piece once, whatever the workers; a worker's pieces one after
// another (never two of one worker at once).
TEST(ParallelTest, RunsEveryPieceOnceOnAWorkerAtATime) {
  for (const auto& [workers, pieces] :
       {std::pair<size_t, size_t>{4, 0}, {0, 3}, {1, 5}, {3, 40}, {8, 3}}) {
    std::vector<std::atomic<int>> runs(pieces), busy(std::max(workers, size_t{1}));
    std::atomic<bool> overlapped{false};
    run_in_pieces(workers, pieces, [&](size_t worker, size_t piece) {
      ASSERT_LT(worker, std::min(std::max<size_t>(workers, 1), pieces));
      if (busy[worker]++ != 0) overlapped = true;
      ++runs[piece];
      --busy[worker];
    });
    for (size_t piece = 0; piece < pieces; ++piece) EXPECT_EQ(runs[piece], 1) << piece;
    EXPECT_FALSE(overlapped) << workers << " workers, " << pieces << " pieces";
  }
}

// Sizes around the four parts' bounds, sorted in parts and whole, with many
// equal keys told apart by their place (a total order).
TEST(ParallelTest, SortInPartsGivesTheOneSortsResult) {
  std::mt19937 random(7);
  for (size_t size : {0, 1, 3, 4, 5, 7, 8, 1000, 4099}) {
    std::vector<std::pair<std::string, size_t>> items;
    for (size_t i = 0; i < size; ++i) items.emplace_back(std::to_string(random() % 50), i);
    std::shuffle(items.begin(), items.end(), random);
    auto want = items;
    std::sort(want.begin(), want.end());
    sort_in_parts(items, 4);
    EXPECT_EQ(items, want) << size;
  }
}

// Parts joined in their order, empty ones among them; a part's items are
// moved, not copied.
TEST(ParallelTest, JoinPartsKeepsThePartsOrder) {
  std::vector<std::vector<std::string>> parts = {{}, {"a", "b"}, {}, {"c"}, {}};
  EXPECT_EQ(join_parts(std::move(parts)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(join_parts(std::vector<std::vector<int>>{}).empty());
  std::vector<std::vector<std::unique_ptr<int>>> owned(2);
  owned[0].push_back(std::make_unique<int>(1));
  owned[1].push_back(std::make_unique<int>(2));
  const auto joined = join_parts(std::move(owned));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(*joined[0], 1);
  EXPECT_EQ(*joined[1], 2);
}

TEST(ParallelTest, RunBesideGivesTheResultAndTheException) {
  EXPECT_EQ(run_beside([] { return 42; }).get(), 42);
  auto failing = run_beside([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
}  // namespace kivo
