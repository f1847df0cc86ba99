#include "backend/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "backend/curl_error.h"
#include "backend/deadline_timer.h"
#include "backend/direct.h"
#include "wire/field_lines.h"
#include "backend/plain_url.h"

namespace kestorin::http {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

std::atomic<std::size_t> g_max_buffered{0};

void note_buffered(std::size_t n) {
  std::size_t cur = g_max_buffered.load(std::memory_order_relaxed);
  while (n > cur && !g_max_buffered.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

using HeadOutcome = Result<ResponseHead, HttpError>;

// A suspended consumer: its handler and, so its io_context keeps running while we
// hold the handler, a work-tracking executor to complete it on.
// The handler sits behind a unique_ptr: Boost 1.81's any_completion_handler takes a
// copy attempt for a wrapping conversion and recurses without end.
template <class T>
struct Waiter {
  std::unique_ptr<asio::any_completion_handler<void(T)>> handler;
  asio::any_io_executor executor;
};

// Completion always goes through the consumer's executor, never inline: we may be
// inside a curl callback, and the consumer may run on another thread.
template <class T>
void complete(Waiter<T> w, T value) {
  auto ex = w.executor;
  asio::post(ex, [h = std::move(w.handler), v = std::move(value), work = std::move(w.executor)]() mutable {
    std::move(*h)(std::move(v));
  });
}

// The variables a proxy is read from. Read once: a process's environment changes only if
// it changes it itself, which this one never does.
bool has_proxy_variables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    if (std::getenv(name)) return true;
  }
  return false;
}

// Whether curl would send a plain-HTTP request through a proxy (empty means none). Then
// such requests stay with curl, which also knows how no_proxy exempts a target.
bool proxy_for_plain_http() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// HTTP_PROXY when http_proxy is not set. curl reads only the lower-case name for http://
// because a CGI program finds a client's "Proxy:" request header in HTTP_PROXY (httpoxy);
// this process is no CGI program, so the variable is the operator's and is honoured as
// the other proxy variables are, in both cases.
std::optional<std::string> upper_case_http_proxy() {
  if (const char* lower = std::getenv("http_proxy"); lower && *lower) return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (!upper || !*upper) return std::nullopt;
  return std::string(upper);
}

}  // namespace

std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
  if (secs > static_cast<std::uint64_t>(limits::longest_timeout.count())) return std::chrono::milliseconds::zero();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

namespace detail {

// One socket curl asked us to watch. A connection socket (opened through on_open_socket)
// keeps its watcher, and so its registration with the reactor, until curl closes it: a
// kept-alive connection is dropped from curl's watch list after every transfer and added
// again for the next, and re-registering each time cost three syscalls per request.
// Other sockets (the resolver's wake-up pipe) are closed by curl itself: their watcher
// goes on CURL_POLL_REMOVE and releases the fd, never closes it.
struct Watcher {
  Watcher(const Strand& strand, curl_socket_t s, bool connection)
      : fd(s), desc(strand), is_connection(connection) {}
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
  asio::posix::stream_descriptor desc;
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

// One request. Fields below `strand only` are touched only on the multi's strand
// (curl callbacks run there too, inside curl calls made from the strand).
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(OutboundRequest request)
      : url_(std::move(request.url)), body_(std::move(request.body)),
        request_headers_(std::move(request.headers)) {
    errbuf_[0] = '\0';
  }
  ~Transfer() {
    // Only a handle that never entered the multi is still here (active_ holds a reference).
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }

  std::optional<HttpError> setup(const ClientOptions& options);

  std::shared_ptr<Multi> multi_;  // set once, before setup
  std::shared_ptr<Watcher> connection_;  // strand only: the connection it runs on, once known
  std::optional<std::string> bad_answer_;  // why the answer head was refused
  std::size_t head_bytes_ = 0;  // of the head being read
  bool http1_head_ = false;     // that head came over HTTP/1.x
  bool stale_reuse_ = false;    // stopped before sending: the kept connection had stray bytes
  int stale_retries_ = 0;
  std::string url_;
  std::string body_;  // CURLOPT_POSTFIELDS points here: lives as long as the easy handle
  HeaderList request_headers_;
  curl_slist* headers_ = nullptr;
  CURL* easy_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::atomic<std::uint64_t> next_wait_{0};
  bool stream_taken_ = false;  // consumer side
  // Set on the strand before the head is posted to the consumer, which owns them from then
  // on: a transfer that ended cleanly by then hands its whole body over with the head, so
  // reading it needs no further trip to the strand.
  bool handed_over_ = false;
  std::deque<std::string> handover_;

