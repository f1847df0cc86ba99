/*
 * Turns a comma-separated filter text into a default level plus a list of per-target directives,
 * and answers which level applies to a given target. Parsing is all or nothing: one bad part makes
 * the whole text yield nullopt, so a caller never gets half a filter. Lookup scans the directives
 * and uses the default level only when none covers the target.
 */
#include "log/filter.h"

#include <array>
#include <utility>

#include "common/ascii.h"

namespace kestorin::log {

namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> kLevels{{
    {"trace", Level::trace},
    {"debug", Level::debug},
    {"info", Level::info},
    {"warn", Level::warn},
    {"error", Level::error},
    {"off", Level::off},
}};

// Filter texts come from the environment and files: any line ending around a part is noise.
constexpr std::string_view kSpace = " \t\r\n";

// Module paths: identifier characters separated by "::"; a dash or dot is tolerated
// so that names like "my-crate" still work as targets.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (ident) continue;
    if (c == ':') {
      // Exactly two colons, between two non-empty segments.
      if (i == 0 || i + 2 >= t.size() || t[i + 1] != ':' || t[i + 2] == ':') return false;
      // Skips the second colon; the loop's own step then lands on the first character of the next
      // segment. In "a::b" i goes from 1 to 2 and on to 3.
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  // What follows the prefix must be nothing or "::", so "app" covers "app::db" but not "app2".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  for (const auto& [name, l] : kLevels)
    if (l == level) return name;
  return "off";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (const auto& [name, l] : kLevels)
    if (iequals_ascii(text, name)) return l;
  return std::nullopt;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    std::string_view piece = trim_ascii(text.substr(start, length), kSpace);
    // An empty text, a doubled comma and a trailing comma all end here. After "info," start equals
    // the text's size, where substr still returns an empty view instead of throwing.
    if (piece.empty()) return std::nullopt;

    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare "info" never names a target; of several bare
      // levels the last one stays.
      if (auto level = parse_level(piece)) {
        filter.default_level = *level;
      } else if (valid_target(piece)) {
        filter.directives.push_back({std::string(piece), Level::trace});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim_ascii(piece.substr(0, eq), kSpace);
      auto level = parse_level(trim_ascii(piece.substr(eq + 1), kSpace));
      if (!valid_target(target) || !level) return std::nullopt;
      filter.directives.push_back({std::string(target), *level});
    }

    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

LogFilter LogFilter::info() {
  LogFilter filter;
  filter.default_level = Level::info;
  return filter;
}

Level LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  // Covering directives are all prefixes of the same target, so two of equal length have the same
  // text.
  for (const auto& d : directives) {
    // ">=" so that of two directives for the same target the later one wins.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : default_level;
}

}  // namespace kestorin::log
