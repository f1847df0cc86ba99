#pragma once
// A consumer suspended on the curl state's strand: its completion handler and an executor
// to complete it on. Completion is always posted there, never run inline: it may be due
// inside a curl callback, and the consumer may run on another thread.

#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace kestorin::http::detail {

// The executor tracks work, so the consumer's io_context keeps running while we hold the
// handler. The handler sits behind a unique_ptr: Boost 1.81's any_completion_handler takes
// a copy attempt for a wrapping conversion and recurses without end.
template <class T>
struct Waiter {
  std::unique_ptr<boost::asio::any_completion_handler<void(T)>> handler;
  boost::asio::any_io_executor executor;
};

template <class T>
void complete(Waiter<T> w, T value) {
  auto ex = w.executor;
  boost::asio::post(ex, [h = std::move(w.handler), v = std::move(value), work = std::move(w.executor)]() mutable {
    std::move(*h)(std::move(v));
  });
}

}  // namespace kestorin::http::detail
