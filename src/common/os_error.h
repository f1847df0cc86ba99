#pragma once
// An operating-system error as a plain value: its code, its text, and the two
// renderings used in messages ("... (os error 98)") and in debug output.

#include <string>
#include <system_error>

namespace kestorin {

struct OsError {
  int code = 0;
  std::string message;
  bool is_errno = true;  // false for an error_code of a non-OS category

  static OsError from_errno(int err);
  static OsError from(const std::error_code& ec);

  // "Address already in use (os error 98)"
  std::string display() const;
  // Os { code: 98, kind: AddrInUse, message: "Address already in use" }
  std::string debug() const;
};

// Short name of an errno value's kind, e.g. AddrInUse; "Uncategorized" when unknown.
const char* os_error_kind(int err) noexcept;

}  // namespace kestorin
