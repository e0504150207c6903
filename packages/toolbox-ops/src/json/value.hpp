#pragma once
// Conversions between the text-shaped tree and the value type handed to
// operations.
#include <nlohmann/json.hpp>

#include "json/content.hpp"

namespace zorv::json {

// A key given twice keeps its last value; keys end up in byte order.
nlohmann::json to_value(const Content& c);
// Members in the value's (sorted, unique) order; no positions.
Content from_value(const nlohmann::json& v);

// Whether every string of the value, keys included, is valid UTF-8.
bool is_valid_utf8_value(const nlohmann::json& v);

}  // namespace zorv::json
