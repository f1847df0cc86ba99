/*
 * Checks how an upstream URL becomes a host and a host:port address, and how a TCP probe of such
 * an address ends, which the tests read from captured log lines. A probe is handed an io_context's
 * executor and makes no progress until that context is run. The run returns once the probe has no
 * work left, so the log can be compared straight after it. Listeners bind to port 0, which lets
 * the system pick a free port, and the probed address is then built from the port they were given.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "service/probe.h"
#include "server_log_capture.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ProbeHost, Table) {
  struct Case {
    const char* url;
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com", "api.example.com:443"},
      {"https://api.example.com", "api.example.com", "api.example.com:443"},
      {"http://api.example.com/v1/", "api.example.com", "api.example.com:443"},
      {"https://https://http://h/v1", "h", "h:443"},
      // "https://" is only removed before "http://", never after it.
      {"http://https://h/v1", "https:", "https:443"},
      {"HTTPS://h/v1", "HTTPS:", "HTTPS:443"},
      {"https://h:8443/v1", "h:8443", "h:8443"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"https://h:/v1", "h:", "h:443"},
      {"https://[::1]/v1", "[::1]", "[::1]:443"},
      {"https://[2001:db8::1]:8443/v1", "[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"https://user:secret@h/v1", "user:secret@h", "h:443"},
      {"https://user:secret@h:9000/v1", "user:secret@h:9000", "h:9000"},
      {"https://h?x=1", "h?x=1", "h:443"},
      {"api.example.com/v1", "api.example.com", "api.example.com:443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_host(c.url), c.host) << c.url;
    EXPECT_EQ(probe_address(c.url), c.address) << c.url;
  }
}

// Owns one descriptor. A move leaves -1 behind, which the destructor skips; without that, a vector
// that grows would close descriptors still in use when it destroys the elements it moved from.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(FdGuard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FdGuard& operator=(FdGuard&&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::string addr(const char* host, unsigned short port) {
  return std::string(host) + ":" + std::to_string(port);
}

TEST(ProbeUpstream, ListeningPortIsReachableAndNothingIsSent) {
  ServerLogCapture log;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto address = addr("127.0.0.1", acceptor.local_endpoint().port());

  probe_upstream(ioc.get_executor(), address);
  EXPECT_TRUE(log.lines().empty());  // started, not run: the caller never waits
  ioc.run();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info TCP probe " + address + " → reachable"});

  // The probe's connection is in the backlog, already closed without a byte sent.
  tcp::socket peer = acceptor.accept();
  // Asking for one byte and getting 0 with eof shows both that nothing was sent and that the probe
  // closed its end.
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(peer, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(ProbeUpstream, TriesEachResolvedAddress) {
  // "localhost" may resolve to ::1 first; only 127.0.0.1 listens.
  ServerLogCapture log;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto address = addr("localhost", acceptor.local_endpoint().port());
  probe_upstream(ioc.get_executor(), address);
  ioc.run();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info TCP probe " + address + " → reachable"});
}

TEST(ProbeUpstream, ClosedPortIsUnreachable) {
  ServerLogCapture log;
  asio::io_context ioc;
  // The acceptor serves only to obtain a port number. Leaving the block closes it, so nothing
  // listens there when the probe connects.
  unsigned short port;
  {
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const auto address = addr("127.0.0.1", port);
  probe_upstream(ioc.get_executor(), address);
  // Several threads: the two halves of the probe must still not race.
  std::thread t([&] { ioc.run(); });
  ioc.run();
  t.join();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error TCP probe " + address +
                                                  " → unreachable: Connection refused (os error 111)"});
}

TEST(ProbeUpstream, FailuresBeforeConnecting) {
  struct Case {
    const char* address;
    const char* detail_prefix;
  };
  const Case cases[] = {
      {"nonexistent.invalid:443", "failed to lookup address information: "},
      {"no-port-here", "invalid socket address"},
      {"127.0.0.1:99999", "invalid socket address"},
      {"127.0.0.1:https", "invalid socket address"},
  };
  for (const auto& c : cases) {
    ServerLogCapture log;
    asio::io_context ioc;
    probe_upstream(ioc.get_executor(), c.address);
    ioc.run();
    auto lines = log.lines();
    // An ASSERT, since lines[0] is read below and must exist.
    ASSERT_EQ(lines.size(), 1u) << c.address;
    // Only the start of the line is compared, because the text after a lookup error comes from the
    // system's resolver and can differ between machines.
    const std::string head = std::string("error TCP probe ") + c.address + " → unreachable: " + c.detail_prefix;
    EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  }
}

TEST(ProbeUpstream, DeadlineAbandonsAConnectThatNeverCompletes) {
  // A listener whose accept queue is full drops further SYNs, so a connect to it hangs.
  ServerLogCapture log;
  asio::io_context ioc;
  // This constructor only opens the socket, which leaves the backlog to the explicit listen call.
  // With a backlog of 0 Linux still queues one connection, so three fillers that nobody accepts
  // are enough to fill the queue. They stay open until the test ends.
  tcp::acceptor acceptor(ioc, tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  const auto endpoint = acceptor.local_endpoint();
  // Plain non-blocking connects: a blocking one would itself wait for the dropped SYN.
  std::vector<FdGuard> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(FdGuard{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)});
    ASSERT_GE(fillers.back().fd, 0);
    ::connect(fillers.back().fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  const auto address = addr("127.0.0.1", endpoint.port());
  probe_upstream(ioc.get_executor(), address, std::chrono::milliseconds(300));
  ioc.run();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error TCP probe " + address + " → timed out (0.3s)"});
}

}  // namespace
}  // namespace kestorin
