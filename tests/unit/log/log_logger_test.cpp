/*
 * Follows the process-wide loggers from their silent state through installation to real output on
 * the console and in a daily file. The console text is captured and checked at once, while the
 * file is polled because another thread writes it. Both outputs apply the same filter, but only
 * console lines carry the thread number.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "log/daily_file.h"
#include "wait.h"

namespace kestorin::log {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One test: installation is once per process.
TEST(Logger, DiscardsUntilInstalledThenFiltersPerTargetToConsoleAndFile) {
  // Before installation the loggers exist under their names and write nothing.
  EXPECT_EQ(spdlog::get("kestorin").get(), &startup());
  EXPECT_EQ(spdlog::get("kestorin::server").get(), &server());
  EXPECT_EQ(spdlog::get("kestorin::config").get(), &config());
  // Critical is the highest severity a message can have, so refusing it means that every message
  // is refused.
  for (auto* l : {&startup(), &server(), &config()}) {
    EXPECT_FALSE(l->should_log(spdlog::level::critical));
    EXPECT_TRUE(l->sinks().empty());
  }

  fs::path dir = fs::temp_directory_path() / ("kestorin-logger-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path name = dir / "sub" / "app.log";

  ::setenv("NO_COLOR", "1", 1);
  // Server messages pass from debug upwards and all other targets from warn upwards; the messages
  // below sit on both sides of those limits.
  auto filter = LogFilter::parse("kestorin::server=debug,warn");
  ASSERT_TRUE(filter.has_value());

  testing::internal::CaptureStdout();
  // Taken before any line is logged, so that the file can be found even if midnight UTC passes
  // during the test.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(install(*filter, name.string()).has_value());
  startup().info("hidden info");
  startup().warn("shown warn {}", 1);
  server().debug("shown debug");
  server().trace("hidden trace");
  config().info("hidden config info");
  config().error("last line");
  std::string console = testing::internal::GetCapturedStdout();
  ::unsetenv("NO_COLOR");

  EXPECT_EQ(console.find("hidden"), std::string::npos) << console;
  EXPECT_NE(console.find(" WARN ThreadId("), std::string::npos) << console;
  EXPECT_NE(console.find(") kestorin: shown warn 1\n"), std::string::npos) << console;
  EXPECT_NE(console.find("DEBUG ThreadId("), std::string::npos) << console;
  EXPECT_NE(console.find(") kestorin::server: shown debug\n"), std::string::npos) << console;
  EXPECT_NE(console.find("ERROR ThreadId("), std::string::npos) << console;
  // NO_COLOR was set during installation, so no escape character may appear.
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;

  // The file is written by the background thread: poll, bounded.
  std::string content;
  test::wait_until([&] {
    // Each attempt starts afresh, or text from earlier attempts would pile up.
    content.clear();
    // Normally both times name the same file and its text is added twice, which does no harm
    // because the checks only search for substrings.
    for (auto day : {before, std::chrono::system_clock::now()}) {
      fs::path p = DailyFileWriter::file_for(name, day);
      if (fs::exists(p)) content += read(p);
    }
    // The last message logged serves as the end marker: once it has arrived, the earlier ones are
    // expected to be there too.
    return content.find("last line") != std::string::npos;
  });
  // The level directly after the timestamp's Z and the target directly after the level show that
  // no thread part lies between them.
  EXPECT_NE(content.find("Z  WARN kestorin: shown warn 1\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Z DEBUG kestorin::server: shown debug\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Z ERROR kestorin::config: last line\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("hidden"), std::string::npos) << content;
  EXPECT_EQ(content.find("ThreadId"), std::string::npos) << content;

  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestorin::log
