#pragma once
// Sets of Unicode code points as sorted, disjoint, non-adjacent inclusive
// ranges, with the set algebra and the property data the regex dialect needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::search {

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

class CodeSet {
 public:
  using Range = std::pair<uint32_t, uint32_t>;

  CodeSet() = default;
  static CodeSet of(uint32_t lo, uint32_t hi) {
    CodeSet s;
    s.add(lo, hi);
    return s;
  }

  static CodeSet from(std::vector<Range> ranges) {
    CodeSet s;
    s.ranges_ = std::move(ranges);
    s.normalize();
    return s;
  }

  void add(uint32_t lo, uint32_t hi);  // lo <= hi
  void add(const CodeSet& other);
  void remove(uint32_t lo, uint32_t hi);
  bool contains(uint32_t c) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }

  CodeSet complement() const;
  CodeSet intersect(const CodeSet& other) const;
  CodeSet minus(const CodeSet& other) const;
  CodeSet symmetric_difference(const CodeSet& other) const;
  // Closed under simple case folding: every member's orbit is added.
  CodeSet case_folded() const;
  // The same, restricted to ASCII letters (the byte-oriented mode).
  CodeSet ascii_case_folded() const;

  bool operator==(const CodeSet&) const = default;

 private:
  void normalize();
  std::vector<Range> ranges_;
};

// The code points that simple case folding makes equal to `c`, `c` included
// (one element when it has no other case).
std::vector<uint32_t> case_orbit(uint32_t c);

// \w, \d and \s in their Unicode meaning.
const CodeSet& unicode_word();
const CodeSet& unicode_digit();
const CodeSet& unicode_space();

// \p{...} resolution. `name` and `value` are looked up loosely (case,
// blanks, "_" and "-" ignored, a leading "is" optional). Without a value the
// name is a binary property, a general category or a script. Returns the
// error text for an unknown property or value.
struct PropertyLookup {
  std::optional<CodeSet> set;
  std::string error;
};
PropertyLookup unicode_property(std::string_view name, std::optional<std::string_view> value);

}  // namespace zorv::search
