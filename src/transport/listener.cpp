#include "transport/listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Reads until the first bytes either are the HTTP/2 preface or cannot become it, then
// hands the socket and everything read so far to the matching connection kind.
asio::awaitable<void> sniff(tcp::socket socket, Handler handler) {
  std::string initial;
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(limits::client_idle_timeout);
  for (;;) {
    const std::size_t n = initial.size();
    if (n >= h2_client_preface.size()) break;
    if (initial != h2_client_preface.substr(0, n)) break;
    char buf[1024];
    auto result = co_await (socket.async_read_some(asio::buffer(buf), use_nothrow) ||
                            deadline.async_wait(use_nothrow));
    if (result.index() == 1) co_return;  // silent client: drop it
    auto [ec, got] = std::get<0>(result);
    if (ec) co_return;
    initial.append(buf, got);
  }
  if (initial.size() >= h2_client_preface.size() &&
      std::string_view(initial).substr(0, h2_client_preface.size()) == h2_client_preface) {
    start_http2(std::move(socket), std::move(initial), std::move(handler));
  } else {
    start_http1(std::move(socket), std::move(initial), std::move(handler));
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case EPERM: case EINTR: case EAGAIN:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Hands an accepted connection to its kind; whatever escapes it is logged by the
// completion, never rethrown into the worker's event loop.
void start_connection(tcp::socket socket, const Handler& handler) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto executor = socket.get_executor();
  asio::co_spawn(executor, sniff(std::move(socket), handler), LogConnectionFault{"client"});
}

// Accepts until accepting fails for a reason other than a transient one, which it returns.
// `executor` gives each connection its executor.
asio::awaitable<std::error_code> accept_loop(tcp::acceptor& acceptor, Handler handler,
                                             std::function<asio::any_io_executor()> executor) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(executor(), use_nothrow);
    if (ec) {
      if (!transient_accept_error(ec)) co_return std::error_code(ec);
      // Out of descriptors or memory: let running connections finish some work first.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_nothrow);
      continue;
    }
    start_connection(std::move(socket), handler);
  }
}

}  // namespace

asio::awaitable<Result<Ok, std::error_code>> serve(tcp::acceptor& acceptor, Handler handler,
                                                   std::vector<asio::any_io_executor> workers) {
  auto context_executor = acceptor.get_executor();
  if (workers.empty()) {
    auto strand = [context_executor]() -> asio::any_io_executor { return asio::make_strand(context_executor); };
    co_return Unexpected(co_await accept_loop(acceptor, std::move(handler), strand));
  }

  // Every worker accepts for itself, from a descriptor of its own for the one listening
  // socket, so a connection goes to a worker that is awake to take it: under light load the
  // connections gather on the workers already busy, as they do on nginx's, instead of one
  // per worker, each asleep between any two of its events (two sleeps and wake-ups a
  // request). The price: every worker asleep wakes for each new connection, one takes it.
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : ended(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer ended;  // woken by the first loop that stops
    std::error_code failed;
  };
  auto shared = std::make_shared<Shared>(context_executor);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  auto close_all = [&acceptors] {
    for (const auto& a : acceptors) asio::post(a->get_executor(), [a] { a->close(); });
  };
  for (const auto& worker : workers) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      close_all();
      co_return Unexpected(std::error_code(errno, std::system_category()));
    }
    auto own = std::make_shared<tcp::acceptor>(worker);
    boost::system::error_code ec;
    own->assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      close_all();
      co_return Unexpected(std::error_code(ec));
    }
    acceptors.push_back(own);
    asio::co_spawn(worker, accept_loop(*own, handler, [worker] { return worker; }),
                   [own, shared](std::exception_ptr fault, std::error_code failed) {
                     if (fault) failed = std::make_error_code(std::errc::state_not_recoverable);
                     // The first failure ends serving; the other loops end as their acceptors close.
                     asio::post(shared->ended.get_executor(), [shared, failed] {
                       if (!shared->failed) shared->failed = failed;
                       shared->ended.cancel();
                     });
                   });
  }
  co_await shared->ended.async_wait(use_nothrow);
  close_all();
  co_return Unexpected(shared->failed ? shared->failed : std::make_error_code(std::errc::operation_canceled));
}

}  // namespace kestorin::transport
