#pragma once
// The common HTTP/1.1 request read in one pass, when the whole of it (head and body) is
// already buffered: a token method, a plain target, strictly formed field lines, at most one
// Content-Length within the body limit, no Transfer-Encoding, Expect or Connection options
// beyond "close" and "keep-alive". Everything else is declined and read by Beast's parser,
// which also gives the errors: this path never refuses a request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/limits.h"
#include "transport/http_types.h"

namespace kestorin::transport {

// The limits a request is read with (tests and the fuzzer use smaller ones).
struct FramingLimits {
  std::size_t header = limits::max_request_header;
  std::uint64_t body = limits::max_request_body;
  std::size_t chunk_line = limits::max_chunk_line;
};

struct QuickRequest {
  std::size_t size = 0;  // bytes of `in` the request took, head and body
  bool keep_alive = true;
};

// Fills `out` (header names lower-cased, values without surrounding blanks) only when it
// returns a value.
std::optional<QuickRequest> read_quick_request(std::string_view in, Request& out,
                                               const FramingLimits& limits = {});

}  // namespace kestorin::transport
