// The plain-HTTP upstream client against libcurl, whole: a loopback server answers a request
// with the fuzz input's bytes, and the HttpClient sends the same request once through its own
// HTTP/1.1 exchange and once through curl. Both must hand the caller the same outcome: the same
// status and head fields, the same body bytes (read whole, or as a stream), or the same kind of
// failure, with the same text, at the same point (before the head or in the body); and the server
// must have seen the same requests (a redirect's target too).
//
// Input: byte 0 shapes the exchange, byte 1 where the answer is cut into writes, the rest is the
// answer. Byte 0, from its low bits: writes - 1 (2 bits); the end (2 bits: 3 leaves the connection
// open, a stall, anything else closes its sending side); the body read as a stream; later requests
// (a followed redirect's) answered with the same bytes again instead of a short 200; a pause
// between the writes, so that each arrives in a read of its own.
//
// Where the two part on purpose is listed above the checks that allow it, each narrowly; every
// other disagreement found was fixed on the side that was wrong (bench/README.md, the
// plain-HTTP client's row).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/client.h"
#include "common/ascii.h"
#include "fake_http_server.h"  // the request reader and socket writes of the unit tests' servers

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestorin::BodyItem;
using kestorin::http::ClientOptions;
using kestorin::http::HeaderList;
using kestorin::http::HttpClient;
using kestorin::http::HttpError;
using kestorin::http::OutboundRequest;
using kestorin::test::RecordedRequest;

// Short, so that a stalled answer costs little; a disagreement that involves a time-out is run
// again with the long one before it counts, so a loaded machine cannot make one up.
constexpr auto short_timeout = 50ms;
constexpr auto long_timeout = 2000ms;
// Bound for one run as a whole: past it the run hangs, which is a finding too.
constexpr auto run_limit = 4s;

constexpr std::string_view later_answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

struct Shape {
  int writes = 1;
  bool stall = false;
  bool streamed = false;
  bool repeat = false;
  bool pause = false;
  std::size_t cut = 1;  // bytes a write carries (the last one the rest)
};

Shape shape_of(std::uint8_t a, std::uint8_t b) {
  return {.writes = 1 + (a & 3),
          .stall = ((a >> 2) & 3) == 3,
          .streamed = (a & 0x10) != 0,
          .repeat = (a & 0x20) != 0,
          .pause = (a & 0x40) != 0,
          .cut = std::size_t{b} + 1};
}

// A Location both clients would follow must stay on this server: only an absolute path is let
// through ("/x", never "//host" or "/\host"), so no run resolves a name or leaves loopback.
// Any other spelling of the name anywhere in the input (a value that is not such a path, or
// the name not followed by a colon) makes the input uninteresting.
bool locations_stay_here(std::string_view in) {
  constexpr std::string_view name = "location";
  for (std::size_t at = 0; at + name.size() <= in.size(); ++at) {
    if (!kestorin::iequals_ascii(in.substr(at, name.size()), name)) continue;
    std::size_t p = at + name.size();
    while (p < in.size() && (in[p] == ' ' || in[p] == '\t')) ++p;
    if (p >= in.size() || in[p] != ':') return false;
    ++p;
    while (p < in.size() && (in[p] == ' ' || in[p] == '\t')) ++p;
    if (p + 1 >= in.size() || in[p] != '/') return false;
    const char next = in[p + 1];
    if (next < 0x21 || next > 0x7e || next == '/' || next == '\\') return false;
  }
  return true;
}

struct Failure {
  std::string message;
  std::string kind;     // as the debug text names it
  bool connect = false, timeout = false, body = false, decode = false;
  std::string cause;    // the innermost cause (the reader's own words, not compared)
  std::string detail;   // the whole chain and debug text, only printed

  bool operator==(const Failure& o) const {
    return message == o.message && kind == o.kind && connect == o.connect && timeout == o.timeout &&
           body == o.body && decode == o.decode;
  }
};

Failure failure_of(const HttpError& e) {
  Failure f;
  f.message = e.message;
  if (auto at = e.debug.find("kind: "); at != std::string::npos) {
    const auto end = e.debug.find_first_of(", }", at + 6);
    f.kind = e.debug.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
  }
  f.connect = e.connect;
  f.timeout = e.timeout;
  f.body = e.body;
  f.decode = e.decode;
  if (!e.causes.empty()) f.cause = e.causes.back();
  f.detail = e.message;
  for (const auto& c : e.causes) f.detail += " -> " + c;
  f.detail += " | " + e.debug;
  return f;
}

