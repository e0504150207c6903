#pragma once
// Small text helpers shared by every module: how paths, system errors,
// quoted strings and floating-point numbers are shown to users and peers.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace zorv::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD
// (the "substitution of maximal subparts" practice of Unicode, ch. 3).
std::string lossy_utf8(std::string_view bytes);
// lossy_utf8 for a text owned already: a valid one is moved, not copied.
std::string lossy_utf8_owned(std::string text);

// "{description} (os error {n})", the description being the C library's
// text for the error number.
std::string os_error(int errnum);

// e.what(), except that in the text of a C++ or Boost system error of the
// generic or system category the error's description is os_error's, the
// same in every locale, where what() has the one translated for the locale
// the process adopted.
std::string exception_text(const std::exception& e);

// A string in double quotes exactly as a Rust `{:?}` of a str shows it:
// \" \\ \n \r \t \0; \u{hex} for every other character Rust does not
// count as printable (controls, format, separators other than the space,
// private use, unassigned) and for Grapheme_Extend marks. Each maximal
// invalid UTF-8 subpart shows as one U+FFFD, as in lossy_utf8.
std::string debug_quote(std::string_view s);

// Shortest round-trip digits in the layout JSON results use:
// 3.0, 0.1, 1e20, 1.5e-7, 1000000000000000.0, 1e16, -0.0.
// Non-finite values give "NaN", "inf" and "-inf".
std::string format_f64(double v);

// format_f64 into `buf` (at least kFormatF64Max bytes, not terminated),
// returning the length: for writers that must not allocate per number.
inline constexpr size_t kFormatF64Max = 32;
size_t format_f64_to(char* buf, double v);

}  // namespace zorv::text
