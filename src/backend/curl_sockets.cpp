#include "backend/curl_multi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "backend/curl_watcher.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;

void Multi::arm(const std::shared_ptr<Watcher>& w) {
  if (w->released) return;
  arm_one(w, &Watcher::want_read, &Watcher::read_pending, asio::posix::descriptor_base::wait_read,
          CURL_CSELECT_IN);
  arm_one(w, &Watcher::want_write, &Watcher::write_pending, asio::posix::descriptor_base::wait_write,
          CURL_CSELECT_OUT);
}

void Multi::arm_one(const std::shared_ptr<Watcher>& w, bool Watcher::*want, bool Watcher::*pending,
                    asio::posix::descriptor_base::wait_type direction, int ready) {
  if (!(w.get()->*want) || w.get()->*pending) return;
  w.get()->*pending = true;
  w->desc.async_wait(direction, [weak = weak_from_this(), w, want, pending, ready](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    w.get()->*pending = false;
    if (ec == asio::error::operation_aborted || w->released || !(w.get()->*want)) return;
    self->on_ready(w, ec ? CURL_CSELECT_ERR : ready);
  });
}

void Multi::on_ready(const std::shared_ptr<Watcher>& w, int select) {
  int running = 0;
  curl_multi_socket_action(multi_, w->fd, select, &running);
  drain_messages();
  flush_heads();
  // One-shot waits: watch again while curl still wants this socket.
  arm(w);
}

void Multi::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_messages();
  flush_heads();
}

int Multi::on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* self = static_cast<Multi*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto it = self->watchers_.find(s);
    if (it == self->watchers_.end()) return 0;
    auto& w = it->second;
    if (w->is_connection) {
      // Idle in curl's cache: stay registered. A wait still pending just returns when
      // it fires, unless curl wants the socket again by then.
      w->want_read = false;
      w->want_write = false;
      return 0;
    }
    w->release();
    self->watchers_.erase(it);
    return 0;
  }
  auto& w = self->watchers_[s];
  if (!w) {
    w = self->make_watcher(s, false);
    if (!w) {
      self->watchers_.erase(s);
      return -1;
    }
  }
  w->want_read = (what & CURL_POLL_IN) != 0;
  w->want_write = (what & CURL_POLL_OUT) != 0;
  self->arm(w);
  return 0;
}

std::shared_ptr<Watcher> Multi::make_watcher(curl_socket_t s, bool connection) {
  auto w = std::make_shared<Watcher>(strand_, s, connection);
  boost::system::error_code ec;
  w->desc.assign(s, ec);
  if (ec) {
    w->released = true;
    return nullptr;
  }
  return w;
}

curl_socket_t Multi::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Multi*>(user);
  const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  auto w = self->make_watcher(s, true);
  if (!w) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  auto& slot = self->watchers_[s];
  if (slot) slot->release();  // a pipe curl closed without telling us first
  slot = std::move(w);
  return s;
}

int Multi::on_close_socket(void* user, curl_socket_t s) {
  auto* self = static_cast<Multi*>(user);
  auto it = self->watchers_.find(s);
  if (it != self->watchers_.end() && it->second->is_connection) {
    it->second->close();
    self->watchers_.erase(it);
    return 0;
  }
  return ::close(s);
}

int Multi::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Multi*>(user);
  if (timeout_ms < 0) {
    self->deadline_->clear();
    return 0;
  }
  if (timeout_ms == 0) {
    // Due now: a posted call, not the timer (two timerfd updates and an epoll round).
    // Never inline: curl must not be re-entered from here.
    self->deadline_->clear();
    if (!self->timeout_posted_) {
      self->timeout_posted_ = true;
      asio::post(self->strand_, [weak = self->weak_from_this()] {
        if (auto s = weak.lock()) {
          s->timeout_posted_ = false;
          s->on_timeout();
        }
      });
    }
    return 0;
  }
  self->deadline_->set(DeadlineTimer::Clock::now() + std::chrono::milliseconds(timeout_ms));
  return 0;
}

}  // namespace kestorin::http::detail
