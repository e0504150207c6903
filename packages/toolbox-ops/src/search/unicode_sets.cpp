/*
 * Builds Unicode code-point sets from compiled tables and gives them set algebra. Each property
 * row names a slice of a shared range table, and from_table copies that slice into a CodeSet.
 * Every mutating step re-normalizes, so ranges stay sorted, disjoint and non-adjacent, which
 * contains, complement and intersect rely on. Case folding walks the fold table's cycles, and
 * unicode_property resolves \p{...} names loosely before looking them up.
 */
#include "search/unicode_sets.hpp"

#include <algorithm>
#include <iterator>

#include "text/ascii.hpp"

namespace zorv::search {

namespace {

enum class UniKind : uint8_t { Gc, Sc, Scx, Age, Gcb, Wb, Sb, Bin, Perl };

// One property value: its ranges are kUniRanges[first, first + count), each an inclusive low/high
// pair.
struct UniProp {
  UniKind kind;
  const char* name;
  uint32_t first;
  uint32_t count;
};

#include "search/unicode_tables.inc"

CodeSet from_table(const UniProp& p) {
  std::vector<CodeSet::Range> ranges;
  ranges.reserve(p.count);
  for (uint32_t i = 0; i < p.count; ++i) ranges.emplace_back(kUniRanges[p.first + i][0], kUniRanges[p.first + i][1]);
  return CodeSet::from(std::move(ranges));
}

// Scans linearly and returns the first row of that kind whose name equals `name` exactly, or null
// when there is none.
const UniProp* find_prop(UniKind kind, std::string_view name) {
  for (const auto& p : kUniProps) {
    if (p.kind == kind && name == p.name) return &p;
  }
  return nullptr;
}

CodeSet perl(const char* name) { return from_table(*find_prop(UniKind::Perl, name)); }

// Loose matching of property names and values: case, blanks, "_" and "-"
// are ignored, and so is a leading "is" (except that "isc" stays itself,
// the alias of the general category Other).
std::string loose(std::string_view in) {
  std::string out;
  for (char ch : in) {
    if (text::ascii::is_space(ch) || ch == '_' || ch == '-') continue;
    out += text::ascii::to_lower(ch);
  }
  // For example "Is_Greek" becomes "greek", while "IS-C" becomes "isc" and keeps its prefix.
  if (out.size() >= 2 && out.compare(0, 2, "is") == 0 && out != "isc") out.erase(0, 2);
  return out;
}

}  // namespace

void CodeSet::add(uint32_t lo, uint32_t hi) {
  ranges_.emplace_back(lo, hi);
  normalize();
}

void CodeSet::add(const CodeSet& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  normalize();
}

void CodeSet::remove(uint32_t lo, uint32_t hi) { *this = minus(CodeSet::of(lo, hi)); }

// Sorts the ranges, then folds each one into the previous range when it overlaps or touches it.
// For example (5,9), (1,3), (4,4) sorts to (1,3), (4,4), (5,9); the merges then give (1,4) and
// then (1,9).
void CodeSet::normalize() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<Range> out;
  out.reserve(ranges_.size());
  for (const auto& r : ranges_) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges_ = std::move(out);
}

bool CodeSet::contains(uint32_t c) const {
  // Only the range just before the first range starting after `c` can hold `c`. With (1,4),
  // (10,12), c = 11 steps back to (10,12) and is inside it; c = 7 steps back to (1,4) and lies
  // past it.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), c,
                             [](uint32_t v, const Range& r) { return v < r.first; });
  if (it == ranges_.begin()) return false;
  --it;
  return c <= it->second;
}

