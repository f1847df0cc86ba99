#include "backend/answer_parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "wire/field_lines.h"

namespace kestorin::http::detail {

namespace beast = boost::beast;
using boost::system::error_code;

// ---- BeastAnswerParser ----

BeastAnswerParser::BeastAnswerParser(HeaderList& headers, std::string& body, std::uint32_t head_limit)
    : headers_(headers), body_(body) {
  header_limit(head_limit);
  body_limit(boost::none);
  eager(true);
}

void BeastAnswerParser::on_response_impl(int code, string_view, int, error_code&) {
  status = static_cast<unsigned>(code);
  headers_.clear();
  headers_.reserve(16);  // a typical answer's head, without regrowing
}

void BeastAnswerParser::on_field_impl(beast::http::field, string_view name, string_view value, error_code& ec) {
  if (head_parsed_) return;  // trailers of a chunked body: never passed on
  // A line break or NUL inside a value would become a field of its own, or cut one
  // short, wherever the value is written again.
  if (!wire::one_line(value)) {
    ec = beast::http::error::bad_value;
    return;
  }
  headers_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void BeastAnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length && *length <= limits::relay_high_watermark) body_.reserve(body_.size() + *length);
}

std::size_t BeastAnswerParser::on_body_impl(string_view data, error_code&) {
  body_.append(data.data(), data.size());
  body_bytes += data.size();
  return data.size();
}

std::size_t BeastAnswerParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  return on_body_impl(data, ec);  // chunks are body bytes like any other
}

// ---- the quick head ----

QuickHead read_quick_head(std::string_view in, std::size_t head_limit, HeaderList& headers, QuickHeadResult& out,
                          std::size_t search_from) {
  const std::size_t end = in.find("\r\n\r\n", search_from);
  if (end == std::string_view::npos) return in.size() < head_limit ? QuickHead::need_more : QuickHead::declined;
  out.head_size = end + 4;
  if (out.head_size >= head_limit) return QuickHead::declined;

  // Status line: "HTTP/1.1 ddd reason".
  constexpr std::string_view version = "HTTP/1.1 ";
  if (in.size() < version.size() + 4 || in.substr(0, version.size()) != version) return QuickHead::declined;
  const char* p = in.data() + version.size();
  for (int i = 0; i < 3; ++i) {
    if (p[i] < '0' || p[i] > '9') return QuickHead::declined;
  }
  out.status = static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  // Interim answers and the statuses that never carry a body follow other rules.
  if (out.status < 200 || out.status > 599 || out.status == 204 || out.status == 304) return QuickHead::declined;
  if (p[3] != ' ') return QuickHead::declined;
  const char* const head_end = in.data() + end + 2;  // past the last field line's CRLF
  p = wire::text_end(p + 4, head_end);
  if (p == nullptr || p[1] != '\n') return QuickHead::declined;
  p += 2;

  headers.clear();
  headers.reserve(16);
  bool have_length = false;
  out.keep_alive = true;
  while (p < head_end) {
    std::string_view field, v;
    if (!wire::read_field_line(p, head_end, field, v)) return QuickHead::declined;
    if (iequals_ascii(field, "content-length")) {
      if (have_length || !wire::read_length(v, out.content_length)) return QuickHead::declined;
      have_length = true;
    } else if (iequals_ascii(field, "transfer-encoding") || iequals_ascii(field, "proxy-connection")) {
      return QuickHead::declined;
    } else if (iequals_ascii(field, "connection")) {
      if (iequals_ascii(v, "close")) {
        out.keep_alive = false;
      } else if (!iequals_ascii(v, "keep-alive")) {
        return QuickHead::declined;  // token lists and upgrades: the general parser's rules
      }
    }
    headers.emplace_back(std::string(field), std::string(v));
  }
  if (!have_length) return QuickHead::declined;
  return QuickHead::parsed;
}

// ---- AnswerParser ----

std::size_t AnswerParser::put(boost::asio::const_buffer in, error_code& ec) {
  ec = {};
  if (beast_) return put_general(in, ec);
  std::size_t used = 0;
  if (!head_done_) {
    QuickHeadResult head;
    const std::string_view text(static_cast<const char*>(in.data()), in.size());
    const QuickHead got = quick_ ? read_quick_head(text, head_limit_, headers_, head, searched_) : QuickHead::declined;
    if (got == QuickHead::need_more) {
      // The blank line may begin in the last three bytes: the next search starts there.
      searched_ = text.size() < 3 ? 0 : text.size() - 3;
      ec = beast::http::error::need_more;
      return 0;
    }
    if (got == QuickHead::declined) {
      headers_.clear();
      beast_.emplace(headers_, body_, head_limit_);
      return put_general(in, ec);
    }
    head_done_ = true;
    status_ = head.status;
    keep_alive_ = head.keep_alive;
    length_ = remaining_ = head.content_length;
    if (length_ <= limits::relay_high_watermark) body_.reserve(body_.size() + length_);
    used = head.head_size;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
  body_.append(static_cast<const char*>(in.data()) + used, n);
  remaining_ -= n;
  body_bytes_ += n;
  return used + n;
}

std::size_t AnswerParser::put_general(boost::asio::const_buffer in, error_code& ec) {
  // Beast asserts that a last chunk it has begun ("0\r\n" taken, want more) is offered again
  // with at least five bytes. What is left of a chunked body from any chunk line is never
  // less, so waiting for five costs nothing and keeps a debug build standing.
  if (chunk_line_waits_ && in.size() < 5) {
    ec = beast::http::error::need_more;
    return 0;
  }
  const std::size_t n = beast_->put(in, ec);
  chunk_line_waits_ = ec == beast::http::error::need_more && n == 0 && beast_->is_header_done() && beast_->chunked();
  return n;
}

void AnswerParser::put_eof(error_code& ec) {
  ec = {};
  if (beast_) {
    beast_->put_eof(ec);
    return;
  }
  if (!is_done()) ec = beast::http::error::partial_message;
}

std::optional<std::uint64_t> AnswerParser::content_length() const {
  if (!is_header_done()) return std::nullopt;
  if (beast_) {
    const auto length = beast_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  return length_;
}

}  // namespace kestorin::http::detail
