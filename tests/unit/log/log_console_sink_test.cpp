#include "log/sinks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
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
  // A pipe of one page: a long line is written in dozens of pieces, each write waiting for
  // the reader, while the short-line writers keep going.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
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
    // Holds its lines back with no loop to flush them: they go out as the held bytes
    // reach PIPE_BUF and when the thread ends.
    writers.emplace_back([&] {
      batch_console_on_this_thread([](void*) {}, nullptr);
      log_lines(sink, 'c', 80, kShort);
    });
    for (auto& w : writers) w.join();
  }
  std::fclose(out);
  reader.join();
  ::close(fds[0]);

  int counts[4] = {0, 0, 0, 0};
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find("kestorin: ");
    ASSERT_NE(colon, std::string::npos) << line.substr(0, 200);
    const std::string message = line.substr(colon + 10);
    ASSERT_FALSE(message.empty());
    const char letter = message.front();
    ASSERT_EQ(message.find_first_not_of(letter), std::string::npos)
        << "torn line starting with " << letter << ", " << message.size() << " bytes";
    ASSERT_EQ(message.size(), letter == 'L' ? kLongLength : 80u);
    ++counts[letter == 'a' ? 0 : letter == 'b' ? 1 : letter == 'L' ? 2 : 3];
  }
  EXPECT_EQ(counts[0], kShort);
  EXPECT_EQ(counts[1], kShort);
  EXPECT_EQ(counts[2], kLong);
  EXPECT_EQ(counts[3], kShort);
}

// A pipe whose read end never blocks, read as text.
struct Pipe {
  int fds[2] = {-1, -1};
  std::FILE* out = nullptr;
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    out = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    std::fclose(out);
    ::close(fds[0]);
  }
  std::string available() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
};

// The messages of the lines in `text`, in order.
std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    out.push_back(line.substr(line.find("kestorin: ") + 10));
    start = end + 1;
  }
  return out;
}

void log_one(ConsoleSink& sink, const std::string& message) {
  spdlog::details::log_msg msg("kestorin", spdlog::level::info, message);
  sink.log(msg);
}

TEST(ConsoleSink, BatchingThreadHoldsLinesUntilItsLoopFlushes) {
  Pipe pipe;
  ConsoleSink sink(pipe.out, false);
  std::thread worker([&] {
    int scheduled = 0;
    batch_console_on_this_thread([](void* count) { ++*static_cast<int*>(count); }, &scheduled);
    log_one(sink, "first");
    log_one(sink, "second");
    log_one(sink, "third");
    EXPECT_EQ(scheduled, 1);  // one flush for the whole turn
    EXPECT_EQ(pipe.available(), "");
    flush_thread_console();
    EXPECT_EQ(messages_of(pipe.available()), (std::vector<std::string>{"first", "second", "third"}));

    log_one(sink, "next turn");
    EXPECT_EQ(scheduled, 2);
    // Never flushed by its loop: written when the thread ends.
  });
  worker.join();
  EXPECT_EQ(messages_of(pipe.available()), std::vector<std::string>{"next turn"});

  // Other threads still write each line at once.
  log_one(sink, "unbatched");
  EXPECT_EQ(messages_of(pipe.available()), std::vector<std::string>{"unbatched"});
}

TEST(ConsoleSink, HeldLinesNeverExceedOneAtomicWrite) {
  Pipe pipe;
  ConsoleSink sink(pipe.out, false);
  std::thread worker([&] {
    batch_console_on_this_thread([](void*) {}, nullptr);
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
      sent.push_back(std::to_string(i) + std::string(90, 'x'));
      log_one(sink, sent.back());
    }
    // Far more than PIPE_BUF was logged: all but the last PIPE_BUF bytes are out already.
    const std::string early = pipe.available();
    EXPECT_GT(early.size(), 100 * 90 - PIPE_BUF);
    const std::string long_line(PIPE_BUF + 10, 'L');
    sent.push_back(long_line);
    log_one(sink, long_line);  // the held lines first, then this one on its own
    sent.push_back("after");
    log_one(sink, "after");
    flush_thread_console();
    EXPECT_EQ(messages_of(early + pipe.available()), sent);
  });
  worker.join();
}

}  // namespace
}  // namespace kestorin::log
