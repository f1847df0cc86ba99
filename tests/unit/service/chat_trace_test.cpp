// What one request's trace leaves in the registry, and the route header it adds.

#include <deque>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "service/chat_trace.h"
#include "transport/intake.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;
using Path = RoutePlan::Path;
using Target = ChatTrace::Target;

// The registry takes its label names from this configuration, so it must list gpt-4o and the
// editor profile.
Config sample(bool explain) {
  Config c;
  c.llm.model = "local-m";
  c.server.explain_route = explain;
  c.upstreams = {{"openai", "https://a.example/v1", std::nullopt, std::nullopt, {"gpt-4o"}}};
  c.api_key_profiles = {{"editor", "k", {}}};
  return c;
}

// Builds just enough application state for a ChatTrace: a real pipeline and registry, with an
// io_context that nothing here runs.
class Fixture {
 public:
  explicit Fixture(bool explain = false) {
    Config config = sample(explain);
    auto pipeline = Pipeline::build(config, ioc_);
    EXPECT_TRUE(pipeline.has_value());
    auto stats = std::make_shared<SharedStats>(MetricLabels(config), 0);
    state_ = std::make_shared<const AppState>(AppState{config, std::move(*pipeline), nullptr,
                                                       std::make_shared<RequestCounter>(), stats,
                                                       ioc_.get_executor(), &ioc_});
  }
  const AppStatePtr& state() const { return state_; }
  template <class F>
  void read(F&& f) const {
    state_->stats->read(std::forward<F>(f));
  }

 private:
  // Declared before state_ so that it is destroyed after it: the state holds this context's
  // executor and address.
  asio::io_context ioc_;
  AppStatePtr state_;
};

RoutePlan plan_of(Path path, bool stream, std::string model = "gpt-4o") {
  RoutePlan plan;
  plan.path = path;
  plan.stream = stream;
  plan.model = std::move(model);
  plan.upstream_name = "openai";
  // The classification supplies the intent=SHELL and confidence=0.92 parts expected in the route
  // header; a bypass plan carries none.
  if (path != Path::Bypass) plan.classification = IntentClassification{Intent::Shell, 0.92f, {}};
  return plan;
}

ClientIdentity editor() {
  ClientIdentity id;
  id.profile_name = "editor";
  return id;
}

// A series that was never recorded reads as 0, so a test sees a missing entry as a plain count
// mismatch.
std::uint64_t requests_of(const Stats& s, ChatRoute route, bool streamed, std::string_view model,
                          std::string_view profile) {
  auto it = s.per_route.find(RouteSeries{route, streamed, model, profile});
  return it == s.per_route.end() ? 0 : it->second.requests;
}

std::uint64_t failures_of(const Stats& s, std::string_view upstream, FailureKind kind) {
  auto it = s.upstream_failures.find(upstream);
  return it == s.upstream_failures.end() ? 0 : it->second[static_cast<std::size_t>(kind)];
}

const std::string* header(const transport::Response& r, std::string_view name) { return http::find_header(r.headers, name); }

// Scripted body: hands out its items in order, then reports the end on each further call.
class FakeSource : public BodySource {
 public:
  explicit FakeSource(std::deque<BodyItem> items) : items_(std::move(items)) {}
  asio::awaitable<BodyItem> next() override {
    // Suspends through the executor first, so the reader resumes from the event loop as it would
    // after real I/O.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    BodyItem item = items_.empty() ? BodyItem::end() : std::move(items_.front());
    if (!items_.empty()) items_.pop_front();
    co_return item;
  }

 private:
  std::deque<BodyItem> items_;
};

// Reads the body to its finish on a private io_context. Any item other than a chunk stops the
// loop, so a failure ends it just like a normal end.
void drain(BodySource& body) {
  asio::io_context ioc;
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while ((co_await body.next()).kind == BodyItem::Kind::Chunk) {
        }
      },
      asio::use_future);
  ioc.run();
  done.get();
}