struct Outcome {
  std::optional<Failure> failed;  // post() failed: no head
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  std::optional<Failure> body_failed;
  std::vector<RecordedRequest> requests;  // as the server read them, in order

  bool timed_out() const { return (failed && failed->timeout) || (body_failed && body_failed->timeout); }
};

bool same_request(const RecordedRequest& a, const RecordedRequest& b) {
  return a.method == b.method && a.target == b.target && a.headers == b.headers && a.body == b.body;
}

bool operator==(const Outcome& a, const Outcome& b) {
  if (a.failed || b.failed) {
    if (!(a.failed && b.failed && *a.failed == *b.failed)) return false;
  } else if (a.status != b.status || a.headers != b.headers || a.body != b.body ||
             a.body_failed.has_value() != b.body_failed.has_value() ||
             (a.body_failed && !(*a.body_failed == *b.body_failed))) {
    return false;
  }
  return std::equal(a.requests.begin(), a.requests.end(), b.requests.begin(), b.requests.end(), same_request);
}

// The one listening socket of the process, on 127.0.0.1 and a port picked once, handing each
// connection to the run being served. A listener per run would leave every run's closed
// connections (in TIME_WAIT) holding ports of their own, and a long campaign would run the
// machine out of ephemeral ports.
class Listener {
 public:
  using Take = std::function<void(int fd)>;

  static Listener& get() {
    static Listener* one = new Listener;  // for the whole process: its thread never ends
    return *one;
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Connections go to `take` from now on; none, when it is empty, are closed at once.
  void serve_with(Take take) {
    std::lock_guard lock(mu_);
    take_ = std::move(take);
  }

 private:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;  // or one that went before it was taken
        std::abort();
      }
      std::lock_guard lock(mu_);
      if (take_)
        take_(fd);
      else
        ::close(fd);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::mutex mu_;
  Take take_;
};

bool peer_closed(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Serves the answer to the first request of a run (and to every later one when `repeat`), in
// the input's writes; later requests otherwise get a short 200. Each connection reads a whole
// request before answering, so closing never resets what the client has yet to read.
class AnswerServer {
 public:
  AnswerServer(std::string_view answer, const Shape& shape) : answer_(answer), shape_(shape) {
    Listener::get().serve_with([this](int fd) {
      std::lock_guard lock(mu_);
      connections_.push_back({fd, std::thread([this, fd] { serve(fd); })});
    });
  }
  // Once the run's client has gone: ends the run's connections with a reset, which leaves no
  // TIME_WAIT on either side (a connection the client closed first would otherwise keep one of
  // the machine's ephemeral ports for a minute).
  ~AnswerServer() {
    Listener::get().serve_with(nullptr);
    std::vector<Connection> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(connections_);
    }
    const linger reset{1, 0};
    for (auto& c : ending) {
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(c.fd, SHUT_RD);  // wakes a read still waiting, sends nothing
    }
    for (auto& c : ending) {
      c.thread.join();
      ::close(c.fd);
    }
  }

  std::string url() const { return Listener::get().url("/v1/chat/completions"); }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct Connection {
    int fd;
    std::thread thread;
  };

  void serve(int fd) {
    std::string buf;
    while (auto req = kestorin::test::read_request(fd, buf)) {
      bool first;
      {
        std::lock_guard lock(mu_);
        first = requests_.empty();
        requests_.push_back(*req);
      }
      if (!first && !shape_.repeat) {
        if (!kestorin::test::write_all(fd, later_answer)) return;
        continue;
      }
      std::string_view rest = answer_;
      for (int i = 0; i < shape_.writes && !rest.empty(); ++i) {
        const std::size_t n = i + 1 == shape_.writes ? rest.size() : std::min(shape_.cut, rest.size());
        // A pause lets the client read each write on its own (a split it cannot merge away).
        if (i > 0 && shape_.pause) std::this_thread::sleep_for(1ms);
        if (!kestorin::test::write_all(fd, rest.substr(0, n))) return;
        rest.remove_prefix(n);
      }
      if (!shape_.stall) {
        // A client that has closed already (it refused the answer) gets the reset at the end.
        if (peer_closed(fd)) return;
        ::shutdown(fd, SHUT_WR);
        kestorin::test::wait_for_close(fd);
        return;
      }
      // A stall: the connection stays open, and a request the client sends on it is read.
    }
  }

  std::string answer_;
  Shape shape_;
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<Connection> connections_;
};

