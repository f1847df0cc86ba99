/*
 * A ring-buffer sink is attached to the shared logger on construction and taken off on
 * destruction, so tests can read back what the server logged in between.
 */
#pragma once
// Captures the lines logged on "kestorin::server" while it lives, as "<level> <message>".

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "log/logger.h"

namespace kestorin {

class ServerLogCapture {
 public:
  ServerLogCapture() : logger_(log::server()), previous_level_(logger_.level()) {
    // Holds the last 1024 messages; older ones are overwritten.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::trace);
  }
  ~ServerLogCapture() {
    auto& sinks = logger_.sinks();
    // Erases by pointer, so the logger's other sinks stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(previous_level_);
  }
  ServerLogCapture(const ServerLogCapture&) = delete;
  ServerLogCapture& operator=(const ServerLogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    // The formatter ends each message with a line break: "info ready\n" becomes "info ready".
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  // Declared before previous_level_, whose initializer reads it.
  spdlog::logger& logger_;
  spdlog::level::level_enum previous_level_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kestorin
