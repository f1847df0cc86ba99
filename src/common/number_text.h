#pragma once
// Decimal text of a double for the documents we write ourselves (/stats, /metrics).

#include <charconv>
#include <string>

namespace kestorin {

// The shortest text that reads back as the same value ("0.25", "1", "1735912345.5").
inline void append_double(std::string& out, double value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Six significant digits, fixed or with an exponent as printf's %g writes them ("5e-05",
// "0.00025", "2.5"): the form bucket bounds are usually named by.
inline void append_double_g(std::string& out, double value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  out.append(buf, res.ptr);
}

}  // namespace kestorin