  // strand only
  bool started_ = false;
  bool in_multi_ = false;
  bool head_final_ = false;
  bool finished_ = false;
  bool paused_ = false;
  ResponseHead head_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  std::optional<HttpError> error_;
  std::optional<Waiter<HeadOutcome>> head_waiter_;
  std::optional<Waiter<BodyItem>> body_waiter_;
  std::uint64_t waiting_ = 0;

  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_write(char* data, size_t size, size_t n, void* user);
  static int on_prereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static int on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* user);
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::io_context& io, ClientOptions options)
      : context_(&io), strand_(asio::make_strand(io)), idle_timer_(strand_), options_(options) {}

  ~Multi() {
    // Nothing can be in active_ here: each active transfer holds a reference to us.
    // curl_multi_cleanup calls on_socket, so the watchers outlive it.
    if (multi_) curl_multi_cleanup(multi_);
    for (auto& [fd, w] : watchers_) w->release();
    watchers_.clear();
    for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
    for (auto& [url, u] : parsed_urls_) curl_url_cleanup(u);
  }

  // A handle from an earlier transfer when there is one: creating and freeing a handle
  // per request costs more than the rest of the transfer set-up. Such a handle keeps the
  // options every transfer of this multi shares (`recycled` says so). Any thread.
  CURL* take_easy(bool& recycled) {
    {
      std::lock_guard lock(spare_mutex_);
      if (!spare_easy_.empty()) {
        CURL* easy = spare_easy_.back();
        spare_easy_.pop_back();
        recycled = true;
        return easy;
      }
    }
    recycled = false;
    return curl_easy_init();
  }

  // The handle is out of the multi. Not reset (that re-initialises every option, and each
  // transfer sets its own anyway); only what pointed into the finished transfer is cleared,
  // so nothing of it can be reached through the spare handle.
  void give_back_easy(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    // Turned on by a transfer whose answer was chunked, or whose connection must go.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
    {
      std::lock_guard lock(spare_mutex_);
      if (spare_easy_.size() < limits::upstream_spare_easy_handles) {
        spare_easy_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // The target parsed once and kept: curl would parse the URL string again for every
  // transfer. Null when the URL does not parse (`rc` says why) or when the cache is full
  // (`rc` is CURLUE_OK; the caller then hands curl the string, known to be good). Any thread.
  CURLU* parsed_url(const std::string& url, CURLUcode& rc) {
    rc = CURLUE_OK;
    std::lock_guard lock(url_mutex_);
    if (auto it = parsed_urls_.find(url); it != parsed_urls_.end()) return it->second;
    CURLU* u = curl_url();
    if (!u) {
      rc = CURLUE_OUT_OF_MEMORY;
      return nullptr;
    }
    // As curl parses a CURLOPT_URL string, but without guessing a missing scheme: curl
    // would take "host:port/v1" for http:// and even look a host name up.
    rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK || parsed_urls_.size() >= limits::upstream_parsed_urls) {
      curl_url_cleanup(u);
      return nullptr;
    }
    parsed_urls_.emplace(url, u);
    return u;
  }

  std::optional<std::string> init() {
    proxy_from_environment_ = has_proxy_variables();
    http_proxy_upper_ = upper_case_http_proxy();
    multi_ = curl_multi_init();
    if (!multi_) return "failed to create the curl multi handle";
    deadline_.emplace(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_timeout();
    });
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits::upstream_cached_connections);
    return std::nullopt;
  }

  const asio::execution_context* context() const { return context_; }
  bool proxy_from_environment() const { return proxy_from_environment_; }
  const std::optional<std::string>& http_proxy_upper() const { return http_proxy_upper_; }
  const Strand& strand() const { return strand_; }
  const ClientOptions& options() const { return options_; }
  std::size_t active_count() const { return active_count_.load(std::memory_order_relaxed); }

  // --- consumer requests, run on the strand ---

  void start_head_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait, Waiter<HeadOutcome> w) {
    if (!t->started_) {
      t->started_ = true;
      add(t);
    }
    if (t->head_final_) return complete_head(*t, std::move(w));
    if (t->finished_) return complete<HeadOutcome>(std::move(w), Unexpected(*t->error_));
    t->head_waiter_ = std::move(w);
    t->waiting_ = wait;
  }

  void start_body_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait, Waiter<BodyItem> w) {
    if (!t->chunks_.empty()) {
      complete(std::move(w), pop_chunk(*t));
      resume_if_drained(*t);
      return;
    }
    if (t->finished_) return complete(std::move(w), end_item(*t));
    t->body_waiter_ = std::move(w);
    t->waiting_ = wait;
  }

  void cancel_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait) {
    if (t->waiting_ != wait || !(t->head_waiter_ || t->body_waiter_)) return;
    abort(t, cancelled_error(t->url_, t->head_final_));
  }

  // The owner is gone: stop the transfer (closing its connection) and drop its bytes.
  void abandon(const std::shared_ptr<Transfer>& t) {
    if (!t->finished_) abort(t, cancelled_error(t->url_, t->head_final_));
    t->chunks_.clear();
    t->buffered_ = 0;
  }

  // --- curl callbacks (inside curl calls on the strand) ---

  // The waiter hears of it once the current curl call has returned (flush_heads or
  // settle), so a response that arrived whole goes out with its body.
  void mark_head_final(Transfer& t) {
    t.head_final_ = true;
    if (t.head_waiter_) pending_heads_.push_back(t.shared_from_this());
  }

  void deliver_chunk(Transfer& t) {
    if (t.body_waiter_ && !t.chunks_.empty()) {
      auto w = std::move(*t.body_waiter_);
      t.body_waiter_.reset();
      complete(std::move(w), pop_chunk(t));
      // No resume here: curl_easy_pause must not be called from inside a callback.
    }
  }

 private:
  static BodyItem pop_chunk(Transfer& t) {
    std::string chunk = std::move(t.chunks_.front());
    t.chunks_.pop_front();
    t.buffered_ -= chunk.size();
    return BodyItem::chunk(std::move(chunk));
  }

  // Once per transfer: the head is final and nobody else has completed the waiter.
  static void complete_head(Transfer& t, Waiter<HeadOutcome> w) {
    if (t.finished_ && !t.error_) {
      t.handover_ = std::move(t.chunks_);
      t.chunks_.clear();
      t.buffered_ = 0;
      t.handed_over_ = true;
    }
    complete<HeadOutcome>(std::move(w), std::move(t.head_));
  }

  void flush_heads() {
    for (auto& t : pending_heads_) {
      if (!t->head_waiter_) continue;
      auto w = std::move(*t->head_waiter_);
      t->head_waiter_.reset();
      complete_head(*t, std::move(w));
    }
    pending_heads_.clear();
  }

  static BodyItem end_item(const Transfer& t) {
    return t.error_ ? BodyItem::failure(*t.error_) : BodyItem::end();
  }

  void resume_if_drained(Transfer& t) {
    if (t.paused_ && t.in_multi_ && t.buffered_ < limits::relay_low_watermark) {
      t.paused_ = false;
      // May call on_write before returning; the waiter was completed already.
      curl_easy_pause(t.easy_, CURLPAUSE_CONT);
      flush_heads();
    }
  }

  void add(const std::shared_ptr<Transfer>& t) {
    active_[t->easy_] = t;
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy_);
    if (mc != CURLM_OK) {
      active_.erase(t->easy_);
      t->finished_ = true;
      CurlFailure f;
      f.code = CURLE_FAILED_INIT;
      f.url = t->url_;
      f.detail = curl_multi_strerror(mc);
      t->error_ = classify_curl_failure(f);
      return;
    }
    t->in_multi_ = true;
    active_count_.fetch_add(1, std::memory_order_relaxed);
  }

  // Never from inside a curl callback.
  void remove(Transfer& t) {
    if (!t.in_multi_) return;
    t.in_multi_ = false;
    curl_multi_remove_handle(multi_, t.easy_);
    leave_connection(t);
    active_count_.fetch_sub(1, std::memory_order_relaxed);
    auto it = active_.find(t.easy_);
    auto keep = std::move(it->second);  // the caller may hold the only other reference
    active_.erase(it);
    // Reset here, so no callback of this transfer can run after it leaves the multi.
    give_back_easy(t.easy_);
    t.easy_ = nullptr;
  }

  void abort(const std::shared_ptr<Transfer>& t, HttpError why) {
    if (t->finished_) return;
    remove(*t);  // removing an unfinished transfer makes curl close its connection
    t->finished_ = true;
    t->error_ = std::move(why);
    t->chunks_.clear();
    t->buffered_ = 0;
    settle(*t);
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (code == CURLE_ABORTED_BY_CALLBACK && t->stale_reuse_ && retry_elsewhere(*t)) return;
    long status = 0;
    long os_errno = 0;
    curl_off_t connect_time = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->easy_, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(t->easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (code == CURLE_OK && t->connection_) {
      long version = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_HTTP_VERSION, &version);
      t->connection_->http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
    }
    remove(*t);
    t->finished_ = true;
    if (t->bad_answer_) {
      // Our header callback refused the head (curl reports only that it stopped).
      code = CURLE_WEIRD_SERVER_REPLY;
      std::snprintf(t->errbuf_, sizeof t->errbuf_, "%s", t->bad_answer_->c_str());
    }
    if (code == CURLE_OK) {
      if (!t->head_final_) {
        if (status > 0) t->head_.status = static_cast<unsigned>(status);
        mark_head_final(*t);
      }
    } else {
      CurlFailure f;
      f.code = code;
      f.url = t->url_;
      f.detail = t->errbuf_;
      f.os_errno = os_errno;
      f.connected = connect_time > 0;
      f.after_head = t->head_final_;
      t->error_ = classify_curl_failure(f);
    }
    settle(*t);
  }

  // The transfer was stopped before its request went out on a kept connection that had
  // stray bytes (curl closes that connection): it starts over and curl picks another
  // connection or makes one. False when it has done so too often.
  bool retry_elsewhere(Transfer& t) {
    if (t.stale_retries_ >= limits::upstream_stale_retries) return false;
    ++t.stale_retries_;
    t.stale_reuse_ = false;
    t.errbuf_[0] = '\0';
    curl_multi_remove_handle(multi_, t.easy_);
    leave_connection(t);
    if (curl_multi_add_handle(multi_, t.easy_) == CURLM_OK) return true;
    t.in_multi_ = false;  // the failure is reported as the abort it was
    active_.erase(t.easy_);
    active_count_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  // --- kept connections ---

 public:
  // Inside curl, before a request goes out on a connection: false when it must not (a kept
  // HTTP/1.x connection with something to read: the rest of an earlier answer, or bytes
  // meant to pass for the next one). curl 7.88 reuses such a connection as it is.
  bool enter_connection(Transfer& t, const char* peer_ip, int peer_port, int local_port) {
    leave_connection(t);  // a redirect's earlier hop
    std::shared_ptr<Watcher> w = connection_named(peer_ip, peer_port, local_port);
    if (!w) return true;
    if (w->retired || (w->users == 0 && w->http1 && !quiet(w->fd))) {
      w->retired = true;
      return false;
    }
    ++w->users;
    t.connection_ = std::move(w);
    return true;
  }

 private:
  static bool quiet(curl_socket_t fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void leave_connection(Transfer& t) {
    std::shared_ptr<Watcher> w = std::move(t.connection_);
    t.connection_.reset();
    if (!w || --w->users > 0 || w->released) return;
    w->idle_since = std::chrono::steady_clock::now();
    if (!idle_timer_armed_) arm_idle_sweep(w->idle_since + options_.idle_connection_timeout);
  }

  // The connection socket curl means by these addresses. Sockets connected since the last
  // look are named first (once each).
  std::shared_ptr<Watcher> connection_named(const char* peer_ip, int peer_port, int local_port) {
    for (auto& [fd, w] : watchers_) {
      if (!w->is_connection || w->released) continue;
      if (!w->named && !name(*w)) continue;
      if (w->local_port == local_port && w->peer_port == peer_port && w->peer_ip == peer_ip) return w;
    }
    return nullptr;
  }

  static bool name(Watcher& w) {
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

  // curl drops a connection past its maximum age only when it next looks at its cache,
  // which may be never: until then the socket stays open. Connections idle that long are
  // shut down here, and curl, finding them ended, closes them when it looks.
  void arm_idle_sweep(std::chrono::steady_clock::time_point due) {
    idle_timer_armed_ = true;
    idle_timer_.expires_at(due);
    idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sweep_idle();
    });
  }

  void sweep_idle() {
    idle_timer_armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [fd, w] : watchers_) {
      if (!w->is_connection || w->released || w->retired || w->users > 0) continue;
      if (w->idle_since == std::chrono::steady_clock::time_point{}) continue;  // never carried a transfer
      const auto due = w->idle_since + options_.idle_connection_timeout;
      if (due <= now) {
        ::shutdown(fd, SHUT_RDWR);
        w->retired = true;
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (next) arm_idle_sweep(*next);
  }

 private:
  // Hands the outcome of a finished transfer to whoever waits for it.
  void settle(Transfer& t) {
    if (t.head_waiter_) {
      auto w = std::move(*t.head_waiter_);
      t.head_waiter_.reset();
      if (t.head_final_)
        complete_head(t, std::move(w));
      else
        complete<HeadOutcome>(std::move(w), Unexpected(*t.error_));
    }
    if (t.body_waiter_) {
      auto w = std::move(*t.body_waiter_);
      t.body_waiter_.reset();
      complete(std::move(w), t.chunks_.empty() ? end_item(t) : pop_chunk(t));
    }
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;  // msg dies with the handle's removal
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto t = it->second;
      finish(t, code);
    }
  }

  void arm(const std::shared_ptr<Watcher>& w) {
    if (w->released) return;
    arm_one(w, &Watcher::want_read, &Watcher::read_pending, asio::posix::descriptor_base::wait_read,
            CURL_CSELECT_IN);
    arm_one(w, &Watcher::want_write, &Watcher::write_pending, asio::posix::descriptor_base::wait_write,
            CURL_CSELECT_OUT);
  }

  // One direction's wait: at most one pending, and none once curl no longer wants it.
  void arm_one(const std::shared_ptr<Watcher>& w, bool Watcher::*want, bool Watcher::*pending,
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

  void on_ready(const std::shared_ptr<Watcher>& w, int select) {
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, select, &running);
    drain_messages();
    flush_heads();
    // One-shot waits: watch again while curl still wants this socket.
    arm(w);
  }

  void on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_messages();
    flush_heads();
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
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

  std::shared_ptr<Watcher> make_watcher(curl_socket_t s, bool connection) {
    auto w = std::make_shared<Watcher>(strand_, s, connection);
    boost::system::error_code ec;
    w->desc.assign(s, ec);
    if (ec) {
      w->released = true;
      return nullptr;
    }
    return w;
  }

 public:
  // Connection sockets are opened and closed here so their watcher lives exactly as long
  // as the socket: an fd number curl closes and reuses never meets a stale registration.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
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

  static int on_close_socket(void* user, curl_socket_t s) {
    auto* self = static_cast<Multi*>(user);
    auto it = self->watchers_.find(s);
    if (it != self->watchers_.end() && it->second->is_connection) {
      it->second->close();
      self->watchers_.erase(it);
      return 0;
    }
    return ::close(s);
  }

 private:
  static int on_timer(CURLM*, long timeout_ms, void* user) {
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

  const asio::execution_context* context_;
  Strand strand_;
  std::optional<DeadlineTimer> deadline_;  // set in init(): it calls back through a weak pointer
  asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  bool timeout_posted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> watchers_;  // outlives multi_
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> pending_heads_;
  std::mutex spare_mutex_;
  std::vector<CURL*> spare_easy_;
  std::mutex url_mutex_;
  std::unordered_map<std::string, CURLU*> parsed_urls_;  // outlives every handle using one
  std::atomic<std::size_t> active_count_{0};
  ClientOptions options_;
  bool proxy_from_environment_ = false;  // set in init()
  std::optional<std::string> http_proxy_upper_;  // set in init()
};

size_t Transfer::on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->head_final_) return len;  // trailers of a chunked body: never passed on
  // Returning anything but len makes curl stop the transfer; finish() reports the reason.
  auto refuse = [&](std::string why) -> size_t {
    t->bad_answer_ = std::move(why);
    return 0;
  };
  std::string_view line(data, len);
  // One line ending: whatever CR, LF or NUL is left lies inside the line.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!wire::one_line(line)) return refuse("Unsupported response from server: CR, LF or NUL inside a header line");

  if (line.starts_with("HTTP/")) {
    // A new response begins (after 1xx or a followed redirect): forget the previous head.
    t->head_.headers.clear();
    t->head_.headers.reserve(16);  // a typical answer's head, without regrowing
    t->head_.status = 0;
    t->head_bytes_ = len;
    t->http1_head_ = line.starts_with("HTTP/1.");
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      t->head_.status = code;
    }
    return len;
  }
  if (line.empty()) {
    long code = 0;
    if (curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
      t->head_.status = static_cast<unsigned>(code);
    const unsigned st = t->head_.status;
    const std::string* location = find_header(t->head_.headers, "location");
    // curl follows any 3xx with a non-empty Location; its body is skipped.
    const bool followed = st >= 300 && st < 400 && location && !trim_ows(*location).empty();
    // We never ask to switch protocols: what follows would not be HTTP.
    if (st == 101) return refuse("Unsupported response from server: 101 Switching Protocols");
    if (st >= 200 && !followed) {
      if (t->http1_head_) {
        // curl 7.88 drops bytes read past a chunked body's end and keeps the connection;
        // it says so only in its verbose text, which on_debug watches for this body.
        if (find_header(t->head_.headers, "transfer-encoding")) curl_easy_setopt(t->easy_, CURLOPT_VERBOSE, 1L);
      }
      t->multi_->mark_head_final(*t);
    }
    return len;
  }
  t->head_bytes_ += len;
  if (t->head_bytes_ > limits::upstream_answer_head) {
    return refuse("Answer head larger than " + std::to_string(limits::upstream_answer_head) + " bytes");
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!t->head_.headers.empty()) {
      auto& v = t->head_.headers.back().second;
      v += ' ';
      v += trim_ows(line);  // the line ending is gone already
    }
    return len;
  }
  auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return wire::is_token(c); }))
    return refuse("Unsupported response from server: malformed header line");
  t->head_.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

