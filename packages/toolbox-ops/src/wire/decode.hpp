#pragma once
// What every decoder shares: where the JSON came from, and the error texts.
// The texts are the ones peers already parse and show (the gateway logs
// them, agents read them in "invalid_input" errors), so they follow the
// peer decoder word for word, e.g. "missing field `path`" or
// "invalid type: null, expected struct FsReadInputV3".
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/content.hpp"
#include "json/reader.hpp"

namespace zorv::wire {

using json::Content;
using json::Member;

// What a decoder reads: a node of a document read from text (a Content,
// members in text order with duplicates, positions) or of a JSON value
// read where it is (an operation's input: members unique and in byte order,
// no positions), through the same calls. Cheap to copy; it refers to the
// node, which must outlive it. The items and members of a deferred node
// (json::Reader::outline) are read from its text each time they are asked
// for and live only while the call that hands them out runs.
class Node {
 public:
  using Kind = Content::Kind;

  Node(const Content& c) : c_(&c) {}  // NOLINT: a Content is a node
  // A node of `text`, which holds what a deferred node leaves unread.
  Node(const Content& c, std::string_view text) : c_(&c), text_(text) {}
  static Node of_value(const nlohmann::json& v) {
    Node n;
    n.v_ = &v;
    return n;
  }

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    const Kind k = kind();
    return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
  }

  // Each only for its kind.
  bool boolean() const;
  uint64_t u64() const;
  int64_t i64() const;
  double f64() const;
  const std::string& string() const;

  // An array's items or an object's members.
  std::size_t size() const;
  // `f(item)` for each item of an array in order until it returns false;
  // false then.
  template <class F>
  bool each_item(F&& f) const;
  // `f(key, value, after_key)` for each member in order until it returns
  // false; false then.
  template <class F>
  bool each_member(F&& f) const;

  // Where the node starts and ends in its text; {} for a value.
  json::Pos start() const { return c_ ? c_->start : json::Pos{}; }
  json::Pos end() const { return c_ ? c_->end : json::Pos{}; }

  // The rest of a tagged message once its tag is taken: the object without
  // its members named `key`, or the array without its first item.
  Node without_member(std::string_view key) const {
    Node n = *this;
    n.skip_key_ = key;
    n.skipping_key_ = true;
    return n;
  }
  Node without_first() const {
    Node n = *this;
    n.skip_items_ = 1;
    return n;
  }

  // Read over and not built (json::Reader::outline).
  bool deferred() const { return c_ && c_->deferred; }
  const Content* content() const { return c_; }
  const nlohmann::json* value() const { return v_; }
  std::string_view text() const { return text_; }

 private:
  Node() = default;

  const Content* c_ = nullptr;
  const nlohmann::json* v_ = nullptr;
  std::string_view text_;
  std::string_view skip_key_;
  bool skipping_key_ = false;
  std::size_t skip_items_ = 0;
};

template <class F>
bool Node::each_item(F&& f) const {
  std::size_t skip = skip_items_;
  if (deferred()) {
    return json::each_child(text_, *c_, [&](Member& m) {
      if (skip > 0) {
        --skip;
        return true;
      }
      return static_cast<bool>(f(Node(m.value, text_)));
    });
  }
  if (c_) {
    for (std::size_t i = skip; i < c_->array.size(); ++i) {
      if (!f(Node(c_->array[i], text_))) return false;
    }
    return true;
  }
  if (!v_->is_array()) return true;
  const auto& items = v_->get_ref<const nlohmann::json::array_t&>();
  for (std::size_t i = skip; i < items.size(); ++i) {
    if (!f(Node::of_value(items[i]))) return false;
  }
  return true;
}

template <class F>
bool Node::each_member(F&& f) const {
  if (deferred()) {
    return json::each_child(text_, *c_, [&](Member& m) {
      if (skipping_key_ && m.key == skip_key_) return true;
      return static_cast<bool>(f(std::string_view(m.key), Node(m.value, text_), m.after_key));
    });
  }
  if (c_) {
    for (const Member& m : c_->object) {
      if (skipping_key_ && m.key == skip_key_) continue;
      if (!f(std::string_view(m.key), Node(m.value, text_), m.after_key)) return false;
    }
    return true;
  }
  if (!v_->is_object()) return true;
  for (const auto& [key, value] : v_->get_ref<const nlohmann::json::object_t&>()) {
    if (skipping_key_ && key == skip_key_) continue;
    if (!f(std::string_view(key), Node::of_value(value), json::Pos{})) return false;
  }
  return true;
}

// How the JSON reached the decoder. The peer decoder words a few errors
// differently depending on it, and reports positions only for text.
enum class Flavour {
  // An in-memory JSON value (operation inputs): keys unique and visited in
  // byte order; no positions.
  Value,
  // The buffered rest of a tagged message read from text: keys in text
  // order with duplicates; field errors carry no position.
  Buffered,
  // A record read straight from text: like Buffered, with positions.
  Text,
};

class Ctx {
 public:
  explicit Ctx(Flavour f) : flavour_(f), positions_(f == Flavour::Text) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  Flavour flavour() const { return flavour_; }
  const json::Error& error() const& { return error_; }
  json::Error&& error() && { return std::move(error_); }

  // All return false so that decoders can `return ctx.fail(...)`.
  bool fail(std::string message, json::Pos pos = {});
  bool invalid_type(Node found, std::string_view expected);
  bool invalid_value(Node found, std::string_view expected);
  bool invalid_length(size_t n, std::string_view expected, Node at);
  bool missing_field(std::string_view key, Node object);
  bool duplicate_field(std::string_view key, json::Pos after_key);
  bool unknown_variant(std::string_view found, std::span<const std::string_view> expected, Node at);

  // Errors raised while a tagged message's tag is looked for carry
  // positions even in the Buffered flavour; this scope turns them on.
  class PositionScope {
   public:
    explicit PositionScope(Ctx& c) : c_(c), saved_(c.positions_) { c_.positions_ = c_.flavour_ != Flavour::Value; }
    ~PositionScope() { c_.positions_ = saved_; }
   private:
    Ctx& c_;
    bool saved_;
  };

  // A tagged message's fields are decoded from the buffered rest of the
  // message, whatever the message itself was read from.
  class BufferedScope {
   public:
    explicit BufferedScope(Ctx& c) : c_(c), flavour_(c.flavour_), positions_(c.positions_) {
      c_.flavour_ = Flavour::Buffered;
      c_.positions_ = false;
    }
    ~BufferedScope() {
      c_.flavour_ = flavour_;
      c_.positions_ = positions_;
    }
   private:
    Ctx& c_;
    Flavour flavour_;
    bool positions_;
  };

 private:
  json::Pos at(json::Pos p) const { return positions_ ? p : json::Pos{}; }

  Flavour flavour_;
  bool positions_;
  json::Error error_;
};

// How the decoder names what it found: "null", "boolean `true`",
// "integer `-1`", "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string unexpected(Node c);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace zorv::wire
