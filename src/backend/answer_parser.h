#pragma once
// The plain-HTTP exchange's answer parser. Nearly every upstream answer is an HTTP/1.1 head
// with a Content-Length: such a head, read whole, is taken apart here in one pass, and its
// body counted off by length. Anything else (interim answers, chunked or close-delimited
// bodies, HTTP/1.0, folded or questionable lines, heads still arriving past the limit) goes
// to Beast's parser, which then reads the message from its first byte.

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

  HeaderList& headers_;
  std::string& body_;
  bool head_parsed_ = false;
};

// What the quick head reader made of the buffered bytes.
enum class QuickHead {
  need_more,  // no blank line yet (and still within the limit)
  declined,   // not the simple case: the general parser takes the message
  parsed,
};

struct QuickHeadResult {
  unsigned status = 0;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  std::size_t head_size = 0;  // bytes up to and including the blank line
};

// Reads an HTTP/1.1 final head with exactly one Content-Length, no Transfer-Encoding and
// nothing a general parser would read differently (every line strictly formed). Fills
// `headers` (names as sent, values without surrounding blanks) only when it returns parsed.
// The blank line is looked for from `search_from` on (where an earlier call that wanted more
// stopped), so a head arriving in many pieces is not searched again from its start each time.
QuickHead read_quick_head(std::string_view in, std::size_t head_limit, HeaderList& headers, QuickHeadResult& out,
                          std::size_t search_from = 0);

// One answer: the quick path when the head allows it, else Beast's parser. `put`, `put_eof`
// and the queries behave as Beast's do for the message at hand.
class AnswerParser {
 public:
  AnswerParser(HeaderList& headers, std::string& body, std::uint32_t head_limit, bool quick = true)
      : headers_(headers), body_(body), head_limit_(head_limit), quick_(quick) {}

  // Consumes what it can of `in`; need_more when it wants more bytes than `in` holds.
  std::size_t put(boost::asio::const_buffer in, boost::system::error_code& ec);
  void put_eof(boost::system::error_code& ec);

  bool is_header_done() const { return beast_ ? beast_->is_header_done() : head_done_; }
  bool is_done() const { return beast_ ? beast_->is_done() : head_done_ && remaining_ == 0; }
  bool chunked() const { return beast_ ? beast_->chunked() : false; }
  // Both false/nothing until the head is done (Beast's own are undefined before).
  bool keep_alive() const { return is_header_done() && (beast_ ? beast_->keep_alive() : keep_alive_); }
  unsigned status() const { return beast_ ? beast_->status : status_; }
  std::uint64_t body_bytes() const { return beast_ ? beast_->body_bytes : body_bytes_; }
  std::optional<std::uint64_t> content_length() const;
  bool took_quick_path() const { return head_done_ && !beast_; }

 private:
  std::size_t put_general(boost::asio::const_buffer in, boost::system::error_code& ec);

  HeaderList& headers_;
  std::string& body_;
  std::uint32_t head_limit_;
  bool quick_;
  std::optional<BeastAnswerParser> beast_;
  bool head_done_ = false;
  bool keep_alive_ = true;
  unsigned status_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::size_t searched_ = 0;  // bytes of a head still arriving already searched for its end
  bool chunk_line_waits_ = false;  // Beast took nothing of a chunk line and wants more
};

}  // namespace kestorin::http::detail
