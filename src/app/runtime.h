#pragma once
// The asynchronous runtime: one io_context run by one worker thread per CPU.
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
  // One per CPU, at least one.
  static unsigned default_worker_count();

  // Starts `workers` threads running the context until shutdown(); the error says why
  // the runtime could not be built.
  static Result<std::unique_ptr<Runtime>, std::string> build(unsigned workers);

  boost::asio::io_context& context();
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the context and joins the workers; pending handlers are abandoned.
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
