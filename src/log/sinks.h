#pragma once
// spdlog sinks writing our own line layout (log/line_format.h).

#include <cstdio>
#include <memory>
#include <shared_mutex>

#include <spdlog/sinks/sink.h>

#include "log/daily_file.h"

namespace kestorin::log {

// Writes lines to `out`'s descriptor with write(2): readers are often pipes. Worker
// threads log every request, so ordinary writes take no exclusive lock: the kernel keeps
// one write's bytes together (pipes up to PIPE_BUF, files under their position lock). A
// line longer than that, which a pipe may split, is written with every other writer held
// off.
//
// A thread that runs an event loop may hold its lines back for a while
// (batch_console_on_this_thread): a busy worker then writes the lines of several requests
// with one call instead of one call per line. Elsewhere each line is written at once.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  // The descriptor and its lock, shared with lines still held back on some thread.
  struct Output {
    int fd;
    std::shared_mutex long_line;  // shared for atomic-sized writes, exclusive for longer ones
  };

  ConsoleSink(std::FILE* out, bool colour);
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // The layout is fixed; patterns and formatters are ignored.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<Output> out_;
  bool colour_;
};

// Runs `flush_thread_console()` on the calling thread soon, from its loop; `loop` is what
// batch_console_on_this_thread was given.
using ScheduleFlush = void (*)(void* loop);

// From now on console lines logged on this thread are held back (at most PIPE_BUF bytes,
// whole lines) and written when the flush that the first of them scheduled runs. What is
// still held when the thread ends is written then.
void batch_console_on_this_thread(ScheduleFlush schedule, void* loop);

// Writes the lines this thread holds back. For the loop's scheduled flush, and for paths
// that end the process without ending the thread.
void flush_thread_console();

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
