/*
 * Builds one ConfigError of each of four kinds and compares its two text forms exactly. The
 * display() form puts a fixed prefix before the message, except for NotFound, while debug() wraps
 * the payload in the kind's name and escapes quotes and newlines.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "config/config_error.h"

namespace kestorin {
namespace {

TEST(ConfigError, DisplayAndDebugForms) {
  auto v = ConfigError::validation("server.bind must not be empty");
  EXPECT_EQ(v.display(), "Invalid configuration: server.bind must not be empty");
  EXPECT_EQ(v.debug(), "Validation(\"server.bind must not be empty\")");
  EXPECT_FALSE(v.source_text());

  auto nf = ConfigError::not_found(
      "Configuration file not found: \"kestorin.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(nf.display(),
            "Configuration file not found: \"kestorin.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(nf.debug(),
            "NotFound(\"Configuration file not found: \\\"kestorin.yaml\\\". Create one from "
            "config/default.yaml\")");

  // EACCES is number 13 on Linux, which is where the "os error 13" text comes from. Only here does
  // the test expect source_text() to hold something.
  auto fr = ConfigError::file_read_errno(EACCES);
  EXPECT_EQ(fr.display(), "Failed to read configuration file: Permission denied (os error 13)");
  EXPECT_EQ(fr.debug(),
            "FileRead(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
  ASSERT_TRUE(fr.source_text());
  EXPECT_EQ(*fr.source_text(), "Permission denied (os error 13)");

  auto p = ConfigError::parse("bad\nthing");
  EXPECT_EQ(p.display(), "Failed to parse configuration: bad\nthing");
  EXPECT_EQ(p.debug(), "Parse(\"bad\\nthing\")");
}

}  // namespace
}  // namespace kestorin
