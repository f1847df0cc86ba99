// HTTP/1 request framing: the proxy's reading of a request (Beast's parser behind the
// framing limits, fed whole and fed in pieces) against a plain Beast
// request parser given the same input and limits. Both must take the same request, or both
// refuse; a refusal only the proxy makes must be one of its buffering limits, and the input
// must really exceed it.
//
// Input: byte 0 picks the limits (the service's, or small ones that the fuzzer can reach)
// and byte 1 seeds the piece sizes; the rest is the wire.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "common/ascii.h"
#include "transport/request_framing.h"

namespace {

namespace bhttp = boost::beast::http;
using kestorin::transport::FramedRequest;
using kestorin::transport::Framing;
using kestorin::transport::FramingLimits;
using kestorin::transport::Refusal;
using kestorin::transport::RequestFraming;

void check(bool ok) {
  if (!ok) std::abort();
}

enum class Outcome { incomplete, complete, refused };

struct Taken {
  Outcome outcome = Outcome::incomplete;
  FramedRequest request;
  std::size_t size = 0;
};

void expect_same(const Taken& a, const Taken& b, bool by_name = false) {
  check(a.outcome == b.outcome);
  if (a.outcome != Outcome::complete) return;
  const auto& x = a.request;
  const auto& y = b.request;
  check(x.request.method == y.request.method);
  check(x.request.target == y.request.target);
  check(x.request.path == y.request.path);
  if (by_name) {
    // Beast's own field store moves a field next to the earlier ones of its name.
    auto xs = x.request.headers, ys = y.request.headers;
    auto by = [](const auto& l, const auto& r) { return l.first < r.first; };
    std::stable_sort(xs.begin(), xs.end(), by);
    std::stable_sort(ys.begin(), ys.end(), by);
    check(xs == ys);
  } else {
    check(x.request.headers == y.request.headers);
  }
  check(x.request.body == y.request.body);
  check(x.request.body_too_large == y.request.body_too_large);
  check(x.version == y.version);
  check(x.keep_alive == y.keep_alive);
  check(x.head == y.head);
  check(a.size == b.size);
}

Taken from_framing(RequestFraming& framing) {
  Taken t;
  if (framing.phase() == RequestFraming::Phase::done) {
    t.outcome = Outcome::complete;
    t.size = framing.consumed();
    t.request = framing.take();
  } else if (framing.phase() == RequestFraming::Phase::refused) {
    t.outcome = Outcome::refused;
  }
  return t;
}

// The proxy's framing fed as a connection feeds it: pieces appended to a buffer, each
// put() given everything not yet consumed.
Taken framing_in_pieces(std::string_view wire, const FramingLimits& limits, std::uint32_t seed) {
  RequestFraming framing(limits);
  std::string buffer;
  std::size_t sent = 0;
  while (sent < wire.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(wire.size() - sent, 1 + (seed >> 16) % 97);
    buffer.append(wire.substr(sent, piece));
    sent += piece;
    buffer.erase(0, framing.put(buffer));
    if (framing.phase() == RequestFraming::Phase::done || framing.phase() == RequestFraming::Phase::refused) break;
  }
  return from_framing(framing);
}

std::vector<std::string_view> list_items(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// The reference: Beast's parser alone over the whole input, then the documented rules on
// what it read (one coding, chunked, last; trailer fields are not headers; every
// Connection field counts).
struct Reference {
  Taken taken;
  std::size_t head_size = 0;
  std::vector<std::size_t> line_starts;  // where each chunk-size line begins
};

Reference reference(std::string_view wire, const FramingLimits& limits) {
  Reference ref;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header));
  parser.body_limit(limits.body);
  parser.eager(false);
  std::uint64_t chunk = 0;
  bool chunk_seen = false;
  auto on_chunk = [&](std::uint64_t size, std::string_view, boost::system::error_code&) {
    chunk = size;
    chunk_seen = true;
  };
  parser.on_chunk_header(on_chunk);

  std::size_t used = 0;
  // The head's fields, taken before the parser adds the trailer's.
  kestorin::http::HeaderList head_fields;
  auto snapshot = [&] {
    for (const auto& f : parser.get()) {
      head_fields.emplace_back(kestorin::to_lower_ascii(f.name_string()), std::string(f.value()));
    }
  };
  bool too_large = false;
  boost::system::error_code ec;
  bool head_known = false;
  while (!parser.is_done()) {
    chunk_seen = false;
    const std::size_t n = parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    used += n;
    if (ec == bhttp::error::body_limit) {
      too_large = true;
      if (!head_known) {
        head_known = true;
        snapshot();
        ref.head_size = used;
      }
      break;
    }
    if (ec && ec != bhttp::error::need_more) {
      ref.taken.outcome = Outcome::refused;
      return ref;
    }
    if (!head_known && parser.is_header_done()) {
      head_known = true;
      snapshot();
      ref.head_size = used;
      if (parser.chunked()) ref.line_starts.push_back(used);
    } else if (chunk_seen && chunk != 0) {
      ref.line_starts.push_back(used + chunk + 2);
    }
    if (ec || n == 0) break;
  }
  if (!head_known) return ref;  // incomplete

