/*
 * Builds configuration errors and renders them for users, for debug output and for error chains.
 * The factories fix the kind and store two strings, the plain text and its debug rendering, so the
 * rendering methods only add a prefix or a variant name. Only OS errors bring their own debug
 * form; the others quote their text.
 */
#include "config/config_error.h"

#include <fmt/format.h>

#include "common/debug_quote.h"
#include "common/os_error.h"

namespace kestorin {


ConfigError ConfigError::file_read(std::string os_text, std::string os_debug) {
  return ConfigError(Kind::FileRead, std::move(os_text), std::move(os_debug));
}

ConfigError ConfigError::file_read_errno(int err) {
  auto os = OsError::from_errno(err);
  return file_read(os.display(), os.debug());
}

ConfigError ConfigError::parse(std::string yaml_text) {
  // The quoted copy must be made before yaml_text is moved from; the factories below keep the same
  // order.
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
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "?";
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + text_;
    case Kind::Parse: return "Failed to parse configuration: " + text_;
    // The message is already a full sentence, so it gets no prefix.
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
