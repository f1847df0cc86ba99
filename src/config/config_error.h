#pragma once
// The error of loading the configuration: four variants, each with a display
// form and a debug form (variant name, payload in parentheses).

#include <optional>
#include <string>

namespace kestorin {

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  // os_text: the OS error's text; os_debug: its debug rendering
  // (for example Os { code: 13, kind: PermissionDenied, message: "Permission denied" }).
  static ConfigError file_read(std::string os_text, std::string os_debug);
  static ConfigError file_read_errno(int err);
  static ConfigError parse(std::string yaml_text);
  static ConfigError not_found(std::string message);
  static ConfigError validation(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The payload text: OS error text, YAML error text or the message.
  const std::string& payload() const noexcept { return text_; }

  std::string display() const;
  std::string debug() const;
  // Display text of the underlying error, for error-chain walks: the OS error
  // for FileRead, the YAML error for Parse, nothing otherwise.
  std::optional<std::string> source_text() const;

  static const char* kind_name(Kind kind) noexcept;

 private:
  ConfigError(Kind kind, std::string text, std::string debug_payload)
      : kind_(kind), text_(std::move(text)), debug_payload_(std::move(debug_payload)) {}

  Kind kind_;
  std::string text_;
  std::string debug_payload_;
};

}  // namespace kestorin
