#include "app/serve.h"

namespace kestorin::app {

// Placeholder until the server is wired in: Server::new and Server::run go here, the
// run co_spawned on runtime.context() and awaited from this thread.
Result<Ok, std::string> run_server(Runtime& runtime, Config config) {
  (void)runtime;
  (void)config;
  return Ok{};
}

}  // namespace kestorin::app
