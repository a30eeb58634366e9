#include "base/parallel.hpp"

#include <atomic>
#include <exception>
#include <thread>

namespace kivo {

void run_in_parallel(size_t parts, const std::function<void(size_t part)>& part) {
  // A part that runs out of memory throws even though parts must not: its
  // exception is kept and thrown here once every thread has ended, since a
  // thread still running when the caller unwinds ends the process.
  std::vector<std::exception_ptr> failures(parts);
  auto guarded = [&part, &failures](size_t i) {
    try {
      part(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(parts);
  } catch (const std::exception&) {
  }
  for (size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(guarded, i);
    } catch (const std::exception&) {
      guarded(i);
    }
  }
  if (parts > 0) guarded(0);
  for (std::thread& thread : threads) thread.join();
  for (std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}
void run_in_pieces(size_t workers, size_t pieces,
                   const std::function<void(size_t worker, size_t piece)>& work) {
  std::atomic<size_t> next{0};
  run_in_parallel(std::min(std::max<size_t>(workers, 1), pieces), [&](size_t worker) {
    for (size_t piece = next++; piece < pieces; piece = next++) work(worker, piece);
  });
}

}  // namespace kivo
