#include "transport/http2_connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/limits.h"
#include "log/logger.h"
#include "transport/connection_fault.h"

namespace kestorin::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

namespace {

struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

}  // namespace

Http2Connection::Http2Connection(tcp::socket socket, std::string initial, Handler handler, ConnectionTimeouts timeouts)
    : socket_(std::move(socket)),
      timeouts_(timeouts),
      timer_(socket_.get_executor(), timeouts.idle),
      idle_since_(Clock::now()),
      now_(idle_since_),
      handler_(std::move(handler)),
      initial_(std::move(initial)) {}

Http2Connection::~Http2Connection() {
  // Every stream gives its bytes back when it ends; this only guards the shared count.
  if (buffered_ > 0) all_connections_buffered.fetch_sub(buffered_, std::memory_order_relaxed);
}

asio::awaitable<void> Http2Connection::run() {
  auto self = shared_from_this();
  try {
    if (!init_session()) {
      finish();
      co_return;
    }
    asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    bool ok = process_input(reinterpret_cast<const std::uint8_t*>(initial_.data()), initial_.size());
    initial_.clear();
    initial_.shrink_to_fit();
    std::vector<std::uint8_t> buf(16384);
    while (ok && !dead_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec || dead_) break;
      ok = process_input(buf.data(), n);
    }
  } catch (...) {
    failed(0, std::current_exception());
  }
  finish();
}

bool Http2Connection::init_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  // Windows reopen as we take the bytes in (grant), not as nghttp2 parses them.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  nghttp2_session* raw = nullptr;
  int rv = nghttp2_session_server_new2(&raw, cbs, this, option.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  session_.reset(raw);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::max_request_header)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits::h2_stream_window},
  };
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(limits::h2_connection_window)) == 0;
}

void Http2Connection::log_failure(std::int32_t stream_id, const std::exception_ptr& failure) {
  if (stream_id > 0) {
    log::server().error("HTTP/2 stream {} failed: {}; stream reset", stream_id, describe_fault(failure));
  } else {
    log::server().error("HTTP/2 connection failed: {}; connection closed", describe_fault(failure));
  }
}

void Http2Connection::failed(std::int32_t stream_id, std::exception_ptr failure) noexcept {
  try {
    log_failure(stream_id, failure);
  } catch (...) {
  }
  if (stream_id > 0 && !dead_ && session_) {
    try {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      do_write();
      return;
    } catch (...) {
    }
  }
  finish();
}

bool Http2Connection::process_input(const std::uint8_t* data, std::size_t n) {
  now_ = Clock::now();
  if (n > 0) {
    auto rv = nghttp2_session_mem_recv(session_.get(), data, n);
    if (rv < 0) {
      finish();
      return false;
    }
  }
  after_callbacks();
  do_write();
  return !dead_;
}

void Http2Connection::after_callbacks() {
  auto closed = std::move(closed_);
  closed_.clear();
  for (auto& s : closed) abandon_stream(*s);
  if (!closed.empty() && streams_.empty()) {
    idle_since_ = Clock::now();
    arm(idle_since_ + timeouts_.idle);
  }
  if (opened_) {
    opened_ = false;
    arm(Clock::now() + timeouts_.idle);
  }
  auto ready = std::move(ready_);
  ready_.clear();
  auto self = shared_from_this();
  for (auto& s : ready) {
    asio::post(socket_.get_executor(), [self, s]() {
      if (self->dead_ || s->closed) return;
      // The slot reaches the handler awaited inside (see abandon_stream). respond catches
      // everything itself.
      self->guarded(s->id, [&] { self->spawn_stream_task(s, s->cancel_handler, respond(self, s)); });
    });
  }
  relieve();
}

void Http2Connection::spawn_stream_task(const StreamPtr& s, asio::cancellation_signal& signal,
                                        asio::awaitable<void> task) {
  asio::co_spawn(socket_.get_executor(), std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [self = shared_from_this(), s](std::exception_ptr e) {
                   if (e) self->failed(s->id, e);
                 }));
}

void Http2Connection::abandon_stream(H2Stream& s) {
  if (s.handler_running) {
    s.handler_running = false;
    s.cancel_handler.emit(asio::cancellation_type::terminal);
  } else {
    release(s);  // a running handler gives its body back when it returns
  }
  drop_stream_body(s);
}

void Http2Connection::dispatch(const StreamPtr& s) {
  if (s->dispatched || s->refused) return;
  s->dispatched = true;
  ready_.push_back(s);
}

asio::awaitable<void> Http2Connection::respond(std::shared_ptr<Http2Connection> self, StreamPtr s) {
  Response response;
  bool answered = true;
  s->head = s->request.method == "HEAD";
  if (s->header_too_large) {
    response.status = 431;
  } else {
    s->handler_running = true;
    std::exception_ptr failure;
    try {
      response = co_await self->handler_(std::move(s->request));
    } catch (...) {
      failure = std::current_exception();
    }
    const bool cancelled = !s->handler_running;  // the stream closed under it
    s->handler_running = false;
    if (failure) {
      answered = false;
      if (!cancelled && !s->closed && !self->dead_) self->failed(s->id, failure);
    }
  }
  // The request (and its body) went with the handler's frame.
  self->guarded(s->id, [&] {
    self->release(*s);
    if (!self->dead_) self->relieve();
    if (answered && !s->closed && !self->dead_) self->submit(s, response);
    self->do_write();
  });
  // `response` and its source go with this frame when the stream is gone.
}

void Http2Connection::finish() {
  if (dead_) return;
  dead_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    abandon_stream(*s);
  }
  streams_.clear();
  for (auto& s : closed_) abandon_stream(*s);
  closed_.clear();
  ready_.clear();
  for (auto& s : want_pull_) {
    s->pulling = false;
    s->source.reset();
  }
  want_pull_.clear();
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

H2Stream* Http2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace detail

void start_http2(tcp::socket socket, std::string initial, Handler handler, ConnectionTimeouts timeouts,
                 WorkerPlacement::Lease lease) {
  auto executor = socket.get_executor();
  auto connection =
      std::make_shared<detail::Http2Connection>(std::move(socket), std::move(initial), std::move(handler), timeouts);
  // The function, and the lease with it, lives as long as the coroutine it starts.
  asio::co_spawn(executor, [connection, lease = std::move(lease)]() { return connection->run(); }, asio::detached);
}

}  // namespace kestorin::transport
