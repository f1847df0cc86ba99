/*
 * Asks the scheduler for the affinity mask first, then falls back to the standard library.
 */
#include "common/cpu_count.h"

#include <sched.h>

#include <thread>

namespace kestorin {

unsigned usable_cpu_count() noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    if (const int n = CPU_COUNT(&mask); n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency returns 0 when it cannot tell.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace kestorin
