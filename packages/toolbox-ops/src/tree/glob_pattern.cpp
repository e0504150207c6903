#include "tree/glob_pattern.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace zorv::tree {
namespace {

constexpr std::string_view kErrorWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kErrorRecursiveWildcards = "recursive wildcards must form a single path component";
constexpr std::string_view kErrorInvalidRange = "invalid range pattern";

// Decodes text that is known to be well-formed UTF-8.
void decode_valid(std::string_view s, std::u32string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char b = *p;
    char32_t cp;
    int extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      extra = 1;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      extra = 2;
    } else {
      cp = b & 0x07;
      extra = 3;
    }
    ++p;
    for (int k = 0; k < extra; ++k) cp = (cp << 6) | (*p++ & 0x3F);
    out.push_back(cp);
  }
}

}  // namespace

std::u32string to_scalars(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  if (text::is_valid_utf8(utf8)) {
    decode_valid(utf8, out);
  } else {
    decode_valid(text::lossy_utf8(utf8), out);
  }
  return out;
}

std::string PatternError::text() const {
  return "Pattern syntax error near position " + std::to_string(pos) + ": " + std::string(msg);
}

Result<GlobPattern, PatternError> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = to_scalars(pattern);
  const size_t n = chars.size();
  GlobPattern p;
  p.source_ = std::string(pattern);

  // Members of a class: "x-y" is a range wherever it fits, anything else a
  // single character, so a "-" at either end is literal.
  auto add_class = [&p](Kind kind, const char32_t* s, size_t len) {
    Token t{kind};
    t.first = static_cast<uint32_t>(p.ranges_.size());
    for (size_t k = 0; k < len;) {
      if (k + 3 <= len && s[k + 1] == U'-') {
        p.ranges_.push_back({s[k], s[k + 2]});
        k += 3;
      } else {
        p.ranges_.push_back({s[k], s[k]});
        k += 1;
      }
    }
    t.count = static_cast<uint32_t>(p.ranges_.size() - t.first);
    p.tokens_.push_back(t);
  };
  auto find_close = [&chars, n](size_t from) -> size_t {
    for (size_t k = from; k < n; ++k) {
      if (chars[k] == U']') return k;
    }
    return n;
  };

  size_t i = 0;
  while (i < n) {
    switch (chars[i]) {
      case U'?':
        p.tokens_.push_back({Kind::AnyChar});
        ++i;
        break;
      case U'*': {
        const size_t old = i;
        while (i < n && chars[i] == U'*') ++i;
        const size_t count = i - old;
        if (count > 2) return Err(PatternError{old + 2, kErrorWildcards});
        if (count == 1) {
          p.tokens_.push_back({Kind::AnySequence});
          break;
        }
        // "**" must be a whole component: at the start or after "/", and
        // followed by "/" (consumed here) or the end.
        if (!(i == 2 || chars[i - count - 1] == U'/')) {
          return Err(PatternError{old - 1, kErrorRecursiveWildcards});
        }
        if (i < n && chars[i] == U'/') {
          ++i;
        } else if (i != n) {
          return Err(PatternError{i, kErrorRecursiveWildcards});
        }
        // Repeated "**/" collapse into one, except right after the first
        // token, as the reference implementation does.
        const size_t len = p.tokens_.size();
        if (!(len > 1 && p.tokens_[len - 1].kind == Kind::AnyRecursiveSequence)) {
          p.tokens_.push_back({Kind::AnyRecursiveSequence});
        }
        break;
      }
      case U'[': {
        // The first member is searched for the closing "]" only from the
        // second position on, so "]" can be the first member.
        if (i + 4 <= n && chars[i + 1] == U'!') {
          const size_t close = find_close(i + 3);
          if (close != n) {
            add_class(Kind::AnyExcept, chars.data() + i + 2, close - (i + 2));
            i = close + 1;
            break;
          }
        } else if (i + 3 <= n && chars[i + 1] != U'!') {
          const size_t close = find_close(i + 2);
          if (close != n) {
            add_class(Kind::AnyWithin, chars.data() + i + 1, close - (i + 1));
            i = close + 1;
            break;
          }
        }
        return Err(PatternError{i, kErrorInvalidRange});
      }
      default: {
        Token t{Kind::Char};
        t.c = chars[i];
        p.tokens_.push_back(t);
        ++i;
        break;
      }
    }
  }
  return p;
}

