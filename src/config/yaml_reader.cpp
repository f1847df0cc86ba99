/*
 * Fills a Config from a parsed YAML tree, with one read_value overload per destination type. Each
 * record binds its keys to its members through Fields, which calls the overload for the member's
 * type and so descends the tree. Values are written over the defaults already in place, so an
 * absent key changes nothing. The path from the root, such as upstreams[1].url, goes along for
 * error messages. A failure returns false all the way up, its text kept in the one Reader that the
 * whole walk shares, and read_config then drops the half-filled Config.
 */
#include "config/yaml_reader.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace kestorin {

namespace {

using yaml::Node;
using yaml::ScalarValue;

// Holds the first error; every read returns false once it is set.
class Reader {
 public:
  // Returns false so that a caller can record the error and leave in one statement. It overwrites
  // what is there: the first error survives only because callers stop at once.
  bool fail(const std::string& path, std::string_view what, const Node& at) {
    error_ = yaml::located(path, what, at.position);
    return false;
  }
  // `expected` lands in the middle of a sentence, so it is a phrase with its article, like "a
  // string".
  bool wrong_type(const std::string& path, std::string_view expected, const Node& at) {
    return fail(path, fmt::format("invalid type: expected {}, found {}", expected,
                                  yaml::describe(at)),
                at);
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// The two kind tests keep a sequence or mapping from counting as null, whatever resolve_scalar
// returns for it.
bool is_null(const Node& node) {
  return resolve_scalar(node).kind == ScalarValue::Kind::Null &&
         node.kind != Node::Kind::Sequence && node.kind != Node::Kind::Mapping;
}

// The root has an empty path, so its keys appear as "server", without a leading dot; one level
// down it is "server.bind".
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// ---- scalars -------------------------------------------------------------

bool read_value(Reader& r, const Node& node, const std::string& path, std::string& out) {
  // Any scalar except null is taken as written: an unquoted 8080 or true becomes the string "8080"
  // or "true".
  if (node.kind != Node::Kind::Scalar || is_null(node))
    return r.wrong_type(path, "a string", node);
  out = node.text;
  return true;
}

bool read_value(Reader& r, const Node& node, const std::string& path,
                std::optional<std::string>& out) {
  if (is_null(node)) {
    out.reset();
    return true;
  }
  std::string s;
  // Reads into a local first, so a failure leaves the destination as it was.
  if (!read_value(r, node, path, s)) return false;
  out = std::move(s);
  return true;
}

bool read_value(Reader& r, const Node& node, const std::string& path, bool& out) {
  ScalarValue v = resolve_scalar(node);
  // Numbers are not converted: 1 is a type error, not true.
  if (node.kind != Node::Kind::Scalar || v.kind != ScalarValue::Kind::Bool)
    return r.wrong_type(path, "a boolean (true or false)", node);
  out = v.boolean;
  return true;
}

// Used only in the range message. Types other than the two tested are called u64, so a further
// width needs its own line.
template <class T>
constexpr const char* unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "u64";
}

// is_unsigned_v also holds for bool, but for a bool the plain overload above is preferred to this
// template.
template <class T>
  requires std::is_unsigned_v<T>
bool read_value(Reader& r, const Node& node, const std::string& path, T& out) {
  ScalarValue v = resolve_scalar(node);
  if (node.kind != Node::Kind::Scalar || v.kind != ScalarValue::Kind::Int)
    return r.wrong_type(path, "an unsigned integer", node);
  // For u8, 255 passes while 256 and -1 are refused; -0 passes because its magnitude is zero. The
  // cast below relies on this check to lose no digits.
  if (v.overflow || (v.negative && v.magnitude != 0) ||
      v.magnitude > std::numeric_limits<T>::max()) {
    return r.fail(path,
                  fmt::format("integer `{}` is out of range for {} (0 to {})", node.text,
                              unsigned_name<T>(),
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max())),
                  node);
  }
  out = static_cast<T>(v.magnitude);
  return true;
}

bool read_value(Reader& r, const Node& node, const std::string& path, float& out) {
  ScalarValue v = resolve_scalar(node);
  if (node.kind != Node::Kind::Scalar ||
      (v.kind != ScalarValue::Kind::Float && v.kind != ScalarValue::Kind::Int))
    return r.wrong_type(path, "a number", node);

  // from_chars reads decimal text only: in 0x10 it would stop after the first 0, and the end of
  // this function would settle on zero. An integer in another base therefore uses its resolved
  // magnitude, here 16. Decimal integers go on and are converted from their text.
  if (v.kind == ScalarValue::Kind::Int && !v.decimal) {
    if (v.overflow) return r.fail(path, "number is out of range for f32", node);
    out = static_cast<float>(v.magnitude);
    return true;
  }
  std::string_view t = node.text;
  // from_chars accepts a leading minus but not a plus, so only the plus is removed.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  bool negative = !t.empty() && t.front() == '-';
  std::string_view bare = negative ? t.substr(1) : t;
  // The dotted YAML spellings need handling of their own, as from_chars does not know them. For
  // -.inf, bare is .inf and the sign comes from `negative`.
  if (bare == ".inf" || bare == ".Inf" || bare == ".INF") {
    out = negative ? -std::numeric_limits<float>::infinity()
                   : std::numeric_limits<float>::infinity();
    return true;
  }
  if (bare == ".nan" || bare == ".NaN" || bare == ".NAN") {
    out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  float f = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), f);
  // Both tests are needed: from_chars also succeeds when it has consumed only the start of the
  // text.
  if (res.ec == std::errc() && res.ptr == t.data() + t.size()) {
    out = f;
    return true;
  }
  // from_chars reports underflow and overflow alike; a value too small for f32
  // is zero, a value too large is an error like an oversized integer.
  double d = 0;
  // The wider type tells the two cases apart: 1e-50 fits a double and is below 1, so it becomes
  // zero, while 1e50 fits and is refused. 1e-400 does not fit a double either, so there the minus
  // in the exponent decides.
  auto dres = std::from_chars(t.data(), t.data() + t.size(), d);
  bool tiny = dres.ec == std::errc() ? std::fabs(d) < 1.0
                                     : t.find("e-") != std::string_view::npos ||
                                           t.find("E-") != std::string_view::npos;
  if (tiny) {
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  return r.fail(path, fmt::format("number `{}` is out of range for f32", node.text), node);
}

// ---- collections ---------------------------------------------------------

template <class T, class ReadElement>
bool read_list(Reader& r, const Node& node, const std::string& path, std::vector<T>& out,
               ReadElement read_element) {
  // A lone scalar is not taken as a list of one: a single model is still written [m].
  if (node.kind != Node::Kind::Sequence) return r.wrong_type(path, "a sequence", node);
  // Collected apart and moved in at the end, so a written list replaces the default instead of
  // adding to it: allowed_commands: [ls] leaves only ls. An error in an element leaves the
  // destination untouched.
  std::vector<T> items;
  items.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    T item{};
    // Indexes in the path count from 0, so upstreams[1] is the second entry. A null element is
    // handed on too, and a list of strings refuses it.
    if (!read_element(r, *node.items[i], fmt::format("{}[{}]", path, i), item)) return false;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

bool read_value(Reader& r, const Node& node, const std::string& path,
                std::vector<std::string>& out) {
  return read_list(r, node, path, out,
                   [](Reader& rr, const Node& n, const std::string& p, std::string& s) {
                     return read_value(rr, n, p, s);
                   });
}

// Declared ahead of Fields, whose bindings call them for the sections.
bool read_value(Reader&, const Node&, const std::string&, ServerConfig&);
bool read_value(Reader&, const Node&, const std::string&, LlmConfig&);
bool read_value(Reader&, const Node&, const std::string&, RoutingConfig&);
bool read_value(Reader&, const Node&, const std::string&, TextCompressionConfig&);
bool read_value(Reader&, const Node&, const std::string&, ImagePipelineConfig&);
bool read_value(Reader&, const Node&, const std::string&, ToolExecutionConfig&);
bool read_value(Reader&, const Node&, const std::string&, CacheConfig&);
bool read_value(Reader&, const Node&, const std::string&, LoggingConfig&);
bool read_value(Reader&, const Node&, const std::string&, UpstreamConfig&);
bool read_value(Reader&, const Node&, const std::string&, ApiKeyProfile&);
// std::string is a class as well, but for a vector of strings the plain overload above is
// preferred.
template <class T>
  requires std::is_class_v<T>
bool read_value(Reader&, const Node&, const std::string&, std::vector<T>&);

// The fields of one mapping, bound to their destinations, then read in document
// order (so the first error is the first one in the file), and finally checked
// for missing required keys.
class Fields {
 public:
  Fields(Reader& r, const Node& map, std::string path)
      : r_(r), map_(map), path_(std::move(path)) {}

  template <class T>
  void optional(std::string_view key, T& out) {
    bind(key, false, out);
  }
  template <class T>
  void required(std::string_view key, T& out) {
    bind(key, true, out);
  }

  // Whether the key was given a non-null value (valid after run()).
  bool given(std::string_view key) const {
    for (const auto& b : bindings_)
      if (b.key == key) return b.seen;
    return false;
  }

  bool run() {
    for (const auto& [key, value] : map_.entries) {
      // Keys that are not scalars, like keys without a binding, are passed over without an error.
      // That is what lets a document with `<<` through on the first read.
      if (key->kind != Node::Kind::Scalar) continue;
      for (auto& b : bindings_) {
        if (b.key != key->text) continue;
        // For a required key the null goes on to its reader instead, so `url: ~` is reported as a
        // wrong type at the value, not as a missing field.
        if (is_null(*value) && !b.required) break;  // null: keep the default
        b.seen = true;
        if (!b.read(*value, child_path(path_, b.key))) return false;
        break;
      }
    }
    // Runs after all present values were read, so a bad value is reported before a missing key.
    // Missing keys are reported in the order they were bound, at the position of the mapping, as
    // they have no node of their own.
    for (const auto& b : bindings_) {
      if (b.required && !b.seen)
        return r_.fail(path_, fmt::format("missing field `{}`", b.key), map_);
    }
    return true;
  }

 private:
  // The std::function hides the type of the destination, so bindings for strings, numbers and
  // whole sections fit in one vector. `key` is a view and must outlive the Fields; the callers
  // pass literals.
  struct Binding {
    std::string_view key;
    bool required;
    bool seen = false;
    std::function<bool(const Node&, const std::string&)> read;
  };

  // T selects the read_value overload at compile time. The lambda holds `this` and the destination
  // by reference, so the Fields object must not be copied or moved once keys are bound, and the
  // destination must live until run() returns.
  template <class T>
  void bind(std::string_view key, bool required, T& out) {
    bindings_.push_back(Binding{key, required, false,
                                [this, &out](const Node& n, const std::string& p) {
                                  return read_value(r_, n, p, out);
                                }});
  }

  Reader& r_;
  const Node& map_;
  std::string path_;
  std::vector<Binding> bindings_;
};

// Has to come before run(), which walks the entries without looking at the node's kind.
bool expect_mapping(Reader& r, const Node& node, const std::string& path) {
  if (node.kind == Node::Kind::Mapping) return true;
  return r.wrong_type(path, "a mapping", node);
}

// ---- records -------------------------------------------------------------

bool read_value(Reader& r, const Node& node, const std::string& path, ServerConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  // A new setting needs a line like these besides its member in the struct; without one, its key
  // would be passed over as unknown.
  f.optional("bind", out.bind);
  f.optional("upstream_url", out.upstream_url);
  f.optional("upstream_timeout_secs", out.upstream_timeout_secs);
  f.optional("sanitize_tools", out.sanitize_tools);
  f.optional("explain_route", out.explain_route);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path, LlmConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("endpoint", out.endpoint);
  f.optional("model", out.model);
  f.optional("max_context", out.max_context);
  f.optional("temperature", out.temperature);
  f.optional("top_p", out.top_p);
  f.optional("top_k", out.top_k);
  f.optional("repeat_penalty", out.repeat_penalty);
  f.optional("timeout_secs", out.timeout_secs);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path, RoutingConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("local_only_intents", out.local_only_intents);
  f.optional("remote_only_intents", out.remote_only_intents);
  f.optional("fast_local_intents", out.fast_local_intents);
  f.optional("confidence_threshold", out.confidence_threshold);
  f.optional("uncertain_fallback_to_remote", out.uncertain_fallback_to_remote);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path,
                TextCompressionConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("max_files_in_listing", out.max_files_in_listing);
  f.optional("max_lines_per_file", out.max_lines_per_file);
  f.optional("max_diff_hunks", out.max_diff_hunks);
  f.optional("include_file_sizes", out.include_file_sizes);
  f.optional("include_timestamps", out.include_timestamps);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path,
                ImagePipelineConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("enabled", out.enabled);
  f.optional("max_dimension", out.max_dimension);
  f.optional("jpeg_quality", out.jpeg_quality);
  f.optional("strip_metadata", out.strip_metadata);
  f.optional("ocr_engine", out.ocr_engine);
  f.optional("ocr_fallback_threshold", out.ocr_fallback_threshold);
  f.optional("vision_caption_max_tokens", out.vision_caption_max_tokens);
  f.optional("drop_decorative", out.drop_decorative);
  f.optional("allowed_extensions", out.allowed_extensions);
  f.optional("ignored_directories", out.ignored_directories);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path,
                ToolExecutionConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("enabled", out.enabled);
  f.optional("allowed_commands", out.allowed_commands);
  f.optional("command_timeout_sec", out.command_timeout_sec);
  f.optional("max_output_bytes", out.max_output_bytes);
  f.optional("require_confirmation_for", out.require_confirmation_for);
  // given() looks at marks that run() sets, so the order matters.
  if (!f.run()) return false;
  // ["rm"] is only the default of a missing section; a written section without
  // the key asks for no confirmations.
  if (!f.given("require_confirmation_for")) out.require_confirmation_for.clear();
  return true;
}

bool read_value(Reader& r, const Node& node, const std::string& path, CacheConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("enabled", out.enabled);
  f.optional("ttl_minutes", out.ttl_minutes);
  f.optional("similarity_threshold", out.similarity_threshold);
  f.optional("image_hash_cache", out.image_hash_cache);
  f.optional("cache_dir", out.cache_dir);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path, LoggingConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("level", out.level);
  f.optional("format", out.format);
  // `file: ~` has the same result as leaving the key out: no file.
  f.optional("file", out.file);
  f.optional("include_request_id", out.include_request_id);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path, UpstreamConfig& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  // Required means present, not filled: an empty url passes here and is refused by validate.
  f.required("name", out.name);
  f.required("url", out.url);
  f.optional("api_key", out.api_key);
  f.optional("user_agent", out.user_agent);
  f.optional("models", out.models);
  // Any text is accepted at this point; validate compares it with the allowed spellings and sets
  // wire_api, which is not read from the document.
  f.optional("api", out.api);
  return f.run();
}

bool read_value(Reader& r, const Node& node, const std::string& path, ApiKeyProfile& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.required("name", out.name);
  f.required("key", out.key);
  // The key must be there, but an empty list is accepted. Names are not compared with the
  // upstreams here; find_upstream skips those it does not know.
  f.required("chain", out.chain);
  return f.run();
}

template <class T>
  requires std::is_class_v<T>
bool read_value(Reader& r, const Node& node, const std::string& path, std::vector<T>& out) {
  // read_list starts each element from a fresh T, so an entry that omits a key gets the struct's
  // default and nothing from the entry before it.
  return read_list(r, node, path, out,
                   [](Reader& rr, const Node& n, const std::string& p, T& item) {
                     return read_value(rr, n, p, item);
                   });
}

bool read_value(Reader& r, const Node& node, const std::string& path, Config& out) {
  if (!expect_mapping(r, node, path)) return false;
  Fields f(r, node, path);
  f.optional("server", out.server);
  f.optional("llm", out.llm);
  f.optional("routing", out.routing);
  f.optional("text_compression", out.text_compression);
  f.optional("image_pipeline", out.image_pipeline);
  // Absent or null, the section keeps its full default, including the confirmation for rm; written
  // as an empty mapping {}, it is read and loses that entry.
  f.optional("tool_execution", out.tool_execution);
  f.optional("cache", out.cache);
  f.optional("logging", out.logging);
  f.optional("upstreams", out.upstreams);
  f.optional("api_key_profiles", out.api_key_profiles);
  return f.run();
}

}  // namespace

Result<Config, std::string> read_config(const yaml::NodePtr& root) {
  Config config;
  // An empty document, or one that is only `~`, configures nothing.
  if (!root || is_null(*root)) return config;
  Reader r;
  if (!read_value(r, *root, "", config)) return Unexpected(r.error());
  return config;
}

}  // namespace kestorin
