/*
 * Turns YAML text into a tree of shared nodes, then resolves merge keys into a second tree. The
 * parser feeds events to TreeBuilder, which keeps a stack of open collections and hangs each
 * finished node on its parent; an alias hangs the anchor's own node there again. MergeApplier
 * walks that tree recursively and relies on it having no cycles, which parse_document ensures.
 * Scalars stay text until resolve_scalar gives them a type, and key_identity builds on that type,
 * so duplicate detection and merging compare keys in the same way.
 */
#include "config/yaml_tree.h"

#include <charconv>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/utf8.h"

namespace kestorin::yaml {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Empty input gives false, so a lone `+` is not an integer once its sign is stripped.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must already have passed is_dec, is_oct or is_hex; anything else would reach one
// of the letter formulas or the last line and give a meaningless value.
int digit_value(char c) {
  if (is_dec(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Works from the left, starting at magnitude 0: the digits of `0x1F` give 1, then 1 * 16 + 15 =
// 31. On overflow the magnitude keeps the value of the digits before the one that did not fit, so
// callers must look at `overflow` before using it.
void accumulate(ScalarValue& v, std::string_view digits, unsigned base) {
  for (char c : digits) {
    std::uint64_t next = 0;
    if (__builtin_mul_overflow(v.magnitude, base, &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(digit_value(c)), &next)) {
      v.overflow = true;
      return;
    }
    v.magnitude = next;
  }
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string_view rest = t.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // NaN takes no sign, so `-.nan` remains a string.
  if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) return true;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  // One side of the dot needs a digit: `1.` and `.5` pass, a lone `.` does not.
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text rules the match out: `1.5.2` stops at the second dot and is a string.
  return i == t.size();
}

// Gives the spellings of one value the same text: `1.50`, `+1.5` and `15e-1` all become `1.5`.
std::string float_identity(std::string_view t) {
  std::string_view body = t;
  // std::from_chars accepts a leading minus but no plus.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  std::string_view bare = body;
  if (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
  if (bare == ".inf" || bare == ".Inf" || bare == ".INF")
    return body.front() == '-' ? "-inf" : "inf";
  if (bare == ".nan" || bare == ".NaN" || bare == ".NAN") return "nan";
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // A value outside the range of double, such as `1e999`, is identified by its spelling instead.
  if (r.ec != std::errc()) return std::string(t);
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double,
  // which fits the buffer easily.
  auto w = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, w.ptr);
}

std::string shortened(std::string_view text) { return utf8::shortened(text, 40); }

// A null mark becomes the default position of -1, which located leaves out of the message.
Position position_of(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {mark.line, mark.column};
}

// Builds the tree of one document from parser events. Errors of our own
// (repeated key, alias cycle) are recorded and later events ignored, so that no
// exception has to travel through yaml-cpp.
class TreeBuilder final : public YAML::EventHandler {
 public:
  NodePtr root() const { return root_; }
  const std::optional<std::string>& error() const { return error_; }
  Position start() const { return start_; }

  void OnDocumentStart(const YAML::Mark& mark) override { start_ = position_of(mark); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error_) return;
    auto node = make(Node::Kind::Null, mark);
    remember(anchor, node);
    add(node);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      fail(path(frames_.size()), "unknown alias", position_of(mark));
      return;
    }
    // Anchors are registered when a collection opens, so in `&a [*a]` the alias does find its
    // node. Adding it would make the node own itself: its memory would never be released and
    // MergeApplier would recurse without end.
    if (open_.count(it->second.get())) {
      fail(path(frames_.size()), "alias refers to a node that contains it",
           position_of(mark));
      return;
    }
    add(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (error_) return;
    auto node = make(Node::Kind::Scalar, mark);
    node->text = value;
    // yaml-cpp tags plain scalars "?" and every other style "!".
    node->forced_string = tag == "!" || tag == kStrTag;
    remember(anchor, node);
    add(node);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_collection(Node::Kind::Sequence, mark, anchor);
  }
  void OnSequenceEnd() override { close_collection(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_collection(Node::Kind::Mapping, mark, anchor);
  }
  void OnMapEnd() override { close_collection(); }

 private:
  // A collection whose end event has not come yet. `keys` holds the identities of the keys read so
  // far in a mapping and stays empty for a sequence.
  struct Frame {
    std::shared_ptr<Node> node;
    NodePtr pending_key;  // Mapping: key read, value not yet
    std::unordered_set<std::string> keys;
  };

  static std::shared_ptr<Node> make(Node::Kind kind, const YAML::Mark& mark) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->position = position_of(mark);
    return node;
  }

  void remember(YAML::anchor_t anchor, const NodePtr& node) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
  }

  void open_collection(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (error_) return;
    auto node = make(kind, mark);
    // Must happen before the children arrive, so that an alias inside the collection is reported
    // as a cycle and not as unknown.
    remember(anchor, node);
    open_.insert(node.get());
    frames_.push_back(Frame{node, nullptr, {}});
  }

  void close_collection() {
    // After an error open_collection pushes no frames, so the end events that still arrive must
    // not pop any.
    if (error_ || frames_.empty()) return;
    // Taken out of the frame first, because pop_back destroys it. Once the frame is gone the
    // parent is on top again, and add attaches the completed node there.
    auto node = frames_.back().node;
    frames_.pop_back();
    open_.erase(node.get());
    add(node);
  }

  // Key path of the node about to be added below frames_[0..depth).
  std::string path(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = frames_[i];
      if (f.node->kind == Node::Kind::Sequence) {
        // The child is not in `items` yet, so the current size is its index: after two finished
        // items the path says `[2]`.
        out += fmt::format("[{}]", f.node->items.size());
      } else if (f.pending_key) {
        if (!out.empty()) out += '.';
        out += f.pending_key->kind == Node::Kind::Scalar ? f.pending_key->text : "?";
      }
    }
    return out;
  }