std::optional<std::string> GlobPattern::literal() const {
  const bool plain = std::all_of(tokens_.begin(), tokens_.end(), [](const Token& t) { return t.kind == Kind::Char; });
  if (!plain) return std::nullopt;
  // Each character of the source became one Char token.
  return source_;
}

bool GlobPattern::is_recursive() const {
  return std::any_of(tokens_.begin(), tokens_.end(),
                     [](const Token& t) { return t.kind == Kind::AnyRecursiveSequence; });
}

bool GlobPattern::starts_with_literal(char32_t c) const {
  return !tokens_.empty() && tokens_[0].kind == Kind::Char && tokens_[0].c == c;
}

bool GlobPattern::in_class(const Token& t, char32_t c) const {
  const Range* r = ranges_.data() + t.first;
  return std::any_of(r, r + t.count, [c](const Range& x) { return x.lo <= c && c <= x.hi; });
}

// Backtracking over the sequence tokens, with one pruning rule: when the
// rest of the pattern runs out of text, giving an earlier "*" more text can
// only make that worse, so the whole match fails at once. Without it,
// patterns like "*a*a*a*b" take exponential time. The "*"s being tried are
// kept on a stack of their own, innermost last, so that neither the
// pattern nor the text can make the match call itself per wildcard.
GlobPattern::Outcome GlobPattern::match_from(bool follows_separator, const char32_t* it, const char32_t* end,
                                             size_t token) const {
  // A "*" at `token` and where its text ends so far.
  struct Star {
    size_t token;
    const char32_t* it;
    bool follows_separator;
  };
  std::vector<Star> stars;
  size_t ti = token;
  for (;;) {
    // The tokens from `ti` against the text from `it`, up to a verdict.
    Outcome m = Outcome::Match;
    for (; ti < tokens_.size(); ++ti) {
      const Token& t = tokens_[ti];
      if (t.kind == Kind::AnySequence || t.kind == Kind::AnyRecursiveSequence) {
        // First with no text at all.
        stars.push_back({ti, it, follows_separator});
        continue;
      }
      if (it == end) {
        m = Outcome::EntirePatternDoesntMatch;
        break;
      }
      const char32_t c = *it++;
      bool ok = false;
      switch (t.kind) {
        case Kind::AnyChar: ok = true; break;
        case Kind::AnyWithin: ok = in_class(t, c); break;
        case Kind::AnyExcept: ok = !in_class(t, c); break;
        case Kind::Char: ok = c == t.c; break;
        default: break;
      }
      if (!ok) {
        m = Outcome::SubPatternDoesntMatch;
        break;
      }
      follows_separator = c == U'/';
    }
    if (ti == tokens_.size()) m = it == end ? Outcome::Match : Outcome::SubPatternDoesntMatch;
    // Any verdict but "this way does not match" is the whole match's.
    if (m != Outcome::SubPatternDoesntMatch) return m;
    if (stars.empty()) return m;
    // The innermost "*" takes one more character and the rest is tried
    // again. One whose text is used up goes on with the tokens after it
    // against no text, and its verdict is the one of the "*" around it.
    Star& s = stars.back();
    bool resumed = false;
    while (s.it != end && !resumed) {
      const char32_t c = *s.it++;
      s.follows_separator = c == U'/';
      // "**" resumes only at the start of a component.
      resumed = tokens_[s.token].kind != Kind::AnyRecursiveSequence || s.follows_separator;
    }
    ti = s.token + 1;
    it = s.it;
    follows_separator = s.follows_separator;
    if (!resumed) stars.pop_back();
  }
}

bool GlobPattern::matches(std::u32string_view text) const {
  return match_from(true, text.data(), text.data() + text.size(), 0) == Outcome::Match;
}

bool GlobPattern::matches(std::string_view text) const { return matches(std::u32string_view(to_scalars(text))); }

}  // namespace zorv::tree
