// Runs a piece of a test in a forked child whose memory is capped, so that
// a reader that would take all the memory fails there, not the test run.
#pragma once

#include <cstdint>
#include <functional>

namespace kivo::testing {

// Runs `body` in a child process whose address space may grow by at most
// `extra_bytes` past its size at the fork. True when `body` returned true;
// false when it returned false or the child ended otherwise (an allocation
// past the cap, a crash).
bool run_capped(uint64_t extra_bytes, const std::function<bool()>& body);

}  // namespace kivo::testing