int Transfer::on_prereq(void* user, char* primary_ip, char*, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->multi_->enter_connection(*t, primary_ip, primary_port, local_port)) return CURL_PREREQFUNC_OK;
  t->stale_reuse_ = true;  // curl closes that connection; finish() starts the transfer again
  return CURL_PREREQFUNC_ABORT;
}

// Verbose only while a chunked HTTP/1.x body is read: its texts say whether bytes came
// after the body's end, and then the connection must not carry another request.
int Transfer::on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  const std::string_view text(data, size);
  if (text.starts_with("Leftovers after chunking") || text.starts_with("Excess found"))
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  return 0;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->head_final_) t->multi_->mark_head_final(*t);
  if (len == 0) return 0;
  if (t->buffered_ >= limits::relay_high_watermark) {
    t->paused_ = true;  // curl keeps these bytes and offers them again after CURLPAUSE_CONT
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks_.emplace_back(data, len);
  t->buffered_ += len;
  note_buffered(t->buffered_);
  t->multi_->deliver_chunk(*t);
  return len;
}

std::optional<HttpError> Transfer::setup(const ClientOptions& o) {
  auto failed = [&](CURLcode code) {
    CurlFailure f;
    f.code = code;
    f.url = url_;
    f.detail = curl_easy_strerror(code);
    return classify_curl_failure(f);
  };
  bool recycled = false;
  easy_ = multi_->take_easy(recycled);
  if (!easy_) return failed(CURLE_FAILED_INIT);

  bool has_content_type = false;
  for (const auto& [name, value] : request_headers_) {
    // curl frames the body itself; a stale length from a caller would corrupt the request.
    if (iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding")) continue;
    has_content_type |= iequals_ascii(name, "content-type");
    // "Name;" is curl's spelling of a header with an empty value ("Name:" deletes it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (!next) return failed(CURLE_OUT_OF_MEMORY);
    headers_ = next;
  }
  // Without a caller's Accept curl sends "Accept: */*" itself. Every line here costs curl
  // a look at each of its own headers, so only the needed ones are added.
  const char* const extra[] = {
      // curl would otherwise add a form content type to every POST.
      has_content_type ? nullptr : "Content-Type:",
      // Large bodies (over 1 MiB in curl 7.88) would wait for 100-continue.
      body_.size() >= limits::upstream_expect_off_from ? "Expect:" : nullptr,
  };
  for (const char* line : extra) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(headers_, line);
    if (!next) return failed(CURLE_OUT_OF_MEMORY);
    headers_ = next;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  CURLUcode url_rc = CURLUE_OK;
  if (CURLU* parsed = multi_->parsed_url(url_, url_rc)) {
    set(CURLOPT_CURLU, parsed);
  } else if (url_rc != CURLUE_OK) {
    CurlFailure f;
    f.code = CURLE_URL_MALFORMAT;
    f.url = url_;
    f.detail = curl_url_strerror(url_rc);
    return classify_curl_failure(f);
  } else {
    set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    set(CURLOPT_URL, url_.c_str());
  }
  if (const auto& proxy = multi_->http_proxy_upper()) {
    // Per transfer: handles are shared by http:// and https:// targets. Null means curl's
    // own choice from the environment, which also applies no_proxy to the given one.
    set(CURLOPT_PROXY, istarts_with_ascii(url_, "http://") ? proxy->c_str() : static_cast<const char*>(nullptr));
  }
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  set(CURLOPT_POSTFIELDS, body_.data());
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQDATA, this);
  if (recycled) {
    if (rc != CURLE_OK) return failed(rc);
    return std::nullopt;
  }
  // The same for every transfer of this multi; a recycled handle has them already.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, multi_.get());
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, multi_.get());
  // create() kept both within limits::longest_timeout, which a long holds.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // Whole seconds, rounded up: the idle sweep closes the connection at the exact time.
  set(CURLOPT_MAXAGE_CONN, static_cast<long>((o.idle_connection_timeout.count() + 999) / 1000));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits::upstream_tcp_keepalive_idle.count()));
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, limits::upstream_max_redirects);
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!multi_->proxy_from_environment()) {
    // None set: "" says so to curl, which would otherwise look all of them up again for
    // every transfer. With any of them set, curl reads them as usual.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "");
  }
  if (rc != CURLE_OK) return failed(rc);
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::Multi;
using detail::Transfer;

