// The upstream answer reader (Beast's parser, our fields and body storage around it) against
// Beast's response_parser on the same bytes, cut into pieces the way a socket delivers them:
// both take the same interim and final heads, the same body, end at the same byte, or both
// refuse. Our own refusals: a head field value with CR, LF or NUL in it, a transfer coding other
// than chunked alone, and a folded head line.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "backend/answer_parser.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using kestorin::http::HeaderList;

constexpr auto head_limit = static_cast<std::uint32_t>(kestorin::limits::upstream_answer_head);

// Beast's field list keeps fields of one name together (in their order); ours is wire order.
HeaderList by_name(HeaderList h) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::stable_sort(h.begin(), h.end(), [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return h;
}

struct Outcome {
  bool ok = false;
  std::vector<unsigned> interim;  // statuses skipped before the final head
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;
  std::size_t consumed = 0;  // bytes of the input the answer took
  bool bad_value = false;    // some head field is one ours refuses

  // Two refusals are alike however far each got.
  bool operator==(const Outcome& o) const {
    if (!ok || !o.ok) return ok == o.ok;
    return interim == o.interim && status == o.status && by_name(headers) == by_name(o.headers) && body == o.body &&
           keep_alive == o.keep_alive && consumed == o.consumed && bad_value == o.bad_value;
  }
};

bool has_break(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Whether one of the first `heads` heads of `in` folds a line (a line begins with SP or HTAB),
// which ours refuses: curl would read such a field only up to its first line.
bool folds_a_head_line(std::string_view in, std::size_t heads) {
  for (std::size_t at = 0; heads > 0; --heads) {
    const std::size_t end = in.find("\r\n\r\n", at);
    const std::string_view head = in.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos) return true;
    if (end == std::string_view::npos) break;
    at = end + 4;
  }
  return false;
}

// Our refusals: a value that would break a head written again, a transfer coding but chunked.
bool refused_by_us(std::string_view name, std::string_view value) {
  return has_break(value) ||
         (kestorin::iequals_ascii(name, "transfer-encoding") && !kestorin::iequals_ascii(kestorin::trim_ows(value), "chunked"));
}

// One message parser as the driver below sees it.
struct Step {
  virtual ~Step() = default;
  virtual std::size_t put(asio::const_buffer b, error_code& ec) = 0;
  virtual void put_eof(error_code& ec) = 0;
  virtual bool header_done() const = 0;
  virtual bool done() const = 0;
  virtual void take_head(Outcome& o) = 0;  // status and fields, once the head is done
  virtual void take_rest(Outcome& o) = 0;  // body and keep-alive, at the end
};

// Feeds `in` in pieces of `step` bytes as the plain-HTTP exchange does: unconsumed bytes stay
// buffered, an interim head starts a new parser on what is left.
template <class Make>
Outcome drive(std::string_view in, std::size_t step, Make make) {
  Outcome out;
  std::unique_ptr<Step> p = make();
  std::string buf;
  std::size_t fed = 0;
  bool head_taken = false;
  for (;;) {
    while (!buf.empty() && !p->done()) {
      error_code ec;
      const std::size_t n = p->put(asio::buffer(buf), ec);
      buf.erase(0, n);
      out.consumed += n;
      if (!head_taken && p->header_done()) {
        head_taken = true;
        p->take_head(out);
      }
      if (ec == http::error::need_more) break;
      if (ec) return out;
      if (n == 0) break;
    }
    if (p->header_done() && p->done() && out.status < 200) {
      if (out.status == 101) return out;  // never asked for: refused
      out.interim.push_back(out.status);
      p = make();
      head_taken = false;
      continue;
    }
    if (p->done()) break;
    if (fed == in.size()) {
      // The exchange reports an end before the head ends without asking the parser.
      if (!p->header_done()) return out;
      error_code ec;
      p->put_eof(ec);
      if (ec || !p->done()) return out;
      break;
    }
    const std::size_t n = std::min(step, in.size() - fed);
    buf.append(in.data() + fed, n);
    fed += n;
  }
  p->take_rest(out);
  out.ok = true;
  return out;
}

class Ours final : public Step {
 public:
  Ours() : parser_(headers_, body_, head_limit) {}
  std::size_t put(asio::const_buffer b, error_code& ec) override { return parser_.put(b, ec); }
  void put_eof(error_code& ec) override { parser_.put_eof(ec); }
  bool header_done() const override { return parser_.is_header_done(); }
  bool done() const override { return parser_.is_done(); }
  void take_head(Outcome& o) override {
    o.status = parser_.status();
    o.headers = headers_;
    for (const auto& h : headers_) o.bad_value |= refused_by_us(h.first, h.second);
  }
  void take_rest(Outcome& o) override {
    o.body = body_;
    o.keep_alive = parser_.keep_alive();
  }

 private:
  HeaderList headers_;
  std::string body_;
  kestorin::http::detail::AnswerParser parser_;
};

class Reference final : public Step {
 public:
  Reference() {
    parser_.header_limit(head_limit);
    parser_.body_limit(boost::none);
    parser_.eager(false);  // the head's fields are taken before any trailer joins them
  }
  std::size_t put(asio::const_buffer b, error_code& ec) override { return parser_.put(b, ec); }
  void put_eof(error_code& ec) override { parser_.put_eof(ec); }
  bool header_done() const override { return parser_.is_header_done(); }
  bool done() const override { return parser_.is_done(); }
  void take_head(Outcome& o) override {
    o.status = parser_.get().result_int();
    o.headers.clear();
    for (const auto& f : parser_.get()) {
      o.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      o.bad_value |= refused_by_us(f.name_string(), f.value());
    }
  }
  void take_rest(Outcome& o) override {
    o.body = boost::beast::buffers_to_string(parser_.get().body().data());
    o.keep_alive = parser_.keep_alive();
  }

 private:
  // dynamic_body: string_body would reserve a claimed Content-Length up front.
  http::response_parser<http::dynamic_body> parser_;
};

Outcome ours(std::string_view in, std::size_t step) {
  return drive(in, step, []() -> std::unique_ptr<Step> { return std::make_unique<Ours>(); });
}

Outcome beast(std::string_view in, std::size_t step) {
  return drive(in, step, []() -> std::unique_ptr<Step> { return std::make_unique<Reference>(); });
}

// With FUZZ_EXPLAIN set, a disagreement is printed before the abort (for reading a crash).
[[noreturn]] void disagree(const char* what, const Outcome& a, const Outcome& b) {
  if (std::getenv("FUZZ_EXPLAIN")) {
    for (const Outcome* o : {&a, &b}) {
      std::fprintf(stderr, "%s: ok=%d status=%u interim=%zu consumed=%zu keep_alive=%d bad=%d body=%zu headers:", what,
                   o->ok, o->status, o->interim.size(), o->consumed, o->keep_alive, o->bad_value, o->body.size());
      for (const auto& [n, v] : o->headers) std::fprintf(stderr, " [%s]=[%s]", n.c_str(), v.c_str());
      std::fprintf(stderr, "\n");
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome pieces = ours(in, step);
  const Outcome whole = ours(in, in.size() ? in.size() : 1);
  // How the bytes arrive does not change what is read.
  if (!(pieces == whole)) disagree("pieces/whole", pieces, whole);

  // Beast alone is fed whole: offered a begun last chunk again in pieces, it asserts (ours
  // guards against that; pieces and whole already agree above).
  const Outcome reference = beast(in, in.size() ? in.size() : 1);
  if (reference.ok && (reference.bad_value || folds_a_head_line(in, reference.interim.size() + 1))) {
    // A field Beast takes but ours refuses (a value that would break a head written again, a
    // transfer coding but chunked, a folded line).
    if (pieces.ok) disagree("bad value", pieces, reference);
    return 0;
  }
  if (!(pieces == reference)) disagree("ours/beast", pieces, reference);
  return 0;
}
