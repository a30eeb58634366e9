// Work split over threads: parts run at once, pieces taken by workers as
// they are free, a piece of work run beside the caller, a large vector
// sorted in parts. Where no thread can be had, the work runs on the calling
// thread instead, so the outcome never depends on how many threads there
// are, only the time it takes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <future>
#include <iterator>
#include <system_error>
#include <vector>

namespace kivo {

// Runs part(0) .. part(parts - 1) at once, part 0 on the calling thread and
// each other on a thread of its own, and returns when every part has. A part
// that throws (an allocation failure) does not end the others: once all have
// ended, the exception of the lowest such part is thrown to the caller.
void run_in_parallel(size_t parts, const std::function<void(size_t part)>& part);

// Runs work(worker, piece) once for each piece 0 .. pieces - 1, on `workers`
// (at least one) at once as run_in_parallel runs parts, each worker taking
// the next piece not taken yet as soon as it is free: a worker slowed down,
// its processor shared with other work, takes fewer pieces instead of
// holding up the rest. A worker runs its pieces one after another. A piece
// that throws ends its worker's run; the exception reaches the caller as
// run_in_parallel's does.
void run_in_pieces(size_t workers, size_t pieces,
                   const std::function<void(size_t worker, size_t piece)>& work);

// Runs `work` on a thread of its own or, where no thread can be had, when
// its result is first asked for (the future then reports itself deferred).
// Its exceptions reach whoever asks; a future dropped waits for its thread.
// Whatever `work` reads must be opened or taken before the call: its thread
// may start late.
template <class Work>
auto run_beside(const Work& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, work);
  }
}

// Sorts `items` by `less`, which must be a strict total order, so that the
// result is the one std::sort gives. From `from` items on, four parts are
// sorted at once, then merged.
template <class T, class Less = std::less<>>
void sort_in_parts(std::vector<T>& items, size_t from, Less less = {}) {
  constexpr size_t kParts = 4;
  if (items.size() < from || items.size() < kParts) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  std::array<typename std::vector<T>::iterator, kParts + 1> bounds;
  for (size_t p = 0; p <= kParts; ++p) {
    bounds[p] = items.begin() + static_cast<std::ptrdiff_t>(items.size() * p / kParts);
  }
  run_in_parallel(kParts, [&](size_t p) { std::sort(bounds[p], bounds[p + 1], less); });
  run_in_parallel(2, [&](size_t p) {
    std::inplace_merge(bounds[2 * p], bounds[2 * p + 1], bounds[2 * p + 2], less);
  });
  std::inplace_merge(bounds[0], bounds[2], bounds[4], less);
}

// The items of `parts` (each part's, as the parts run at once) in one
// vector, part by part in their order; each part's memory is freed as soon
// as its items are moved.
template <class T>
std::vector<T> join_parts(std::vector<std::vector<T>> parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  size_t total = 0;
  for (const std::vector<T>& part : parts) total += part.size();
  std::vector<T> joined;
  joined.reserve(total);
  for (std::vector<T>& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(joined));
    std::vector<T>().swap(part);
  }
  return joined;
}

}  // namespace kivo
