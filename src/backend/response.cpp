#include "backend/response.h"

#include <cstddef>
#include <utility>

#include <curl/curl.h>

#include "backend/curl_error.h"
#include "backend/direct.h"
#include "backend/transfer_wait.h"
#include "common/limits.h"

namespace kestorin::http {

namespace asio = boost::asio;

namespace {

// A curl transfer's body, pulled by its consumer; dropping it abandons the transfer.
class TransferBody final : public BodySource {
 public:
  explicit TransferBody(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
  ~TransferBody() override { detail::abandon_transfer(std::move(t_)); }

  asio::awaitable<BodyItem> next() override { co_return co_await detail::next_body_item(t_); }

 private:
  std::shared_ptr<detail::Transfer> t_;
};

HttpError answer_too_large_error(const std::string& url) {
  return classify_curl_failure(
      {.code = CURLE_FILESIZE_EXCEEDED,
       .url = url,
       .detail = "Answer body larger than " + std::to_string(limits::upstream_answer_body) + " bytes",
       .connected = true,
       .after_head = true});
}

}  // namespace

BackendResponse::BackendResponse(std::shared_ptr<detail::Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

BackendResponse::BackendResponse(std::shared_ptr<detail::DirectExchange> direct, ResponseHead head)
    : direct_(std::move(direct)), head_(std::move(head)) {}

BackendResponse::BackendResponse(BackendResponse&&) noexcept = default;

BackendResponse& BackendResponse::operator=(BackendResponse&& other) noexcept {
  if (this != &other) {
    detail::abandon_transfer(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
    direct_ = std::move(other.direct_);
    head_ = std::move(other.head_);
  }
  return *this;
}

BackendResponse::~BackendResponse() { detail::abandon_transfer(std::move(transfer_)); }

asio::awaitable<Result<std::string, HttpError>> BackendResponse::read_all() {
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
    BodyItem item = co_await detail::next_body_item(t);
    switch (item.kind) {
      case BodyItem::Kind::Chunk:
        if (body.size() + item.data.size() > limits::upstream_answer_body) {
          detail::abandon_transfer(std::move(transfer_));  // stops the transfer and closes its connection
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

BodySourcePtr BackendResponse::into_stream() {
  if (direct_) return detail::direct_stream(std::move(direct_));
  if (!transfer_ || transfer_->stream_taken_) return nullptr;
  transfer_->stream_taken_ = true;
  return std::make_unique<TransferBody>(std::move(transfer_));
}

}  // namespace kestorin::http
