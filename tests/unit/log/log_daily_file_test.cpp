/*
 * Drives the daily log writer against a real temporary directory and checks which dated file each
 * line ends up in. Lines are queued by submit and written by the writer in the background, so the
 * tests destroy the writer, which drains the queue, before they read a file back. Fixed clocks and
 * explicit line times keep the results independent of the day the tests run.
 */
#include "log/daily_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace kestorin::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr sys_seconds kDay1{seconds{1797228000}};  // 2026-12-14T06:00:00Z
// Exactly midnight, so one microsecond less is the last instant that belongs to the previous file.
constexpr sys_seconds kDay2 = kDay1 + hours{18};   // 2026-12-15T00:00:00Z

class DailyFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs apart, and removing the directory first
  // clears what an aborted run with the same name left behind, which appending would otherwise mix
  // in.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestorin-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a content
  // mismatch.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(DailyFileTest, FileNameIsNameDotUtcDate) {
  EXPECT_EQ(DailyFileWriter::file_for("app.log", kDay1), fs::path("app.log.2026-12-14"));
  EXPECT_EQ(DailyFileWriter::file_for("/var/log/k.log", kDay2 - microseconds{1}),
            fs::path("/var/log/k.log.2026-12-14"));
  EXPECT_EQ(DailyFileWriter::file_for("/var/log/k.log", kDay2),
            fs::path("/var/log/k.log.2026-12-15"));
}

TEST_F(DailyFileTest, OpensAtStartAndRollsOverAtUtcMidnight) {
  fs::path name = dir_ / "nested" / "deeper" / "app.log";
  {
    DailyFileWriter::Options options;
    options.name = name;
    // The clock stays on the first day throughout, so the move to the second file can only come
    // from the time given to submit.
    options.clock = [] { return system_clock::time_point(kDay1); };
    auto writer = DailyFileWriter::open(std::move(options));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    // Created at start, before any line arrives.
    EXPECT_TRUE(fs::exists(dir_ / "nested" / "deeper" / "app.log.2026-12-14"));
    EXPECT_TRUE((*writer)->submit(kDay1 + seconds{1}, "one\n"));
    EXPECT_TRUE((*writer)->submit(kDay2 - microseconds{1}, "two\n"));
    EXPECT_TRUE((*writer)->submit(kDay2, "three\n"));
  }  // destruction drains the queue
  EXPECT_EQ(read(dir_ / "nested" / "deeper" / "app.log.2026-12-14"), "one\ntwo\n");
  EXPECT_EQ(read(dir_ / "nested" / "deeper" / "app.log.2026-12-15"), "three\n");
}

TEST_F(DailyFileTest, AppendsToTheSameDaysFile) {
  fs::path name = dir_ / "app.log";
  for (const char* line : {"first\n", "second\n"}) {
    DailyFileWriter::Options options;
    options.name = name;
    options.clock = [] { return system_clock::time_point(kDay1); };
    // The writer goes out of scope at the end of each pass, so the first one has written its line
    // before the second opens the same file.
    auto writer = DailyFileWriter::open(std::move(options));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    (*writer)->submit(kDay1, line);
  }
  EXPECT_EQ(read(dir_ / "app.log.2026-12-14"), "first\nsecond\n");
}

TEST_F(DailyFileTest, DropsLinesWhenTheQueueIsFullInsteadOfBlocking) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first_batch = true;

  DailyFileWriter::Options options;
  options.name = dir_ / "app.log";
  options.queue_capacity = 1;
  options.clock = [] { return system_clock::time_point(kDay1); };
  // Runs on the writer's side before a write. The flag limits the handshake to the first batch,
  // because setting the promise a second time would throw. The captured locals are declared before
  // the writer and so outlive it.
  options.before_write = [&] {
    if (!first_batch) return;
    first_batch = false;
    entered.set_value();
    released.wait();
  };
  auto writer = DailyFileWriter::open(std::move(options));
  ASSERT_TRUE(writer.has_value()) << writer.error();

  ASSERT_TRUE((*writer)->submit(kDay1, "a\n"));
  // Without this wait "a" might still occupy the single queue slot, and "b" would be refused.
  entered.get_future().wait();  // the writer holds "a" and is stuck
  EXPECT_TRUE((*writer)->submit(kDay1, "b\n"));   // fills the queue
  EXPECT_FALSE((*writer)->submit(kDay1, "c\n"));  // full: dropped, not blocked
  EXPECT_FALSE((*writer)->submit(kDay1, "d\n"));
  EXPECT_EQ((*writer)->dropped(), 2u);

  // Must come before the reset: destruction waits for the queue to drain, which cannot happen
  // while the hook is blocked.
  release.set_value();
  writer->reset();
  EXPECT_EQ(read(dir_ / "app.log.2026-12-14"), "a\nb\n");
}

TEST_F(DailyFileTest, FailsAtStartWhenTheFileCannotBeCreated) {
  // A regular file where a parent directory should be.
  { std::ofstream(dir_ / "blocker") << "x"; }
  DailyFileWriter::Options options;
  options.name = dir_ / "blocker" / "app.log";
  auto writer = DailyFileWriter::open(std::move(options));
  ASSERT_FALSE(writer.has_value());
  EXPECT_NE(writer.error().find("blocker"), std::string::npos) << writer.error();

  // An existing directory where the file should be.
  DailyFileWriter::Options options2;
  options2.name = dir_ / "app.log";
  // Pins the date so that the directory created next has exactly the name the writer tries to
  // open.
  options2.clock = [] { return system_clock::time_point(kDay1); };
  fs::create_directories(dir_ / "app.log.2026-12-14");
  auto writer2 = DailyFileWriter::open(std::move(options2));
  ASSERT_FALSE(writer2.has_value());
  EXPECT_NE(writer2.error().find("Is a directory"), std::string::npos) << writer2.error();
}

}  // namespace
}  // namespace kestorin::log