CodeSet CodeSet::complement() const {
  CodeSet out;
  // Emits each gap left between the normalized ranges. For (0,5), (10,0x10FFFF), `next` takes the
  // values 0, 6 and 0x110000, so only (6,9) is emitted.
  uint32_t next = 0;
  for (const auto& [lo, hi] : ranges_) {
    if (lo > next) out.ranges_.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.ranges_.emplace_back(next, kMaxCodePoint);
  return out;
}

CodeSet CodeSet::intersect(const CodeSet& other) const {
  CodeSet out;
  size_t i = 0, j = 0;
  // Each step keeps the overlap of the current pair and moves past whichever range ends first.
  // Each piece lies inside gap-separated ranges of both inputs, so the output needs no normalize.
  while (i < ranges_.size() && j < other.ranges_.size()) {
    uint32_t lo = std::max(ranges_[i].first, other.ranges_[j].first);
    uint32_t hi = std::min(ranges_[i].second, other.ranges_[j].second);
    if (lo <= hi) out.ranges_.emplace_back(lo, hi);
    if (ranges_[i].second < other.ranges_[j].second) ++i;
    else ++j;
  }
  return out;
}

CodeSet CodeSet::minus(const CodeSet& other) const { return intersect(other.complement()); }

CodeSet CodeSet::symmetric_difference(const CodeSet& other) const {
  CodeSet out = minus(other);
  out.add(other.minus(*this));
  return out;
}

CodeSet CodeSet::case_folded() const {
  CodeSet out = *this;
  // Relies on the fold table being sorted by its first column, each entry linking a code point to
  // the next one of a cycle that returns to it. For each member of the set, the other members of
  // its cycle are added.
  for (const auto& entry : kUniFold) {
    if (!contains(entry[0])) continue;
    for (uint32_t c = entry[1]; c != entry[0];) {
      out.ranges_.emplace_back(c, c);
      auto it = std::lower_bound(std::begin(kUniFold), std::end(kUniFold), c,
                                 [](const uint32_t(&e)[2], uint32_t v) { return e[0] < v; });
      c = (*it)[1];
    }
  }
  out.normalize();
  return out;
}

CodeSet CodeSet::ascii_case_folded() const {
  CodeSet out = *this;
  for (uint32_t c = 'A'; c <= 'Z'; ++c) {
    // c + 32 is the lower-case letter of an upper-case ASCII c, so either case in the set brings
    // in the other.
    if (contains(c)) out.ranges_.emplace_back(c + 32, c + 32);
    if (contains(c + 32)) out.ranges_.emplace_back(c, c);
  }
  out.normalize();
  return out;
}

std::vector<uint32_t> case_orbit(uint32_t c) {
  std::vector<uint32_t> out{c};
  auto find = [](uint32_t v) {
    auto it = std::lower_bound(std::begin(kUniFold), std::end(kUniFold), v,
                               [](const uint32_t(&e)[2], uint32_t x) { return e[0] < x; });
    return (it != std::end(kUniFold) && (*it)[0] == v) ? (*it)[1] : v;
  };
  // `find` maps a code point that is absent from the table to itself, so such a point ends the
  // loop at once with a one-element orbit.
  for (uint32_t n = find(c); n != c; n = find(n)) out.push_back(n);
  return out;
}

const CodeSet& unicode_word() {
  // Built on the first call and never destroyed.
  static const CodeSet& s = *new CodeSet(perl("word"));
  return s;
}
const CodeSet& unicode_digit() {
  static const CodeSet& s = *new CodeSet(perl("digit"));
  return s;
}
const CodeSet& unicode_space() {
  static const CodeSet& s = *new CodeSet(perl("space"));
  return s;
}

PropertyLookup unicode_property(std::string_view name, std::optional<std::string_view> value) {
  const std::string key = loose(name);
  if (!value) {
    // Without a value, the special names are tried first, then binary properties, general
    // categories and scripts in that order; the first hit wins.
    if (key == "any") return {CodeSet::of(0, kMaxCodePoint), {}};
    if (key == "ascii") return {CodeSet::of(0, 0x7F), {}};
    if (key == "assigned") return {from_table(*find_prop(UniKind::Gc, "cn")).complement(), {}};
    // "cf", "sc" and "lc" name general categories here, not the properties
    // they also abbreviate.
    if (key != "cf" && key != "sc" && key != "lc") {
      if (const auto* p = find_prop(UniKind::Bin, key)) return {from_table(*p), {}};
    }
    if (const auto* p = find_prop(UniKind::Gc, key)) return {from_table(*p), {}};
    // A bare script name is the Script property; \p{scx=...} asks for
    // the extensions.
    if (const auto* p = find_prop(UniKind::Sc, key)) return {from_table(*p), {}};
    return {std::nullopt, "Unicode property not found"};
  }
  // `a` is the short alias and `b` the long name of a property, both already in loose form.
  struct Named {
    const char* a;
    const char* b;
    UniKind kind;
  };
  static const Named props[] = {
      {"gc", "generalcategory", UniKind::Gc},     {"sc", "script", UniKind::Sc},
      {"scx", "scriptextensions", UniKind::Scx},  {"age", "age", UniKind::Age},
      {"gcb", "graphemeclusterbreak", UniKind::Gcb}, {"wb", "wordbreak", UniKind::Wb},
      {"sb", "sentencebreak", UniKind::Sb},
  };
  const Named* prop = nullptr;
  for (const auto& p : props) {
    if (key == p.a || key == p.b) prop = &p;
  }
  if (prop == nullptr) return {std::nullopt, "Unicode property not found"};
  std::string val = loose(*value);
  if (prop->kind == UniKind::Gc) {
    if (val == "any") return {CodeSet::of(0, kMaxCodePoint), {}};
    if (val == "assigned") return {from_table(*find_prop(UniKind::Gc, "cn")).complement(), {}};
    if (val == "ascii") return {CodeSet::of(0, 0x7F), {}};
  }
  const auto* p = find_prop(prop->kind, val);
  if (p == nullptr) return {std::nullopt, "Unicode property value not found"};
  if (prop->kind != UniKind::Age) return {from_table(*p), {}};
  // An age holds everything assigned up to that version: the rows before it
  // are the older versions.
  CodeSet out;
  for (const auto& row : kUniProps) {
    // Unions every age row whose slice starts at or before the chosen row's slice.
    if (row.kind != UniKind::Age || row.first > p->first) continue;
    out.add(from_table(row));
  }
  return {std::move(out), {}};
}

}  // namespace zorv::search