// Runs in the cancellation slot of an awaiting consumer, on whatever thread emits.
struct CancelWait {
  std::weak_ptr<Transfer> transfer;
  std::uint64_t wait;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto t = transfer.lock();
    if (!t) return;
    asio::post(t->multi_->strand(), [t, w = wait] { t->multi_->cancel_wait(t, w); });
  }
};

// Wraps the consumer's handler and hooks its cancellation to the transfer. The hook goes
// on the wrapper's slot: wrapping installs a handler of its own on the original one.
template <class T, class Handler>
std::uint64_t prepare_wait(Handler&& handler, const std::shared_ptr<Transfer>& t, Waiter<T>& out) {
  const std::uint64_t wait = ++t->next_wait_;
  out.executor = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler, t->multi_->strand())),
                              asio::execution::outstanding_work.tracked);
  out.handler = std::make_unique<asio::any_completion_handler<void(T)>>(std::forward<Handler>(handler));
  auto slot = out.handler->get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{t, wait});
  return wait;
}

// Starts one wait on the multi's strand: `Start` is the multi's step that parks or answers it.
template <class T, void (Multi::*Start)(const std::shared_ptr<Transfer>&, std::uint64_t, Waiter<T>)>
struct WaitInit {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
    Waiter<T> w;
    const auto wait = prepare_wait(std::forward<Handler>(handler), t, w);
    asio::post(t->multi_->strand(), [t, wait, w = std::move(w)]() mutable {
      (t->multi_.get()->*Start)(t, wait, std::move(w));
    });
  }
};
using HeadInit = WaitInit<HeadOutcome, &Multi::start_head_wait>;
using BodyInit = WaitInit<BodyItem, &Multi::start_body_wait>;

