// The Messages stream translated from a chat-completions upstream that keeps its client
// waiting: a ping whenever the client has waited the interval (before the first upstream
// event and between events), the upstream's read in flight taken up again after each ping,
// the same events as the translation without the pings, nothing read before the client
// asks, a client that leaves cancels the read, and what is at hand is given without waiting.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apis/messages/stream.h"
#include "gated_source.h"
#include "service/translated_stream.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Gate;
using test::GatedSource;
using test::run_until_done;

const std::string kPing = "event: ping\ndata: {\"type\":\"ping\"}\n\n";

std::string chunk(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

const std::string kUpstream[] = {
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})"),
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"lo"}}]})"),
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"),
    "data: [DONE]\n\n",
};

std::string without_pings(std::string events) {
  for (std::size_t at; (at = events.find(kPing)) != std::string::npos;) events.erase(at, kPing.size());
  return events;
}

// The translation of the whole upstream, with no waiting anywhere.
std::string translated_at_once() {
  ChatToMessagesStream translator("msg_1", "m");
  std::string out;
  translator.start(out);
  for (const auto& c : kUpstream) translator.feed(c, out);
  translator.finish(out);
  return out;
}

struct Rig {
  explicit Rig(std::chrono::steady_clock::duration interval)
      : source(std::make_unique<GatedSource>(gate), std::make_unique<ChatToMessagesStream>("msg_1", "m"), interval) {}

  // The next item; a chunk's bytes are kept in `sent`.
  BodyItem next() {
    BodyItem item = run_until_done(ioc, source.next());
    sent += item.data;
    return item;
  }
  // The next item that is not a ping alone (pings may come while a released item is on its way).
  BodyItem next_event() {
    for (;;) {
      BodyItem item = next();
      if (item.kind != BodyItem::Kind::Chunk || item.data != kPing) return item;
    }
  }
  // While the gate stays shut every wait ends in a ping.
  void expect_pings(int n) {
    for (int i = 0; i < n; ++i) {
      BodyItem item = next();
      ASSERT_EQ(item.kind, BodyItem::Kind::Chunk);
      ASSERT_EQ(item.data, kPing);
    }
  }

  asio::io_context ioc;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc);
  KeptAliveSource source;
  std::string sent;
};

TEST(KeptAliveSource, PingsWhileTheUpstreamIsSilentAndKeepsItsRead) {
  Rig rig(1ms);
  ASSERT_TRUE(rig.next().data.starts_with("event: message_start\n"));
  // A local model still loading: nothing from the upstream yet.
  rig.expect_pings(3);
  EXPECT_EQ(rig.gate->reads, 1);
  rig.gate->release(BodyItem::chunk(kUpstream[0]));
  EXPECT_NE(rig.next_event().data.find("\"text\":\"Hel\""), std::string::npos);
  // Nothing is read ahead of the client: the next read waits for it to ask.
  test::run_ready(rig.ioc);
  EXPECT_EQ(rig.gate->reads, 1);
  // Silent between two events.
  rig.expect_pings(2);
  EXPECT_EQ(rig.gate->reads, 2);
  for (std::size_t i = 1; i < std::size(kUpstream); ++i) rig.gate->release(BodyItem::chunk(kUpstream[i]));
  rig.gate->release(BodyItem::end());
  while (rig.next_event().kind == BodyItem::Kind::Chunk) {
  }
  EXPECT_EQ(without_pings(rig.sent), without_pings(translated_at_once()));
  EXPECT_EQ(rig.gate->reads, static_cast<int>(std::size(kUpstream)) + 1);
  EXPECT_EQ(rig.gate->cancelled, 0);
}

TEST(KeptAliveSource, AnUpstreamThatBreaksAfterPingsEndsWithAnErrorEvent) {
  Rig rig(1ms);
  rig.next();
  rig.expect_pings(1);
  rig.gate->release(BodyItem::chunk(kUpstream[0]));
  rig.next_event();
  rig.expect_pings(1);
  rig.gate->release(BodyItem::failure(http::HttpError{"connection reset", {}, false, false, true, false, {}}));
  BodyItem error = rig.next_event();
  EXPECT_TRUE(error.data.starts_with("event: error\n")) << error.data;
  EXPECT_NE(error.data.find("connection reset"), std::string::npos);
  EXPECT_EQ(rig.next().kind, BodyItem::Kind::End);
  EXPECT_EQ(rig.gate->cancelled, 0);
}

