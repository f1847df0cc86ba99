/*
 * Turns errno numbers and std::error_code values into one plain value, then renders it for
 * messages or debug output. The factories set is_errno, and both renderings branch on it: only an
 * errno-based error shows its number.
 */
#include "common/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/debug_quote.h"

namespace kestorin {

// Returns string literals, so the caller frees nothing.
const char* os_error_kind(int err) noexcept {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EINVAL: return "InvalidInput";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case ETIMEDOUT: return "TimedOut";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    default: return "Uncategorized";
  }
}

OsError OsError::from_errno(int err) {
  // The message string copies the text at once, since strerror may reuse its buffer on a later
  // call.
  return OsError{err, std::strerror(err), true};
}

OsError OsError::from(const std::error_code& ec) {
  // Both categories carry errno numbers on POSIX, so either one takes its text from strerror and
  // renders alike.
  const bool os = ec.category() == std::system_category() || ec.category() == std::generic_category();
  if (os) return from_errno(ec.value());
  // The code is kept, but neither rendering prints it.
  return OsError{ec.value(), ec.message(), false};
}

std::string OsError::display() const {
  if (!is_errno) return message;
  return fmt::format("{} (os error {})", message, code);
}

std::string OsError::debug() const {
  if (!is_errno) return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message));
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, os_error_kind(code),
                     debug_quote(message));
}

}  // namespace kestorin
