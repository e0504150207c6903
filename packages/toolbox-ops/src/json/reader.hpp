#pragma once
// The JSON text reader. It accepts exactly RFC 8259 JSON in UTF-8 (no BOM,
// nesting below 128 levels) and reports failures with the texts and
// positions that the gateway and the desktop parent already know from the
// peer's decoder, e.g. "EOF while parsing a value at line 1 column 0".
#include <cstddef>
#include <functional>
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

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads one value from the current place. Text after it is left for end().
  Result<Content, Error> value();
  // Goes over one value as value() does, with the same errors, but keeps
  // only its outline: a scalar as read, an array or an object as a deferred
  // node that costs nothing per item (see each_child).
  Result<Content, Error> outline();
  // Succeeds when only JSON white space is left; "trailing characters" else.
  Result<Unit, Error> end();

  // The position of byte offset `index`, as error texts count it.
  Pos position_of(size_t index) const;

 private:
  std::string_view text_;
  size_t index_ = 0;
  friend struct ReaderImpl;
};

// Each item (key empty) or member of the deferred node `c` read from
// `text`, in text order and at the positions value() gives them, until `f`
// returns false (false then). An item or member that is an array or an
// object is deferred in turn, so a decoder builds only what it reads, one
// level at a time.
bool each_child(std::string_view text, const Content& c, const std::function<bool(Member&)>& f);

// The double a JSON number token stands for, read alike whatever locale
// the process has adopted. A magnitude too large for a double is
// OutOfRange; one too small for the smallest subnormal reads as zero of
// the token's sign. A token std::from_chars does not take whole is
// Invalid, never read as the shorter number it begins with; so are "inf"
// and "nan", which it takes but JSON has no numbers for.
enum class F64Failure { OutOfRange, Invalid };
Result<double, F64Failure> read_f64(std::string_view token);

// value() then end(): a whole text holding one JSON value.
Result<Content, Error> parse(std::string_view text);

}  // namespace zorv::json
