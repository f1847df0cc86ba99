#include "backend/answer_parser.h"

#include <algorithm>
#include <functional>
#include <string_view>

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
  headers_.reserve(kTypicalHeadFields);
}

bool BeastAnswerParser::folded(string_view name, string_view value) const {
  // Beast hands a folded value over from a buffer of its own; a fold behind an empty first line
  // leaves a line break between the name and the value.
  const std::less<const char*> before;
  if (before(value.data(), input_begin_) || before(input_end_, value.data())) return true;
  const char* const after_name = name.data() + name.size();
  return std::find_if(after_name, value.data(), [](char c) { return c == '\r' || c == '\n'; }) != value.data();
}

void BeastAnswerParser::on_field_impl(beast::http::field f, string_view name, string_view value, error_code& ec) {
  if (head_parsed_) return;  // trailers of a chunked body: never passed on
  // An obsolete line folding: Beast joins the lines, curl reads such a field (a Location, a
  // length) up to its first line break, so the two would act on different values. Refused, as
  // a proxy may.
  if (folded(name, value)) {
    ec = beast::http::error::bad_value;
    return;
  }
  // A line break or NUL inside a value would become a field of its own, or cut one
  // short, wherever the value is written again.
  if (!wire::one_line(value)) {
    ec = beast::http::error::bad_value;
    return;
  }
  // Any other transfer coding would leave the body coded: Beast reads such a body to the close
  // as it came, curl undoes the codings it knows and fails on the rest.
  if (f == beast::http::field::transfer_encoding && !iequals_ascii(trim_ows(value), "chunked")) {
    ec = beast::http::error::bad_transfer_encoding;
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

// ---- AnswerParser ----

namespace {

// Whether `pending` holds an LF that no CR comes before, or a CR that something other than an
// LF follows.
bool breaks_a_line(std::string_view pending) {
  for (std::size_t at = pending.find_first_of("\r\n"); at != std::string_view::npos;
       at = pending.find_first_of("\r\n", at + 1)) {
    if (pending[at] == '\n' ? at == 0 || pending[at - 1] != '\r' : at + 1 < pending.size() && pending[at + 1] != '\n')
      return true;
  }
  return false;
}

}  // namespace

std::size_t AnswerParser::put(boost::asio::const_buffer in, error_code& ec) {
  // Beast judges a head once it is whole; bytes that cannot begin a status line ("HTTP/", in
  // any case, as curl takes it) are no answer however the head goes on, so they are refused
  // now rather than after a wait for the rest.
  if (!started_) {
    constexpr std::string_view start = "http/";
    const std::string_view got(static_cast<const char*>(in.data()), std::min(in.size(), start.size()));
    if (!iequals_ascii(got, start.substr(0, got.size()))) {
      ec = beast::http::error::bad_version;
      return 0;
    }
  }
  // Beast asserts that a last chunk it has begun ("0\r\n" taken, want more) is offered again
  // with at least five bytes. What is left of a chunked body from any chunk line is never
  // less, so waiting for five costs nothing and keeps a debug build standing.
  if (chunk_line_waits_ && in.size() < 5) {
    ec = beast::http::error::need_more;
    return 0;
  }
  beast_.reading(in);
  const std::size_t n = beast_.put(in, ec);
  started_ |= n > 0;  // Beast takes nothing before the status line, then that line alone
  const bool at_chunk_line = ec == beast::http::error::need_more && beast_.is_header_done() && beast_.chunked();
  chunk_line_waits_ = at_chunk_line && n == 0;
  // Beast waits for the blank line that ends a last chunk's trailers before it reads them, so a
  // line not ended by CRLF there (which it refuses once that blank line comes) would keep the
  // answer waiting for more, to a time-out when the upstream sends no more. No chunk line or
  // trailer holds such a break: refused at once. Nor does Beast bound what it waits for there
  // (a chunk line's extensions, the trailers): no more than a head may hold.
  if (at_chunk_line) {
    const std::string_view pending = std::string_view(static_cast<const char*>(in.data()), in.size()).substr(n);
    if (pending.size() > head_limit_ || breaks_a_line(pending)) ec = beast::http::error::bad_chunk;
  }
  return n;
}

void AnswerParser::put_eof(error_code& ec) { beast_.put_eof(ec); }

std::optional<std::uint64_t> AnswerParser::content_length() const {
  if (!is_header_done()) return std::nullopt;
  const auto length = beast_.content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

bool read_answer_head(std::string_view head, unsigned& status, HeaderList& headers, std::string& why) {
  std::string body;  // none is given
  AnswerParser parser(headers, body, static_cast<std::uint32_t>(limits::upstream_answer_head));
  error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec && ec != beast::http::error::need_more) {
    why = ec.message();
    return false;
  }
  if (!parser.is_header_done() || used != head.size()) {
    why = "the head does not end at its blank line";
    return false;
  }
  status = parser.status();
  return true;
}

}  // namespace kestorin::http::detail
