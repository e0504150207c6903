#pragma once
// Character classes and case mapping of ASCII only, where <cctype> would
// follow the locale the process adopted: the add-on's host may have called
// setlocale, and under a Turkish locale tolower('I') is not 'i' (ISO-8859-9
// maps it to a dotless i), so names compared through it stop matching.
// Bytes of 0x80 and above belong to no class here and map to themselves.

namespace zorv::text::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// The C locale's isspace: blank, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace zorv::text::ascii
