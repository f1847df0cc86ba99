#pragma once
// The one error enumeration of the service: fourteen variants, each with a display
// text, an HTTP status and a machine-readable code. Four variants wrap a lower-level
// error and expose it as their cause; the others carry a text.

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "common/os_error.h"
#include "config/config_error.h"
#include "wire/http_error.h"

namespace kestorin {

class Error {
 public:
  // Declaration order is part of the model; do not reorder.
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Unauthorized,
    Routing,
    ToolExecution,
    // A browser page of another origin asking to spend a configured upstream key.
    Forbidden,
  };

  static Error config(ConfigError e);
  static Error http(http::HttpError e);
  static Error json(std::string json_error_text);
  static Error llm(std::string text);
  static Error intent(std::string text);
  static Error image(std::string text);
  static Error io(OsError e);
  static Error io(int err);  // an errno value
  static Error io(const std::error_code& ec);
  static Error timeout(std::string text);
  static Error invalid_request(std::string text);
  static Error upstream(std::string text);
  static Error unauthorized(std::string text);
  static Error routing(std::string text);
  static Error tool_execution(std::string text);
  static Error forbidden(std::string text);

  Kind kind() const noexcept { return kind_; }
  unsigned status() const noexcept;
  const char* code() const noexcept;
  // The variant's template filled with the payload's display text.
  std::string display() const;
  // Variant name, then the payload's debug rendering in parentheses.
  std::string debug() const;

  // Display text of the wrapped error (Config, Http, Json, Io); nothing for text variants.
  std::optional<std::string> cause() const;

  // The text payload of a text variant or of Json; empty for the other wrapping variants.
  const std::string& text() const noexcept;
  const ConfigError* config_error() const noexcept { return std::get_if<ConfigError>(&payload_); }
  const http::HttpError* http_error() const noexcept {
    return std::get_if<http::HttpError>(&payload_);
  }
  const OsError* os_error() const noexcept { return std::get_if<OsError>(&payload_); }

  static const char* kind_name(Kind kind) noexcept;

 private:
  using Payload = std::variant<std::string, ConfigError, http::HttpError, OsError>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The response a client receives for an error; the router adds nothing but CORS headers.
struct ErrorHttpResponse {
  unsigned status = 500;
  std::string content_type = "application/json";
  std::string body;  // {"error":{"code":...,"message":...}}, compact
};

ErrorHttpResponse to_response(const Error& error);

// An outbound error and its causes joined by " → ", for log lines only.
std::string error_chain(const http::HttpError& error);

}  // namespace kestorin