  // Places a finished node: as the root when nothing is open, as the next item of a sequence, or
  // in a mapping as key and value by turns, where pending_key tells which one is due.
  void add(const NodePtr& node) {
    if (error_) return;
    if (frames_.empty()) {
      root_ = node;
      return;
    }
    Frame& top = frames_.back();
    if (top.node->kind == Node::Kind::Sequence) {
      top.node->items.push_back(node);
    } else if (!top.pending_key) {
      // Collection keys have no identity and skip this check, so they are never reported as
      // duplicates.
      if (auto id = key_identity(*node); id && !top.keys.insert(*id).second) {
        fail(path(frames_.size() - 1),
             fmt::format("duplicate key `{}`", shortened(node->text)), node->position);
        return;
      }
      top.pending_key = node;
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), node);
      top.pending_key = nullptr;
    }
  }

  void fail(std::string_view at_path, std::string_view what, Position at) {
    // The first error is kept; it is the one closest to the cause.
    if (!error_) error_ = located(at_path, what, at);
  }

  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, NodePtr> anchors_;
  // Collections between their start and end events. The frames own these nodes, so the raw
  // pointers stay valid while they are in the set.
  std::unordered_set<const Node*> open_;
  NodePtr root_;
  std::optional<std::string> error_;
  Position start_;
};

// A quoted `"<<"` is forced to be a string and therefore stays an ordinary key.
bool is_merge_key(const Node& key) {
  return key.kind == Node::Kind::Scalar && !key.forced_string && key.text == "<<";
}

// Copies the collections of a tree while resolving merges, and leaves the input untouched because
// its nodes are shared and immutable. Scalars and nulls are reused as they are. One instance
// serves one tree, since the memo and the error belong to that walk.
class MergeApplier {
 public:
  const std::string& error() const { return error_; }

