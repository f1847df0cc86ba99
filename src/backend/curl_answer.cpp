/*
 * Gives the body of a curl transfer to its consumer in one of two ways: gathered into one string,
 * or as a stream pulled item by item. Both go through one flag on the transfer, so the first
 * request gets the body and a later one gets an error or a null stream. The object left holding
 * the transfer abandons it when destroyed.
 */
#include "backend/curl_answer.h"

#include <cstddef>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "backend/curl_error.h"
#include "backend/curl_transfer.h"
#include "backend/transfer_wait.h"
#include "common/limits.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;

namespace {

// A curl transfer's body, pulled by its consumer; dropping it abandons the transfer.
class TransferBody final : public BodySource {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~TransferBody() override { abandon_transfer(std::move(t_)); }

  asio::awaitable<BodyItem> next() override { co_return co_await next_body_item(t_); }

 private:
  std::shared_ptr<Transfer> t_;
};

// With after_head set and no OS error, classify_curl_failure takes its body branch: the body flag
// is set and this detail is the sole cause.
HttpError answer_too_large_error(const std::string& url) {
  return classify_curl_failure(
      {.code = CURLE_FILESIZE_EXCEEDED,
       .url = url,
       .detail = "Answer body larger than " + std::to_string(limits::upstream_answer_body) + " bytes",
       .connected = true,
       .after_head = true});
}

class CurlAnswer final : public AnswerBody {
 public:
  explicit CurlAnswer(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~CurlAnswer() override { abandon_transfer(std::move(transfer_)); }

  asio::awaitable<Result<std::string, HttpError>> read_all() override {
    if (!transfer_ || transfer_->stream_taken_) co_return Unexpected(body_taken_error());
    transfer_->stream_taken_ = true;
    // A reference of its own: the oversize path below moves transfer_ away and still needs the URL
    // for its error.
    auto t = transfer_;
    std::string body;
    // Multi::complete_head moved the chunks here because the transfer had already ended without
    // error when its head was delivered, so there is nothing to wait for.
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
      BodyItem item = co_await next_body_item(t);
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          // Tested before appending, so body never grows past the limit: an answer of exactly the
          // limit passes, one byte more fails.
          if (body.size() + item.data.size() > limits::upstream_answer_body) {
            abandon_transfer(std::move(transfer_));  // stops the transfer and closes its connection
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

  BodySourcePtr into_stream() override {
    if (!transfer_ || transfer_->stream_taken_) return nullptr;
    transfer_->stream_taken_ = true;
    return std::make_unique<TransferBody>(std::move(transfer_));
  }

 private:
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

std::unique_ptr<AnswerBody> curl_answer(std::shared_ptr<Transfer> transfer) {
  return std::make_unique<CurlAnswer>(std::move(transfer));
}

}  // namespace kestorin::http::detail
