/*
 * Translates streamed answers as they arrive, between chat-completions chunks and Messages events
 * in both directions. In either class feed passes the upstream's bytes to events_, whose callback
 * hands each event's data to on_data or on_event; these parse it with json_ and append finished
 * events to the caller's out. Block indexes, usage and the like live in members, because a parsed
 * document is gone at the next parse. done_ is the shared gate: once an ending or an error is
 * written, feed adds nothing. Towards Messages, the caller runs start first and finish or fail
 * last.
 */
#include "apis/messages/stream.h"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>

#include "api/json_value.h"
#include "apis/messages/request.h"
#include "common/json_write.h"
#include "common/limits.h"

namespace kestorin {

namespace {

namespace js = boost::json;

void str(std::string& out, std::string_view text) { json::append_valid_utf8_string(out, text); }

// The blank line is what ends an SSE event, and a raw newline inside `json` would break the data
// line, so callers pass compact JSON with its strings already escaped by str.
void event(std::string& out, std::string_view name, std::string_view json) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
}

js::parse_options event_options() {
  js::parse_options options;
  options.max_depth = limits::max_json_depth;
  return options;
}

}  // namespace

// The options are set once here: parser_.reset in parse swaps only the memory, so the depth limit
// holds for every event.
EventJson::EventJson() : storage_(scratch_, sizeof scratch_), parser_({}, event_options()) {}

const js::value* EventJson::parse(std::string_view data) {
  // The order matters: the old value's memory lies in storage_, so the value goes before release()
  // takes that memory back, and only then is the parser pointed at the emptied storage.
  value_.reset();
  storage_.release();
  parser_.reset(js::storage_ptr(&storage_));
  boost::system::error_code ec;
  // write() wants one whole document: text cut short or followed by anything but whitespace sets
  // ec, and the caller gets null instead of half a value.
  parser_.write(data, ec);
  if (ec) return nullptr;
  value_.emplace(parser_.release());
  return &*value_;
}

// ---- chat-completions -> Messages ----------------------------------------------------------

ChatToMessagesStream::ChatToMessagesStream(std::string id, std::string model)
    : id_(std::move(id)), model_(std::move(model)) {}

// Nothing is known of the usage yet, so it goes out as zeros; the real counts follow in the
// message_delta that end writes.
void ChatToMessagesStream::start(std::string& out) {
  std::string json = "{\"type\":\"message_start\",\"message\":{\"id\":";
  str(json, id_);
  json += ",\"type\":\"message\",\"role\":\"assistant\",\"model\":";
  str(json, model_);
  json += ",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":"
          "{\"input_tokens\":0,\"output_tokens\":0}}}";
  event(out, "message_start", json);
  ping(out);
}

void ChatToMessagesStream::ping(std::string& out) const {
  if (!done_) event(out, "ping", "{\"type\":\"ping\"}");
}

void ChatToMessagesStream::feed(std::string_view bytes, std::string& out) {
  if (done_) return;
  // One piece of bytes can hold several events, so done_ is checked again for each: whatever
  // follows a [DONE] or an error in the same piece is ignored.
  const auto status = events_.feed(bytes, [&](const SseEvent& e) {
    if (!done_) on_data(e.data, out);
  });
  if (status == SseEventSplitter::Status::TooLong && !done_) {
    error("api_error", "the upstream sent an event larger than the proxy relays", out);
  }
}

void ChatToMessagesStream::finish(std::string& out) {
  if (done_) return;
  // An upstream that closes without [DONE] still counts as complete if a finish_reason came;
  // without one the answer may be cut anywhere, so the client gets an error rather than a normal
  // ending.
  if (!stop_reason_) {
    error("api_error", "the upstream's stream ended before the answer was complete", out);
    return;
  }
  end(out);
}

void ChatToMessagesStream::fail(std::string_view message, std::string& out) {
  if (done_) return;
  error("api_error", message, out);
}

