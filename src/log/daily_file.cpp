/*
 * Moves log lines from many threads into one dated file through a bounded queue. submit() touches
 * no file: it queues under the mutex and wakes the writer thread, which takes the whole queue at
 * once and writes it with the mutex released. The writer chooses the file by each line's own date
 * and switches when that date changes. The destructor raises the stop flag and joins, so queued
 * lines are handled before the file is closed.
 */
#include "log/daily_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/line_format.h"

namespace kestorin::log {

std::filesystem::path DailyFileWriter::file_for(const std::filesystem::path& name,
                                                std::chrono::system_clock::time_point time) {
  std::string date = format_date(time);
  if (name.empty()) return date;
  return name.string() + "." + date;
}

std::FILE* DailyFileWriter::open_file(const std::filesystem::path& path, std::string& error) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      error = fmt::format("creating directory {}: {}", parent.string(), ec.message());
      return nullptr;
    }
  }
  // Append mode keeps what an earlier run wrote on the same day; "e" sets close-on-exec, so child
  // programs do not inherit the file.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) {
    // Saved first, since building the message may change errno.
    int err = errno;
    error = fmt::format("opening {}: {} (os error {})", path.string(), std::strerror(err), err);
  }
  return f;
}

Result<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(Options options) {
  // One clock reading serves both the file name and date_, so they agree even when opening
  // straddles midnight.
  auto now = options.clock();
  std::string error;
  std::FILE* f = open_file(file_for(options.name, now), error);
  if (f == nullptr) return Unexpected(std::move(error));
  // With capacity 0 the size check in submit() would refuse every line.
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  std::string date = format_date(now);
  return std::unique_ptr<DailyFileWriter>(
      new DailyFileWriter(std::move(options), f, std::move(date)));
}

DailyFileWriter::DailyFileWriter(Options options, std::FILE* file, std::string date)
    : options_(std::move(options)), file_(file), date_(std::move(date)) {
  thread_ = std::thread([this] { run(); });
}

DailyFileWriter::~DailyFileWriter() {
  {
    // Set under the mutex so the writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (file_ != nullptr) std::fclose(file_);
}

bool DailyFileWriter::submit(std::chrono::system_clock::time_point time, std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Entry{time, std::move(line)});
  }
  wake_.notify_one();
  return true;
}

std::uint64_t DailyFileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DailyFileWriter::run() {
  std::deque<Entry> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      // The swap leaves the queue empty, so the capacity counts only lines that arrive while this
      // batch is being written.
      batch.swap(queue_);
    }
    if (options_.before_write) options_.before_write();
    for (const Entry& entry : batch) write_entry(entry);
    batch.clear();
    if (file_ != nullptr) std::fflush(file_);
  }
}

void DailyFileWriter::write_entry(const Entry& entry) {
  std::string date = format_date(entry.time);
  if (date != date_ || file_ == nullptr) {
    // A new UTC day (or a file lost earlier): switch files. Should the new one fail to
    // open, lines are dropped until a later line succeeds.
    std::string error;
    std::FILE* next = open_file(file_for(options_.name, entry.time), error);
    // A failed open on a new date still closes the old file and records the date. file_ is then
    // null, which makes each later line try again.
    if (next != nullptr || date != date_) {
      if (file_ != nullptr) std::fclose(file_);
      file_ = next;
      date_ = std::move(date);
    }
  }
  if (file_ == nullptr) {
    std::lock_guard lock(mutex_);
    ++dropped_;
    return;
  }
  std::fwrite(entry.line.data(), 1, entry.line.size(), file_);
}

}  // namespace kestorin::log
