/*
 * Appends debug text for strings, doubles and JSON values to a caller's buffer. debug_value
 * recurses through arrays and objects, quoting both strings and keys with debug_str. For example,
 * {"a":[1,null]} becomes Object {"a": Array [Number(1), Null]}.
 */
#include "wire/debug.hpp"

#include <charconv>
#include <cmath>

#include "text/text.hpp"

namespace zorv::wire {

void debug_str(std::string& out, std::string_view s) { out += text::debug_quote(s); }

// Floats print in plain decimal with at least one fractional digit, and in
// exponent form below 1e-4 and from 1e16 on: 5.0, 0.25, 1e16, 1.5e-7.
void debug_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  // Zero takes the fixed branch and prints 0.0. to_chars writes 1.5e-7 as "1.5e-07" and 1e16 as
  // "1e+16"; both exponents are rewritten below.
  if (a != 0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    size_t e = s.find('e');
    out += s.substr(0, e);
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '-') {
      out += '-';
      exp.remove_prefix(1);
    } else if (!exp.empty() && exp[0] == '+') {
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += exp;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, r.ptr - buf);
  out += s;
  // Fixed output of a whole number has no point (5 gives "5"), so ".0" is added. A value such as
  // 0.25 already has one.
  if (s.find('.') == std::string_view::npos) out += ".0";
}

void debug_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "Null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += "Number(" + std::to_string(v.get<uint64_t>()) + ")";
      return;
    case nlohmann::json::value_t::number_integer:
      out += "Number(" + std::to_string(v.get<int64_t>()) + ")";
      return;
    case nlohmann::json::value_t::number_float:
      // Floats inside a JSON value are formatted by text::format_f64, not by debug_f64 above.
      out += "Number(" + text::format_f64(v.get<double>()) + ")";
      return;
    case nlohmann::json::value_t::string:
      out += "String(";
      debug_str(out, v.get_ref<const std::string&>());
      out += ')';
      return;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ", ";
        first = false;
        debug_value(out, x);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      // nlohmann::json keeps object keys in a sorted map, so members print in key order, not in
      // their order in the text.
      for (const auto& [k, x] : v.items()) {
        if (!first) out += ", ";
        first = false;
        debug_str(out, k);
        out += ": ";
        debug_value(out, x);
      }
      out += '}';
      return;
    }
    // Binary and discarded values have no debug form of their own and print as Null.
    default:
      out += "Null";
  }
}

}  // namespace zorv::wire
