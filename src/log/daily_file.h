#pragma once
// Daily rolling log file: NAME.YYYY-MM-DD by the UTC date of each line, written by one
// background thread. Callers never wait for the disk: a full queue drops the line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/limits.h"
#include "common/result.h"

namespace kestorin::log {

class DailyFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // File-name prefix; relative names resolve against the working directory.
    std::filesystem::path name;
    // Bounded by limits::log_file_queue_lines in production.
    std::size_t queue_capacity = limits::log_file_queue_lines;
    // Picks the file opened at start.
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // Runs on the writer thread before each batch is written (tests hold the writer here).
    std::function<void()> before_write;
  };

  // Creates missing parent directories and opens today's file for appending, so a
  // failure shows at start-up; then starts the writer thread. The error is the reason.
  static Result<std::unique_ptr<DailyFileWriter>, std::string> open(Options options);

  // The file a line stamped `time` goes to.
  static std::filesystem::path file_for(const std::filesystem::path& name,
                                        std::chrono::system_clock::time_point time);

  // Queues one line (newline included); false when the queue was full and it was dropped.
  bool submit(std::chrono::system_clock::time_point time, std::string line);

  std::uint64_t dropped() const;

  // Writes what is queued, then stops the writer thread.
  ~DailyFileWriter();

  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

 private:
  struct Entry {
    std::chrono::system_clock::time_point time;
    std::string line;
  };

  DailyFileWriter(Options options, std::FILE* file, std::string date);
  void run();
  void write_entry(const Entry& entry);
  static std::FILE* open_file(const std::filesystem::path& path, std::string& error);

  Options options_;
  // Touched only by the writer thread once it runs.
  std::FILE* file_ = nullptr;
  std::string date_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;

  std::thread thread_;  // last: starts after everything above is ready
};

}  // namespace kestorin::log
