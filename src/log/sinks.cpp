#include "log/sinks.h"

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include <unistd.h>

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

void write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken console loses the line, never the process
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ConsoleSink::ConsoleSink(std::FILE* out, bool colour) : fd_(::fileno(out)), colour_(colour) {
  // Whatever went through the stream before comes first.
  std::fflush(out);
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  LineFields f = fields_of(msg);
  f.thread = current_thread_number();
  const std::string line = format_line(f, colour_);
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(long_line_);
    write_all(fd_, line);
  } else {
    std::unique_lock lock(long_line_);
    write_all(fd_, line);
  }
}

void ConsoleSink::flush() {}  // nothing is held back

void DailyFileSink::log(const spdlog::details::log_msg& msg) {
  writer_->submit(msg.time, format_line(fields_of(msg), colour_));
}

}  // namespace kestorin::log
