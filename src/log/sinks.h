#pragma once
// spdlog sinks writing our own line layout (log/line_format.h).

#include <cstdio>
#include <memory>
#include <shared_mutex>

#include <spdlog/sinks/sink.h>

#include "log/daily_file.h"

namespace kestorin::log {

// Writes each line to `out`'s descriptor with one write(2), at once: readers are often
// pipes. Worker threads log every request, so ordinary lines take no exclusive lock: the
// kernel keeps one write's bytes together (pipes up to PIPE_BUF, files under their
// position lock). A longer line, which a pipe may split, is written with every other
// writer held off.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  ConsoleSink(std::FILE* out, bool colour);
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // The layout is fixed; patterns and formatters are ignored.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int fd_;
  bool colour_;
  std::shared_mutex long_line_;  // shared for atomic-sized lines, exclusive for longer ones
};

// Formats on the logging thread and hands the line to the file writer's queue.
class DailyFileSink final : public spdlog::sinks::sink {
 public:
  DailyFileSink(std::unique_ptr<DailyFileWriter> writer, bool colour)
      : writer_(std::move(writer)), colour_(colour) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}  // the writer flushes after each batch
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::unique_ptr<DailyFileWriter> writer_;
  bool colour_;
};

}  // namespace kestorin::log
