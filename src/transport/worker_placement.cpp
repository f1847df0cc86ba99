/*
 * Keeps one connection count per worker and gives each new connection a lease: placing raises the
 * chosen worker's count, and releasing, destroying or overwriting the lease lowers it again, even
 * after the placement object itself is gone.
 */
#include "transport/worker_placement.h"

#include <utility>

namespace kestorin::transport {

WorkerPlacement::Lease& WorkerPlacement::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    worker_ = other.worker_;
  }
  return *this;
}

void WorkerPlacement::Lease::release() noexcept {
  // A moved-from or default lease has no counts, so nothing is subtracted twice.
  if (counts_) counts_->held[worker_].fetch_sub(1, std::memory_order_relaxed);
  counts_.reset();
}

WorkerPlacement::WorkerPlacement(std::size_t workers, std::size_t fill, std::size_t accepting)
    : counts_(std::make_shared<Counts>(workers)), fill_(fill) {
  for (std::size_t i = 0; i < workers; ++i) {
    if (i != accepting) order_.push_back(i);
  }
  if (accepting < workers) order_.push_back(accepting);
}

WorkerPlacement::Lease WorkerPlacement::place() {
  // Counts change on the workers meanwhile (connections ending): a choice a moment old is
  // as good, so relaxed reads suffice.
  auto& held = counts_->held;
  std::size_t chosen = order_.front();
  std::size_t fewest = held[chosen].load(std::memory_order_relaxed);
  for (const std::size_t i : order_) {
    const std::size_t n = held[i].load(std::memory_order_relaxed);
    if (n < fill_) {
      chosen = i;
      break;
    }
    // With fill 2 and counts 2, 3, 2, none is below the mark, and the strict comparison keeps the
    // first worker.
    if (n < fewest) {
      chosen = i;
      fewest = n;
    }
  }
  held[chosen].fetch_add(1, std::memory_order_relaxed);
  return Lease(counts_, chosen);
}

}  // namespace kestorin::transport
