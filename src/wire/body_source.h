#pragma once
// A pull-based stream of body chunks: the consumer asks for the next chunk and the
// producer makes at most a bounded amount ahead, so a slow consumer slows the producer.
// Destroying a source cancels whatever produces it (for example the upstream transfer).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "wire/http_error.h"

namespace kestorin {

struct BodyItem {
  enum class Kind { Chunk, End, Error };
  Kind kind = Kind::End;
  std::string data;                     // Kind::Chunk: the bytes, never empty
  std::optional<http::HttpError> error; // Kind::Error

  static BodyItem chunk(std::string bytes) { return {Kind::Chunk, std::move(bytes), std::nullopt}; }
  static BodyItem end() { return {Kind::End, {}, std::nullopt}; }
  static BodyItem failure(http::HttpError e) { return {Kind::Error, {}, std::move(e)}; }
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next item. After End or Error, the source is not polled again.
  // May be awaited from any executor; one outstanding call at a time.
  virtual boost::asio::awaitable<BodyItem> next() = 0;

  // The next item when it is at hand without waiting (bytes already read, the end already
  // seen); nothing when only next() can tell. Lets a consumer put what one read brought
  // into one write without a coroutine per item. The item is the one next() would have
  // given: the two may be mixed freely, never while a next() is outstanding. Called on
  // the executor the consumer awaits next() from.
  virtual std::optional<BodyItem> ready() { return std::nullopt; }
};

using BodySourcePtr = std::unique_ptr<BodySource>;

}  // namespace kestorin
