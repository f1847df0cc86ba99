#include "backend/transfer_wait.h"

#include <cstdint>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/curl_error.h"
#include "backend/curl_multi.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::awaitable<HeadOutcome> head_of(std::shared_ptr<Transfer> t) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HeadOutcome)>(HeadInit{}, asio::use_awaitable,
                                                                                std::move(t));
}

asio::awaitable<BodyItem> next_body_item(std::shared_ptr<Transfer> t) {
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

void abandon_transfer(std::shared_ptr<Transfer> t) {
  // A handed-over transfer has left the multi for good: nothing to stop.
  if (!t || t->handed_over_) return;
  auto& strand = t->multi_->strand();
  asio::post(strand, [t = std::move(t)] { t->multi_->abandon(t); });
}

}  // namespace kestorin::http::detail