asio::awaitable<BodyItem> next_item(std::shared_ptr<Transfer> t) {
  if (t->handed_over_) {
    if (t->handover_.empty()) co_return BodyItem::end();
    std::string chunk = std::move(t->handover_.front());
    t->handover_.pop_front();
    co_return BodyItem::chunk(std::move(chunk));
  }
  try {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(BodyItem)>(
        BodyInit{}, asio::use_awaitable, t);
  } catch (const boost::system::system_error&) {
    // The coroutine was cancelled before the wait began.
    co_return BodyItem::failure(cancelled_error(t->url_, true));
  }
}

void abandon(std::shared_ptr<Transfer> t) {
  // A handed-over transfer has left the multi for good: nothing to stop.
  if (!t || t->handed_over_) return;
  auto& strand = t->multi_->strand();
  asio::post(strand, [t = std::move(t)] { t->multi_->abandon(t); });
}

class TransferBody final : public BodySource {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~TransferBody() override { abandon(std::move(t_)); }

  asio::awaitable<BodyItem> next() override { co_return co_await next_item(t_); }

 private:
  std::shared_ptr<Transfer> t_;
};

HttpError answer_too_large_error(const std::string& url) {
  CurlFailure f;
  f.code = CURLE_FILESIZE_EXCEEDED;
  f.url = url;
  f.detail = "Answer body larger than " + std::to_string(limits::upstream_answer_body) + " bytes";
  f.connected = true;
  f.after_head = true;
  return classify_curl_failure(f);
}

