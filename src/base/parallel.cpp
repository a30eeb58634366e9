#include "base/parallel.hpp"

#include <atomic>
#include <thread>

namespace kivo {

void run_in_parallel(size_t parts, const std::function<void(size_t part)>& part) {
  std::vector<std::thread> threads;
  threads.reserve(parts);
  for (size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(part, i);
    } catch (const std::system_error&) {
      part(i);
    }
  }
  if (parts > 0) part(0);
  for (std::thread& thread : threads) thread.join();
}

void run_in_pieces(size_t workers, size_t pieces,
                   const std::function<void(size_t worker, size_t piece)>& work) {
  std::atomic<size_t> next{0};
  run_in_parallel(std::min(std::max<size_t>(workers, 1), pieces), [&](size_t worker) {
    for (size_t piece = next++; piece < pieces; piece = next++) work(worker, piece);
  });
}

}  // namespace kivo
