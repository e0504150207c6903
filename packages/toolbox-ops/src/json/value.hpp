#pragma once
// Conversions between the text-shaped tree and the value type handed to
// operations.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "json/content.hpp"
#include "json/reader.hpp"

namespace zorv::json {

// A key given twice keeps its last value; keys end up in byte order.
nlohmann::json to_value(const Content& c);

// A deferred node of `text` as to_value() of the whole node would give it,
// built straight from the text: each array allocated once, whole.
nlohmann::json build_value(std::string_view text, const Content& c);

// Whether the value's text would be longer than about `limit` bytes
// (strings and keys by their length, a few bytes for anything else). Looks
// at no more of a large value than it takes to tell.
bool larger_than(const nlohmann::json& v, std::size_t limit);

// Frees `v` (leaving null) item by item: nlohmann::json frees a container
// by first moving all of its items into a second array as large, which
// doubles the memory a large input or result holds at its end.
void release(nlohmann::json& v);

// What is large enough to be decoded, encoded and freed off the runtime's
// thread: below this, the hand-off to the blocking pool costs more than the
// work.
inline constexpr std::size_t kLargeValueBytes = 256 * 1024;

// Whether every string of the value, keys included, is valid UTF-8.
bool is_valid_utf8_value(const nlohmann::json& v);

}  // namespace zorv::json
