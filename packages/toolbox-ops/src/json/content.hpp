#pragma once
// A JSON document as it was written: members keep their text order and their
// duplicates, and every node knows where it stands in the text. Records that
// are decoded from text need both ("duplicate field", positioned errors); the
// value type handed to operations (nlohmann::json) keeps neither.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorv::json {

// A place in a text, counted the way the decoder's error texts count: `line`
// from 1, `column` as the number of bytes between the start of the line and
// the place (so the byte just before the place is at 1-based `column`).
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const Pos&) const = default;
};

struct Member;

struct Content {
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Kind kind = Kind::Null;
  // An array or object that was read over but not built (Reader::outline):
  // no items or members here; num.u64 is the offset of its opening bracket
  // in the text.
  bool deferred = false;
  union {
    bool boolean;
    uint64_t u64;
    int64_t i64;
    double f64;
  } num{};
  std::string string;          // Kind::String
  std::vector<Content> array;  // Kind::Array
  std::vector<Member> object;  // Kind::Object, in text order, duplicates kept

  // Position of the node's first byte and just past its last byte. Both are
  // {0,0} for content that did not come from text.
  Pos start;
  Pos end;

  static Content null();
  static Content from_bool(bool b);
  static Content from_u64(uint64_t v);
  static Content from_i64(int64_t v);
  static Content from_f64(double v);
  static Content from_string(std::string s);
  static Content make_array(std::vector<Content> items);
  static Content make_object(std::vector<Member> members);

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_number() const { return kind == Kind::U64 || kind == Kind::I64 || kind == Kind::F64; }
};

struct Member {
  std::string key;
  Content value;
  // Where a decoder reading from text stands after the key (white space
  // skipped): the place its "duplicate field" error points at.
  Pos after_key;
};

// Defined once Member is complete: a Content holds a vector of them.
inline Content Content::null() { return Content{}; }
inline Content Content::from_bool(bool b) {
  Content c;
  c.kind = Kind::Bool;
  c.num.boolean = b;
  return c;
}
inline Content Content::from_u64(uint64_t v) {
  Content c;
  c.kind = Kind::U64;
  c.num.u64 = v;
  return c;
}
inline Content Content::from_i64(int64_t v) {
  Content c;
  c.kind = Kind::I64;
  c.num.i64 = v;
  return c;
}
inline Content Content::from_f64(double v) {
  Content c;
  c.kind = Kind::F64;
  c.num.f64 = v;
  return c;
}
inline Content Content::from_string(std::string s) {
  Content c;
  c.kind = Kind::String;
  c.string = std::move(s);
  return c;
}
inline Content Content::make_array(std::vector<Content> items) {
  Content c;
  c.kind = Kind::Array;
  c.array = std::move(items);
  return c;
}
inline Content Content::make_object(std::vector<Member> members) {
  Content c;
  c.kind = Kind::Object;
  c.object = std::move(members);
  return c;
}

}  // namespace zorv::json
