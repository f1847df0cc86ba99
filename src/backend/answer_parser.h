#pragma once
// The plain-HTTP exchange's answer parser: Beast's, with the head fields and body bytes put
// straight into the exchange's own storage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "wire/headers.h"

namespace kestorin::http::detail {

// Head fields and body bytes straight into the exchange's own storage.
class BeastAnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  BeastAnswerParser(HeaderList& headers, std::string& body, std::uint32_t head_limit);

  unsigned status = 0;
  std::uint64_t body_bytes = 0;  // parsed so far, whether handed out or not

  // The bytes the next put() reads, for telling a folded field from one on a line of its own.
  void reading(boost::asio::const_buffer in) {
    input_begin_ = static_cast<const char*>(in.data());
    input_end_ = input_begin_ + in.size();
  }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override { head_parsed_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  bool folded(string_view name, string_view value) const;

  HeaderList& headers_;
  std::string& body_;
  bool head_parsed_ = false;
  const char* input_begin_ = nullptr;
  const char* input_end_ = nullptr;
};

// One answer. `put`, `put_eof` and the queries behave as Beast's do.
class AnswerParser {
 public:
  // `head_limit` bounds the head, and as much again a chunk line or a last chunk's trailers.
  AnswerParser(HeaderList& headers, std::string& body, std::uint32_t head_limit)
      : beast_(headers, body, head_limit), head_limit_(head_limit) {}

  // Consumes what it can of `in`; need_more when it wants more bytes than `in` holds.
  std::size_t put(boost::asio::const_buffer in, boost::system::error_code& ec);
  void put_eof(boost::system::error_code& ec);

  bool is_header_done() const { return beast_.is_header_done(); }
  bool is_done() const { return beast_.is_done(); }
  bool chunked() const { return beast_.chunked(); }
  // False until the head is done (Beast's own is undefined before).
  bool keep_alive() const { return is_header_done() && beast_.keep_alive(); }
  unsigned status() const { return beast_.status; }
  std::uint64_t body_bytes() const { return beast_.body_bytes; }
  std::optional<std::uint64_t> content_length() const;

 private:
  BeastAnswerParser beast_;
  std::size_t head_limit_;
  bool chunk_line_waits_ = false;  // Beast took nothing of a chunk line and wants more
  bool started_ = false;           // Beast has taken the status line
};

// Reads `head`, one whole answer head (status line through its blank line) that another reader
// has framed, as the exchange reads it: its status and fields, or in `why` the reason it is
// refused (what Beast's parser says, or that it does not end where its last line does).
bool read_answer_head(std::string_view head, unsigned& status, HeaderList& headers, std::string& why);

}  // namespace kestorin::http::detail