asio::awaitable<Outcome> exchange(std::shared_ptr<HttpClient> client, std::string url, bool streamed) {
  Outcome out;
  OutboundRequest request{url,
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer fuzz"}},
                          R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"};
  auto response = co_await client->post(std::move(request));
  if (!response) {
    out.failed = failure_of(response.error());
    co_return out;
  }
  out.status = response->status();
  out.headers = response->head().headers;
  if (!streamed) {
    auto body = co_await response->read_all();
    if (body)
      out.body = std::move(*body);
    else
      out.body_failed = failure_of(body.error());
    co_return out;
  }
  auto source = response->into_stream();
  for (;;) {
    // What is at hand without waiting first, as the relay takes it.
    std::optional<BodyItem> ready = source->ready();
    BodyItem item = ready ? std::move(*ready) : co_await source->next();
    if (item.kind == BodyItem::Kind::Chunk) {
      out.body += item.data;
      continue;
    }
    if (item.kind == BodyItem::Kind::Error) out.body_failed = failure_of(*item.error);
    co_return out;
  }
}

// One exchange on a client of its own (nothing kept from an earlier run), its io_context run
// by this thread alone, as a worker runs it.
Outcome run(std::string_view answer, const Shape& shape, bool own_http1, std::chrono::milliseconds timeout) {
  AnswerServer server(answer, shape);
  Outcome out;
  {
    asio::io_context io;
    ClientOptions options;
    options.own_http1_client = own_http1;
    options.total_timeout = timeout;
    options.connect_timeout = long_timeout;
    auto client = HttpClient::create(io, options);
    if (!client) std::abort();
    auto done = asio::co_spawn(io, exchange(*client, server.url(), shape.streamed), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + run_limit;
    while (done.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "the %s run did not finish\n", own_http1 ? "own" : "curl");
        std::abort();
      }
      if (io.stopped()) io.restart();
      io.run_one_for(50ms);
    }
    out = done.get();
    client->reset();
    io.poll();  // what the client's end posted (its transfers' abandonment)
  }
  out.requests = server.requests();
  return out;
}

// Where the two may part, on purpose. Both read every HTTP/1 head with Beast's parser and refuse
// what it refuses, but they see the bytes at different times:
//  1. When a head or a chunked body breaks the grammar and the upstream then stalls, the side
//     that sees it first refuses while the other is still waiting, and times out: Beast judges a
//     status line and fields as they come but a chunk line once it has ended, curl hands its
//     header callback whole lines only (and refuses a NUL in one itself) but judges a chunk size
//     digit by digit. Both refuse the same bytes once the connection closes after them, which
//     the target then requires (see the caller).
bool refusal_raced_a_stall(const Outcome& a, const Outcome& b) {
  auto refused_head = [](const Outcome& o) { return o.failed && o.failed->kind == "Request"; };
  auto waited_head = [](const Outcome& o) { return o.failed && o.failed->timeout; };
  auto refused_body = [](const Outcome& o) { return !o.failed && o.body_failed && !o.body_failed->timeout; };
  auto waited_body = [](const Outcome& o) { return !o.failed && o.body_failed && o.body_failed->timeout; };
  return (refused_head(a) && waited_head(b)) || (refused_head(b) && waited_head(a)) ||
         (refused_body(a) && waited_body(b)) || (refused_body(b) && waited_body(a));
}

//  2. curl 7.88 stops reading a read's bytes as head lines at a NUL that begins a line and drops
//     the rest of that read: it then waits, or reads what a later write brings as the same head.
//     Beast refuses the NUL, so ours refuses the head, whatever curl makes of it.
bool curl_skipped_a_nul_line(std::string_view answer, const Outcome& own) {
  const bool own_refused_head = own.failed && own.failed->kind == "Request";
  return own_refused_head && answer.find(std::string_view("\n\0", 2)) != std::string_view::npos;
}

//  3. A chunked body that breaks Beast's framing (a chunk line or a last chunk's trailer line
//     ended by LF alone or by stray CRs, bytes after a chunk size that are no extension): ours
//     fails it at that byte; curl's own chunk reader reads past some of these, so it may hand
//     out other bytes first, wait for more, or take the body whole. Ours keeps to the framing;
//     the heads must still agree.
bool curl_read_past_broken_chunks(const Outcome& own, const Outcome& curl) {
  return !own.failed && !curl.failed && own.body_failed &&
         own.body_failed->cause == "Illegal or missing hexadecimal sequence in chunked-encoding" &&
         own.status == curl.status && own.headers == curl.headers &&
         std::equal(own.requests.begin(), own.requests.end(), curl.requests.begin(), curl.requests.end(),
                    same_request);
}

