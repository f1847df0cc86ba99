// Both stream translations fed any bytes, split where the first byte says: they never fault,
// write valid UTF-8, end once, and give the same output wherever the input is split.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "apis/messages/stream.h"

namespace {

std::string to_messages(std::string_view a, std::string_view b) {
  kestorin::ChatToMessagesStream t("msg_f", "m");
  std::string out;
  t.start(out);
  t.feed(a, out);
  t.feed(b, out);
  t.finish(out);
  if (!t.done()) std::abort();
  const std::size_t after = out.size();
  t.feed("data: [DONE]\n\n", out);
  if (out.size() != after) std::abort();  // nothing after the end
  return out;
}

std::string to_chat(std::string_view a, std::string_view b) {
  kestorin::MessagesToChatStream t(1, true);
  std::string out;
  t.feed(a, out);
  t.feed(b, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (input.size() + 1);
  const std::string messages = to_messages(input.substr(0, split), input.substr(split));
  if (!kestorin::utf8::is_valid(messages) || messages != to_messages(input, {})) std::abort();
  const std::string chat = to_chat(input.substr(0, split), input.substr(split));
  if (!kestorin::utf8::is_valid(chat) || chat != to_chat(input, {})) std::abort();
  return 0;
}
