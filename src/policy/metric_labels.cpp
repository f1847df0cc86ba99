/*
 * Builds three sets of configured names once, then maps each requested name to the set's own copy
 * or to a fixed label, so lookups change nothing.
 */
#include "policy/metric_labels.h"

namespace kestorin {

namespace {

// A hit returns a view of the set's string, not of `name`, so the label outlives the caller's
// buffer.
std::string_view known_or(const std::set<std::string, std::less<>>& names, std::string_view name,
                          std::string_view otherwise) {
  auto it = names.find(name);
  return it == names.end() ? otherwise : std::string_view(*it);
}

}  // namespace

MetricLabels::MetricLabels(const Config& config) {
  models_.insert(config.llm.model);
  for (const auto& upstream : config.upstreams) {
    // A model listed by several upstreams is kept once, since the set drops duplicates.
    models_.insert(upstream.models.begin(), upstream.models.end());
    upstreams_.insert(upstream.name);
  }
  for (const auto& profile : config.api_key_profiles) profiles_.insert(profile.name);
}

std::string_view MetricLabels::model(std::string_view name) const { return known_or(models_, name, other); }

std::string_view MetricLabels::profile(const std::optional<std::string>& name) const {
  // The explicit string_view picks the other overload; a bare std::string would convert to either
  // parameter type and be ambiguous.
  return name ? profile(std::string_view(*name)) : std::string_view();
}

std::string_view MetricLabels::profile(std::string_view name) const {
  return name.empty() ? std::string_view() : known_or(profiles_, name, other);
}

std::string_view MetricLabels::upstream(std::string_view configured_name) const {
  // Tested before the lookup, so an empty name never becomes "other".
  if (configured_name.empty()) return default_upstream;
  return known_or(upstreams_, configured_name, other);
}

std::vector<std::string> MetricLabels::shared_series() const {
  std::vector<std::string> shared;
  auto check = [&](const std::set<std::string, std::less<>>& names, std::string_view kind,
                   std::initializer_list<std::string_view> fixed) {
    for (auto label : fixed) {
      if (names.contains(label)) shared.push_back(std::string(kind) + " \"" + std::string(label) + "\"");
    }
  };
  check(models_, "model", {other});
  check(profiles_, "profile", {other});
  // An upstream named "local" yields `upstream "local"` here, while a model of that name is not
  // reported.
  check(upstreams_, "upstream", {other, local_upstream, default_upstream});
  return shared;
}

}  // namespace kestorin
