#pragma once
// The debug rendering of wire values, in the shape log readers know from
// the peer implementation: `Name { field: value, ... }`, `Some(5.0)`,
// `["a", "b"]`, `Object {"k": String("v")}`.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::wire {

// What a secret field shows instead of its value.
inline constexpr std::string_view kRedacted = "\"<redacted>\"";

void debug_str(std::string& out, std::string_view s);
void debug_f64(std::string& out, double v);
void debug_value(std::string& out, const nlohmann::json& v);

}  // namespace zorv::wire
