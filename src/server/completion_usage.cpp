#include "server/completion_usage.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

namespace kestorin {

namespace {

std::uint64_t count_at(const boost::json::object& usage, std::string_view key) {
  const boost::json::value* v = usage.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;  // floats, negatives, anything else
}

}  // namespace

std::optional<CompletionUsage> usage_from_body(std::string_view body) {
  boost::json::parse_options options;
  // Any well-formed answer counts as JSON, however deeply the upstream nests it.
  options.max_depth = 4096;
  // The document lives for this call only: a stack arena spares the per-node heap calls
  // (larger answers spill over into the heap).
  unsigned char arena[4096];
  unsigned char parser_temp[1024];
  boost::json::monotonic_resource resource(arena, sizeof arena);
  boost::json::parser parser(boost::json::storage_ptr(), options, parser_temp, sizeof parser_temp);
  parser.reset(&resource);
  boost::system::error_code ec;
  parser.write(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  boost::json::value doc = parser.release();

  CompletionUsage usage;
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return usage;
  const boost::json::value* u = obj->if_contains("usage");
  if (u == nullptr || !u->is_object()) return usage;
  usage.prompt_tokens = count_at(u->get_object(), "prompt_tokens");
  usage.completion_tokens = count_at(u->get_object(), "completion_tokens");
  return usage;
}

}  // namespace kestorin
