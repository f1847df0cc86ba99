#pragma once
// One request through curl: its easy handle and header list, what curl's callbacks
// gathered of the answer (head, unread chunks, failure) and the consumer waits parked on
// it. Fields below `strand only` are touched only on the multi's strand (curl callbacks
// run there too, inside curl calls made from the strand).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "backend/client.h"
#include "backend/curl_handover.h"
#include "backend/waiter.h"
#include "common/result.h"
#include "wire/body_source.h"
#include "wire/headers.h"
#include "wire/http_error.h"

namespace kestorin::http::detail {

class Multi;
struct Watcher;

using HeadOutcome = Result<ResponseHead, HttpError>;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(OutboundRequest request, std::optional<CurlRedirect> redirect = std::nullopt)
      : url_(std::move(request.url)), body_(std::move(request.body)),
        request_headers_(std::move(request.headers)), redirect_(std::move(redirect)) {
    errbuf_[0] = '\0';
  }
  ~Transfer() {
    // Only a handle that never entered the multi is still here (active_ holds a reference).
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }

  // Takes an easy handle from the multi and sets every option of this request on it.
  std::optional<HttpError> setup(const ClientOptions& options);

  std::shared_ptr<Multi> multi_;  // set once, before setup
  std::shared_ptr<Watcher> connection_;  // strand only: the connection it runs on, once known
  std::optional<std::string> bad_answer_;  // why the answer head was refused
  std::size_t head_bytes_ = 0;  // of the head being read
  bool http1_head_ = false;     // that head came over HTTP/1.x
  std::string raw_head_;        // its lines as they came (HTTP/1.x), up to the head limit
  bool stale_reuse_ = false;    // stopped before sending: the kept connection had stray bytes
  int stale_retries_ = 0;
  std::string url_;   // as requested: errors name it
  std::string body_;  // CURLOPT_POSTFIELDS points here: lives as long as the easy handle
  HeaderList request_headers_;
  std::optional<CurlRedirect> redirect_;  // it goes on from a redirect instead of starting at url_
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
  // The head being read has ended: hands it out when it is the final one. False when it is
  // refused (bad_answer_ says why).
  bool end_head();
  static size_t on_write(char* data, size_t size, size_t n, void* user);
  static int on_prereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static int on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* user);
};

}  // namespace kestorin::http::detail
