/*
 * Turns an upstream's base URL into a "host:port" and tries a TCP connection to it in the
 * background, logging the outcome. probe_upstream starts two coroutines that share one Probe:
 * run_deadline waits for the time limit, while run_attempt resolves the name and tries its
 * addresses in turn. The first to reach an outcome sets done and cancels the other's pending work,
 * so each must look at done after a wait before it logs. Their shared pointers keep the Probe
 * alive until both have ended.
 */
#include "service/probe.h"

#include <netdb.h>

#include <charconv>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/os_error.h"
#include "log/logger.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as values, not exceptions: a cancelled wait is an ordinary ending here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The prefix must not be empty, since an empty one would match forever.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

// Host and port of "host:port", split at the last colon; brackets around an IPv6 host
// are removed. Nothing when there is no colon or the port is not a number below 65536.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  // from_chars stops at the first non-digit, so "443x" yields 443 and only the end check rejects
  // it. A number too large for unsigned sets ec.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  // The resolver wants the bare address: "[::1]:443" splits at its last colon and gives "::1" and
  // "443".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string resolve_error_text(const boost::system::error_code& ec) {
  // The resolver's own wording, as getaddrinfo reports it.
  int gai = 0;
  if (ec == asio::error::host_not_found) gai = EAI_NONAME;
  else if (ec == asio::error::host_not_found_try_again) gai = EAI_AGAIN;
  else if (ec == asio::error::no_recovery) gai = EAI_FAIL;
  else if (ec == asio::error::service_not_found) gai = EAI_SERVICE;
  if (gai != 0) return fmt::format("failed to lookup address information: {}", gai_strerror(gai));
  return fmt::format("failed to lookup address information: {}", ec.message());
}

std::string connect_error_text(const boost::system::error_code& ec) {
  // System category values are errno numbers; Asio's other categories have numbers of their own,
  // so their own message is used.
  if (ec.category() == boost::system::system_category()) {
    return OsError::from_errno(ec.value()).display();
  }
  return ec.message();
}

struct Probe {
  Probe(const asio::strand<asio::any_io_executor>& strand, std::string addr,
        std::chrono::steady_clock::duration limit)
      : address(std::move(addr)), deadline(limit), resolver(strand), socket(strand), timer(strand) {}

  std::string address;
  std::chrono::steady_clock::duration deadline;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;  // an outcome has been logged; touched only on the strand

  void reachable() {
    finish();
    log::server().info("TCP probe {} → reachable", address);
  }
  void unreachable(const std::string& why) {
    finish();
    log::server().error("TCP probe {} → unreachable: {}", address, why);
  }
  void timed_out() {
    finish();
    log::server().error("TCP probe {} → timed out ({}s)", address,
                        std::chrono::duration<double>(deadline).count());
  }

 private:
  // Sets done before cancelling, so a coroutine woken by the cancellation finds the outcome
  // already settled.
  void finish() {
    done = true;
    boost::system::error_code ignored;
    timer.cancel();
    resolver.cancel();
    socket.close(ignored);
  }
};

asio::awaitable<void> run_deadline(std::shared_ptr<Probe> p) {
  // If the attempt has already ended, its cancel found no wait to stop, and a timer started now
  // would run the full deadline.
  if (p->done) co_return;
  p->timer.expires_after(p->deadline);
  co_await p->timer.async_wait(use_tuple);
  // Cancelled, or the attempt finished while the expiry was already queued.
  if (!p->done) p->timed_out();
}

asio::awaitable<void> run_attempt(std::shared_ptr<Probe> p) {
  auto target = split_address(p->address);
  if (!target) {
    p->unreachable("invalid socket address");
    co_return;
  }
  // No AI_ADDRCONFIG: a host with only loopback configured must still resolve localhost.
  auto [rec, results] = co_await p->resolver.async_resolve(
      target->host, target->port, tcp::resolver::flags(), use_tuple);
  // The deadline may have passed during the lookup; it has then logged the outcome, and the
  // cancelled lookup's error must not add a second one.
  if (p->done) co_return;
  if (rec) {
    p->unreachable(resolve_error_text(rec));
    co_return;
  }
  if (results.empty()) {
    p->unreachable("could not resolve to any address");
    co_return;
  }
  boost::system::error_code last;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open for its address family. Closing it lets
    // async_connect open a new one, as an IPv4 address after an IPv6 one needs.
    p->socket.close(ignored);
    auto [cec] = co_await p->socket.async_connect(entry.endpoint(), use_tuple);
    if (p->done) co_return;
    if (!cec) {
      p->reachable();  // closes the connection: nothing is sent
      co_return;
    }
    // When no address accepts, only the error of the last one tried is logged.
    last = cec;
  }
  p->unreachable(connect_error_text(last));
}

}  // namespace

std::string probe_host(std::string_view base_url) {
  std::string_view s = strip_repeated(strip_repeated(base_url, "https://"), "http://");
  // Without a "/" find gives npos and substr keeps the whole rest.
  return std::string(s.substr(0, s.find('/')));
}

std::string probe_address(std::string_view base_url) {
  std::string host_text = probe_host(base_url);
  std::string_view host = host_text;
  // The query and fragment go first, so that an "@" inside them is not taken for the end of the
  // user info.
  host = host.substr(0, host.find_first_of("?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);

  // Colons inside the brackets belong to the address, so a port counts only right after "]".
  // "[::1]:8443" stays as it is, while "[::1]" and "[::1]:" both become "[::1]:443".
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        close + 2 < host.size()) {
      return std::string(host);
    }
    return fmt::format("{}:443", host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos) return fmt::format("{}:443", host);
  // A second colon cannot belong to "host:port": "::1" becomes "[::1]:443".
  if (host.find(':', colon + 1) != std::string_view::npos) return fmt::format("[{}]:443", host);  // bare IPv6
  if (colon + 1 == host.size()) return fmt::format("{}443", host);  // "h:" names no port
  return std::string(host);
}

void probe_upstream(asio::any_io_executor ex, std::string address,
                    std::chrono::steady_clock::duration deadline) {
  auto strand = asio::make_strand(ex);
  auto probe = std::make_shared<Probe>(strand, std::move(address), deadline);
  // Both halves run on one strand, so `done` and the I/O objects need no lock.
  asio::co_spawn(strand, run_deadline(probe), asio::detached);
  asio::co_spawn(strand, run_attempt(probe), asio::detached);
}

}  // namespace kestorin