  const auto& msg = parser.get();
  // Transfer codings, read independently of the proxy's reading.
  std::vector<std::string> codings;
  bool te = false;
  for (const auto& [name, value] : head_fields) {
    if (name != "transfer-encoding") continue;
    te = true;
    for (auto item : list_items(value)) codings.emplace_back(kestorin::to_lower_ascii(item));
  }
  if (te) {
    // Only chunked is implemented: any other coding is refused (400 or 501 alike here).
    const bool ok = msg.version() == 11 && codings.size() == 1 && codings.front() == "chunked";
    if (!ok) {
      ref.taken.outcome = Outcome::refused;
      return ref;
    }
  }
  if (!too_large && !parser.is_done()) return ref;  // incomplete

  ref.taken.outcome = Outcome::complete;
  ref.taken.size = used;
  auto& r = ref.taken.request;
  r.request.method = std::string(msg.method_string());
  r.request.target = std::string(msg.target());
  r.request.path = kestorin::transport::target_path(r.request.target);
  bool close = false, keep = false;
  r.request.headers = head_fields;
  for (const auto& f : msg) {
    if (kestorin::iequals_ascii(f.name_string(), "connection") ||
        kestorin::iequals_ascii(f.name_string(), "proxy-connection")) {
      for (auto item : list_items(f.value())) {
        close = close || kestorin::iequals_ascii(item, "close");
        keep = keep || kestorin::iequals_ascii(item, "keep-alive");
      }
    }
  }
  r.request.body_too_large = too_large;
  if (!too_large) r.request.body = msg.body();
  r.version = msg.version();
  r.keep_alive = !too_large && (msg.version() == 11 ? !close : keep);
  r.head = msg.method() == bhttp::verb::head;
  return ref;
}

// A refusal the plain parser did not make: it must be a buffering limit the input exceeds.
void check_limit_refusal(std::string_view wire, const FramingLimits& limits, const Framing& got,
                         const Reference& ref) {
  switch (got.refusal) {
    case Refusal::header_too_large:
      check(wire.substr(0, limits.header).find("\r\n\r\n") == std::string_view::npos);
      return;
    case Refusal::chunk_line_too_long: {
      check(std::find(ref.line_starts.begin(), ref.line_starts.end(), got.refused_at) != ref.line_starts.end());
      const std::string_view line = wire.substr(got.refused_at);
      const std::size_t eol = line.find("\r\n");
      check(eol == std::string_view::npos ? line.size() > limits.chunk_line : eol > limits.chunk_line);
      return;
    }
    case Refusal::trailer_too_large: {
      check(!ref.line_starts.empty() && ref.line_starts.back() == got.refused_at);
      const std::string_view line = wire.substr(got.refused_at);
      const std::size_t eol = line.find("\r\n");
      check(eol != std::string_view::npos && eol <= limits.chunk_line);
      const std::size_t budget = limits.header > ref.head_size ? limits.header - ref.head_size : 0;
      const std::size_t end = ref.taken.outcome == Outcome::complete ? ref.taken.size : wire.size();
      const std::size_t trailer = end - got.refused_at - eol - 2;
      check(ref.taken.outcome == Outcome::complete ? trailer > budget : trailer >= budget);
      return;
    }
    default:
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FramingLimits limits;
  if (data[0] & 1) limits = FramingLimits{256, 64, 16};
  const std::uint32_t seed = data[1];
  const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The proxy as the connection reads a buffer holding all of it.
  const Framing got = frame_request(wire, limits);
  Taken proxy;
  proxy.outcome = got.outcome == Framing::Outcome::complete  ? Outcome::complete
                  : got.outcome == Framing::Outcome::refused ? Outcome::refused
                                                             : Outcome::incomplete;
  proxy.request = got.request;
  proxy.size = got.size;

  // The framing alone, whole and in pieces: the pieces the network makes change nothing
  // once all have come.
  RequestFraming whole(limits);
  whole.put(wire);
  const Taken general = from_framing(whole);
  if (proxy.outcome == Outcome::complete) expect_same(proxy, general);
  const Taken pieces = framing_in_pieces(wire, limits, seed);
  if (general.outcome == Outcome::complete || pieces.outcome == Outcome::complete) expect_same(general, pieces);

  const Reference ref = reference(wire, limits);
  switch (proxy.outcome) {
    case Outcome::complete:
      expect_same(proxy, ref.taken, true);
      check(ref.head_size <= limits.header);
      break;
    case Outcome::incomplete:
      check(ref.taken.outcome == Outcome::incomplete);
      break;
    case Outcome::refused:
      if (ref.taken.outcome == Outcome::incomplete && got.refusal == Refusal::malformed) {
        // Refused where the plain parser still waits: it reads an open quoted extension on
        // past its line, which it can only refuse once the string is closed.
        const std::string closed = std::string(wire) + "x\"\r\n0\r\n\r\n";
        check(reference(closed, limits).taken.outcome == Outcome::refused);
      } else if (ref.taken.outcome != Outcome::refused) {
        check_limit_refusal(wire, limits, got, ref);
      }
      break;
  }
  return 0;
}
