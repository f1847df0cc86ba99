// The table of APIs: every row whole, so that a new row cannot be half wired; row 0 the
// canonical API; and the configuration reading exactly the table's names.

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "apis/table.h"
#include "config/config.h"

namespace kestorin {
namespace {

TEST(ApiTable, RowZeroIsTheCanonicalApiAndTheDefault) {
  ASSERT_FALSE(api_table().empty());
  EXPECT_EQ(api_table()[0], &canonical_api());
  EXPECT_EQ(canonical_api().name, "chat-completions");
  EXPECT_EQ(canonical_api().name, UpstreamConfig{}.api);
  EXPECT_EQ(&api_of(WireApi::ChatCompletions), &canonical_api());
  EXPECT_EQ(&api_of(UpstreamConfig{}.wire_api), &canonical_api());
}

TEST(ApiTable, EveryRowIsWhole) {
  std::set<std::string_view> names;
  std::set<std::string_view> paths;
  for (const ApiSpec* api : api_table()) {
    SCOPED_TRACE(std::string(api->name));
    EXPECT_TRUE(names.insert(api->name).second) << "a name used twice";
    EXPECT_FALSE(api->log_name.empty());
    EXPECT_TRUE(api->path.starts_with("/"));
    EXPECT_TRUE(paths.insert(api->path).second) << "a path used twice";
    for (const SideRoute& side : api->side_routes) {
      EXPECT_TRUE(side.path.starts_with("/"));
      EXPECT_TRUE(paths.insert(side.path).second) << side.path << " used twice";
      EXPECT_FALSE(side.name.empty());
      EXPECT_NE(side.read, nullptr);
    }
    EXPECT_NE(api->read, nullptr);
    EXPECT_NE(api->error_answer, nullptr);
    EXPECT_NE(api->endpoint, nullptr);
    EXPECT_NE(api->upstream_headers, nullptr);
    EXPECT_NE(api->request_from_chat, nullptr);
    EXPECT_NE(api->answer_usage, nullptr);
    EXPECT_NE(api->stream_usage.line, nullptr);
    // The canonical API translates to nothing; every other one both ways, streams included.
    const bool translates = api != &canonical_api();
    EXPECT_EQ(api->answer_from_chat != nullptr, translates);
    EXPECT_EQ(api->error_from_chat != nullptr, translates);
    EXPECT_EQ(api->stream_from_chat != nullptr, translates);
    EXPECT_EQ(api->answer_to_chat != nullptr, translates);
    EXPECT_EQ(api->error_to_chat != nullptr, translates);
    EXPECT_EQ(api->stream_to_chat != nullptr, translates);
  }
}

TEST(ApiTable, TheConfigurationReadsEachRowsName) {
  ASSERT_EQ(api_names().size(), api_table().size());
  for (std::size_t i = 0; i < api_table().size(); ++i) {
    const ApiSpec& api = *api_table()[i];
    SCOPED_TRACE(std::string(api.name));
    EXPECT_EQ(api_names()[i], api.name);
    EXPECT_EQ(&api_of(row_of(api)), &api);
    auto config = Config::from_yaml("upstreams:\n  - {name: u, url: x, api: " + std::string(api.name) + "}\n",
                                    api_names());
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(&api_of(config->resolve_upstream("any", std::nullopt).api), &canonical_api());
    EXPECT_EQ(&api_of(config->selection_for(&config->upstreams[0]).api), &api);
  }
  auto unknown = Config::from_yaml("upstreams:\n  - {name: u, url: x, api: nope}\n", api_names());
  ASSERT_FALSE(unknown.has_value());
  for (std::string_view name : api_names()) {
    std::string quoted = "'";
    quoted.append(name).push_back('\'');
    EXPECT_NE(unknown.error().payload().find(quoted), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kestorin
