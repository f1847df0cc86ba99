#include "transport/request_framing.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "common/ascii.h"
#include "wire/field_lines.h"

namespace kestorin::transport {

namespace bhttp = boost::beast::http;

namespace {

using namespace std::string_view_literals;

// The Transfer-Encoding fields of a request against the one coding implemented here.
// Chunked must be the last coding and appear once, or the body's end is unknown (and an
// HTTP/1.0 request with the field has no trustworthy framing at all).
Refusal transfer_coding_refusal(const http::HeaderList& headers, unsigned version) {
  bool present = false;
  bool chunked = false;
  bool other = false;
  for (const auto& [name, value] : headers) {
    if (name != "transfer-encoding") continue;
    present = true;
    std::string_view list = value;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!item.empty() && http::wire::is_blank(item.front())) item.remove_prefix(1);
      while (!item.empty() && http::wire::is_blank(item.back())) item.remove_suffix(1);
      if (item.empty()) continue;
      for (char c : item) {
        if (!http::wire::is_token(c)) return Refusal::bad_transfer_coding;  // parameters included
      }
      if (chunked) return Refusal::bad_transfer_coding;  // anything after chunked
      if (iequals_ascii(item, "chunked"sv)) {
        chunked = true;
      } else {
        other = true;
      }
    }
  }
  if (!present) return Refusal::none;
  if (version < 11 || !chunked) return Refusal::bad_transfer_coding;
  return other ? Refusal::coding_not_implemented : Refusal::none;
}

}  // namespace

unsigned refusal_status(Refusal refusal) {
  switch (refusal) {
    case Refusal::header_too_large:
    case Refusal::trailer_too_large:
      return 431;
    case Refusal::coding_not_implemented:
      return 501;
    default:
      return 400;
  }
}

void RequestFraming::Parser::on_request_impl(bhttp::verb v, string_view method_text, string_view target_text,
                                             int version_number, error_code& ec) {
  verb = v;
  method.assign(method_text.data(), method_text.size());
  target.assign(target_text.data(), target_text.size());
  version = version_number >= 11 ? 11 : 10;
  headers.reserve(http::kTypicalHeadFields);
  ec = {};
}

void RequestFraming::Parser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;  // a request parser is never given a status line
}

void RequestFraming::Parser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  ec = {};
  if (is_header_done()) return;  // a trailer field: read, checked by the parser, not kept
  std::string_view v(value.data(), value.size());
  while (!v.empty() && http::wire::is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && http::wire::is_blank(v.back())) v.remove_suffix(1);
  headers.emplace_back(to_lower_ascii(std::string_view(name.data(), name.size())), std::string(v));
}

void RequestFraming::Parser::on_header_impl(error_code& ec) { ec = {}; }

void RequestFraming::Parser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  ec = {};
  // The declared length is within the body limit (the parser checked it).
  if (length) body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestFraming::Parser::on_body_impl(string_view data, error_code& ec) {
  ec = {};
  body.append(data.data(), data.size());
  return data.size();
}

void RequestFraming::Parser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  ec = {};
  chunk_left = size;
  ++chunks;
}

std::size_t RequestFraming::Parser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  ec = {};
  body.append(data.data(), data.size());
  return data.size();
}

void RequestFraming::Parser::on_finish_impl(error_code& ec) { ec = {}; }

RequestFraming::RequestFraming(const FramingLimits& limits) : limits_(limits) {
  parser_.header_limit(static_cast<std::uint32_t>(limits_.header));
  parser_.body_limit(limits_.body);
  // One step per put(): each call leaves the parser at a point this class can tell apart
  // (head done, a chunk line read, chunk data taken).
  parser_.eager(false);
}

unsigned RequestFraming::version() const { return parser_.version; }

bool RequestFraming::expects_continue() const {
  if (phase_ != Phase::body || parser_.version < 11) return false;
  for (const auto& [name, value] : parser_.headers) {
    if (name == "expect" && bhttp::token_list{value}.exists("100-continue")) return true;
  }
  return false;
}

void RequestFraming::refuse(Refusal why, std::size_t at) {
  phase_ = Phase::refused;
  refusal_ = why;
  refused_at_ = at;
}

void RequestFraming::head_done(bool body_too_large) {
  if (const Refusal r = transfer_coding_refusal(parser_.headers, parser_.version); r != Refusal::none) {
    refuse(r);
    return;
  }
  if (body_too_large) {
    // A declared length over the limit: the fields are read, the body is left unread.
    body_too_large_ = true;
    phase_ = Phase::done;
    return;
  }
  trailer_budget_ = limits_.header > consumed_ ? limits_.header - consumed_ : 0;
  if (parser_.is_done()) {
    phase_ = Phase::done;
  } else {
    phase_ = Phase::body;
    at_chunk_line_ = parser_.chunked();
  }
}

std::size_t RequestFraming::put(std::string_view in) {
  std::size_t used = 0;
  while (phase_ == Phase::head || phase_ == Phase::body) {
    const std::string_view rest = in.substr(used);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (phase_ == Phase::head) {
      // Beast measures its header limit from where it stands, and may have taken complete
      // field lines already: the window keeps the whole head within the limit.
      const std::size_t window = limits_.header - consumed_;
      const std::string_view offered = rest.substr(0, window);
      if (offered.empty()) break;
      n = parser_.put(boost::asio::buffer(offered.data(), offered.size()), ec);
      used += n;
      consumed_ += n;
      if (ec == bhttp::error::need_more) {
        if (offered.size() == window) refuse(Refusal::header_too_large);
        break;
      }
      if (ec == bhttp::error::body_limit) {
        head_done(true);
      } else if (ec == bhttp::error::header_limit) {
        refuse(Refusal::header_too_large);
      } else if (ec) {
        refuse(Refusal::malformed);
      } else if (parser_.is_header_done()) {
        head_done(false);
      } else if (n == 0) {
        break;
      }
      continue;
    }
    if (at_chunk_line_) {
      n = put_chunk_line(rest);
      used += n;
      if (n == 0) break;
      continue;
    }
    // Body data: a length-delimited body or the data of one chunk, taken as it comes.
    if (rest.empty()) break;
    n = parser_.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    used += n;
    if (!took(n, ec)) {
      // refused, or the body is over its limit
    } else if (parser_.is_done()) {
      phase_ = Phase::done;
    } else if (parser_.chunked()) {
      parser_.chunk_left -= n;
      if (parser_.chunk_left == 0) at_chunk_line_ = true;
    }
    if (n == 0) break;
  }
  return used;
}