  // nullptr on failure (see error()).
  NodePtr apply(const NodePtr& node, const std::string& path) {
    if (node->kind == Node::Kind::Null || node->kind == Node::Kind::Scalar) return node;
    // Shared (aliased) nodes are merged once and stay shared.
    if (auto it = done_.find(node.get()); it != done_.end()) return it->second;
    auto out = std::make_shared<Node>();
    out->kind = node->kind;
    out->position = node->position;
    if (node->kind == Node::Kind::Sequence) {
      for (std::size_t i = 0; i < node->items.size(); ++i) {
        auto item = apply(node->items[i], fmt::format("{}[{}]", path, i));
        if (!item) return nullptr;
        out->items.push_back(std::move(item));
      }
    } else if (!merge_mapping(*node, *out, path)) {
      return nullptr;
    }
    // Recorded only when the copy is complete. The walk can't meet a half-built node again, as the
    // input has no cycles.
    done_.emplace(node.get(), out);
    return out;
  }

 private:
  static std::string child(const std::string& path, const Node& key) {
    std::string name = key.kind == Node::Kind::Scalar ? key.text : "?";
    return path.empty() ? name : path + "." + name;
  }

  bool merge_mapping(const Node& in, Node& out, const std::string& path) {
    std::unordered_set<std::string> present;
    const Node* merge_key = nullptr;
    NodePtr merge_value;
    // The mapping's own keys are gathered first and the merge value is set aside, so own keys win
    // even when `<<` is written above them. At most one merge key can occur, because TreeBuilder
    // rejects repeated keys.
    for (const auto& [key, value] : in.entries) {
      if (is_merge_key(*key)) {
        merge_key = key.get();
        merge_value = value;
        continue;
      }
      auto v = apply(value, child(path, *key));
      if (!v) return false;
      if (auto id = key_identity(*key)) present.insert(*id);
      out.entries.emplace_back(key, std::move(v));
    }
    if (!merge_value) return true;

    const std::string merge_path = child(path, *merge_key);
    std::vector<NodePtr> sources;
    if (merge_value->kind == Node::Kind::Mapping) {
      sources.push_back(merge_value);
    } else if (merge_value->kind == Node::Kind::Sequence) {
      for (const auto& item : merge_value->items) {
        // A list may hold mappings only; a nested sequence or a null item is an error, and nothing
        // is merged until the whole list has been checked.
        if (item->kind != Node::Kind::Mapping) {
          return fail(merge_path,
                      fmt::format("expected a mapping to merge, found {}", describe(*item)),
                      item->position);
        }
        sources.push_back(item);
      }
    } else {
      return fail(merge_path,
                  fmt::format("expected a mapping or a sequence of mappings to merge, found {}",
                              describe(*merge_value)),
                  merge_value->position);
    }
    // Applying a source first resolves its own `<<`, so merges chain. For own keys {a: 1} and
    // sources {a: 2, b: 3} and {b: 4, c: 5} the result is a: 1, b: 3, c: 5, with the merged
    // entries after the mapping's own.
    for (const auto& source : sources) {
      auto merged = apply(source, merge_path);
      if (!merged) return false;
      for (const auto& [key, value] : merged->entries) {
        auto id = key_identity(*key);
        if (id && !present.insert(*id).second) continue;  // written or merged earlier: wins
        out.entries.emplace_back(key, value);
      }
    }
    return true;
  }

  bool fail(std::string_view path, std::string_view what, Position at) {
    error_ = located(path, what, at);
    return false;
  }

  // From input node to finished copy. The raw pointers rely on the caller holding the input tree
  // for the whole walk.
  std::unordered_map<const Node*, NodePtr> done_;
  std::string error_;
};

}  // namespace

