#include "base/parallel.hpp"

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

}  // namespace kivo
