#pragma once
// Character classes and case mapping of ASCII only. <cctype> follows the
// locale the process adopted: the add-on's host may have called setlocale,
// and under a Turkish locale tolower('I') is not 'i' (ISO-8859-9 maps it to
// a dotless i), so names and syntax compared through it would stop matching.
// Bytes of 0x80 and above belong to no class here and map to themselves.

namespace zorv::text::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The C locale's isspace: blank, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace zorv::text::ascii
