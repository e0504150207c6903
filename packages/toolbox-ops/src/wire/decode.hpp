#pragma once
// What every decoder shares: where the JSON came from, and the error texts.
// The texts are the ones peers already parse and show (the gateway logs
// them, agents read them in "invalid_input" errors), so they follow the
// peer decoder word for word, e.g. "missing field `path`" or
// "invalid type: null, expected struct FsReadInputV3".
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/content.hpp"
#include "json/reader.hpp"

namespace zorv::wire {

using json::Content;
using json::Member;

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

  Flavour flavour() const { return flavour_; }
  const json::Error& error() const& { return error_; }
  json::Error&& error() && { return std::move(error_); }

  // All return false so that decoders can `return ctx.fail(...)`.
  bool fail(std::string message, json::Pos pos = {});
  bool invalid_type(const Content& found, std::string_view expected);
  bool invalid_value(const Content& found, std::string_view expected);
  bool invalid_length(size_t n, std::string_view expected, const Content& at);
  bool missing_field(std::string_view key, const Content& object);
  bool duplicate_field(std::string_view key, const Member& member);
  bool unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                       const Content& at);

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
std::string unexpected(const Content& c);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace zorv::wire
