#include "wire/decode.hpp"

#include "text/text.hpp"

namespace zorv::wire {

namespace {

// A type mismatch on a scalar is found once the scalar has been read; on a
// sequence or map, as soon as its opening bracket is seen.
json::Pos mismatch_pos(const Content& c) {
  return (c.is_array() || c.is_object()) ? c.start : c.end;
}

}  // namespace

bool Ctx::fail(std::string message, json::Pos pos) {
  error_.message = std::move(message);
  if (positions_ && pos.line != 0) {
    error_.pos = pos;
  } else {
    error_.pos.reset();
  }
  return false;
}

bool Ctx::invalid_type(const Content& found, std::string_view expected) {
  return fail("invalid type: " + unexpected(found) + ", expected " + std::string(expected),
              mismatch_pos(found));
}

bool Ctx::invalid_value(const Content& found, std::string_view expected) {
  return fail("invalid value: " + unexpected(found) + ", expected " + std::string(expected), found.end);
}

bool Ctx::invalid_length(size_t n, std::string_view expected, const Content& at) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected), at.end);
}

bool Ctx::missing_field(std::string_view key, const Content& object) {
  return fail("missing field `" + std::string(key) + "`", object.end);
}

bool Ctx::duplicate_field(std::string_view key, const Member& member) {
  return fail("duplicate field `" + std::string(key) + "`", member.after_key);
}

bool Ctx::unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                          const Content& at) {
  std::string msg = "unknown variant `" + std::string(found) + "`, ";
  if (expected.empty()) {
    msg += "there are no variants";
  } else {
    msg += "expected " + one_of(expected);
  }
  return fail(std::move(msg), at.end);
}

std::string unexpected(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return c.num.boolean ? "boolean `true`" : "boolean `false`";
    case Content::Kind::U64:
      return "integer `" + std::to_string(c.num.u64) + "`";
    case Content::Kind::I64:
      return "integer `" + std::to_string(c.num.i64) + "`";
    case Content::Kind::F64:
      return "floating point `" + text::format_f64(c.num.f64) + "`";
    case Content::Kind::String:
      return "string " + text::debug_quote(c.string);
    case Content::Kind::Array:
      return "sequence";
    case Content::Kind::Object:
      return "map";
  }
  return "map";
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace zorv::wire
