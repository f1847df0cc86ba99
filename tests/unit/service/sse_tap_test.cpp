/*
 * Drives the stream tap over scripted sources and compares three things: the items it relays, the
 * statistics it records and the line it logs. A body is cut into chunks, a fake source hands them
 * out one per poll, and the tap is polled on a private io_context until it gives something other
 * than a chunk or a set number of items is reached. Each tap shares its statistics with the test
 * through a shared_ptr, so they can still be read after the tap is gone. Log capture is set up
 * before the tap, and the log is read once the polling has stopped.
 */
#include <deque>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/error.h"
#include "service/sse_tap.h"
#include "server_log_capture.h"
#include "wait.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;

// Hands out prepared items, each after a trip through the executor like a real transfer.
class FakeSource : public BodySource {
 public:
  // `polls_after_last` counts the polls made once the prepared items are used up, and must outlive
  // the source when it is given. Without an explicit end in `items`, the empty queue supplies one,
  // which is why the bodies cut by chunks_of need no End item of their own.
  explicit FakeSource(std::deque<BodyItem> items, int* polls_after_last = nullptr)
      : items_(std::move(items)), polls_after_last_(polls_after_last) {}
  asio::awaitable<BodyItem> next() override {
    // The executor is taken from the running coroutine on each call, so one source can be drained
    // on one io_context and then again on another.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (items_.empty()) {
      if (polls_after_last_) ++*polls_after_last_;
      co_return BodyItem::end();
    }
    BodyItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<BodyItem> items_;
  int* polls_after_last_;
};

// `cuts` are offsets from the start of the body, not lengths, and must ascend. A cut equal to the
// previous one adds no empty chunk, and whatever follows the last cut becomes the final chunk:
// "abcdef" with {2, 2, 5} gives "ab", "cde", "f".
std::deque<BodyItem> chunks_of(std::string_view body, const std::vector<std::size_t>& cuts) {
  std::deque<BodyItem> out;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    if (cut > start) out.push_back(BodyItem::chunk(std::string(body.substr(start, cut - start))));
    start = cut;
  }
  if (start < body.size()) out.push_back(BodyItem::chunk(std::string(body.substr(start))));
  return out;
}

// Polls the tap up to `max_items` times (or to its end) and returns what it gave.
std::vector<BodyItem> drain(BodySource& tap, std::size_t max_items = SIZE_MAX) {
  asio::io_context ioc;
  std::vector<BodyItem> got;
  // The closing End or Error item is part of the result, so a full drain of n chunks returns n + 1
  // items. Stopping at `max_items` leaves the tap in the middle of its stream.
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (got.size() < max_items) {
          got.push_back(co_await tap.next());
          if (got.back().kind != BodyItem::Kind::Chunk) break;
        }
      },
      asio::use_future);
  // Must come before get(): the coroutine runs on this thread only, so waiting on the future first
  // would block for good. get() also rethrows whatever the coroutine threw.
  ioc.run();
  done.get();
  return got;
}

std::string concat(const std::vector<BodyItem>& items) {
  std::string out;
  for (const auto& i : items) out += i.data;
  return out;
}

// One \r\n event sits among the \n ones, and the first two events carry a null usage, so just the
// third has figures to record: 12 and 30.
constexpr std::string_view kBody =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}],\"usage\":null}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}],\"usage\":null}\r\n\r\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30}}\n\n"
    "data: [DONE]\n\n";

// The pattern has to match the whole line, so parentheses and dots in it must be escaped. A failed
// ASSERT leaves this helper only, and the calling test goes on.
void expect_single_line(const ServerLogCapture& log, const std::string& pattern) {
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << lines[0];
}

