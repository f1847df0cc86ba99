#pragma once
// Log filter expressions: "debug", "kestorin::server=trace,warn", "kestorin::config".
// Pure policy; the spdlog wiring lives in log/logger.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestorin::log {

enum class Level { trace, debug, info, warn, error, off };

// Lower-case name of a level ("info"); "off" for Level::off.
std::string_view level_name(Level level) noexcept;
// Case-insensitive; accepts the five level names and "off".
std::optional<Level> parse_level(std::string_view text) noexcept;

struct LogFilter {
  struct Directive {
    std::string target;
    Level level;
    bool operator==(const Directive&) const = default;
  };

  // Applies to targets no directive covers; without a bare level in the text everything
  // outside the named targets stays silent.
  Level default_level = Level::off;
  std::vector<Directive> directives;

  // Bare level, target=level, or bare target (enabled at every level), separated by
  // commas. Returns nullopt for text that is not a filter expression.
  static std::optional<LogFilter> parse(std::string_view text);
  // The fallback used when the configured text does not parse.
  static LogFilter info();

  // The least severe level written for `target`: the directive with the longest target
  // equal to `target` or a module-path prefix of it ("kestorin" covers "kestorin::server").
  Level level_for(std::string_view target) const;

  bool operator==(const LogFilter&) const = default;
};

}  // namespace kestorin::log
