#pragma once
// One socket curl asked the multi handle to watch. A connection socket (opened through
// Multi::on_open_socket) keeps its watcher, and so its registration with the reactor, until
// curl closes it: a kept-alive connection is dropped from curl's watch list after every
// transfer and added again for the next, and re-registering each time cost three syscalls
// per request. Other sockets (the resolver's wake-up pipe) are closed by curl itself: their
// watcher goes on CURL_POLL_REMOVE and releases the fd, never closes it.

#include <chrono>
#include <string>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace kestorin::http::detail {

struct Watcher {
  Watcher(const boost::asio::any_io_executor& executor, curl_socket_t s, bool connection)
      : fd(s), desc(executor), is_connection(connection) {}
  ~Watcher() { release(); }
  void release() {
    if (!released && desc.is_open()) desc.release();  // pending waits end with operation_aborted
    released = true;
  }
  // Only for a connection socket, when curl asks us to close it.
  void close() {
    boost::system::error_code ec;
    if (!released && desc.is_open()) desc.close(ec);
    released = true;
  }

  curl_socket_t fd;
  boost::asio::posix::stream_descriptor desc;
  const bool is_connection;
  bool want_read = false;
  bool want_write = false;
  bool read_pending = false;
  bool write_pending = false;
  bool released = false;

  // A connection socket as curl's cache sees it. Its address is read once it is connected,
  // to know it again when curl names a connection only by its addresses.
  bool named = false;
  std::string peer_ip;
  int peer_port = 0;
  int local_port = 0;
  int users = 0;       // transfers on it now (more than one only on HTTP/2)
  bool http1 = false;  // its last answer was HTTP/1.x: bytes between answers are foreign there
  bool retired = false;  // shut down by us: never to carry another request
  std::chrono::steady_clock::time_point idle_since{};
};

}  // namespace kestorin::http::detail
