/*
 * Carries spdlog messages to the console and to the daily file. A console line is written at once,
 * or, on a thread that called batch_console_on_this_thread(), held in a thread-local buffer until
 * a scheduled flush, a full buffer, a change of output or the end of the thread. Writes go
 * straight to the file descriptor, and PIPE_BUF decides both how much is held and which lock a
 * write takes.
 */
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

// The target and message are views into `msg`, so the result must not outlive it.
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
    // A write may take only part of the bytes; the loop carries on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_out(ConsoleSink::Output& out, std::string_view bytes) {
  // The kernel keeps pipe writes of up to PIPE_BUF bytes whole, so short ones may run side by side
  // under the shared lock. A longer write can be split, so it shuts out all others.
  if (bytes.size() <= PIPE_BUF) {
    std::shared_lock lock(out.long_line);
    write_all(out.fd, bytes);
  } else {
    std::unique_lock lock(out.long_line);
    write_all(out.fd, bytes);
  }
}

// The lines one thread holds back, all for one output.
struct HeldLines {
  ScheduleFlush schedule = nullptr;  // null: this thread writes each line at once
  void* loop = nullptr;
  bool flush_scheduled = false;
  std::shared_ptr<ConsoleSink::Output> out;
  std::string bytes;

  void write() {
    if (!bytes.empty()) write_out(*out, bytes);
    bytes.clear();
  }
  // Runs at thread exit and sends out lines whose scheduled flush never came.
  ~HeldLines() { write(); }
};

thread_local HeldLines held;

}  // namespace

ConsoleSink::ConsoleSink(std::FILE* out, bool colour)
    : out_(std::make_shared<Output>()), colour_(colour) {
  out_->fd = ::fileno(out);
  // Whatever went through the stream before comes first.
  std::fflush(out);
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  LineFields f = fields_of(msg);
  f.thread = current_thread_number();
  if (held.schedule == nullptr) {
    write_out(*out_, format_line(f, colour_));
    return;
  }
  // Held lines go out in order, as few writes as keep each one whole in the kernel.
  if (held.out != out_) {
    // Held bytes belong to the previous output and must leave before `out` is switched.
    held.write();
    held.out = out_;
  }
  const std::size_t before = held.bytes.size();
  append_line(held.bytes, f, colour_);
  // The new line overflowed the buffer, so it is cut off again and the earlier lines go first.
  // With a PIPE_BUF of 4096, 4000 held bytes and a line of 200, the 4000 are written and the 200
  // stay held.
  if (held.bytes.size() > PIPE_BUF) {
    std::string line = held.bytes.substr(before);
    held.bytes.resize(before);
    held.write();
    // Too long to hold; it is written directly, after the earlier lines, so order is kept.
    if (line.size() > PIPE_BUF) {
      write_out(*out_, line);
      return;
    }
    held.bytes = std::move(line);
  }
  // One request covers all lines held until the flush runs.
  if (!held.flush_scheduled) {
    held.flush_scheduled = true;
    held.schedule(held.loop);
  }
}

void ConsoleSink::flush() { flush_thread_console(); }

// The scheduled callback has to lead to flush_thread_console() on this same thread, because the
// held lines are thread-local.
void batch_console_on_this_thread(ScheduleFlush schedule, void* loop) {
  held.schedule = schedule;
  held.loop = loop;
}

void flush_thread_console() {
  // Cleared so that the next held line asks for a new flush.
  held.flush_scheduled = false;
  held.write();
}

void DailyFileSink::log(const spdlog::details::log_msg& msg) {
  // The thread field stays unset, so the file has no thread column. The result is ignored because
  // the writer counts dropped lines itself.
  writer_->submit(msg.time, format_line(fields_of(msg), colour_));
}

}  // namespace kestorin::log
