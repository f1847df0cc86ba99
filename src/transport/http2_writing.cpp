/*
 * Turns a handler's answer into nghttp2 frames and moves those frames to the socket. submit checks
 * the fields and registers the body, do_write collects frames into outbuf_, and write_rest hands
 * that buffer to the socket piece by piece, then calls do_write again for the next batch. writing_
 * keeps this to one chain at a time, and the write times noted on the way are what check_deadlines
 * measures stalls from.
 */
#include "transport/http2_connection.h"

#include "common/ascii.h"
#include "common/limits.h"
#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"

namespace kestorin::transport::detail {

namespace asio = boost::asio;

bool Http2Connection::fields_sendable(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string& bad) {
  for (const auto& [name, value] : fields) {
    if (name.empty() || name[0] == ':') continue;
    const bool ok =
        nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) != 0 &&
        nghttp2_check_header_value_rfc9113(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) != 0;
    if (!ok) {
      bad = name;
      return false;
    }
  }
  return true;
}

void Http2Connection::submit(const StreamPtr& s, Response& response) {
  const bool head = s->head;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(response.headers.size() + 2);
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers) {
    auto l = to_lower_ascii(name);
    // A connection's own field: HTTP/2 forbids it, and it means nothing here.
    if (!is_transport_header(l)) fields.emplace_back(std::move(l), std::string(trim_ows(value)));
  }
  if (std::string bad; !fields_sendable(fields, bad)) {
    log::server().error("HTTP/2 stream {}: answer header {} cannot be sent; answered 502", s->id,
                        escape_controls(utf8_lossy(bad)));
    // Replacing the whole response also drops its stream and body, so the 502 goes out with a
    // content-length of 0.
    response = Response{};
    response.status = 502;
    fields.clear();
    fields.emplace_back(":status", "502");
  }
  if (!response.stream) fields.emplace_back("content-length", std::to_string(response.body.size()));

  // The entries point into the strings of fields, so they are built only once fields has its final
  // contents; growing the vector later could move the strings away.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &read_body;
  bool with_body = false;
  // A HEAD answer keeps the content-length of the body it leaves out, and a streamed source is
  // dropped without being pulled.
  if (head) {
    response.stream.reset();
  } else if (response.stream) {
    s->source = std::move(response.stream);
    with_body = true;
  } else if (!response.body.empty()) {
    s->pending = std::move(response.body);
    s->offset = 0;
    // The whole body is already in pending and no source follows it.
    s->eof = true;
    answer_waiting(*s);
    with_body = true;
  }
  // Without a provider the headers themselves end the stream.
  int rv = nghttp2_submit_response(session_.get(), s->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    s->source.reset();
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Connection::do_write() {
  // While a write is in flight the socket reads from outbuf_, so appending to it now could move
  // the bytes away underneath.
  if (writing_ || dead_) return;
  do {
    // Cleared before collecting, so that a refusal made in after_callbacks sets it again and its
    // reset is fetched by another round.
    queued_ = false;
    while (outbuf_.size() < limits::h2_output_buffer) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        finish();
        return;
      }
      if (n == 0) break;
      // The data belongs to nghttp2 and lasts only until the next mem_send, hence the copy.
      outbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    after_callbacks();
    if (dead_) return;
  } while (queued_ && outbuf_.size() < limits::h2_output_buffer);  // refusals made just now
  if (outbuf_.size() < limits::h2_output_buffer) start_pulls();
  if (outbuf_.empty()) {
    // Nothing left to send and nothing more expected either way means the session is over.
    if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
      close_gracefully();
    }
    return;
  }
  writing_ = true;
  written_ = 0;
  last_written_ = Clock::now();
  arm(last_written_ + timeouts_.write_stall);
  write_rest();
}

void Http2Connection::write_rest() {
  // A write may take only part: of 10000 bytes it takes 4000, written_ becomes 4000 and the next
  // call offers the other 6000. Each part restarts the stall time, so a slow client that keeps
  // reading is not cut off. The captured self keeps outbuf_ alive until the handler has run.
  socket_.async_write_some(asio::buffer(outbuf_.data() + written_, outbuf_.size() - written_),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             if (ec || self->dead_) {
                               self->writing_ = false;
                               self->finish();
                               return;
                             }
                             self->guarded(0, [&] {
                               self->written_ += n;
                               self->last_written_ = Clock::now();
                               if (self->written_ < self->outbuf_.size()) {
                                 self->write_rest();
                                 return;
                               }
                               // Must be cleared before do_write, which otherwise returns at once
                               // and leaves the remaining frames unsent.
                               self->writing_ = false;
                               self->drained_at_ = self->last_written_;
                               self->outbuf_.clear();
                               self->do_write();
                             });
                           });
}

}  // namespace kestorin::transport::detail