TEST(SseTapStream, RelaysChunksUnchangedAndRecordsUsageIntoItsKind) {
  struct Case {
    ChatRoute route;
    std::optional<std::string> profile;
  };
  // Only Local counts into the llm_stream totals; Remote and Fallback both count into the
  // remote_stream ones. The optional profile decides whether a per_profile row appears.
  const Case cases[] = {{ChatRoute::Remote, "team-a"},
                        {ChatRoute::Remote, std::nullopt},
                        {ChatRoute::Local, "team-a"},
                        {ChatRoute::Local, std::nullopt},
                        {ChatRoute::Fallback, "team-a"}};
  // The brace in the search text passes over the two "usage":null events. Cuts at +20 and +40 then
  // fall inside the names prompt_tokens and completion_tokens, so the report is spread over three
  // chunks.
  const std::size_t usage_at = kBody.find("\"usage\":{");
  for (const auto& c : cases) {
    ServerLogCapture log;
    auto stats = std::make_shared<SharedStats>();
    // The usage event is cut in the middle; an earlier entry for the model is kept.
    stats->write([](Stats& s) { s.record_stream("gpt-x", std::nullopt); });
    auto input = chunks_of(kBody, {5, usage_at + 20, usage_at + 40});
    std::vector<std::string> sent;
    for (const auto& i : input) sent.push_back(i.data);

    SseTapStream tap(std::make_unique<FakeSource>(std::move(input)), stats, "gpt-x", c.route, "up", c.profile);
    const bool is_local = c.route == ChatRoute::Local;
    auto got = drain(tap);

    ASSERT_EQ(got.size(), sent.size() + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].kind, BodyItem::Kind::Chunk);
      EXPECT_EQ(got[i].data, sent[i]);
    }
    EXPECT_EQ(got.back().kind, BodyItem::Kind::End);
    EXPECT_EQ(tap.bytes(), kBody.size());

    stats->read([&](const Stats& s) {
      EXPECT_EQ(s.llm_stream_input_tokens, is_local ? 12u : 0u);
      EXPECT_EQ(s.llm_stream_output_tokens, is_local ? 30u : 0u);
      EXPECT_EQ(s.remote_stream_input_tokens, is_local ? 0u : 12u);
      EXPECT_EQ(s.remote_stream_output_tokens, is_local ? 0u : 30u);
      // The tokens also count for the route the tap was given, as a stream.
      ASSERT_EQ(s.per_route.size(), 1u);
      EXPECT_EQ(s.per_route.begin()->first.route, c.route);
      EXPECT_TRUE(s.per_route.begin()->first.streamed);
      EXPECT_EQ(s.per_route.begin()->second.input_tokens, 12u);
      EXPECT_EQ(s.per_route.begin()->second.output_tokens, 30u);
      // Usage adds tokens without counting a request. The single stream_requests below comes from
      // the record_stream call made before the tap, and as that call named no profile, the
      // profile's own count stays 0.
      EXPECT_EQ(s.per_route.begin()->second.requests, 0u);
      EXPECT_EQ(s.stream_mid_errors, 0u);
      ASSERT_EQ(s.per_model.size(), 1u);
      const auto& m = s.per_model.at("gpt-x");
      EXPECT_EQ(m.input_tokens, 12u);
      EXPECT_EQ(m.output_tokens, 30u);
      EXPECT_EQ(m.stream_requests, 1u);
      EXPECT_EQ(m.requests, 0u);
      if (c.profile) {
        ASSERT_EQ(s.per_profile.size(), 1u);
        const auto& p = s.per_profile.at(*c.profile);
        EXPECT_EQ(p.input_tokens, 12u);
        EXPECT_EQ(p.output_tokens, 30u);
        EXPECT_EQ(p.requests, 0u);
        EXPECT_EQ(p.stream_requests, 0u);
      } else {
        EXPECT_TRUE(s.per_profile.empty());
      }
    });
    expect_single_line(log, "info Stream complete \\(model=gpt-x elapsed=\\d+\\.\\ds bytes=" +
                                std::to_string(kBody.size()) + "\\)");
  }
}

// The two terminated events add up to 5 + 0 input and 1 + 4 output tokens, the second one without
// a space after "data:". The last has no newline, so its 100 and 100 are left out of the totals,
// yet its bytes are relayed and counted.
TEST(SseTapStream, EveryReportIsAddedAndUnterminatedLastEventIsNot) {
  ServerLogCapture log;
  auto stats = std::make_shared<SharedStats>();
  const std::string ev1 = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n";
  const std::string ev2 = "data:{\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":4}}\n";
  const std::string last = "data: {\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}";
  SseTapStream tap(std::make_unique<FakeSource>(chunks_of(ev1 + ev2 + last, {ev1.size()})), stats,
                   "m", ChatRoute::Remote, "up", "p");
  auto got = drain(tap);
  EXPECT_EQ(concat(got), ev1 + ev2 + last);
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.remote_stream_input_tokens, 5u);
    EXPECT_EQ(s.remote_stream_output_tokens, 5u);
    EXPECT_EQ(s.per_model.at("m").output_tokens, 5u);
    EXPECT_EQ(s.per_profile.at("p").input_tokens, 5u);
  });
  expect_single_line(log, "info Stream complete \\(model=m elapsed=\\d+\\.\\ds bytes=" +
                              std::to_string((ev1 + ev2 + last).size()) + "\\)");
}

TEST(SseTapStream, ErrorStatusBodyIsRelayedWithoutUsage) {
  ServerLogCapture log;
  auto stats = std::make_shared<SharedStats>();
  // The body holds a well-formed usage object, but it is not on a "data:" line, so nothing is
  // taken from it.
  const std::string body = R"({"error":{"message":"rate limited","usage":{"prompt_tokens":1,"completion_tokens":1}}})";
  SseTapStream tap(std::make_unique<FakeSource>(chunks_of(body, {})), stats, "m", ChatRoute::Remote, "up",
                   std::nullopt);
  EXPECT_EQ(concat(drain(tap)), body);
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.remote_stream_input_tokens, 0u);
    EXPECT_TRUE(s.per_model.empty());  // no usage, no entry
  });
  expect_single_line(log, "info Stream complete \\(model=m elapsed=\\d+\\.\\ds bytes=" +
                              std::to_string(body.size()) + "\\)");
}

