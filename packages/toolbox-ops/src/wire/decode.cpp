/*
 * Implements Node's accessors over its two backings. One is a parsed Content, which may be
 * deferred and then re-read from its text on every visit; the other is an nlohmann::json value.
 * Also implements the Ctx error builders: each stores one message, plus a position only when
 * positions are on, and returns false so decoders can return it directly. unexpected and one_of
 * build the wording that those messages embed.
 */
#include "wire/decode.hpp"

#include "text/text.hpp"

namespace zorv::wire {

namespace {

// A type mismatch on a scalar is found once the scalar has been read; on a
// sequence or map, as soon as its opening bracket is seen.
json::Pos mismatch_pos(Node c) { return (c.is_array() || c.is_object()) ? c.start() : c.end(); }

using V = nlohmann::json::value_t;

}  // namespace

// ---------------------------------------------------------------- nodes

// A value is read as its text would be: a number stored signed but not
// negative is an unsigned integer, and what JSON text cannot hold (binary,
// discarded) is null.
Node::Kind Node::kind() const {
  // A Content records its own kind; only a json value needs mapping.
  if (c_) return c_->kind;
  switch (v_->type()) {
    case V::boolean: return Kind::Bool;
    case V::number_unsigned: return Kind::U64;
    // A stored integer 5 reports U64 and -5 reports I64, the same kinds the text reader gives.
    case V::number_integer: return v_->get_ref<const nlohmann::json::number_integer_t&>() < 0 ? Kind::I64 : Kind::U64;
    case V::number_float: return Kind::F64;
    case V::string: return Kind::String;
    case V::array: return Kind::Array;
    case V::object: return Kind::Object;
    default: return Kind::Null;
  }
}

bool Node::boolean() const { return c_ ? c_->num.boolean : v_->get_ref<const bool&>(); }

uint64_t Node::u64() const {
  if (c_) return c_->num.u64;
  if (v_->is_number_unsigned()) return v_->get_ref<const nlohmann::json::number_unsigned_t&>();
  // Only non-negative signed values reach here, since kind() reports U64 for them, so the cast
  // keeps the value.
  return static_cast<uint64_t>(v_->get_ref<const nlohmann::json::number_integer_t&>());
}

int64_t Node::i64() const { return c_ ? c_->num.i64 : v_->get_ref<const nlohmann::json::number_integer_t&>(); }

double Node::f64() const { return c_ ? c_->num.f64 : v_->get_ref<const nlohmann::json::number_float_t&>(); }

const std::string& Node::string() const { return c_ ? c_->string : v_->get_ref<const std::string&>(); }

std::size_t Node::size() const {
  std::size_t n = 0;
  // A node seen without a key is counted through each_member, which leaves out every member with
  // that key, duplicates included.
  if (skipping_key_) {
    each_member([&n](std::string_view, Node, json::Pos) {
      ++n;
      return true;
    });
    return n;
  }
  // A deferred node holds no children, so they are counted by reading them from text_ each time.
  if (deferred()) {
    json::each_child(text_, *c_, [&n](Member&) {
      ++n;
      return true;
    });
  } else if (c_) {
    n = c_->is_array() ? c_->array.size() : c_->object.size();
  } else if (v_->is_array() || v_->is_object()) {
    n = v_->size();
  }
  // After without_first, an array of 3 reports 2. The comparison keeps an empty array at 0 rather
  // than letting the subtraction wrap.
  return n > skip_items_ ? n - skip_items_ : 0;
}

bool Ctx::fail(std::string message, json::Pos pos) {
  error_.message = std::move(message);
  if (positions_ && pos.line != 0) {
    error_.pos = pos;
  } else {
    error_.pos.reset();
  }
  return false;
}

// A scalar is blamed at its end, an array or object at its start. With positions off, the position
// is dropped anyway.
bool Ctx::invalid_type(Node found, std::string_view expected) {
  return fail("invalid type: " + unexpected(found) + ", expected " + std::string(expected),
              mismatch_pos(found));
}

bool Ctx::invalid_value(Node found, std::string_view expected) {
  return fail("invalid value: " + unexpected(found) + ", expected " + std::string(expected), found.end());
}

bool Ctx::invalid_length(size_t n, std::string_view expected, Node at) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected), at.end());
}

bool Ctx::missing_field(std::string_view key, Node object) {
  return fail("missing field `" + std::string(key) + "`", object.end());
}

bool Ctx::duplicate_field(std::string_view key, json::Pos after_key) {
  return fail("duplicate field `" + std::string(key) + "`", after_key);
}

// For example, "x" against {"a","b"} gives "unknown variant `x`, expected `a` or `b`".
bool Ctx::unknown_variant(std::string_view found, std::span<const std::string_view> expected, Node at) {
  std::string msg = "unknown variant `" + std::string(found) + "`, ";
  if (expected.empty()) {
    msg += "there are no variants";
  } else {
    msg += "expected " + one_of(expected);
  }
  return fail(std::move(msg), at.end());
}

std::string unexpected(Node c) {
  switch (c.kind()) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return c.boolean() ? "boolean `true`" : "boolean `false`";
    case Content::Kind::U64:
      return "integer `" + std::to_string(c.u64()) + "`";
    case Content::Kind::I64:
      return "integer `" + std::to_string(c.i64()) + "`";
    case Content::Kind::F64:
      return "floating point `" + text::format_f64(c.f64()) + "`";
    case Content::Kind::String:
      return "string " + text::debug_quote(c.string());
    case Content::Kind::Array:
      return "sequence";
    case Content::Kind::Object:
      return "map";
  }
  // Reached only for a kind value outside the enumerators.
  return "map";
}

// An empty list yields "one of " alone; unknown_variant checks for an empty list before calling
// this.
std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view s) { return '`' + std::string(s) + '`'; };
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