// A streamed answer of `path` that began with status 200, finished by its trace; its body
// hands out `items`.
transport::Response streamed_answer(ChatTrace& trace, Path path, std::deque<BodyItem> items) {
  // These calls follow the order of a request: plan, exchange, answer, then finish, whose returned
  // stream marks the request's end when it is read out or destroyed.
  trace.planned(plan_of(path, true), ClientIdentity{});
  trace.exchange(path == Path::Remote ? Target::Remote : Target::Local);
  trace.answered(200);
  transport::Response streamed;
  streamed.stream = std::make_unique<FakeSource>(std::move(items));
  return trace.finish(std::move(streamed));
}

// in_flight rises with planned() and falls with finish(), since this answer has no stream to wait
// for. Added latency and duration get one observation each.
TEST(ChatTrace, AnsweredRequestIsRecordedOnceAtItsEnd) {
  Fixture f;
  ChatTrace trace(*f.state());
  trace.planned(plan_of(Path::FastLocal, false), editor());
  f.read([](const Stats& s) { EXPECT_EQ(s.in_flight(), 1u); });
  trace.exchange(Target::Local);
  trace.answered(200);
  transport::Response r = trace.finish(transport::json_response(200, "{}"));
  EXPECT_EQ(header(r, "x-kestorin-route"), nullptr) << "explain_route is off";
  EXPECT_EQ(r.headers.size(), 1u);
  f.read([](const Stats& s) {
    EXPECT_EQ(s.in_flight(), 0u);
    // A local answer counts under the local model's name, and read whole under no profile,
    // as the registry keeps its usage.
    EXPECT_EQ(requests_of(s, ChatRoute::Local, false, "local-m", ""), 1u);
    EXPECT_EQ(s.added_latency.at(ChatRoute::Local, false).count(), 1u);
    EXPECT_EQ(s.request_duration.at(ChatRoute::Local, false).count(), 1u);
    EXPECT_TRUE(s.upstream_failures.empty());
  });
}

// The plan said FastLocal, yet the registry books the request once as Fallback, under the remote
// model and the caller's profile. Each failed exchange counts against its own target: Connect for
// local, then Status5xx for openai, which answered(503) records without a failed() call.
TEST(ChatTrace, FallbackCountsBothFailuresAndExplainsItself) {
  Fixture f(true);
  {
    ChatTrace trace(*f.state());
    trace.planned(plan_of(Path::FastLocal, false), editor());
    trace.exchange(Target::Local);
    trace.failed(FailureKind::Connect);
    trace.fell_back(FallbackReason::LocalFailed);
    trace.exchange(Target::Remote);
    trace.answered(503);
    transport::Response r = trace.finish(transport::json_response(503, "{}"));
    // The 503 adds no failed= part here, and the earlier local failure appears as the fallback
    // reason.
    ASSERT_NE(header(r, "x-kestorin-route"), nullptr);
    EXPECT_EQ(*header(r, "x-kestorin-route"),
              "remote; upstream=openai; fallback=local-failed; intent=SHELL; confidence=0.92");
    // Browsers hide non-safelisted headers from cross-origin scripts unless this header names
    // them.
    ASSERT_NE(header(r, "access-control-expose-headers"), nullptr);
    EXPECT_EQ(*header(r, "access-control-expose-headers"), "x-kestorin-route");
  }
  // Read after the trace is destroyed, so a destructor that ended the finished request again would
  // upset these counts.
  f.read([](const Stats& s) {
    EXPECT_EQ(requests_of(s, ChatRoute::Fallback, false, "gpt-4o", "editor"), 1u);
    EXPECT_EQ(failures_of(s, "local", FailureKind::Connect), 1u);
    EXPECT_EQ(failures_of(s, "openai", FailureKind::Status5xx), 1u);
    EXPECT_EQ(s.fallbacks[0][0], 1u);
    EXPECT_EQ(s.in_flight(), 0u);
  });
}

