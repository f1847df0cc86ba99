#pragma once
// The curl multi handle of one io_context and everything it drives, on a strand of its
// own: the transfers in it and the consumer waits parked on them (curl_multi.cpp), curl's
// sockets and timer as Asio waits (curl_sockets.cpp), and the kept connections it reuses
// (curl_kept_connections.cpp). Members run on the strand unless they say "any thread";
// curl callbacks run there too, inside curl calls made from the strand.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/descriptor_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "backend/client.h"
#include "backend/curl_transfer.h"
#include "backend/deadline_timer.h"
#include "backend/waiter.h"
#include "wire/body_source.h"
#include "wire/http_error.h"

namespace kestorin::http::detail {

struct Watcher;

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(boost::asio::io_context& io, ClientOptions options);
  ~Multi();

  std::optional<std::string> init();

  // A handle from an earlier transfer when there is one: creating and freeing a handle
  // per request costs more than the rest of the transfer set-up. Such a handle keeps the
  // options every transfer of this multi shares (`recycled` says so). Any thread.
  CURL* take_easy(bool& recycled);

  // The target parsed once and kept: curl would parse the URL string again for every
  // transfer. Null when the URL does not parse (`rc` says why) or when the cache is full
  // (`rc` is CURLUE_OK; the caller then hands curl the string, known to be good). Any thread.
  CURLU* parsed_url(const std::string& url, CURLUcode& rc);

  boost::asio::io_context* context() const { return context_; }
  bool proxy_from_environment() const { return proxy_from_environment_; }
  const std::optional<std::string>& http_proxy_upper() const { return http_proxy_upper_; }
  const Strand& strand() const { return strand_; }
  const ClientOptions& options() const { return options_; }
  std::size_t active_count() const { return active_count_.load(std::memory_order_relaxed); }

  // --- consumer requests, run on the strand ---

  void start_head_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait, Waiter<HeadOutcome> w);
  void start_body_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait, Waiter<BodyItem> w);
  void cancel_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait);
  // The owner is gone: stop the transfer (closing its connection) and drop its bytes.
  void abandon(const std::shared_ptr<Transfer>& t);

  // --- curl callbacks (inside curl calls on the strand) ---

  // The waiter hears of it once the current curl call has returned (flush_heads or
  // settle), so a response that arrived whole goes out with its body.
  void mark_head_final(Transfer& t);
  void deliver_chunk(Transfer& t);

  // Inside curl, before a request goes out on a connection: false when it must not (a kept
  // HTTP/1.x connection with something to read: the rest of an earlier answer, or bytes
  // meant to pass for the next one). curl 7.88 reuses such a connection as it is.
  bool enter_connection(Transfer& t, const char* peer_ip, int peer_port, int local_port);

  // Connection sockets are opened and closed here so their watcher lives exactly as long
  // as the socket: an fd number curl closes and reuses never meets a stale registration.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t s);

 private:
  // --- transfers (curl_multi.cpp) ---

  // The handle is out of the multi. Not reset (that re-initialises every option, and each
  // transfer sets its own anyway); only what pointed into the finished transfer is cleared,
  // so nothing of it can be reached through the spare handle.
  void give_back_easy(CURL* easy);
  static BodyItem pop_chunk(Transfer& t);
  // Once per transfer: the head is final and nobody else has completed the waiter.
  static void complete_head(Transfer& t, Waiter<HeadOutcome> w);
  void flush_heads();
  static BodyItem end_item(const Transfer& t);
  void resume_if_drained(Transfer& t);
  void add(const std::shared_ptr<Transfer>& t);
  // Never from inside a curl callback.
  void remove(Transfer& t);
  void abort(const std::shared_ptr<Transfer>& t, HttpError why);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  // The transfer was stopped before its request went out on a kept connection that had
  // stray bytes (curl closes that connection): it starts over and curl picks another
  // connection or makes one. False when it has done so too often.
  bool retry_elsewhere(Transfer& t);
  // Hands the outcome of a finished transfer to whoever waits for it.
  void settle(Transfer& t);
  void drain_messages();

  // --- kept connections (curl_kept_connections.cpp) ---

  static bool quiet(curl_socket_t fd);
  void leave_connection(Transfer& t);
  // The connection socket curl means by these addresses. Sockets connected since the last
  // look are named first (once each).
  std::shared_ptr<Watcher> connection_named(const char* peer_ip, int peer_port, int local_port);
  static bool name(Watcher& w);
  // curl drops a connection past its maximum age only when it next looks at its cache,
  // which may be never: until then the socket stays open. Connections idle that long are
  // shut down here, and curl, finding them ended, closes them when it looks.
  void arm_idle_sweep(std::chrono::steady_clock::time_point due);
  void sweep_idle();

  // --- sockets and timer (curl_sockets.cpp) ---

  void arm(const std::shared_ptr<Watcher>& w);
  // One direction's wait: at most one pending, and none once curl no longer wants it.
  void arm_one(const std::shared_ptr<Watcher>& w, bool Watcher::*want, bool Watcher::*pending,
               boost::asio::posix::descriptor_base::wait_type direction, int ready);
  void on_ready(const std::shared_ptr<Watcher>& w, int select);
  void on_timeout();
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*);
  std::shared_ptr<Watcher> make_watcher(curl_socket_t s, bool connection);
  static int on_timer(CURLM*, long timeout_ms, void* user);

  boost::asio::io_context* context_;
  Strand strand_;
  std::optional<DeadlineTimer> deadline_;  // set in init(): it calls back through a weak pointer
  boost::asio::steady_timer idle_timer_;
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

}  // namespace kestorin::http::detail
