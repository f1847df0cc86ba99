#pragma once
// The values a metric label may take. Every one comes from the configuration or a fixed
// set, so no client can add series: a model name no upstream lists (and that is not the
// local model) is "other", whatever it is.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestorin {

class MetricLabels {
 public:
  static constexpr std::string_view other = "other";
  // The upstream label of the local LLM, and of server.upstream_url (the upstream used when
  // no upstreams entry applies).
  static constexpr std::string_view local_upstream = "local";
  static constexpr std::string_view default_upstream = "default";

  // Knows no names: every model and profile is "other".
  MetricLabels() = default;
  // llm.model and every upstream's models; every profile's name; every upstream's name.
  explicit MetricLabels(const Config& config);

  // The views point into this object (or are static): keep it alive while they are used.
  std::string_view model(std::string_view name) const;
  // "" without a profile.
  std::string_view profile(const std::optional<std::string>& name) const;
  // The same for a name that is "" without a profile.
  std::string_view profile(std::string_view name) const;
  // A configured upstream's name as RoutePlan::upstream_name holds it ("" is the default).
  std::string_view upstream(std::string_view configured_name) const;

  // The configured names that take one of the fixed labels above (a model or profile named
  // "other", an upstream named "other", "local" or "default"), each as `model "other"` and the
  // like: their series are shared with what the label stands for, which start-up warns about.
  std::vector<std::string> shared_series() const;

 private:
  std::set<std::string, std::less<>> models_;
  std::set<std::string, std::less<>> profiles_;
  std::set<std::string, std::less<>> upstreams_;
};

}  // namespace kestorin