// answered(500) has already counted this exchange, so the later MidBody failure leaves the
// registry alone; the header still gives it as the reason for the 502.
TEST(ChatTrace, OneFailurePerExchangeAndTheErrorAnswerSaysWhy) {
  Fixture f(true);
  ChatTrace trace(*f.state());
  trace.planned(plan_of(Path::Remote, false), ClientIdentity{});
  trace.exchange(Target::Remote);
  trace.answered(500);
  trace.failed(FailureKind::MidBody);
  transport::Response r = trace.finish(transport::json_response(502, "{}"));
  EXPECT_EQ(*header(r, "x-kestorin-route"), "remote; upstream=openai; intent=SHELL; confidence=0.92; failed=mid-body");
  f.read([](const Stats& s) {
    EXPECT_EQ(failures_of(s, "openai", FailureKind::Status5xx), 1u);
    EXPECT_EQ(failures_of(s, "openai", FailureKind::MidBody), 0u);
  });
}

// finish() counts the request but leaves it in flight; the duration is observed when the body
// reaches its failure item.
TEST(ChatTrace, StreamedAnswerEndsWithItsBody) {
  Fixture f;
  ChatTrace trace(*f.state());
  http::HttpError broke;
  broke.message = "connection reset";
  transport::Response r =
      streamed_answer(trace, Path::Remote, {BodyItem::chunk("data: x\n\n"), BodyItem::failure(broke)});
  f.read([](const Stats& s) {
    EXPECT_EQ(s.in_flight(), 1u) << "still streaming";
    EXPECT_EQ(requests_of(s, ChatRoute::Remote, true, "gpt-4o", ""), 1u) << "counted when the answer began";
    EXPECT_EQ(s.request_duration.total().count(), 0u);
  });
  ASSERT_TRUE(r.stream);
  drain(*r.stream);
  f.read([](const Stats& s) {
    EXPECT_EQ(s.in_flight(), 0u);
    EXPECT_EQ(s.request_duration.at(ChatRoute::Remote, true).count(), 1u);
    // The break is counted by the tap, which sees it before any translation.
    EXPECT_TRUE(s.upstream_failures.empty());
  });
  // Destroying a stream that has already ended must not record a second duration.
  r.stream.reset();
  f.read([](const Stats& s) { EXPECT_EQ(s.request_duration.total().count(), 1u) << "ended once"; });
}

// No item is ever read: destroying the stream is what ends the request, and a client leaving is
// not the upstream's failure.
TEST(ChatTrace, StreamDroppedByItsClientEndsWithoutFailure) {
  Fixture f;
  ChatTrace trace(*f.state());
  transport::Response r = streamed_answer(trace, Path::FastLocal, {BodyItem::chunk("data: x\n\n")});
  r.stream.reset();
  f.read([](const Stats& s) {
    EXPECT_EQ(s.in_flight(), 0u);
    EXPECT_EQ(s.request_duration.at(ChatRoute::Local, true).count(), 1u);
    EXPECT_TRUE(s.upstream_failures.empty());
  });
}

// planned() was never called, so nothing was put in flight and no series exists. The trace was
// told nothing but the 401 passed to finish().
TEST(ChatTrace, RefusedBeforeAnyPlanLeavesNoTrace) {
  Fixture f(true);
  ChatTrace trace(*f.state());
  transport::Response r = trace.finish(transport::json_response(401, "{}"));
  EXPECT_EQ(*header(r, "x-kestorin-route"), "none; refused=key");
  f.read([](const Stats& s) {
    EXPECT_TRUE(s.per_route.empty());
    EXPECT_EQ(s.in_flight(), 0u);
  });
}

// Neither answered() nor finish() runs, as when a handler exits early; the trace's destructor must
// then count and close the request.
TEST(ChatTrace, PlannedButNeverFinishedStillEnds) {
  Fixture f;
  {
    ChatTrace trace(*f.state());
    trace.planned(plan_of(Path::Bypass, false), ClientIdentity{});
    trace.exchange(Target::Remote);
  }
  f.read([](const Stats& s) {
    EXPECT_EQ(s.in_flight(), 0u);
    EXPECT_EQ(requests_of(s, ChatRoute::Bypass, false, "gpt-4o", ""), 1u);
    EXPECT_EQ(s.request_duration.at(ChatRoute::Bypass, false).count(), 1u);
  });
}

}  // namespace
}  // namespace kestorin
