/*
 * Implements LookupBudget's lock. A Guard holds the mutex, and its destructor marks the budget
 * poisoned when unwinding began after the Guard was built; later lock calls see the mark and
 * refuse.
 */
#include "server/data_server.hpp"

#include <exception>

namespace kivo::server {

LookupBudget::Guard::Guard(LookupBudget* budget)
    : budget_(budget), lock_(budget->mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

LookupBudget::Guard::Guard(Guard&& other) noexcept
    : budget_(other.budget_),
      lock_(std::move(other.lock_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

LookupBudget::Guard::~Guard() {
  // Destroyed while an exception unwinds through the holder: the counter may
  // be half-updated, so every later holder is refused.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) {
    budget_->poisoned_ = true;
  }
}

bool LookupBudget::Guard::refuse_misses(uint64_t misses) {
  uint64_t& total = budget_->misses_;
  // Saturates: a total near UINT64_MAX plus any misses stays UINT64_MAX.
  total = misses > UINT64_MAX - total ? UINT64_MAX : total + misses;
  return misses > 0 && (misses > kMissesPerCall || total > kMissesPerProcess);
}

std::optional<LookupBudget::Guard> LookupBudget::lock() {
  Guard guard(this);
  if (poisoned_) return std::nullopt;
  // When poisoned, guard is destroyed normally here, which releases the lock without poisoning it
  // anew.
  return guard;
}

bool LookupBudget::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace kivo::server