TEST(SseTapStream, MidStreamErrorIsCountedLoggedAndPassedOn) {
  ServerLogCapture log;
  auto stats = std::make_shared<SharedStats>();
  http::HttpError err;
  err.message = "error decoding response body";
  err.causes = {"connection reset by peer"};
  err.timeout = true;
  err.body = true;
  // The first 40 bytes end inside the first event, so no usage has been seen when the failure
  // arrives.
  auto input = chunks_of(kBody.substr(0, 40), {});
  input.push_back(BodyItem::failure(err));
  int polls_after_last = 0;
  SseTapStream tap(std::make_unique<FakeSource>(std::move(input), &polls_after_last), stats, "m",
                   ChatRoute::Local, "local", "p");
  auto got = drain(tap);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, kBody.substr(0, 40));
  ASSERT_EQ(got[1].kind, BodyItem::Kind::Error);
  ASSERT_TRUE(got[1].error.has_value());
  EXPECT_EQ(got[1].error->message, err.message);
  EXPECT_EQ(got[1].error->causes, err.causes);
  EXPECT_TRUE(got[1].error->timeout);
  // Counted against its upstream in the same write, so /stats and /metrics say the same.
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 1u);
    ASSERT_EQ(s.upstream_failures.size(), 1u);
    EXPECT_EQ(s.upstream_failures.at("local")[static_cast<std::size_t>(FailureKind::MidStream)], 1u);
  });
  // The error text is matched literally: the replacement puts a backslash before each parenthesis
  // and dot in it, which the regex would otherwise interpret.
  expect_single_line(log,
                     "error Stream mid-response disconnect \\(model=m elapsed=\\d+\\.\\ds bytes=40 "
                     "connect=false timeout=true\\): " +
                         std::regex_replace(error_chain(err), std::regex(R"([().])"), R"(\$&)"));

  // Asked again after the error, the tap neither polls the upstream nor counts twice.
  auto again = drain(tap);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].kind, BodyItem::Kind::End);
  EXPECT_EQ(polls_after_last, 0);
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 1u);
    EXPECT_EQ(s.upstream_failures.at("local")[static_cast<std::size_t>(FailureKind::MidStream)], 1u);
  });
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(SseTapStream, DroppedEarlyLogsAndCountsNothingMore) {
  ServerLogCapture log;
  auto stats = std::make_shared<SharedStats>();
  {
    // The body is cut at 10 and only one item is drained, so the tap is destroyed with data still
    // to come and neither an end nor an error seen.
    SseTapStream tap(std::make_unique<FakeSource>(chunks_of(kBody, {10})), stats, "m", ChatRoute::Remote, "up",
                     "p");
    auto got = drain(tap, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, kBody.substr(0, 10));
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(stats.use_count(), 1);  // the tap's handle is released with it
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 0u);
    EXPECT_TRUE(s.upstream_failures.empty());
    EXPECT_EQ(s.remote_stream_input_tokens, 0u);
  });
}

// Like the real transfer: a poll waits until data comes, and a cancelled poll comes back
// as a transport error.
class SilentSource : public BodySource {
 public:
  explicit SilentSource(bool& polled) : polled_(polled) {}
  asio::awaitable<BodyItem> next() override {
    polled_ = true;
    // The timer never expires, so only cancellation ends the wait. as_tuple returns the
    // cancellation as a value instead of throwing it, which lets the function go on and report it
    // as a failure item.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    http::HttpError cancelled;
    cancelled.message = "error reading a body from connection";
    cancelled.causes = {"operation was canceled"};
    cancelled.body = true;
    co_return BodyItem::failure(cancelled);
  }

 private:
  bool& polled_;
};

TEST(SseTapStream, PollCancelledByItsConsumerIsNotAnUpstreamError) {
  using namespace asio::experimental::awaitable_operators;
  ServerLogCapture log;
  auto stats = std::make_shared<SharedStats>();
  bool polled = false;
  SseTapStream tap(std::make_unique<SilentSource>(polled), stats, "m", ChatRoute::Remote, "up", "p");
  asio::io_context ioc;
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::size_t> {
        // The client left while the tap waited: the consumer stops waiting for it.
        auto first = co_await (tap.next() || test::polled_until([&] { return polled; }));
        co_return first.index();
      },
      asio::use_future);
  ioc.run();
  EXPECT_EQ(done.get(), 1u);
  EXPECT_TRUE(log.lines().empty());
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 0u);
    EXPECT_TRUE(s.upstream_failures.empty());
  });
}

}  // namespace
}  // namespace kestorin
