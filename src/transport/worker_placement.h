#pragma once
// Which worker thread a new connection goes to. Each holds connections up to a fill mark
// before the next one in a fixed order takes any; past that, a connection goes to the
// worker holding fewest. A worker with several connections finds one of them ready more
// often when another waits on its upstream or its client, so under light load connections
// gather on a few workers that stay awake instead of each waking a thread of its own twice
// a request; under heavy load they spread over all.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace kestorin::transport {

class WorkerPlacement {
  struct Counts {
    explicit Counts(std::size_t workers) : held(workers) {}
    std::vector<std::atomic<std::size_t>> held;
  };

 public:
  // Counts one connection on its worker for as long as it lives (moved along with it).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : counts_(std::move(other.counts_)), worker_(other.worker_) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::size_t worker() const noexcept { return worker_; }

   private:
    friend class WorkerPlacement;
    Lease(std::shared_ptr<Counts> counts, std::size_t worker) noexcept
        : counts_(std::move(counts)), worker_(worker) {}
    void release() noexcept;

    std::shared_ptr<Counts> counts_;
    std::size_t worker_ = 0;
  };

  // `fill`: the connections a worker takes before the next one takes any. `accepting`, when
  // one of `workers`, also runs the accepting and comes last in the order.
  WorkerPlacement(std::size_t workers, std::size_t fill, std::size_t accepting);

  // Picks the worker for a new connection and counts it there. `workers` is not zero.
  Lease place();

 private:
  std::shared_ptr<Counts> counts_;
  std::vector<std::size_t> order_;
  std::size_t fill_;
};

}  // namespace kestorin::transport
