#pragma once
// How an exchange with an upstream (remote or the local LLM) failed, in a fixed set of
// kinds: what the metrics count and the route header names.

#include <cstddef>
#include <optional>
#include <string_view>

#include "wire/http_error.h"

namespace kestorin {

enum class FailureKind {
  Connect,      // no connection: refused, unresolved, TLS handshake
  Timeout,      // the connect or total time-out expired
  Status4xx,    // an answer with a 4xx status (relayed as it came)
  Status5xx,    // an answer with a 5xx status (relayed as it came)
  StatusOther,  // an answer outside 200..299 that is neither (1xx, 3xx)
  MidBody,      // an answer read whole whose body broke off
  MidStream,    // an event stream that broke off after it began
  Other,        // no answer, for any other reason (a malformed head, a reset)
};
inline constexpr std::size_t kFailureKinds = 8;

// By enumerator order.
inline constexpr std::string_view kFailureKindNames[kFailureKinds] = {
    "connect", "timeout", "4xx", "5xx", "status", "mid-body", "mid-stream", "other"};

constexpr std::string_view failure_kind_name(FailureKind kind) noexcept {
  return kFailureKindNames[static_cast<std::size_t>(kind)];
}

// An exchange that brought no answer. A time-out while connecting counts as a time-out.
inline FailureKind failure_without_answer(const http::HttpError& error) noexcept {
  if (error.timeout) return FailureKind::Timeout;
  if (error.connect) return FailureKind::Connect;
  return FailureKind::Other;
}

// An answer whose body, read whole, could not be read to its end.
inline FailureKind failure_reading_body(const http::HttpError& error) noexcept {
  return error.timeout ? FailureKind::Timeout : FailureKind::MidBody;
}

// An answer's status as a failure of its upstream; nothing for 200..299.
constexpr std::optional<FailureKind> failure_of_status(unsigned status) noexcept {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 400 && status <= 499) return FailureKind::Status4xx;
  if (status >= 500 && status <= 599) return FailureKind::Status5xx;
  return FailureKind::StatusOther;
}

}  // namespace kestorin
