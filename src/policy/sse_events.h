#pragma once
// Splits a server-sent-event byte stream, fed in pieces of any size, into whole events:
// the name of its "event:" line and its "data:" lines joined by line feeds. Comment lines,
// "id:" and "retry:" are skipped. Pure.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace kestorin {

struct SseEvent {
  std::string_view name;  // empty when the event had no "event:" line
  std::string_view data;
};

class SseEventSplitter {
 public:
  enum class Status { Ok, TooLong };

  // Calls on_event(SseEvent) for every event completed by `bytes`, in order. An event whose
  // lines together pass limits::translated_event_max stops the splitter: TooLong, then and
  // on every later call.
  template <class F>
  Status feed(std::string_view bytes, F&& on_event);

 private:
  template <class F>
  void line(std::string_view l, F& on_event);

  std::string partial_;  // the unfinished line
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  bool too_long_ = false;
};

template <class F>
SseEventSplitter::Status SseEventSplitter::feed(std::string_view bytes, F&& on_event) {
  // The bound is checked before each line is taken in, not once the feed is read: a single
  // feed may bring a whole over-long event, which must not reach on_event.
  while (!too_long_ && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (partial_.size() + name_.size() + data_.size() + piece.size() > limits::translated_event_max) {
      too_long_ = true;
      break;
    }
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    if (partial_.empty()) {
      line(piece, on_event);
    } else {
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, on_event);
    }
    bytes.remove_prefix(lf + 1);
  }
  return too_long_ ? Status::TooLong : Status::Ok;
}

template <class F>
void SseEventSplitter::line(std::string_view l, F& on_event) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) {
    if (has_data_) on_event(SseEvent{name_, data_});
    name_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (l.front() == ':') return;
  const std::size_t colon = l.find(':');
  const std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_.assign(value);
  }
}

}  // namespace kestorin
