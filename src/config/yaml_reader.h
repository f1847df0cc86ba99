#pragma once
// Typed reading of a YAML node tree into the configuration records.
//
// Rules, the same for every section and list entry:
// - keys are matched exactly; unknown keys (`<<` included) are skipped;
// - a key whose value is null (`~`, `null`, or nothing) counts as absent and
//   keeps its default; a required key must hold a value;
// - integers follow the core schema (decimal, 0x, 0o) and must fit their field;
//   floats take integers too, and .inf/.nan;
// - booleans are true/false, True/False, TRUE/FALSE only;
// - a string field takes the text of any non-null scalar as written, so
//   `model: 7` is "7" and `name: yes` is "yes"; numeric and boolean fields never
//   take quoted scalars.

#include <string>

#include "common/result.h"
#include "config/config.h"
#include "config/yaml_tree.h"

namespace kestorin {

// root may be nullptr (no document), which yields all defaults.
Result<Config, std::string> read_config(const yaml::NodePtr& root);

}  // namespace kestorin
