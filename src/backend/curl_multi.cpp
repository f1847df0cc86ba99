#include "backend/curl_multi.h"

#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "backend/curl_error.h"
#include "backend/curl_watcher.h"
#include "backend/proxy_environment.h"
#include "common/ascii.h"
#include "common/limits.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;

namespace {

// curl names an answer that is not HTTP (HTTP/0.9, which it refuses) an unsupported protocol,
// as it does a URL's scheme: on an http(s) URL it was the answer, and a bad one.
bool answer_was_not_http(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return false;
  const std::string_view u(url);
  return istarts_with_ascii(u, "http://") || istarts_with_ascii(u, "https://");
}

}  // namespace

Multi::Multi(asio::io_context& io, ClientOptions options)
    : context_(&io), strand_(asio::make_strand(io)), idle_timer_(strand_), options_(options) {}

Multi::~Multi() {
  // Nothing can be in active_ here: each active transfer holds a reference to us.
  // curl_multi_cleanup calls on_socket, so the watchers outlive it.
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [fd, w] : watchers_) w->release();
  watchers_.clear();
  for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
  for (auto& [url, u] : parsed_urls_) curl_url_cleanup(u);
}

CURL* Multi::take_easy(bool& recycled) {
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

void Multi::give_back_easy(CURL* easy) {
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

CURLU* Multi::parsed_url(const std::string& url, CURLUcode& rc) {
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

std::optional<std::string> Multi::init() {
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

void Multi::start_head_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait, Waiter<HeadOutcome> w) {
  if (!t->started_) {
    t->started_ = true;
    add(t);
  }
  if (t->head_final_) return complete_head(*t, std::move(w));
  if (t->finished_) return complete<HeadOutcome>(std::move(w), Unexpected(*t->error_));
  t->head_waiter_ = std::move(w);
  t->waiting_ = wait;
}

void Multi::start_body_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait, Waiter<BodyItem> w) {
  if (!t->chunks_.empty()) {
    complete(std::move(w), pop_chunk(*t));
    resume_if_drained(*t);
    return;
  }
  if (t->finished_) return complete(std::move(w), end_item(*t));
  t->body_waiter_ = std::move(w);
  t->waiting_ = wait;
}

void Multi::cancel_wait(const std::shared_ptr<Transfer>& t, std::uint64_t wait) {
  if (t->waiting_ != wait || !(t->head_waiter_ || t->body_waiter_)) return;
  abort(t, cancelled_error(t->url_, t->head_final_));
}

void Multi::abandon(const std::shared_ptr<Transfer>& t) {
  if (!t->finished_) abort(t, cancelled_error(t->url_, t->head_final_));
  t->chunks_.clear();
  t->buffered_ = 0;
}

void Multi::mark_head_final(Transfer& t) {
  t.head_final_ = true;
  if (t.head_waiter_) pending_heads_.push_back(t.shared_from_this());
}

void Multi::deliver_chunk(Transfer& t) {
  if (t.body_waiter_ && !t.chunks_.empty()) {
    auto w = std::move(*t.body_waiter_);
    t.body_waiter_.reset();
    complete(std::move(w), pop_chunk(t));
    // No resume here: curl_easy_pause must not be called from inside a callback.
  }
}

BodyItem Multi::pop_chunk(Transfer& t) {
  std::string chunk = std::move(t.chunks_.front());
  t.chunks_.pop_front();
  t.buffered_ -= chunk.size();
  return BodyItem::chunk(std::move(chunk));
}

void Multi::complete_head(Transfer& t, Waiter<HeadOutcome> w) {
  if (t.finished_ && !t.error_) {
    t.handover_ = std::move(t.chunks_);
    t.chunks_.clear();
    t.buffered_ = 0;
    t.handed_over_ = true;
  }
  complete<HeadOutcome>(std::move(w), std::move(t.head_));
}

void Multi::flush_heads() {
  for (auto& t : pending_heads_) {
    if (!t->head_waiter_) continue;
    auto w = std::move(*t->head_waiter_);
    t->head_waiter_.reset();
    complete_head(*t, std::move(w));
  }
  pending_heads_.clear();
}

BodyItem Multi::end_item(const Transfer& t) {
  return t.error_ ? BodyItem::failure(*t.error_) : BodyItem::end();
}

void Multi::resume_if_drained(Transfer& t) {
  if (t.paused_ && t.in_multi_ && t.buffered_ < limits::relay_low_watermark) {
    t.paused_ = false;
    // May call on_write before returning; the waiter was completed already.
    curl_easy_pause(t.easy_, CURLPAUSE_CONT);
    flush_heads();
  }
}

void Multi::add(const std::shared_ptr<Transfer>& t) {
  active_[t->easy_] = t;
  CURLMcode mc = curl_multi_add_handle(multi_, t->easy_);
  if (mc != CURLM_OK) {
    active_.erase(t->easy_);
    t->finished_ = true;
    t->error_ = classify_curl_failure({.code = CURLE_FAILED_INIT, .url = t->url_, .detail = curl_multi_strerror(mc)});
    return;
  }
  t->in_multi_ = true;
  active_count_.fetch_add(1, std::memory_order_relaxed);
}

void Multi::remove(Transfer& t) {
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

void Multi::abort(const std::shared_ptr<Transfer>& t, HttpError why) {
  if (t->finished_) return;
  remove(*t);  // removing an unfinished transfer makes curl close its connection
  t->finished_ = true;
  t->error_ = std::move(why);
  t->chunks_.clear();
  t->buffered_ = 0;
  settle(*t);
}

void Multi::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  if (code == CURLE_ABORTED_BY_CALLBACK && t->stale_reuse_ && retry_elsewhere(*t)) return;
  long os_errno = 0;
  curl_off_t connect_time = 0;
  curl_easy_getinfo(t->easy_, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(t->easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
  if (code == CURLE_OK && t->connection_) {
    long version = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_HTTP_VERSION, &version);
    t->connection_->http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && answer_was_not_http(t->easy_)) code = CURLE_WEIRD_SERVER_REPLY;
  remove(*t);
  t->finished_ = true;
  if (t->bad_answer_) {
    // Our header callback refused the head (curl reports only that it stopped).
    code = CURLE_WEIRD_SERVER_REPLY;
    std::snprintf(t->errbuf_, sizeof t->errbuf_, "%s", t->bad_answer_->c_str());
  } else if ((code == CURLE_OK && !t->head_final_) ||
             (t->head_bytes_ > 0 && (code == CURLE_URL_MALFORMAT || code == CURLE_TOO_MANY_REDIRECTS))) {
    // curl takes a connection closed inside a head for the end of an answer without a body,
    // and may try to follow a Location in it.
    code = CURLE_WEIRD_SERVER_REPLY;
    std::snprintf(t->errbuf_, sizeof t->errbuf_, "%s", "Connection closed before the response head ended");
  }
  if (code != CURLE_OK) {
    t->error_ = classify_curl_failure({.code = code,
                                       .url = t->url_,
                                       .detail = t->errbuf_,
                                       .os_errno = os_errno,
                                       .connected = connect_time > 0,
                                       .after_head = t->head_final_});
  }
  settle(*t);
}

bool Multi::retry_elsewhere(Transfer& t) {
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

void Multi::settle(Transfer& t) {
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

void Multi::drain_messages() {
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

}  // namespace kestorin::http::detail
