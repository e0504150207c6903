#include "search/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "search/regex_syntax.hpp"

namespace zorv::search {

struct LineRegex::Impl {
  Translation t;
  std::unique_ptr<RE2> re;       // absent for a pure literal
  std::unique_ptr<RE2> relaxed;  // with a verifier: proposes the lines
  // 0: a text goes to the engine whole. Otherwise one engine call covers
  // `window` start positions and reaches `reach` bytes past the last, as
  // far as it takes to see a match there, so that no matching line is
  // missed.
  size_t window = 0;
  size_t reach = 0;
  size_t find_needle(std::string_view hay, size_t from) const;
  // Where the leftmost match of `engine` in text[from, end) starts: npos
  // or `stopped` as LineRegex::find.
  size_t leftmost(const RE2& engine, std::string_view text, size_t from, size_t end, const Stop* stop) const;
  std::optional<bool> line_matches(std::string_view line, const Stop* stop) const;
  bool windowed(size_t bytes) const { return window != 0 && bytes > window + reach; }
};

namespace {

// The work of one engine call grows with the bytes it is given times the
// characters the pattern spells out, when the engine has to build states all
// along; a window keeps a call to about this much, a tenth of a second at
// worst.
constexpr uint64_t kWindowWork = uint64_t{1} << 23;
constexpr size_t kMinWindow = 4096;

size_t find_bytes(std::string_view hay, size_t from, std::string_view needle) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // memmem must not be handed the null pointer of an empty view.
  if (hay.size() - from < needle.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - hay.data());
}

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// The first occurrence of `needle` at or after `from`, ASCII letters of
// either case matching: the first and last bytes of the needle are looked
// for sixteen positions at a time, and only where both fit is the whole
// needle compared.
size_t find_bytes_ignoring_ascii_case(std::string_view hay, size_t from, std::string_view needle) {
  const size_t m = needle.size();
  if (from > hay.size() || hay.size() - from < m) return std::string_view::npos;
  auto* h = reinterpret_cast<const unsigned char*>(hay.data());
  auto* n = reinterpret_cast<const unsigned char*>(needle.data());
  auto equal_at = [&](size_t i) {
    for (size_t k = 0; k < m; ++k) {
      if (ascii_lower(h[i + k]) != ascii_lower(n[k])) return false;
    }
    return true;
  };
  typedef unsigned char bytes16 __attribute__((vector_size(16)));
  // Setting bit 0x20 lowers ASCII letters; it merges a few other bytes as
  // well, which the comparison of the whole needle sorts out.
  const bytes16 bit = bytes16{} + static_cast<unsigned char>(0x20);
  const bytes16 first = bytes16{} + static_cast<unsigned char>(n[0] | 0x20);
  const bytes16 last = bytes16{} + static_cast<unsigned char>(n[m - 1] | 0x20);
  size_t i = from;
  while (i + (m - 1) + 16 <= hay.size()) {
    bytes16 a, b;
    std::memcpy(&a, h + i, 16);
    std::memcpy(&b, h + i + m - 1, 16);
    const bytes16 hit = reinterpret_cast<bytes16>(((a | bit) == first) & ((b | bit) == last));
    uint64_t halves[2];
    std::memcpy(halves, &hit, 16);
    if ((halves[0] | halves[1]) != 0) {
      for (size_t k = 0; k < 16; ++k) {
        if (hit[k] && equal_at(i + k)) return i + k;
      }
    }
    i += 16;
  }
  for (; i + m <= hay.size(); ++i) {
    if (equal_at(i)) return i;
  }
  return std::string_view::npos;
}

size_t line_start(std::string_view text, size_t from, size_t pos) {
  const void* nl = memrchr(text.data() + from, '\n', pos - from);
  return nl == nullptr ? from : static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

size_t line_end(std::string_view text, size_t pos) {
  const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
  return nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
}

// The position just past the end of `text`, when `text` ends with "\n", is
// not inside any line.
bool past_last_line(std::string_view text, size_t pos) {
  return pos == text.size() && (text.empty() || text.back() == '\n');
}

}  // namespace

static bool has_byte_beyond_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::optional<bool> LineRegex::Impl::line_matches(std::string_view line, const Stop* stop) const {
  // The engine's word boundary is exact where every character is ASCII.
  if (t.verifier && (t.verify_every_line || has_byte_beyond_ascii(line))) return t.verifier->matches(line, stop);
  const re2::StringPiece whole(line.data(), line.size());
  if (!windowed(line.size())) return re->Match(whole, 0, line.size(), RE2::UNANCHORED, nullptr, 0);
  for (size_t at = 0; at < line.size(); at += window) {
    if (at > 0 && stop != nullptr && (*stop)()) return std::nullopt;
    if (re->Match(whole, at, std::min(line.size(), at + window + reach), RE2::UNANCHORED, nullptr, 0)) return true;
  }
  return false;
}

size_t LineRegex::Impl::leftmost(const RE2& engine, std::string_view text, size_t from, size_t end,
                                 const Stop* stop) const {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  auto start = [&] { return static_cast<size_t>(match.data() - text.data()); };
  if (!windowed(end - from)) return engine.Match(whole, from, end, RE2::UNANCHORED, &match, 1) ? start() : npos;
  for (size_t at = from; at < end; at += window) {
    if (at > from && stop != nullptr && (*stop)()) return stopped;
    const size_t starts_end = std::min(end, at + window);
    size_t reach_end = std::min(end, starts_end + reach);
    // No match holds a line break: none reaches past the next one.
    if (const void* nl = std::memchr(text.data() + starts_end, '\n', reach_end - starts_end)) {
      reach_end = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    }
    // A match starting past this window's starts may be cut short by its
    // end: the next window decides it, unless nothing lies beyond.
    if (engine.Match(whole, at, reach_end, RE2::UNANCHORED, &match, 1) && (start() < starts_end || reach_end == end)) {
      return start();
    }
  }
  return npos;
}

size_t LineRegex::Impl::find_needle(std::string_view hay, size_t from) const {
  return t.literal_ignores_ascii_case ? find_bytes_ignoring_ascii_case(hay, from, t.required_literal)
                                      : find_bytes(hay, from, t.required_literal);
}

Result<LineRegex, std::string> LineRegex::compile(std::string_view pattern, bool ignore_case) {
  auto translated = translate_pattern(pattern, ignore_case);
  if (!translated) return Err(std::move(translated).error());
  auto impl = std::make_shared<Impl>();
  impl->t = std::move(translated).value();
  if (!impl->t.pure_literal) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_case_sensitive(true);  // folding is resolved by the translation
    opts.set_log_errors(false);
    opts.set_longest_match(false);
    opts.set_dot_nl(false);
    opts.set_max_mem(int64_t{1} << 30);
    impl->re = std::make_unique<RE2>(impl->t.engine_pattern, opts);
    if (!impl->re->ok()) return Err(impl->re->error());
    if (impl->t.verifier) {
      impl->relaxed = std::make_unique<RE2>(impl->t.relaxed_pattern, opts);
      if (!impl->relaxed->ok()) return Err(impl->relaxed->error());
    }
    if (impl->t.window_reach != kUnboundedMatch) {
      impl->reach = static_cast<size_t>(impl->t.window_reach);
      const uint64_t positions = std::max<uint64_t>(impl->t.positions, 1);
      impl->window = static_cast<size_t>(std::max<uint64_t>(kMinWindow, kWindowWork / positions));
    }
  }
  return LineRegex(std::move(impl));
}

