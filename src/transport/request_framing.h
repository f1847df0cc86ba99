#pragma once
// Where one HTTP/1 request ends, decided without a socket: Beast's parser reads the bytes,
// and this adds what the parser leaves to its caller: limits on what it buffers while a
// chunk line or the trailer section is incomplete, the transfer codings this server
// implements, every Connection field counting for keep-alive, and trailer fields kept out
// of the request's headers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "common/limits.h"
#include "transport/http_types.h"

namespace kestorin::transport {

// The limits a request is read with (tests and the fuzzer use smaller ones).
struct FramingLimits {
  std::size_t header = limits::max_request_header;
  std::uint64_t body = limits::max_request_body;
  std::size_t chunk_line = limits::max_chunk_line;
};

enum class Refusal : std::uint8_t {
  none,
  malformed,               // 400: the parser refused the bytes
  header_too_large,        // 431
  chunk_line_too_long,     // 400
  trailer_too_large,       // 431: head and trailer section together past the header limit
  bad_transfer_coding,     // 400: chunked missing, not last, or repeated; or an HTTP/1.0 request
  coding_not_implemented,  // 501: a coding besides chunked
};

// The status a refusal is answered with (the connection closes after it).
unsigned refusal_status(Refusal refusal);

// A request as the transport read it.
struct FramedRequest {
  Request request;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};

// One request read incrementally. put() is given every byte buffered and not yet consumed,
// each time with whatever arrived since appended; it returns how many it consumed. It
// never needs more than the limits allow to be buffered: past them it refuses.
class RequestFraming {
 public:
  enum class Phase { head, body, done, refused };

  explicit RequestFraming(const FramingLimits& limits = {});
  RequestFraming(const RequestFraming&) = delete;
  RequestFraming& operator=(const RequestFraming&) = delete;

  std::size_t put(std::string_view in);

  Phase phase() const { return phase_; }
  Refusal refusal() const { return refusal_; }
  // Offset from the message start of the chunk line a chunk-line or trailer refusal is about.
  std::size_t refused_at() const { return refused_at_; }
  std::size_t consumed() const { return consumed_; }
  // The version to answer a refusal with (1.1 until the request line is read).
  unsigned version() const;
  // The head is read, the body is still to come, and the client waits for a 100 Continue.
  bool expects_continue() const;
  // Once done: the request (the body left empty and flagged when over the body limit).
  FramedRequest take();

 private:
  // Beast's parser, with the request kept as the transport hands it on: fields in wire
  // order, and trailer fields read but not kept (they are not headers).
  class Parser final : public boost::beast::http::basic_parser<true> {
   public:
    boost::beast::http::verb verb = boost::beast::http::verb::unknown;
    std::string method;
    std::string target;
    unsigned version = 11;
    http::HeaderList headers;
    std::string body;
    std::uint64_t chunk_left = 0;  // data bytes of the current chunk still to come
    std::uint64_t chunks = 0;      // chunks whose size line was read

   private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb v, string_view method_text, string_view target_text, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(string_view data, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view data, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;
  };

  void head_done(bool body_too_large);
  void refuse(Refusal why, std::size_t at = 0);
  std::size_t put_chunk_line(std::string_view in);
  bool took(std::size_t n, const boost::system::error_code& ec);

  FramingLimits limits_;
  Parser parser_;
  Phase phase_ = Phase::head;
  Refusal refusal_ = Refusal::none;
  std::size_t refused_at_ = 0;
  std::size_t consumed_ = 0;
  std::size_t trailer_budget_ = 0;  // header limit minus the head's size
  bool body_too_large_ = false;
  bool at_chunk_line_ = false;      // the next bytes begin a chunk line (after a CRLF past the first)
  bool last_chunk_ = false;         // the parser has begun the last chunk, its trailer incomplete
};

// One request from `in`, read as the connection reads it when `in` is all it has.
struct Framing {
  enum class Outcome { incomplete, complete, refused };
  Outcome outcome = Outcome::incomplete;
  Refusal refusal = Refusal::none;
  std::size_t refused_at = 0;
  std::size_t size = 0;  // bytes of `in` the request took, when complete
  FramedRequest request;
};
Framing frame_request(std::string_view in, const FramingLimits& limits = {});

}  // namespace kestorin::transport