TEST(KeptAliveSource, AClientThatLeavesCancelsTheUpstreamRead) {
  Rig rig(1h);
  rig.next();
  asio::cancellation_signal client_left;
  auto waited = asio::co_spawn(rig.ioc, rig.source.next(), asio::bind_cancellation_slot(client_left.slot(), asio::use_future));
  test::run_ready(rig.ioc);
  ASSERT_TRUE(rig.gate->waiting);
  client_left.emit(asio::cancellation_type::terminal);
  test::run_ready(rig.ioc);
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  // Passed on as the failure it is: no error event for a client that is gone.
  EXPECT_EQ(waited.get().kind, BodyItem::Kind::Error);
  EXPECT_EQ(rig.gate->cancelled, 1);
}

// An upstream whose items are all at hand: what a client's write gathers without waiting.
class AtHand final : public BodySource {
 public:
  explicit AtHand(std::deque<BodyItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<BodyItem> next() override {
    std::optional<BodyItem> item = ready();
    co_return item ? std::move(*item) : BodyItem::end();
  }
  std::optional<BodyItem> ready() override {
    if (items_.empty()) return std::nullopt;
    BodyItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<BodyItem> items_;
};

TEST(KeptAliveSource, WhatTheUpstreamHasAtHandIsTranslatedWithoutWaiting) {
  std::deque<BodyItem> items;
  for (const auto& c : kUpstream) items.push_back(BodyItem::chunk(c));
  items.push_back(BodyItem::end());
  KeptAliveSource source(std::make_unique<AtHand>(std::move(items)),
                         std::make_unique<ChatToMessagesStream>("msg_1", "m"), 1h);
  std::string sent;
  for (;;) {
    std::optional<BodyItem> item = source.ready();
    ASSERT_TRUE(item.has_value()) << "waited with everything at hand, after: " << sent;
    if (item->kind != BodyItem::Kind::Chunk) {
      EXPECT_EQ(item->kind, BodyItem::Kind::End);
      break;
    }
    EXPECT_FALSE(item->data.empty());
    sent += item->data;
  }
  EXPECT_EQ(sent, translated_at_once());
  // Ended: the end again.
  ASSERT_TRUE(source.ready().has_value());
  EXPECT_EQ(source.ready()->kind, BodyItem::Kind::End);
}

// A translation with nothing to say before the upstream does (what another API may be): the
// client's first chunk is the first translated one, never an empty chunk, and the pings still
// come an interval after the start.
class Echo final : public StreamTranslation {
 public:
  void start(std::string&) override {}
  void ping(std::string& out) const override { out += "ping\n"; }
  void feed(std::string_view bytes, std::string& out) override { out.append(bytes); }
  void finish(std::string& out) override {
    out += "end\n";
    done_ = true;
  }
  void fail(std::string_view, std::string& out) override {
    out += "broken\n";
    done_ = failed_ = true;
  }
  bool done() const noexcept override { return done_; }
  bool failed() const noexcept override { return failed_; }

 private:
  bool done_ = false;
  bool failed_ = false;
};

TEST(KeptAliveSource, ATranslationWithoutAStartBeginsWithItsFirstChunk) {
  asio::io_context ioc;
  auto gate = std::make_shared<Gate>(ioc);
  KeptAliveSource source(std::make_unique<GatedSource>(gate), std::make_unique<Echo>(), 1ms);
  BodyItem first = run_until_done(ioc, source.next());
  ASSERT_EQ(first.kind, BodyItem::Kind::Chunk);
  EXPECT_EQ(first.data, "ping\n");
  gate->release(BodyItem::chunk("a\n"));
  BodyItem item;
  do {
    item = run_until_done(ioc, source.next());
  } while (item.kind == BodyItem::Kind::Chunk && item.data == "ping\n");
  EXPECT_EQ(item.data, "a\n");
  gate->release(BodyItem::end());
  do {
    item = run_until_done(ioc, source.next());
  } while (item.kind == BodyItem::Kind::Chunk && item.data == "ping\n");
  EXPECT_EQ(item.data, "end\n");
  EXPECT_EQ(run_until_done(ioc, source.next()).kind, BodyItem::Kind::End);
}

}  // namespace
}  // namespace kestorin
