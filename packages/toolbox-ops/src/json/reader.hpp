#pragma once
// The JSON text reader. It accepts exactly RFC 8259 JSON in UTF-8 (no BOM,
// nesting below 128 levels) and reports failures with the texts and
// positions that the gateway and the desktop parent already know from the
// peer's decoder, e.g. "EOF while parsing a value at line 1 column 0".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/content.hpp"
#include "util/result.hpp"

namespace zorv::json {

// A decoding failure: the message and, for failures found while reading the
// text, where. Rendered as "{message}" or "{message} at line L column C".
struct Error {
  std::string message;
  std::optional<Pos> pos;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

// An array or object the reader went over without building it (a
// Content::deferred node): checked as closely as a built one, with the same
// errors, but costing nothing per item until it is built from its text.
struct Deferred {
  size_t begin = 0;  // the opening bracket's offset in the text
  size_t end = 0;    // just past the closing one
  Pos start;         // where `begin` stands
  // The item count of each array in it, in the order they open, so that
  // building reserves each one whole.
  std::vector<uint32_t> array_sizes;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Members of the top-level object with one of these keys whose value is
  // an array or an object are deferred: value() leaves them as deferred
  // nodes whose num.u64 indexes deferred().
  void defer_members(std::vector<std::string> keys);

  // Reads one value from the current place. Text after it is left for end().
  Result<Content, Error> value();
  // Succeeds when only JSON white space is left; "trailing characters" else.
  Result<Unit, Error> end();

  // The position of byte offset `index`, as error texts count it.
  Pos position_of(size_t index) const;

  const std::vector<Deferred>& deferred() const { return deferred_; }

 private:
  std::string_view text_;
  size_t index_ = 0;
  std::vector<std::string> defer_keys_;
  std::vector<Deferred> deferred_;
  friend struct ReaderImpl;
};

// A deferred value of `text`, built as the reader would have built it, at
// the same positions.
Content expand(std::string_view text, const Deferred& d);

// value() then end(): a whole text holding one JSON value.
Result<Content, Error> parse(std::string_view text);

}  // namespace zorv::json
