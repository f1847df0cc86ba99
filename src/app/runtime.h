#pragma once
// The asynchronous runtime: one io_context per worker thread, one worker per CPU. A
// connection lives on one worker's context with that worker's outbound client state, so
// a request never waits for another thread.
// Asio stays out of this header so start-up code compiles quickly.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace boost::asio {
class io_context;
}

namespace kestorin::app {

class Runtime {
 public:
  // One per CPU the process may run on, at least one.
  static unsigned default_worker_count();

  // Starts `workers` threads, each running its own context until shutdown(); the error
  // says why the runtime could not be built.
  static Result<std::unique_ptr<Runtime>, std::string> build(unsigned workers);

  // The first worker's context: for start-up and background work.
  boost::asio::io_context& context();
  // Every worker's context, the first one first.
  std::vector<boost::asio::io_context*> contexts() const;
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the contexts and joins the workers; pending handlers are abandoned.
  void shutdown();
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  struct Impl;
  Runtime();
  std::unique_ptr<Impl> impl_;
  std::vector<std::thread> threads_;
};

}  // namespace kestorin::app