// Handles one chunk in a fixed order: error, usage, the delta's reasoning, text and tool calls,
// then finish_reason. The last text may share a chunk with finish_reason, so it has to be written
// before the block is closed.
void ChatToMessagesStream::on_data(std::string_view data, std::string& out) {
  if (data == "[DONE]") {
    end(out);
    return;
  }
  const js::value* doc = json_.parse(data);
  if (!doc || !doc->is_object()) return;  // not a chunk: nothing to translate
  const js::object& chunk = doc->get_object();
  if (const js::object* err = json_object_at(chunk, "error")) {
    const std::string_view message = json_string_at(*err, "message");
    error("api_error", message.empty() ? std::string_view("the upstream reported an error") : message, out);
    return;
  }
  // Read before the choices, because the usage chunk usually carries an empty choices array and
  // the check below returns on that.
  if (const js::object* usage = json_object_at(chunk, "usage")) {
    const js::object* details = json_object_at(*usage, "prompt_tokens_details");
    usage_ = messages_usage_from_chat(json_count_at(usage, "prompt_tokens").value_or(0),
                                      json_count_at(usage, "completion_tokens").value_or(0),
                                      json_count_at(details, "cached_tokens"));
  }
  const js::value* choices = chunk.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return;
  const js::value& first = choices->get_array()[0];
  if (!first.is_object()) return;
  const js::object& choice = first.get_object();
  if (const js::object* d = json_object_at(choice, "delta")) {
    std::string_view reasoning = json_string_at(*d, "reasoning_content");
    // The second key is only a fallback: a chunk carrying the same reasoning under both names
    // yields one delta, not two.
    if (reasoning.empty()) reasoning = json_string_at(*d, "reasoning");
    if (!reasoning.empty()) {
      if (open_ != Block::Thinking) {
        open_block(Block::Thinking, "{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}", out);
      }
      delta(open_index_, "thinking_delta", "thinking", reasoning, out);
    }
    if (std::string_view text = json_string_at(*d, "content"); !text.empty()) {
      if (open_ != Block::Text) open_block(Block::Text, "{\"type\":\"text\",\"text\":\"\"}", out);
      delta(open_index_, "text_delta", "text", text, out);
    }
    if (const js::value* calls = d->if_contains("tool_calls"); calls && calls->is_array()) {
      std::uint64_t position = 0;
      for (const auto& item : calls->get_array()) {
        if (!item.is_object()) continue;
        const js::object& call = item.get_object();
        // position++ runs for every call object, whether or not it has an index, so the fallback
        // is the call's place in this chunk: two calls without an index become 0 and 1. The count
        // restarts with each chunk, so a later lone fragment without an index continues call 0.
        const std::uint64_t index = json_count_at(&call, "index").value_or(position++);
        const js::object* function = json_object_at(call, "function");
        std::optional<std::size_t> block;
        if (auto it = std::find_if(tool_blocks_.begin(), tool_blocks_.end(), [&](const auto& entry) { return entry.first == index; });
            it != tool_blocks_.end()) {
          block = it->second;
        }
        // Only a new call can hit the limit; fragments of calls already started still pass.
        // Returning at once keeps the finish_reason step from writing a content_block_stop after
        // the error.
        if (!block && tool_blocks_.size() >= limits::translated_tool_calls_max) {
          error("api_error", "the upstream started more tool calls than the proxy relays", out);
          return;
        }
        if (!block) {
          std::string start = "{\"type\":\"tool_use\",\"id\":";
          std::string_view id = json_string_at(call, "id");
          // A call without an id gets one made from its index, such as toolu_0, so that the client
          // has something to name in its tool_result.
          str(start, id.empty() ? "toolu_" + std::to_string(index) : std::string(id));
          start += ",\"name\":";
          str(start, function ? json_string_at(*function, "name") : std::string_view{});
          start += ",\"input\":{}}";
          open_block(Block::Tool, start, out);
          block = open_index_;
          tool_blocks_.emplace_back(index, *block);
        }
        if (std::string_view args = function ? json_string_at(*function, "arguments") : std::string_view{};
            !args.empty()) {
          // Goes to the call's own block, not to open_index_. With text in block 0, call 0 in
          // block 1 and call 1 in block 2, a late fragment for call 0 is still sent with index 1.
          delta(*block, "input_json_delta", "partial_json", args, out);
        }
      }
    }
  }
  if (std::string_view finish = json_string_at(choice, "finish_reason"); !finish.empty()) {
    // Only remembered here: message_delta waits for [DONE] or finish, since the chunk with the
    // usage may come after the finish_reason.
    stop_reason_ = std::string(stop_reason_from_finish(finish, !tool_blocks_.empty()));
    close_block(out);
  }
}

