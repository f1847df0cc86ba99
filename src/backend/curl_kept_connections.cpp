/*
 * Tracks which transfers use which connection socket, refuses a kept connection unfit for another
 * request, and ends those idle too long. A connection is found by its peer address and ports,
 * counted as used while a transfer is on it, and stamped with the time when the last one leaves.
 * Those stamps drive a single timer, which sweeps the sockets and sets itself for the next one
 * due.
 */
#include "backend/curl_multi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "backend/curl_watcher.h"

namespace kestorin::http::detail {

bool Multi::enter_connection(Transfer& t, const char* peer_ip, int peer_port, int local_port) {
  leave_connection(t);  // a redirect's earlier hop
  std::shared_ptr<Watcher> w = connection_named(peer_ip, peer_port, local_port);
  if (!w) return true;
  // Bytes are looked for only at users == 0: while another transfer shares the connection, its
  // answer may be arriving. An idle HTTP/2 connection may receive frames of its own, so the test
  // is for HTTP/1.x.
  if (w->retired || (w->users == 0 && w->http1 && !quiet(w->fd))) {
    w->retired = true;
    return false;
  }
  ++w->users;
  t.connection_ = std::move(w);
  return true;
}

bool Multi::quiet(curl_socket_t fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only would-block counts as quiet: 1 means a byte is waiting, which the peek leaves in place,
  // and 0 means the peer has closed.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Multi::leave_connection(Transfer& t) {
  std::shared_ptr<Watcher> w = std::move(t.connection_);
  t.connection_.reset();
  if (!w || --w->users > 0 || w->released) return;
  w->idle_since = std::chrono::steady_clock::now();
  // A sweep already armed is due no later than this connection, as all share one timeout, and it
  // re-arms for those still waiting.
  if (!idle_timer_armed_) arm_idle_sweep(w->idle_since + options_.idle_connection_timeout);
}

std::shared_ptr<Watcher> Multi::connection_named(const char* peer_ip, int peer_port, int local_port) {
  for (auto& [fd, w] : watchers_) {
    if (!w->is_connection || w->released) continue;
    if (!w->named && !name(*w)) continue;
    if (w->local_port == local_port && w->peer_port == peer_port && w->peer_ip == peer_ip) return w;
  }
  return nullptr;
}

bool Multi::name(Watcher& w) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(w.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(w.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return false;  // not connected yet
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &p.sin_addr, text, sizeof text);
    w.peer_port = ntohs(p.sin_port);
    w.local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &p.sin6_addr, text, sizeof text);
    w.peer_port = ntohs(p.sin6_port);
    w.local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  } else {
    return false;
  }
  w.peer_ip = text;
  w.named = true;
  return true;
}

void Multi::arm_idle_sweep(std::chrono::steady_clock::time_point due) {
  idle_timer_armed_ = true;
  idle_timer_.expires_at(due);
  idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep_idle();
  });
}

void Multi::sweep_idle() {
  idle_timer_armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [fd, w] : watchers_) {
    if (!w->is_connection || w->released || w->retired || w->users > 0) continue;
    if (w->idle_since == std::chrono::steady_clock::time_point{}) continue;  // never carried a transfer
    const auto due = w->idle_since + options_.idle_connection_timeout;
    // Shut down but not closed: curl owns the descriptor, and its number stays taken until curl
    // closes it. With a 60 s timeout and connections idle since 0 s and 20 s, the sweep at 60 s
    // ends the first and sets the next for 80 s.
    if (due <= now) {
      ::shutdown(fd, SHUT_RDWR);
      w->retired = true;
    } else if (!next || due < *next) {
      next = due;
    }
  }
  if (next) arm_idle_sweep(*next);
}

}  // namespace kestorin::http::detail