std::once_flag g_curl_global_once;
CURLcode g_curl_global_result = CURLE_OK;

}  // namespace

// ---- Response ----

struct ResponseFactory {
  static Response make(std::shared_ptr<detail::Transfer> t, ResponseHead head) {
    return Response(std::move(t), std::move(head));
  }
  static Response make(std::shared_ptr<detail::DirectExchange> ex, ResponseHead head) {
    return Response(std::move(ex), std::move(head));
  }
};

Response::Response(std::shared_ptr<detail::Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

Response::Response(std::shared_ptr<detail::DirectExchange> direct, ResponseHead head)
    : direct_(std::move(direct)), head_(std::move(head)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abandon(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
    direct_ = std::move(other.direct_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Response::~Response() { abandon(std::move(transfer_)); }

asio::awaitable<Result<std::string, HttpError>> Response::read_all() {
  if (direct_) {
    if (auto body = detail::direct_finished_body(*direct_)) co_return std::move(*body);
    co_return co_await detail::direct_read_all(direct_);
  }
  if (!transfer_ || transfer_->stream_taken_) co_return Unexpected(body_taken_error());
  transfer_->stream_taken_ = true;
  auto t = transfer_;
  std::string body;
  if (t->handed_over_) {
    auto& chunks = t->handover_;
    if (chunks.size() == 1) {
      body = std::move(chunks.front());
    } else {
      std::size_t total = 0;
      for (const auto& c : chunks) total += c.size();
      body.reserve(total);
      for (const auto& c : chunks) body += c;
    }
    chunks.clear();
    co_return body;
  }
  for (;;) {
    BodyItem item = co_await next_item(t);
    switch (item.kind) {
      case BodyItem::Kind::Chunk:
        if (body.size() + item.data.size() > limits::upstream_answer_body) {
          abandon(std::move(transfer_));  // stops the transfer and closes its connection
          co_return Unexpected(answer_too_large_error(t->url_));
        }
        body += item.data;
        break;
      case BodyItem::Kind::End:
        co_return body;
      case BodyItem::Kind::Error:
        co_return Unexpected(std::move(*item.error));
    }
  }
}

BodySourcePtr Response::into_stream() {
  if (direct_) return detail::direct_stream(std::move(direct_));
  if (!transfer_ || transfer_->stream_taken_) return nullptr;
  transfer_->stream_taken_ = true;
  return std::make_unique<TransferBody>(std::move(transfer_));
}

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<const Lanes> lanes, bool direct_plain_http)
    : lanes_(std::move(lanes)), direct_plain_http_(direct_plain_http) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(asio::io_context& io, ClientOptions options) {
  return create(std::vector<asio::io_context*>{&io}, options);
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(std::vector<asio::io_context*> contexts,
                                                                    ClientOptions options) {
  std::call_once(g_curl_global_once, [] { g_curl_global_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (g_curl_global_result != CURLE_OK)
    return Unexpected(std::string("failed to initialise libcurl: ") + curl_easy_strerror(g_curl_global_result));
  if (options.total_timeout.count() < 0 || options.connect_timeout.count() < 0)
    return Unexpected(std::string("HTTP client time-outs must not be negative"));
  // Longer than any deadline the clock can hold: no time-out at all.
  for (auto* timeout : {&options.total_timeout, &options.connect_timeout}) {
    if (*timeout > limits::longest_timeout) *timeout = std::chrono::milliseconds::zero();
  }
  if (contexts.empty()) return Unexpected(std::string("HTTP client needs an io_context"));
  auto lanes = std::make_shared<Lanes>();
  for (auto* io : contexts) {
    auto multi = std::make_shared<Multi>(*io, options);
    if (auto err = multi->init()) return Unexpected(std::move(*err));
    lanes->push_back({std::move(multi), std::make_shared<detail::DirectPool>(*io, options.idle_connection_timeout)});
  }
  const bool direct = options.direct_plain_http && !proxy_for_plain_http();
  return std::make_shared<HttpClient>(std::move(lanes), direct);
}

std::size_t HttpClient::active_transfers() const {
  std::size_t n = 0;
  for (const auto& lane : *lanes_) {
    n += lane.multi->active_count() + lane.direct->active.load(std::memory_order_relaxed);
  }
  return n;
}

namespace {

// The lane of the caller's own context when it has one: the transfer then runs on the
// caller's thread. Anyone else uses the first.
const HttpClient::Lane& lane_for(const HttpClient::Lanes& lanes, const asio::any_io_executor& ex) {
  if (lanes.size() > 1) {
    const auto* context = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    for (const auto& lane : lanes) {
      if (lane.multi->context() == context) return lane;
    }
  }
  return lanes.front();
}

asio::awaitable<Result<Response, HttpError>> await_head(std::shared_ptr<const HttpClient::Lanes> lanes,
                                                        std::shared_ptr<Transfer> t) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  t->multi_ = lane_for(*lanes, caller).multi;
  lanes.reset();
  if (auto setup_error = t->setup(t->multi_->options())) co_return Unexpected(std::move(*setup_error));
  std::optional<HeadOutcome> outcome;
  try {
    outcome.emplace(co_await asio::async_initiate<decltype(asio::use_awaitable), void(HeadOutcome)>(
        HeadInit{}, asio::use_awaitable, t));
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait began.
    auto error = cancelled_error(t->url_, false);
    abandon(std::move(t));
    co_return Unexpected(std::move(error));
  }
  if (!*outcome) co_return Unexpected(std::move(*outcome).error());
  co_return ResponseFactory::make(std::move(t), std::move(**outcome));
}

asio::awaitable<Result<Response, HttpError>> post_direct(std::shared_ptr<const HttpClient::Lanes> lanes,
                                                          OutboundRequest request, PlainUrl target) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  const auto& lane = lane_for(*lanes, home);
  auto got =
      co_await detail::direct_post(lane.direct, lane.multi->options(), std::move(request), std::move(target), home);
  if (got.error) co_return Unexpected(std::move(*got.error));
  if (got.via_curl) {
    auto t = std::make_shared<Transfer>(std::move(*got.via_curl));
    co_return co_await await_head(std::move(lanes), std::move(t));
  }
  co_return ResponseFactory::make(std::move(got.exchange), std::move(got.head));
}

}  // namespace

// Not a coroutine itself: the request is moved into the transfer before the caller's
// full-expression ends (g++ 12 mishandles some temporaries kept across co_await).
asio::awaitable<Result<Response, HttpError>> HttpClient::post(OutboundRequest request) {
  if (direct_plain_http_ && detail::direct_headers_ok(request.headers)) {
    // A worker sends nearly every request to the same one or two targets.
    thread_local std::string last_url;
    thread_local std::optional<PlainUrl> last_target;
    if (request.url != last_url) {
      last_target = parse_plain_url(request.url);
      last_url = request.url;
    }
    if (last_target) return post_direct(lanes_, std::move(request), *last_target);
  }
  auto t = std::make_shared<Transfer>(std::move(request));
  return await_head(lanes_, std::move(t));
}

namespace detail {
void note_buffered_body(std::size_t n) { note_buffered(n); }
}  // namespace detail

std::size_t max_buffered_body_bytes() { return g_max_buffered.load(std::memory_order_relaxed); }
void reset_max_buffered_body_bytes() { g_max_buffered.store(0, std::memory_order_relaxed); }

}  // namespace kestorin::http
