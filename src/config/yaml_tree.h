#pragma once
// A YAML document as a plain node tree, built from yaml-cpp's parser events so
// that we see what yaml-cpp's own tree hides or blurs: repeated keys, quoted
// versus plain scalars, and aliases (kept as shared nodes, never copied).
// Scalars are resolved with the YAML 1.2 core schema.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kestorin::yaml {

// Zero-based, as yaml-cpp counts; shown one-based in messages.
struct Position {
  int line = -1;
  int column = -1;
};

struct Node;
// Nodes are immutable once built; an alias is a second pointer to its anchor's node.
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };

  Kind kind = Kind::Null;
  Position position;
  // Scalar only: the text as written (after YAML unescaping and folding).
  std::string text;
  // Scalar only: quoted, block or tagged !!str; such a scalar is always a string.
  bool forced_string = false;
  std::vector<NodePtr> items;                          // Sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;    // Mapping, in document order
};

// What a scalar (or null node) means under the YAML 1.2 core schema.
struct ScalarValue {
  enum class Kind { Null, Bool, Int, Float, String };

  Kind kind = Kind::String;
  bool boolean = false;
  // Int: sign and magnitude; `overflow` when the magnitude does not fit 64 bits.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool decimal = true;  // Int written in base 10 (not 0x / 0o)
};

ScalarValue resolve_scalar(const Node& node);

// "null", "a boolean", "an integer", "a float", "a string", "a sequence", "a mapping".
std::string describe(const Node& node);

// Identity of a mapping key for duplicate detection: two keys are the same when
// they resolve to the same core-schema value. Collections have none.
std::optional<std::string> key_identity(const Node& node);

// "{path}: {what} at line L column C" (the path part left out when empty).
std::string located(std::string_view path, std::string_view what, Position at);

// Parses exactly one document. No document at all (empty text, only comments)
// gives nullptr. Repeated keys in any mapping, alias cycles and a second document
// are errors.
Result<NodePtr, std::string> parse_document(std::string_view text);

// The same tree with merge keys (`<<`) applied in every mapping: the value is a
// mapping or a sequence of mappings; keys written in the mapping itself win, and
// among merged mappings the earlier one wins.
Result<NodePtr, std::string> apply_merge_keys(const NodePtr& root);

}  // namespace kestorin::yaml
