#pragma once
// Test harness for the inbound server: serve() in-process on 127.0.0.1:0 with an
// io_context on two threads, and small blocking clients (raw HTTP/1.1, raw HTTP/2
// frames, the curl binary). Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/listener.h"
#include "wait.h"

namespace kestorin::transport::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using kestorin::test::polled_until;
using kestorin::test::wait_limit;
using kestorin::test::wait_until;

class TestServer {
 public:
  // `timeouts`: those of every connection, the limits' unless a test shortens them.
  explicit TestServer(Handler handler, ConnectionTimeouts timeouts = {})
      : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Result has no default value, which co_spawn's own completion needs: await it inside.
    asio::co_spawn(
        ioc_,
        [this, handler = std::move(handler), timeouts]() -> asio::awaitable<void> {
          co_await serve(acceptor_, handler, {}, timeouts);
        },
        asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// A blocking TCP client with a receive time-out, so every read is bounded.
class RawSocket {
 public:
  explicit RawSocket(unsigned short port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{static_cast<time_t>(wait_limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives to the buffer; false on end of stream, error or time-out.
  bool fill() {
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buffer_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  bool ensure(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  std::optional<std::string> take_until(std::string_view delim) {
    for (;;) {
      auto pos = buffer_.find(delim);
      if (pos != std::string::npos) {
        auto out = buffer_.substr(0, pos + delim.size());
        buffer_.erase(0, pos + delim.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> take(std::size_t n) {
    if (!ensure(n)) return std::nullopt;
    auto out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // True when the peer closed (or reset) the connection with nothing more to read.
  bool closed_by_peer() {
    if (!buffer_.empty()) return false;
    char c;
    auto n = ::recv(fd_, &c, 1, 0);
    if (n > 0) {
      buffer_.push_back(c);
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  std::string& buffer() { return buffer_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

struct H1Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  const std::string* header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

inline std::string lower_copy(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the head of one response.
inline std::optional<H1Response> read_h1_head(RawSocket& s) {
  auto head = s.take_until("\r\n\r\n");
  if (!head) return std::nullopt;
  H1Response r;
  std::size_t line_end = head->find("\r\n");
  auto status_line = head->substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(sp + 1, 3)));
  std::size_t pos = line_end + 2;
  while (pos < head->size() - 2) {
    auto end = head->find("\r\n", pos);
    auto line = head->substr(pos, end - pos);
    auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(lower_copy(line.substr(0, colon)), value);
    pos = end + 2;
  }
  return r;
}

// One chunk of a chunked body: its data, "" for the last chunk, nullopt when the
// connection ended first.
inline std::optional<std::string> read_h1_chunk(RawSocket& s) {
  auto size_line = s.take_until("\r\n");
  if (!size_line) return std::nullopt;
  auto size = std::stoul(*size_line, nullptr, 16);
  auto data = s.take(size + 2);
  if (!data) return std::nullopt;
  return data->substr(0, size);
}

// Reads one whole response (content-length or chunked).
inline std::optional<H1Response> read_h1_response(RawSocket& s, bool head_request = false) {
  auto r = read_h1_head(s);
  if (!r) return std::nullopt;
  if (head_request) return r;
  if (auto* cl = r->header("content-length")) {
    auto body = s.take(std::stoul(*cl));
    if (!body) return std::nullopt;
    r->body = *body;
  } else if (auto* te = r->header("transfer-encoding"); te && lower_copy(*te) == "chunked") {
    for (;;) {
      auto chunk = read_h1_chunk(s);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) break;
      r->body += *chunk;
    }
  }
  return r;
}

// A child process whose standard output we read; killed by its pid when we are done.
// Started with posix_spawnp and everything prepared in the parent: a forked copy of this
// multi-threaded process must not allocate before exec, since an io_context thread may
// hold an allocator lock at the fork (the sanitizer allocator then spins forever).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid_ > 0) {
      out_ = fds[0];
    } else {
      ::close(fds[0]);
    }
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until `needle` is in the output; false on end of output or time-out.
  bool read_until(std::string_view needle) {
    if (out_ < 0) return false;
    auto end = std::chrono::steady_clock::now() + wait_limit;
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      auto n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return false;
      output_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads all output and the exit status (-1 on time-out).
  int finish() {
    if (pid_ <= 0) return -1;
    while (read_until("\x01never\x02")) {
    }
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

struct CurlResult {
  int exit_code = -1;
  std::string output;
};

inline CurlResult run_curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
  Child child(args);
  CurlResult r;
  r.exit_code = child.finish();
  r.output = child.output();
  return r;
}

// --- raw HTTP/2 frames, enough to drive the server where curl cannot (a client that
// never reads, a client that resets one stream) ---

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  auto len = payload.size();
  f.push_back(static_cast<char>((len >> 16) & 0xff));
  f.push_back(static_cast<char>((len >> 8) & 0xff));
  f.push_back(static_cast<char>(len & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));
  f.push_back(static_cast<char>((stream >> 16) & 0xff));
  f.push_back(static_cast<char>((stream >> 8) & 0xff));
  f.push_back(static_cast<char>(stream & 0xff));
  f.append(payload);
  return f;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

// Preface and SETTINGS; with `huge_window` the client opens every flow-control window
// wide, so only the server's own buffering limits what it sends.
inline std::string h2_client_start(bool huge_window) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (huge_window) {
    out += h2_frame(0x4, 0, 0, std::string("\x00\x04", 2) + be32(0x7fffffff));
    out += h2_frame(0x8, 0, 0, be32(0x7fffffff - 65535));
  } else {
    out += h2_frame(0x4, 0, 0, "");
  }
  return out;
}

// A GET with END_STREAM, HPACK-encoded with static-table names and literal values.
inline std::string h2_get(std::uint32_t stream, std::string_view path) {
  std::string block = "\x82\x86";  // :method GET, :scheme http
  block.push_back('\x04');         // :path, literal without indexing
  block.push_back(static_cast<char>(path.size()));
  block.append(path);
  block.push_back('\x01');  // :authority
  block.push_back(9);
  block.append("localhost");
  return h2_frame(0x1, 0x5, stream, block);
}

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

inline std::optional<H2Frame> read_h2_frame(RawSocket& s) {
  auto head = s.take(9);
  if (!head) return std::nullopt;
  auto u = [&](int i) { return static_cast<std::uint8_t>((*head)[i]); };
  H2Frame f;
  std::size_t len = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
  f.type = u(3);
  f.flags = u(4);
  f.stream = ((std::uint32_t{u(5)} & 0x7f) << 24) | (std::uint32_t{u(6)} << 16) | (std::uint32_t{u(7)} << 8) | u(8);
  auto payload = s.take(len);
  if (!payload) return std::nullopt;
  f.payload = *payload;
  return f;
}

}  // namespace kestorin::transport::test
