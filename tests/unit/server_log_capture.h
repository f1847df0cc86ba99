/*
 * Hooks a ring-buffer sink onto one named spdlog logger for the life of the object, so a test can
 * read back what was logged. The logger is shared process-wide and stays registered, while the
 * sink belongs to this capture.
 */
#pragma once
// Captures the lines logged on "kestorin::server" while it lives, as "<level> <message>".

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "server/server_log.h"

namespace kestorin {

class ServerLogCapture {
 public:
  ServerLogCapture() {
    logger_ = spdlog::get(server_log::kTarget);
    if (!logger_) {
      logger_ = std::make_shared<spdlog::logger>(server_log::kTarget);
      spdlog::register_logger(logger_);
    }
    // Holds the latest 1024 messages; older ones are overwritten.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~ServerLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  ServerLogCapture(const ServerLogCapture&) = delete;
  ServerLogCapture& operator=(const ServerLogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    // spdlog's pattern formatter ends each message with a line break, which would spoil exact
    // comparisons.
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kestorin