ScalarValue resolve_scalar(const Node& node) {
  ScalarValue v;
  if (node.kind == Node::Kind::Null) {
    v.kind = ScalarValue::Kind::Null;
    return v;
  }
  // The default kind is String, so quoted scalars end here, as would a collection passed by
  // mistake.
  if (node.kind != Node::Kind::Scalar || node.forced_string) return v;
  std::string_view t = node.text;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    v.kind = ScalarValue::Kind::Null;
    return v;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" ||
      t == "FALSE") {
    v.kind = ScalarValue::Kind::Bool;
    v.boolean = t.front() == 't' || t.front() == 'T';
    return v;
  }
  // Prefixed forms take no sign and only a lower-case letter: `-0x10`, `0X10` and `0o8` fall
  // through the tests below and end as strings.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    std::string_view digits = t.substr(2);
    bool hex = t[1] == 'x';
    if (all_of(digits, hex ? is_hex : is_oct)) {
      v.kind = ScalarValue::Kind::Int;
      v.decimal = false;
      accumulate(v, digits, hex ? 16 : 8);
      return v;
    }
  }
  {
    // Leading zeros do not mean octal: `010` is ten.
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (all_of(digits, is_dec)) {
      v.kind = ScalarValue::Kind::Int;
      v.negative = negative;
      accumulate(v, digits, 10);
      return v;
    }
  }
  // Comes after the integers because is_core_float accepts bare digits too and would turn `12`
  // into a float.
  if (is_core_float(t)) v.kind = ScalarValue::Kind::Float;
  return v;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Sequence: return "a sequence";
    case Node::Kind::Mapping: return "a mapping";
    case Node::Kind::Scalar: break;
  }
  const char* kind = "string";
  switch (resolve_scalar(node).kind) {
    // A plain `~` or empty scalar reads as null without its text, the same as a null node.
    case ScalarValue::Kind::Null: return "null";
    case ScalarValue::Kind::Bool: kind = "boolean"; break;
    case ScalarValue::Kind::Int: kind = "integer"; break;
    case ScalarValue::Kind::Float: kind = "float"; break;
    case ScalarValue::Kind::String: break;
  }
  return fmt::format("{} `{}`", kind, shortened(node.text));
}

// The prefix keeps types apart: `1`, `+1` and `0x1` all give `int:1`, while `"1"` gives `str:1`
// and `1.0` gives `float:1`. Both TreeBuilder and MergeApplier depend on these strings, so a
// change here alters which keys count as equal in both.
std::optional<std::string> key_identity(const Node& node) {
  if (node.kind == Node::Kind::Sequence || node.kind == Node::Kind::Mapping) return std::nullopt;
  ScalarValue v = resolve_scalar(node);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return "null";
    case ScalarValue::Kind::Bool: return v.boolean ? "bool:true" : "bool:false";
    case ScalarValue::Kind::Int:
      // The magnitude is only partial after an overflow, and using it could make two different
      // numbers look the same.
      if (v.overflow) return "int:" + node.text;
      // The sign is dropped for zero, so `-0` and `0` are one key.
      return fmt::format("int:{}{}", v.negative && v.magnitude != 0 ? "-" : "", v.magnitude);
    case ScalarValue::Kind::Float: return "float:" + float_identity(node.text);
    case ScalarValue::Kind::String: return "str:" + node.text;
  }
  return std::nullopt;
}

std::string located(std::string_view path, std::string_view what, Position at) {
  std::string out;
  if (!path.empty()) out = fmt::format("{}: ", path);
  out += what;
  if (at.line >= 0) out += fmt::format(" at line {} column {}", at.line + 1, at.column + 1);
  return out;
}

Result<NodePtr, std::string> parse_document(std::string_view text) {
  // yaml-cpp reports syntax errors by exception; they stop here.
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder first;
    if (!parser.HandleNextDocument(first)) return NodePtr{};
    // Checked before reading on, so an error in the first document is reported ahead of a second
    // document.
    if (first.error()) return Unexpected(*first.error());
    TreeBuilder second;
    if (parser.HandleNextDocument(second)) {
      return Unexpected(
          located("", "expected a single YAML document, found a second one", second.start()));
    }
    return first.root();
  } catch (const YAML::Exception& e) {
    // `msg` is the bare reason; what() already includes a position, which located would then
    // repeat.
    return Unexpected(located("", e.msg, position_of(e.mark)));
  }
}

Result<NodePtr, std::string> apply_merge_keys(const NodePtr& root) {
  // The walk dereferences its node, so an absent document is passed through here.
  if (!root) return root;
  MergeApplier applier;
  NodePtr out = applier.apply(root, "");
  if (!out) return Unexpected(applier.error());
  return out;
}

}  // namespace kestorin::yaml