// Closes the open block first, so at most one is open at a time. Indexes come from blocks_, which
// only grows: they run 0, 1, 2 and are not reused, even when a kind of block comes back.
// `start_json` is copied in as it is and must be a complete object.
void ChatToMessagesStream::open_block(Block kind, std::string_view start_json, std::string& out) {
  close_block(out);
  open_ = kind;
  open_index_ = blocks_++;
  std::string json = "{\"type\":\"content_block_start\",\"index\":";
  json::append_uint(json, open_index_);
  json += ",\"content_block\":";
  json += start_json;
  json.push_back('}');
  event(out, "content_block_start", json);
}

// Does nothing when no block is open, so finish_reason and end can both call it and the client
// still gets a single content_block_stop.
void ChatToMessagesStream::close_block(std::string& out) {
  if (open_ == Block::None) return;
  std::string json = "{\"type\":\"content_block_stop\",\"index\":";
  json::append_uint(json, open_index_);
  json.push_back('}');
  event(out, "content_block_stop", json);
  open_ = Block::None;
}

// `type` and `field` are written unescaped, so they must stay plain literals; only `value` holds
// upstream text and goes through str.
void ChatToMessagesStream::delta(std::size_t index, std::string_view type, std::string_view field,
                                 std::string_view value, std::string& out) {
  std::string json = "{\"type\":\"content_block_delta\",\"index\":";
  json::append_uint(json, index);
  json += ",\"delta\":{\"type\":\"";
  json += type;
  json += "\",\"";
  json += field;
  json += "\":";
  str(json, value);
  json += "}}";
  event(out, "content_block_delta", json);
}

void ChatToMessagesStream::end(std::string& out) {
  close_block(out);
  std::string json = "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":";
  // The fallback serves an upstream that sent [DONE] without ever giving a finish_reason.
  str(json, stop_reason_.value_or("end_turn"));
  json += ",\"stop_sequence\":null},\"usage\":";
  write_messages_usage(usage_, json);
  json.push_back('}');
  event(out, "message_delta", json);
  event(out, "message_stop", "{\"type\":\"message_stop\"}");
  done_ = true;
}

// Leaves an open block without its content_block_stop and writes no message_stop: the error event
// is itself the end of the stream.
void ChatToMessagesStream::error(std::string_view type, std::string_view message, std::string& out) {
  event(out, "error", messages_error_body(type, message));
  done_ = true;
  failed_ = true;
}

// ---- Messages -> chat-completions ----------------------------------------------------------

MessagesToChatStream::MessagesToChatStream(std::uint64_t created, bool include_usage)
    : created_(created), include_usage_(include_usage) {}

void MessagesToChatStream::feed(std::string_view bytes, std::string& out) {
  if (done_) return;
  const auto status = events_.feed(bytes, [&](const SseEvent& e) {
    if (!done_) on_event(e.data, out);
  });
  if (status == SseEventSplitter::Status::TooLong && !done_) {
    error_chunk("the upstream sent an event larger than the proxy relays", "api_error", out);
  }
}

// Leaves the choices array open. The caller adds a choice and closes the array, or closes it empty
// as the usage chunk does, and then ends the object and the event.
void MessagesToChatStream::chunk_head(std::string& out) {
  out += "data: {\"id\":";
  str(out, id_);
  out += ",\"object\":\"chat.completion.chunk\",\"created\":";
  json::append_uint(out, created_);
  out += ",\"model\":";
  str(out, model_);
  out += ",\"choices\":[";
}

