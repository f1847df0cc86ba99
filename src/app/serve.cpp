#include "app/serve.h"

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/server.h"

namespace kestorin::app {

Result<Ok, std::string> run_server(Runtime& runtime, Config config) {
  auto& io = runtime.context();
  auto server = Server::create(std::move(config), io, runtime.contexts());
  if (!server) return Unexpected(server.error().debug());

  // Serving runs on the workers; this thread only waits for it to end.
  std::promise<std::optional<std::string>> outcome;
  auto finished = outcome.get_future();
  boost::asio::co_spawn(
      io,
      [&server, &outcome]() -> boost::asio::awaitable<void> {
        auto result = co_await server->run();
        outcome.set_value(result ? std::nullopt : std::optional(result.error().debug()));
      },
      [&outcome](std::exception_ptr e) {
        if (e) outcome.set_exception(e);
      });
  auto failure = finished.get();  // rethrows an escaped exception: fatal
  if (failure) return Unexpected(*failure);
  return Ok{};
}

}  // namespace kestorin::app
