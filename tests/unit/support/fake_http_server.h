#pragma once
// A scripted HTTP server on 127.0.0.1 for client tests: raw blocking sockets, one
// thread per connection, an ephemeral port. Each test supplies what a connection does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/headers.h"

namespace kestorin::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  http::HeaderList headers;
  std::string body;
};

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or fails; true when it closed (EOF or reset).
inline bool wait_for_close(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

// One request (Content-Length bodies only); `buf` carries bytes between requests of
// a keep-alive connection. nullopt at EOF or on a malformed head.
inline std::optional<RecordedRequest> read_request(int fd, std::string& buf) {
  auto fill = [&]() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  RecordedRequest req;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      req.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = e + 2;
  }
  size_t length = 0;
  if (auto* cl = http::find_header(req.headers, "content-length")) length = std::stoul(*cl);
  while (buf.size() < length)
    if (!fill()) return std::nullopt;
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return req;
}

inline std::string response_bytes(std::string_view status_line, const http::HeaderList& headers,
                                  std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status_line;
  out += "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

using RequestHook = std::function<void(const RecordedRequest&)>;

// Reads one request, lets `on_request` see it, then writes `reply` (raw bytes, so it may
// be a partial answer). False when no request came or the reply could not be written.
inline bool reply_to_one(int fd, std::string_view reply, const RequestHook& on_request = {}) {
  std::string buf;
  auto req = read_request(fd, buf);
  if (!req) return false;
  if (on_request) on_request(*req);
  return write_all(fd, reply);
}

class FakeServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 256) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocking accept
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // wakes stalled handlers
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return accepted_.load(); }
  // Connections whose handler has returned and whose end (FIN) has been sent.
  int connections_ended() const { return ended_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR && !stopping_) continue;
        return;
      }
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      // The fd stays open until the server is destroyed, so its number is never reused
      // under a handler; a handler ends a connection with shutdown().
      threads_.emplace_back([this, fd] {
        handler_(fd);
        ::shutdown(fd, SHUT_RDWR);
        ++ended_;
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Connection handlers for the common scripts. Hooks run on connection threads, so what
// they touch must be thread-safe and outlive the server.

// Answers the first request with `reply`, then holds the connection until the client
// closes it; `peer_closed`, when given, is set to whether it did.
inline FakeServer::Handler reply_once(std::string reply, RequestHook on_request = {},
                                      std::atomic<bool>* peer_closed = nullptr) {
  return [reply = std::move(reply), on_request = std::move(on_request), peer_closed](int fd) {
    reply_to_one(fd, reply, on_request);
    bool closed = wait_for_close(fd);
    if (peer_closed) *peer_closed = closed;
  };
}

// Keep-alive: answers every request with `answer(request)` (raw bytes) until the client
// closes the connection or a write fails.
inline FakeServer::Handler answer_each(std::function<std::string(const RecordedRequest&)> answer) {
  return [answer = std::move(answer)](int fd) {
    std::string buf;
    while (auto req = read_request(fd, buf))
      if (!write_all(fd, answer(*req))) return;
  };
}

}  // namespace kestorin::test
