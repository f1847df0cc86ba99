/*
 * Sends log lines from three threads through one ConsoleSink into a pipe and checks that no two
 * lines got mixed. A reader thread collects the bytes while the writers run. After the writers
 * end, the stream is closed, the reader is joined, and only then does the main thread split the
 * bytes into lines and count them by letter.
 */
#include "log/sinks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>

namespace kestorin::log {
namespace {

// Each line's message is one letter repeated: a line holding two letters was torn.
void log_lines(ConsoleSink& sink, char letter, std::size_t length, int count) {
  const std::string payload(length, letter);
  for (int i = 0; i < count; ++i) {
    spdlog::details::log_msg msg("kestorin", spdlog::level::info, payload);
    sink.log(msg);
  }
}

TEST(ConsoleSink, ConcurrentLinesArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);

  // The reader drains slowly, so a line longer than the pipe holds is written in pieces
  // while the short-line writers keep going.
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      // Zero means that the write end is closed and the pipe is drained; a read error ends the
      // loop as well.
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  constexpr int kShort = 400, kLong = 6;
  constexpr std::size_t kLongLength = 200 * 1024;
  {
    ConsoleSink sink(out, false);
    std::vector<std::thread> writers;
    writers.emplace_back([&] { log_lines(sink, 'a', 80, kShort); });
    writers.emplace_back([&] { log_lines(sink, 'b', 80, kShort); });
    writers.emplace_back([&] { log_lines(sink, 'L', kLongLength, kLong); });
    // The joins stay inside the block because the threads use the sink by reference, so it must
    // outlive them.
    for (auto& w : writers) w.join();
  }
  // Closing has to come before the join: the reader gets its end of file only once the write end
  // is closed, and would otherwise block forever. The join then makes received readable here
  // without a lock.
  std::fclose(out);
  reader.join();
  ::close(fds[0]);

  int counts[3] = {0, 0, 0};
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find("kestorin: ");
    ASSERT_NE(colon, std::string::npos) << line.substr(0, 200);
    // 10 is the length of "kestorin: ", so the message starts right behind the logger name and
    // whatever the sink put before it.
    const std::string message = line.substr(colon + 10);
    ASSERT_FALSE(message.empty());
    const char letter = message.front();
    ASSERT_EQ(message.find_first_not_of(letter), std::string::npos)
        << "torn line starting with " << letter << ", " << message.size() << " bytes";
    ASSERT_EQ(message.size(), letter == 'L' ? kLongLength : 80u);
    ++counts[letter == 'a' ? 0 : letter == 'b' ? 1 : 2];
  }
  EXPECT_EQ(counts[0], kShort);
  EXPECT_EQ(counts[1], kShort);
  EXPECT_EQ(counts[2], kLong);
}

}  // namespace
}  // namespace kestorin::log
