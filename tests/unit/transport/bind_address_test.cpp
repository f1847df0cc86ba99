/*
 * Table tests for parsing and printing IP socket addresses. Accepted texts go through
 * parse_socket_address, are compared by address, port and printed form, and are then printed and
 * parsed once more. Rejected texts must all give the same fixed error message.
 */
#include "transport/bind_address.h"

#include <gtest/gtest.h>

namespace kestorin {
namespace {

// The input, then what it must yield. formatted differs from text where printing normalises: port
// 00080 comes back as 80, and 2001:DB8::1 in lower case.
struct Accepted {
  const char* text;
  const char* address;
  unsigned short port;
  const char* formatted;
};

TEST(BindAddress, AcceptsLiteralSocketAddresses) {
  const Accepted cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.1.2.3:00080", "10.1.2.3", 80, "10.1.2.3:80"},
      {"[::1]:8080", "::1", 8080, "[::1]:8080"},
      {"[::]:1", "::", 1, "[::]:1"},
      {"[fe80::1:2]:443", "fe80::1:2", 443, "[fe80::1:2]:443"},
      {"[::ffff:127.0.0.1]:9", "::ffff:127.0.0.1", 9, "[::ffff:127.0.0.1]:9"},
      {"[2001:DB8::1]:65535", "2001:db8::1", 65535, "[2001:db8::1]:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->address().to_string(), c.address);
    EXPECT_EQ(parsed->port(), c.port);
    EXPECT_EQ(format_socket_address(*parsed), c.formatted);
    // What is printed parses back to the same endpoint.
    auto again = parse_socket_address(format_socket_address(*parsed));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(BindAddress, RejectsEverythingElseWithOneMessage) {
  // Many of these sit just beside an accepted form: port 65536 is one past the highest, and
  // brackets are required around IPv6 but refused around IPv4.
  const char* cases[] = {
      "",
      ":",
      ":8080",
      "localhost:8080",
      "example.com:80",
      "127.0.0.1",
      "127.0.0.1:",
      "1.2.3.4:",
      "127.0.0.1:65536",
      "127.0.0.1:99999",
      "127.0.0.1:123456",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1: 80",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "127.0.0.1:8a",
      "127.0.0:80",
      "127.0.0.256:80",
      "1.2.3.4.5:80",
      "::1:8080",
      "::1",
      "[::1]",
      "[::1]:",
      "[::1]8080",
      "[::1]:65536",
      "[::1:8080",
      "::1]:8080",
      "[127.0.0.1]:80",
      "[]:80",
      "[fe80::1%lo]:80",
      "[localhost]:80",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_socket_address(text);
    // The streamed message is evaluated only when the assertion fails, which is when parsed holds
    // a value, so the dereference is valid.
    ASSERT_FALSE(parsed.has_value()) << format_socket_address(*parsed);
    EXPECT_EQ(parsed.error(), "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace kestorin
