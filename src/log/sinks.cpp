#include "log/sinks.h"

#include <string>
#include <string_view>

#include "log/line_format.h"

namespace kestorin::log {

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

LineFields fields_of(const spdlog::details::log_msg& msg) {
  LineFields f;
  f.time = msg.time;
  f.level = from_spdlog(msg.level);
  f.target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  f.message = std::string_view(msg.payload.data(), msg.payload.size());
  return f;
}

}  // namespace

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  LineFields f = fields_of(msg);
  f.thread = current_thread_number();
  std::string line = format_line(f, colour_);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ConsoleSink::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(out_);
}

void DailyFileSink::log(const spdlog::details::log_msg& msg) {
  writer_->submit(msg.time, format_line(fields_of(msg), colour_));
}

}  // namespace kestorin::log