//  4. A redirect's own body: ours closes its connection and follows at once; curl reads that
//     body through first (to its close when it has no length), so a body that stalls or breaks
//     fails curl alone, before the redirect. Ours does not wait for bytes nobody will read; the
//     requests curl made must be the first of ours, and curl's failure one of reading a body
//     (a time-out, its chunk reader's or its short body's words), not a refusal of the head.
bool curl_read_a_redirect_body(const Outcome& own, const Outcome& curl) {
  auto reading_a_body = [](const Failure& f) {
    return f.timeout || f.detail.find("in chunked-encoding") != std::string::npos ||
           f.detail.find("chunked-encoded stream") != std::string::npos ||
           f.detail.find("transfer closed with") != std::string::npos;
  };
  return curl.failed && reading_a_body(*curl.failed) && curl.requests.size() < own.requests.size() &&
         std::equal(curl.requests.begin(), curl.requests.end(), own.requests.begin(), same_request);
}

//  5. A chunked body whose last chunk came and whose trailer section the close cut between the
//     CR and LF of its final blank line: curl takes the body as whole, ours, as at any other
//     close before that blank line has ended (where curl fails too), reads the message as cut
//     short. Allowed only when ours, given the missing LF, ends as curl did (or refuses a
//     trailer curl reads past, 3.).
bool curl_took_a_body_short_of_its_last_lf(std::string_view answer, const Shape& shape, const Outcome& own,
                                            const Outcome& curl) {
  if (shape.stall || !answer.ends_with('\r') || own.failed || !own.body_failed ||
      own.body_failed->cause != "transfer closed with outstanding read data remaining" || curl.failed ||
      curl.body_failed)
    return false;
  const Outcome whole = run(std::string(answer) + "\n", shape, true, long_timeout);
  return whole == curl || curl_read_past_broken_chunks(whole, curl);
}

void print(const char* who, const Outcome& o) {
  std::fprintf(stderr, "%s:", who);
  if (o.failed) {
    std::fprintf(stderr, " failed [%s] kind=%s connect=%d timeout=%d body=%d decode=%d\n   %s\n",
                 o.failed->message.c_str(), o.failed->kind.c_str(), o.failed->connect, o.failed->timeout,
                 o.failed->body, o.failed->decode, o.failed->detail.c_str());
  } else {
    std::fprintf(stderr, " status %u, %zu body bytes\n", o.status, o.body.size());
    for (const auto& [n, v] : o.headers) std::fprintf(stderr, "   [%s]: [%s]\n", n.c_str(), v.c_str());
    if (o.body_failed) std::fprintf(stderr, "   body failed: %s\n", o.body_failed->detail.c_str());
  }
  for (const auto& r : o.requests) {
    std::fprintf(stderr, "   request %s %s (%zu body bytes)\n", r.method.c_str(), r.target.c_str(), r.body.size());
    for (const auto& [n, v] : r.headers) std::fprintf(stderr, "     [%s]: [%s]\n", n.c_str(), v.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A proxy would send plain HTTP through curl alone (and could leave loopback).
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const Shape shape = shape_of(data[0], data[1]);
  const std::string_view answer(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!locations_stay_here(answer)) return -1;

  Shape as_run = shape;
  Outcome own = run(answer, as_run, true, short_timeout);
  Outcome curl = run(answer, as_run, false, short_timeout);
  if (!(own == curl) && as_run.stall && refusal_raced_a_stall(own, curl)) {
    as_run.stall = false;
    own = run(answer, as_run, true, short_timeout);
    curl = run(answer, as_run, false, short_timeout);
  }
  // curl gives up on a transfer (redirects and all) once five kept connections it reused had
  // died under a request: the server ends each connection after its answer, and how often that
  // end comes only after the next request went out is up to the machine's load. Run again
  // before it counts, as a time-out is.
  if (!(own == curl) && curl.failed && curl.failed->detail.find("Connection died, tried") != std::string::npos) {
    own = run(answer, as_run, true, short_timeout);
    curl = run(answer, as_run, false, short_timeout);
  }
  if (!(own == curl) && (own.timed_out() || curl.timed_out())) {
    own = run(answer, as_run, true, long_timeout);
    curl = run(answer, as_run, false, long_timeout);
  }
  if (!(own == curl) && (curl_skipped_a_nul_line(answer, own) || curl_read_past_broken_chunks(own, curl) ||
                         curl_read_a_redirect_body(own, curl) ||
                         curl_took_a_body_short_of_its_last_lf(answer, as_run, own, curl)))
    return 0;
  if (!(own == curl)) {
    print("own ", own);
    print("curl", curl);
    std::abort();
  }
  return 0;
}
