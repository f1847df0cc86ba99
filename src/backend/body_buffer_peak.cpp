/*
 * Keeps one process-wide peak in a relaxed atomic, which orders no other memory.
 */
#include "backend/body_buffer_peak.h"

#include <atomic>

namespace kestorin::http {

namespace {
std::atomic<std::size_t> g_max_buffered{0};
}  // namespace

void detail::note_buffered_body(std::size_t n) {
  std::size_t cur = g_max_buffered.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends once the stored peak is at least `n`.
  while (n > cur && !g_max_buffered.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

std::size_t max_buffered_body_bytes() { return g_max_buffered.load(std::memory_order_relaxed); }
void reset_max_buffered_body_bytes() { g_max_buffered.store(0, std::memory_order_relaxed); }

}  // namespace kestorin::http
