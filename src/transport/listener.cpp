/*
 * Accepts sockets in a loop and starts a coroutine for each, which reads just enough to choose
 * between HTTP/2 and HTTP/1 and then gives the socket away. A worker's lease travels with its
 * connection: taken in serve, moved into sniff, then into the connection that is started. serve
 * returns only when accepting fails with an error that is not transient.
 */
#include "transport/listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/limits.h"
#include "transport/connection.h"
#include "transport/connection_fault.h"

namespace kestorin::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values instead of exceptions. In the `||` below this also makes a failed
// read end the wait at once, where a thrown error would leave it waiting for the timer.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Reads until the first bytes either are the HTTP/2 preface or cannot become it, then
// hands the socket and everything read so far to the matching connection kind.
asio::awaitable<void> sniff(tcp::socket socket, Handler handler, ConnectionTimeouts timeouts,
                            WorkerPlacement::Lease lease) {
  std::string initial;
  asio::steady_timer deadline(socket.get_executor());
  // Set once, outside the loop: the bytes that settle the protocol must all come within one idle
  // period, and a slow trickle does not extend it.
  deadline.expires_after(timeouts.idle);
  for (;;) {
    const std::size_t n = initial.size();
    if (n >= h2_client_preface.size()) break;
    // With nothing read both sides are empty, so the loop goes on to a first read. "P" could still
    // become the preface and needs another read; "PO" cannot, and ends the loop.
    if (initial != h2_client_preface.substr(0, n)) break;
    char buf[1024];
    // The operation that loses is cancelled and finished before this resumes, so no read is still
    // writing into buf.
    auto result = co_await (socket.async_read_some(asio::buffer(buf), use_nothrow) ||
                            deadline.async_wait(use_nothrow));
    if (result.index() == 1) co_return;  // silent client: drop it
    auto [ec, got] = std::get<0>(result);
    if (ec) co_return;
    initial.append(buf, got);
  }
  // The loop also ends on a mismatch, so the preface is compared in full here.
  if (initial.size() >= h2_client_preface.size() &&
      std::string_view(initial).substr(0, h2_client_preface.size()) == h2_client_preface) {
    start_http2(std::move(socket), std::move(initial), std::move(handler), timeouts, std::move(lease));
  } else {
    start_http1(std::move(socket), std::move(initial), std::move(handler), timeouts, std::move(lease));
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case EPERM: case EINTR: case EAGAIN:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      // The same number in another category means a different error, so the category has to match
      // too.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<Result<Ok, std::error_code>> serve(tcp::acceptor& acceptor, Handler handler,
                                                   std::vector<asio::any_io_executor> workers,
                                                   ConnectionTimeouts timeouts) {
  auto context_executor = acceptor.get_executor();
  asio::steady_timer backoff(context_executor);
  // When the acceptor's executor is not among the workers, this equals workers.size(), the index
  // of none of them.
  const auto accepting = static_cast<std::size_t>(
      std::find(workers.begin(), workers.end(), context_executor) - workers.begin());
  WorkerPlacement placement(std::max<std::size_t>(workers.size(), 1), limits::worker_fill_connections, accepting);
  for (;;) {
    WorkerPlacement::Lease lease;
    // Placed before the accept, because the new socket is created on the chosen worker's executor.
    // If the accept fails, the lease ends with this round of the loop.
    if (!workers.empty()) lease = placement.place();
    const asio::any_io_executor executor =
        workers.empty() ? asio::any_io_executor(asio::make_strand(context_executor)) : workers[lease.worker()];
    auto [ec, socket] = co_await acceptor.async_accept(executor, use_nothrow);
    if (ec) {
      if (!transient_accept_error(ec)) co_return Unexpected(std::error_code(ec));
      // Out of descriptors or memory: let running connections finish some work first.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_nothrow);
      continue;
    }
    // A connection that refuses the option is served all the same.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Whatever escapes a connection is logged by the completion, never rethrown into the
    // worker's event loop.
    asio::co_spawn(executor, sniff(std::move(socket), handler, timeouts, std::move(lease)), LogConnectionFault{"client"});
  }
}

}  // namespace kestorin::transport