// Counts what the parser took and settles its error: false once the request is refused or
// its body is over the limit, true when the caller goes on to look at the parser's state.
bool RequestFraming::took(std::size_t n, const boost::system::error_code& ec) {
  consumed_ += n;
  if (ec == bhttp::error::body_limit) {
    body_too_large_ = true;
    phase_ = Phase::done;
    return false;
  }
  if (ec && ec != bhttp::error::need_more) {
    refuse(Refusal::malformed);
    return false;
  }
  return true;
}

// A chunk-size line, or the last chunk with the trailer section. Beast keeps an unfinished
// line buffered until its end arrives, and parses the whole trailer section once its blank
// line has come: both are bounded here before the parser sees them.
std::size_t RequestFraming::put_chunk_line(std::string_view rest) {
  const std::size_t lead = parser_.chunks > 0 ? 2 : 0;  // the CRLF ending the previous chunk's data
  const std::string_view line = rest.substr(std::min(lead, rest.size()), limits_.chunk_line + 2);
  const std::size_t eol = line.find("\r\n"sv);
  if (eol == std::string_view::npos ? line.size() >= limits_.chunk_line + 2 : eol > limits_.chunk_line) {
    refuse(Refusal::chunk_line_too_long, consumed_ + lead);
    return 0;
  }
  // The last chunk's size is all zeros. Only with it does the parser need more than the line
  // (its trailer section, read at once): every other line is offered alone, so its extensions
  // cannot be read past the line's end.
  bool last = false;
  if (eol != std::string_view::npos) {
    std::size_t digits = 0;
    bool zeros = true;
    for (; digits < eol && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) zeros &= line[digits] == '0';
    last = digits > 0 && zeros;
  }
  const std::size_t window =
      lead + (eol == std::string_view::npos ? line.size() : eol + 2 + (last ? trailer_budget_ : 0));
  const std::string_view offered = rest.substr(0, window);
  if (offered.empty()) return 0;
  // Beast asserts that a last chunk it has begun is offered again only with room for its
  // blank line.
  if (last_chunk_ && offered.size() < lead + eol + 4) return 0;

  const std::uint64_t chunks_before = parser_.chunks;
  boost::system::error_code ec;
  const std::size_t n = parser_.put(boost::asio::buffer(offered.data(), offered.size()), ec);
  if (!took(n, ec)) {
    // refused, or the body is over its limit
  } else if (parser_.is_done()) {
    // The last chunk: its line and the whole trailer section were taken in this step.
    const std::size_t trailer = n - lead - (eol == std::string_view::npos ? 0 : eol + 2);
    if (trailer > trailer_budget_) {
      refuse(Refusal::trailer_too_large, consumed_ - n + lead);
    } else {
      phase_ = Phase::done;
    }
  } else if (n == 0) {
    // A complete line the parser did not take: the last chunk's, waiting for its trailer
    // section; or extensions it read on past the line's end (a quoted string left open).
    // The parser would count such a chunk's size against the body limit again on every try.
    if (eol == std::string_view::npos) {
      // the line is still arriving
    } else if (!last || offered.find("\r\n\r\n"sv, lead + eol) != std::string_view::npos) {
      refuse(Refusal::malformed);
    } else {
      last_chunk_ = true;
      if (offered.size() - lead - eol - 2 >= trailer_budget_) refuse(Refusal::trailer_too_large, consumed_ + lead);
    }
  } else if (parser_.chunks != chunks_before && parser_.chunk_left != 0) {
    at_chunk_line_ = false;  // the line of a chunk whose data comes next
  } else {
    refuse(Refusal::malformed);  // not a step the parser takes; refused rather than guessed
  }
  return n;
}

FramedRequest RequestFraming::take() {
  FramedRequest out;
  Request& request = out.request;
  request.method = std::move(parser_.method);
  request.target = std::move(parser_.target);
  request.path = target_path(request.target);
  request.headers = std::move(parser_.headers);
  request.body_too_large = body_too_large_;
  if (!body_too_large_) request.body = std::move(parser_.body);
  out.version = parser_.version;
  // With an unread body left on the wire, the next request cannot be found. The parser's
  // keep-alive weighs every Connection field.
  out.keep_alive = !body_too_large_ && parser_.keep_alive();
  out.head = parser_.verb == bhttp::verb::head;
  return out;
}

Framing frame_request(std::string_view in, const FramingLimits& limits) {
  Framing out;
  RequestFraming framing(limits);
  framing.put(in);
  switch (framing.phase()) {
    case RequestFraming::Phase::done:
      out.outcome = Framing::Outcome::complete;
      out.size = framing.consumed();
      out.request = framing.take();
      break;
    case RequestFraming::Phase::refused:
      out.outcome = Framing::Outcome::refused;
      out.refusal = framing.refusal();
      out.refused_at = framing.refused_at();
      break;
    default:
      break;
  }
  return out;
}

}  // namespace kestorin::transport