// Goes by the "type" inside the JSON, not by the SSE event name. Unknown types match no branch and
// write nothing.
void MessagesToChatStream::on_event(std::string_view data, std::string& out) {
  const js::value* doc = json_.parse(data);
  if (!doc || !doc->is_object()) return;
  const js::object& e = doc->get_object();
  const std::string_view type = json_string_at(e, "type");
  auto delta_chunk = [&](std::string_view delta_json) {
    chunk_head(out);
    out += "{\"index\":0,\"delta\":";
    out += delta_json;
    out += ",\"finish_reason\":null}]}\n\n";
  };
  if (type == "message_start") {
    if (const js::object* message = json_object_at(e, "message")) {
      // Copied into strings because every later chunk repeats them, while the parsed event is
      // overwritten by the next one.
      id_ = std::string(json_string_at(*message, "id"));
      model_ = std::string(json_string_at(*message, "model"));
      usage_ = read_messages_usage(json_object_at(*message, "usage"));
    }
    delta_chunk("{\"role\":\"assistant\",\"content\":\"\"}");
  } else if (type == "content_block_start") {
    const js::object* block = json_object_at(e, "content_block");
    // Text and thinking blocks need no opening chunk in chat-completions; their deltas alone carry
    // everything.
    if (!block || json_string_at(*block, "type") != "tool_use") return;
    if (tool_index_.size() >= limits::translated_tool_calls_max) {
      error_chunk("the upstream started more tool calls than the proxy relays", "api_error", out);
      return;
    }
    // Tool calls are numbered apart from blocks: with text in block 0 and tools in blocks 1 and 2,
    // the calls get 0 and 1, and the pairs (1, 0) and (2, 1) lead later deltas to the right call.
    const std::uint64_t tool = tool_index_.size();
    tool_index_.emplace_back(json_count_at(&e, "index").value_or(0), tool);
    std::string d = "{\"tool_calls\":[{\"index\":";
    json::append_uint(d, tool);
    d += ",\"id\":";
    str(d, json_string_at(*block, "id"));
    d += ",\"type\":\"function\",\"function\":{\"name\":";
    str(d, json_string_at(*block, "name"));
    d += ",\"arguments\":\"\"}}]}";
    delta_chunk(d);
  } else if (type == "content_block_delta") {
    const js::object* delta = json_object_at(e, "delta");
    if (!delta) return;
    const std::string_view kind = json_string_at(*delta, "type");
    std::string d;
    if (kind == "text_delta") {
      d = "{\"content\":";
      str(d, json_string_at(*delta, "text"));
      d.push_back('}');
    } else if (kind == "thinking_delta") {
      d = "{\"reasoning_content\":";
      str(d, json_string_at(*delta, "thinking"));
      d.push_back('}');
    } else if (kind == "input_json_delta") {
      const std::uint64_t block = json_count_at(&e, "index").value_or(0);
      // The latest block of that index: an upstream may reuse one.
      const auto tool =
          std::find_if(tool_index_.rbegin(), tool_index_.rend(), [&](const auto& entry) { return entry.first == block; });
      // Arguments for a block that was not announced as tool_use have no call to join, so they are
      // skipped.
      if (tool == tool_index_.rend()) return;
      d = "{\"tool_calls\":[{\"index\":";
      json::append_uint(d, tool->second);
      d += ",\"function\":{\"arguments\":";
      str(d, json_string_at(*delta, "partial_json"));
      d += "}}]}";
    } else {
      return;
    }
    delta_chunk(d);
  } else if (type == "message_delta") {
    const js::object* usage = json_object_at(e, "usage");
    // Each count replaces the one from message_start only if this event has it, so an input_tokens
    // given only at the start survives to the usage chunk.
    if (auto v = json_count_at(usage, "output_tokens")) usage_.output_tokens = *v;
    if (auto v = json_count_at(usage, "input_tokens")) usage_.input_tokens = *v;
    if (auto v = json_count_at(usage, "cache_creation_input_tokens")) usage_.cache_creation_input_tokens = v;
    if (auto v = json_count_at(usage, "cache_read_input_tokens")) usage_.cache_read_input_tokens = v;
    const js::object* delta = json_object_at(e, "delta");
    const std::string_view stop = delta ? json_string_at(*delta, "stop_reason") : std::string_view{};
    // A message_delta without a stop reason only updates the usage; a finish_reason chunk here
    // would tell the client that the answer is over.
    if (stop.empty()) return;
    chunk_head(out);
    out += "{\"index\":0,\"delta\":{},\"finish_reason\":";
    str(out, finish_reason_from_stop(stop));
    out += "}]}\n\n";
  } else if (type == "message_stop") {
    if (include_usage_) {
      // This chunk has an empty choices array, the form chat-completions clients expect for usage,
      // and must come before [DONE].
      chunk_head(out);
      out += "],\"usage\":";
      write_chat_usage(usage_, out);
      out += "}\n\n";
    }
    out += "data: [DONE]\n\n";
    done_ = true;
  } else if (type == "error") {
    const js::object* err = json_object_at(e, "error");
    error_chunk(err ? json_string_at(*err, "message") : std::string_view("the upstream reported an error"),
                err ? json_string_at(*err, "type") : std::string_view("api_error"), out);
  }
}

// Takes the message first and the type second, the reverse of ChatToMessagesStream::error; both
// are string views, so a swap would compile. No [DONE] follows the error.
void MessagesToChatStream::error_chunk(std::string_view message, std::string_view type, std::string& out) {
  out += "data: ";
  out += chat_error_body(message, type);
  out += "\n\n";
  done_ = true;
  failed_ = true;
}

}  // namespace kestorin