size_t LineRegex::find(std::string_view text, size_t from, const Stop* stop) const {
  const Impl& m = *impl_;
  const std::string& needle = m.t.required_literal;
  if (m.t.pure_literal) return m.find_needle(text, from);
  if (!needle.empty()) {
    // Only the lines holding the needle can match.
    while (from <= text.size()) {
      size_t hit = m.find_needle(text, from);
      if (hit == npos) return npos;
      size_t ls = line_start(text, from, hit);
      size_t le = line_end(text, hit);
      const std::optional<bool> matched = m.line_matches(std::string_view(text.data() + ls, le - ls), stop);
      if (!matched) return stopped;
      if (*matched) return hit;
      from = le + 1;
    }
    return npos;
  }
  const RE2& scan = m.relaxed ? *m.relaxed : *m.re;
  while (from <= text.size()) {
    const size_t pos = m.leftmost(scan, text, from, text.size(), stop);
    if (pos == npos || pos == stopped) return pos;
    if (past_last_line(text, pos)) return npos;
    if (!m.relaxed) return pos;
    // The relaxed pattern proposes the line; the exact test decides.
    const size_t ls = line_start(text, from, pos);
    const size_t le = line_end(text, pos);
    const std::optional<bool> matched = m.line_matches(std::string_view(text.data() + ls, le - ls), stop);
    if (!matched) return stopped;
    if (*matched) return pos;
    from = le + 1;
  }
  return npos;
}

std::optional<bool> LineRegex::is_match(std::string_view line, const Stop* stop) const {
  const Impl& m = *impl_;
  const std::string& needle = m.t.required_literal;
  if (!needle.empty() && m.find_needle(line, 0) == npos) return false;
  if (m.t.pure_literal) return true;
  return m.line_matches(line, stop);
}

const std::string& LineRegex::required_literal() const { return impl_->t.required_literal; }
const std::string& LineRegex::engine_pattern() const { return impl_->t.engine_pattern; }

}  // namespace zorv::search
