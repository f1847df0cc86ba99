#include "config/config_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/debug_quote.h"

namespace kestorin {

namespace {

const char* errno_kind(int err) {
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
    default: return "Uncategorized";
  }
}

}  // namespace

ConfigError ConfigError::file_read(std::string os_text, std::string os_debug) {
  return ConfigError(Kind::FileRead, std::move(os_text), std::move(os_debug));
}

ConfigError ConfigError::file_read_errno(int err) {
  std::string text = std::strerror(err);
  std::string dbg = fmt::format("Os {{ code: {}, kind: {}, message: {} }}", err, errno_kind(err),
                                debug_quote(text));
  return file_read(fmt::format("{} (os error {})", text, err), std::move(dbg));
}

ConfigError ConfigError::parse(std::string yaml_text) {
  std::string dbg = debug_quote(yaml_text);
  return ConfigError(Kind::Parse, std::move(yaml_text), std::move(dbg));
}

ConfigError ConfigError::not_found(std::string message) {
  std::string dbg = debug_quote(message);
  return ConfigError(Kind::NotFound, std::move(message), std::move(dbg));
}

ConfigError ConfigError::validation(std::string message) {
  std::string dbg = debug_quote(message);
  return ConfigError(Kind::Validation, std::move(message), std::move(dbg));
}

const char* ConfigError::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::FileRead: return "FileRead";
    case Kind::Parse: return "Parse";
    case Kind::NotFound: return "NotFound";
    case Kind::Validation: return "Validation";
  }
  return "?";
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + text_;
    case Kind::Parse: return "Failed to parse configuration: " + text_;
    case Kind::NotFound: return text_;
    case Kind::Validation: return "Invalid configuration: " + text_;
  }
  return text_;
}

std::string ConfigError::debug() const {
  return fmt::format("{}({})", kind_name(kind_), debug_payload_);
}

std::optional<std::string> ConfigError::source_text() const {
  if (kind_ == Kind::FileRead || kind_ == Kind::Parse) return text_;
  return std::nullopt;
}

}  // namespace kestorin
