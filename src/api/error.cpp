/*
 * Builds Error values and renders them as display text, debug text, a cause and an HTTP answer.
 * The kind alone selects name, prefix, status and code from one constant table, while the payload
 * supplies the detail through one visitor for display and one for debug. The constructor is
 * private, so the factories decide which payload type goes with which kind. to_response combines
 * both sides into the JSON body; error_chain works on an outbound error directly, without an Error
 * around it.
 */
#include "api/error.h"

#include <iterator>

#include <fmt/format.h>

#include "common/debug_quote.h"
#include "common/json_write.h"

namespace kestorin {

namespace {

struct KindInfo {
  const char* name;
  const char* prefix;  // display text before the payload
  unsigned status;
  const char* code;
};

// Indexed by Error::Kind.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
    {"Forbidden", "Forbidden: ", 403, "FORBIDDEN"},
};
// Catches a missing or surplus row, but not two rows in the wrong order. It relies on Forbidden
// being the last enumerator: one added after it must be named here too, or info would index past
// the table.
static_assert(std::size(kKinds) == static_cast<std::size_t>(Error::Kind::Forbidden) + 1);

const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// text() returns a reference, so its empty answer needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

Error Error::config(ConfigError e) { return Error(Kind::Config, std::move(e)); }
Error Error::http(http::HttpError e) { return Error(Kind::Http, std::move(e)); }
// Json counts as a wrapping kind, yet its payload is the error's text, so text() and cause() both
// have something to return for it.
Error Error::json(std::string t) { return Error(Kind::Json, std::move(t)); }
Error Error::llm(std::string t) { return Error(Kind::Llm, std::move(t)); }
Error Error::intent(std::string t) { return Error(Kind::Intent, std::move(t)); }
Error Error::image(std::string t) { return Error(Kind::Image, std::move(t)); }
Error Error::io(OsError e) { return Error(Kind::Io, std::move(e)); }
// This overload and the next convert to OsError first, so every Io error carries the same payload
// type.
Error Error::io(int err) { return io(OsError::from_errno(err)); }
Error Error::io(const std::error_code& ec) { return io(OsError::from(ec)); }
Error Error::timeout(std::string t) { return Error(Kind::Timeout, std::move(t)); }
Error Error::invalid_request(std::string t) { return Error(Kind::InvalidRequest, std::move(t)); }
Error Error::upstream(std::string t) { return Error(Kind::Upstream, std::move(t)); }
Error Error::unauthorized(std::string t) { return Error(Kind::Unauthorized, std::move(t)); }
Error Error::routing(std::string t) { return Error(Kind::Routing, std::move(t)); }
Error Error::tool_execution(std::string t) { return Error(Kind::ToolExecution, std::move(t)); }
Error Error::forbidden(std::string t) { return Error(Kind::Forbidden, std::move(t)); }

unsigned Error::status() const noexcept { return info(kind_).status; }
const char* Error::code() const noexcept { return info(kind_).code; }
const char* Error::kind_name(Kind kind) noexcept { return info(kind).name; }

// Decided by the payload held, not by the kind. A payload's reference is valid only as long as
// this Error is alive and unchanged.
const std::string& Error::text() const noexcept {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

namespace {

// std::visit needs a match for each alternative, so a new payload type does not compile until this
// visitor and PayloadDebug both handle it.
struct PayloadDisplay {
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const ConfigError& e) const { return e.display(); }
  std::string operator()(const http::HttpError& e) const { return e.display(); }
  std::string operator()(const OsError& e) const { return e.display(); }
};

struct PayloadDebug {
  std::string operator()(const std::string& s) const { return debug_quote(s); }
  std::string operator()(const ConfigError& e) const { return e.debug(); }
  std::string operator()(const http::HttpError& e) const {
    // Here `debug` is a field, not a call; when it is empty, the quoted message takes its place.
    return e.debug.empty() ? debug_quote(e.message) : e.debug;
  }
  std::string operator()(const OsError& e) const { return e.debug(); }
};

}  // namespace

// timeout("no reply") gives "Timeout error: no reply".
std::string Error::display() const {
  std::string out = info(kind_).prefix;
  out += std::visit(PayloadDisplay{}, payload_);
  return out;
}

std::string Error::debug() const {
  return fmt::format("{}({})", kind_name(kind_), std::visit(PayloadDebug{}, payload_));
}

std::optional<std::string> Error::cause() const {
  // The kind has to decide, since a Json payload is a plain string just like those of the text
  // variants, which have no cause.
  switch (kind_) {
    case Kind::Config:
    case Kind::Http:
    case Kind::Json:
    case Kind::Io: return std::visit(PayloadDisplay{}, payload_);
    default: return std::nullopt;
  }
}

ErrorHttpResponse to_response(const Error& error) {
  ErrorHttpResponse resp;
  resp.status = error.status();
  const std::string message = error.display();
  std::string& body = resp.body;
  // A rough allowance for the fixed parts and the code; a long code or escapes in the message only
  // make the string grow.
  body.reserve(48 + message.size());
  body += "{\"error\":{\"code\":";
  json::append_string(body, error.code());
  body += ",\"message\":";
  json::append_string(body, message);
  body += "}}";
  return resp;
}

// Causes follow in their stored order. With none, the result is just the display text.
std::string error_chain(const http::HttpError& error) {
  std::string out = error.display();
  for (const auto& cause : error.causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace kestorin
