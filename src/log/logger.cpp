/*
 * Owns the three process-wide spdlog loggers and connects them to their outputs. They are created
 * together on first use, silent and without sinks; install() then builds the sinks and gives each
 * logger the level the filter yields for its name.
 */
#include "log/logger.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "log/line_format.h"
#include "log/sinks.h"

namespace kestorin::log {

namespace {

struct Loggers {
  std::shared_ptr<spdlog::logger> startup = make(kStartupTarget);
  std::shared_ptr<spdlog::logger> server = make(kServerTarget);
  std::shared_ptr<spdlog::logger> config = make(kConfigTarget);

  static std::shared_ptr<spdlog::logger> make(const char* name) {
    // No sinks and level off: discards everything until install().
    auto logger = std::make_shared<spdlog::logger>(name);
    logger->set_level(spdlog::level::off);
    spdlog::register_logger(logger);
    return logger;
  }
};

Loggers& loggers() {
  // Built on first use, and the language makes that initialisation safe across threads. A single
  // instance also means each name is registered only once, as spdlog throws on a duplicate.
  static Loggers instance;
  return instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

spdlog::logger& startup() { return *loggers().startup; }
spdlog::logger& server() { return *loggers().server; }
spdlog::logger& config() { return *loggers().config; }

Result<Ok, std::string> install(const LogFilter& filter,
                                const std::optional<std::string>& file_name) {
  bool colour = colour_from_environment();
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<ConsoleSink>(stdout, colour));
  if (file_name) {
    DailyFileWriter::Options options;
    options.name = *file_name;
    auto writer = DailyFileWriter::open(std::move(options));
    // Returns before any logger is changed, so after a failure they all still discard everything.
    if (!writer) return Unexpected(std::move(writer).error());
    sinks.push_back(std::make_shared<DailyFileSink>(std::move(*writer), colour));
  }

  Loggers& all = loggers();
  for (auto* logger : {all.startup.get(), all.server.get(), all.config.get()}) {
    // Each logger gets its own list of pointers to the same sink objects. Replacing the list takes
    // no lock, hence the rule to call this before other threads log.
    logger->sinks() = sinks;
    // With the filter "kestorin::server=warn" only the server logger speaks; the other two get the
    // default, off.
    logger->set_level(to_spdlog(filter.level_for(logger->name())));
  }
  return Ok{};
}

}  // namespace kestorin::log
