/*
 * Compiles one glob of the ignore-file language into a byte-level RE2 expression and, for common
 * shapes, into a cheaper literal test, then matches many such globs together. parse decodes the
 * text into characters, and Parser turns them into tokens with one level of {a,b} alternatives.
 * to_regex writes the expression, and the token shapes pick a Strategy and its literal.
 * GlobSet::build files globs by strategy into hash maps, linear lists and one RE2::Set, and
 * matches queries each store with the path or its last component, returning sorted glob indices.
 */
#include "search/gitglob.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zorv::search {

namespace {

// One character of the glob text: its scalar value (for ranges) and its
// bytes (for the expression). A byte that is not part of valid UTF-8 is a
// character of its own, compared by its byte value.
struct Char {
  char32_t cp;
  std::string_view bytes;
};

// Example: "é" is C3 A9; lead C3 needs 2 bytes, v starts at 0x03 and becomes (0x03 << 6) | 0x29 =
// 0xE9. Leads below C2 or above F4, and truncated sequences, stand alone as one byte each.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    char32_t cp = b;
    if (b >= 0x80) {
      size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
      bool ok = need != 0 && i + need <= s.size();
      char32_t v = need == 4 ? (b & 0x07u) : need == 3 ? (b & 0x0Fu) : (b & 0x1Fu);
      for (size_t k = 1; ok && k < need; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (c & 0x3Fu);
      }
      // Overlong three- and four-byte forms, values past U+10FFFF and surrogates are rejected too;
      // the continuation bytes after a rejected lead then decode one by one as single characters.
      if (ok && ((need == 3 && v < 0x800) || (need == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
                 (v >= 0xD800 && v <= 0xDFFF))) {
        ok = false;
      }
      if (ok) {
        len = need;
        cp = v;
      }
    }
    // bytes points into the glob text, so that text must outlive the returned characters.
    out.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return out;
}

enum class Tok : uint8_t { Literal, Any, ZeroOrMore, RecursivePrefix, RecursiveSuffix, RecursiveZeroOrMore, Class, Alternates };

struct Token {
  Tok kind;
  std::string_view bytes;  // Literal
  bool negated = false;    // Class
  std::vector<std::pair<Char, Char>> ranges{};  // Class
  std::vector<std::vector<Token>> alternates{};  // Alternates
};

using Tokens = std::vector<Token>;

bool is_literal(const Token& t) { return t.kind == Tok::Literal; }

class Parser {
 public:
  Parser(std::string_view glob, GlobSyntax syntax) : glob_(glob), chars_(decode(glob)), syntax_(syntax) {}

  // Reads the characters once; inside {…} tokens go to the open alternative, and ',' starts a new
  // alternative only there, being a literal elsewhere.
  Result<Tokens, std::string> parse() {
    while (pos_ < chars_.size()) {
      const Char c = chars_[pos_++];
      std::optional<std::string> err;
      if (c.cp == '?') {
        push({Tok::Any, {}});
      } else if (c.cp == '*') {
        parse_star();
      } else if (c.cp == '[') {
        err = parse_class();
      } else if (c.cp == '{') {
        if (in_alternates_) return fail("nested alternate groups are not allowed");
        in_alternates_ = true;
        alternates_.clear();
        alternates_.emplace_back();
      } else if (c.cp == '}') {
        if (!in_alternates_) return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        in_alternates_ = false;
        Token t{Tok::Alternates, {}};
        t.alternates = std::move(alternates_);
        alternates_.clear();
        tokens_.push_back(std::move(t));
      } else if (c.cp == ',' && in_alternates_) {
        alternates_.emplace_back();
      } else if (c.cp == '\\') {
        if (pos_ >= chars_.size()) return fail("dangling '\\'");
        push({Tok::Literal, chars_[pos_++].bytes});
      } else {
        push({Tok::Literal, c.bytes});
      }
      if (err) return fail(*err);
    }
    if (in_alternates_) return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return std::move(tokens_);
  }

 private:
  Tokens& current() { return in_alternates_ ? alternates_.back() : tokens_; }
  void push(Token t) { current().push_back(std::move(t)); }

  Err<std::string> fail(std::string_view reason) const {
    return Err(std::string("error parsing glob '") + std::string(glob_) + "': " + std::string(reason));
  }

  std::optional<char32_t> peek() const {
    if (pos_ < chars_.size()) return chars_[pos_].cp;
    return std::nullopt;
  }

  // After the first "*".
  void parse_star() {
    // pos_ already points past the first '*', so pos_ - 2 is the character before it.
    const bool after_slash = pos_ >= 2 && chars_[pos_ - 2].cp == U'/';
    if (peek() != U'*') {
      push({Tok::ZeroOrMore, {}});
      return;
    }
    ++pos_;
    auto twice = [&] {
      push({Tok::ZeroOrMore, {}});
      push({Tok::ZeroOrMore, {}});
    };
    if (current().empty()) {
      // "**" at the start of the glob or of an alternative.
      if (peek() && *peek() != U'/') return twice();
      if (peek()) ++pos_;
      push({Tok::RecursivePrefix, {}});
      return;
    }
    if (!after_slash) return twice();
    bool suffix = false;
    if (!peek()) {
      suffix = true;
    } else if (in_alternates_ && (*peek() == U',' || *peek() == U'}')) {
      suffix = true;
    } else if (*peek() == U'/') {
      ++pos_;
    } else {
      return twice();
    }
    // The "/" before the "**" belongs to the recursive token now.
    Token last = std::move(current().back());
    current().pop_back();
    if (last.kind == Tok::RecursivePrefix || last.kind == Tok::RecursiveSuffix) {
      push(std::move(last));
    } else {
      push({suffix ? Tok::RecursiveSuffix : Tok::RecursiveZeroOrMore, {}});
    }
  }

  // After the "[".
  std::optional<std::string> parse_class() {
    // open indexes the character after '['; an unclosed class allowed by the syntax rewinds here
    // and emits '[' as a literal, so the rest is read as ordinary text.
    const size_t open = pos_;
    Token t{Tok::Class, {}};
    if (peek() == U'!' || peek() == U'^') {
      t.negated = true;
      ++pos_;
    }
    // first lets ']' or '-' right after the opening (or after '!'/'^') be a member; in_range means
    // a '-' still awaits its upper bound.
    bool first = true, in_range = false;
    auto extend = [&](const Char& c) -> std::optional<std::string> {
      auto& r = t.ranges.back();
      r.second = c;
      // Bounds are compared by scalar value: "[z-a]" fails.
      if (r.second.cp < r.first.cp) {
        return "invalid range; '" + std::string(r.first.bytes) + "' > '" + std::string(r.second.bytes) + "'";
      }
      return std::nullopt;
    };
    for (;;) {
      if (pos_ >= chars_.size()) {
        if (!syntax_.allow_unclosed_class) return "unclosed character class; missing ']'";
        pos_ = open;
        push({Tok::Literal, chars_[open - 1].bytes});
        return std::nullopt;
      }
      const Char c = chars_[pos_++];
      if (c.cp == ']' && !first) break;
      if (c.cp == '-' && !first) {
        if (in_range) {
          if (auto e = extend(c)) return e;
          in_range = false;
        } else {
          in_range = true;
        }
      } else if (in_range) {
        if (auto e = extend(c)) return e;
        in_range = false;
      } else {
        t.ranges.push_back({c, c});
      }
      first = false;
    }
    // A '-' just before ']', as in "[a-]", is a literal member.
    if (in_range) t.ranges.push_back({Char{'-', "-"}, Char{'-', "-"}});
    push(std::move(t));
    return std::nullopt;
  }

  std::string_view glob_;
  std::vector<Char> chars_;
  GlobSyntax syntax_;
  size_t pos_ = 0;
  Tokens tokens_;
  bool in_alternates_ = false;
  std::vector<Tokens> alternates_;
};

// Letters and digits are written as themselves and every other byte as \xHH, so no glob byte can
// act as RE2 syntax: '.' becomes \x2e.
void put_byte(std::string& re, unsigned char b) {
  static const char* hex = "0123456789abcdef";
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
    re.push_back(static_cast<char>(b));
  } else {
    re += "\\x";
    re.push_back(hex[b >> 4]);
    re.push_back(hex[b & 15]);
  }
}

void put_bytes(std::string& re, std::string_view bytes) {
  for (char b : bytes) put_byte(re, static_cast<unsigned char>(b));
}

// Any, ZeroOrMore and negated classes exclude '/', keeping them inside one component; only the
// recursive forms use .*, which crosses '/'.
void to_regex(const Tokens& tokens, std::string& re) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Tok::Literal: put_bytes(re, t.bytes); break;
      case Tok::Any: re += "[^/]"; break;
      case Tok::ZeroOrMore: re += "[^/]*"; break;
      case Tok::RecursivePrefix: re += "(?:/?|.*/)"; break;
      case Tok::RecursiveSuffix: re += "/.*"; break;
      case Tok::RecursiveZeroOrMore: re += "(?:/|/.*/)"; break;
      case Tok::Class:
        // Class members are written byte by byte, so a multi-byte member
        // stands for its bytes, like "?" does.
        re += t.negated ? "[^/" : "[";
        for (const auto& [lo, hi] : t.ranges) {
          put_bytes(re, lo.bytes);
          if (lo.bytes != hi.bytes) {
            re += "-";
            put_bytes(re, hi.bytes);
          }
        }
        re += "]";
        break;
      case Tok::Alternates:
        re += "(?:";
        for (size_t i = 0; i < t.alternates.size(); ++i) {
          if (i > 0) re += "|";
          to_regex(t.alternates[i], re);
        }
        re += ")";
        break;
    }
  }
}

// Tokens other than literals carry empty bytes and add nothing.
std::string literal_text(Tokens::const_iterator b, Tokens::const_iterator e) {
  std::string out;
  for (; b != e; ++b) out += b->bytes;
  return out;
}

}  // namespace

Result<GitGlob, std::string> GitGlob::parse(std::string_view glob, GlobSyntax syntax) {
  auto parsed = Parser(glob, syntax).parse();
  if (!parsed) return Err(std::move(parsed).error());
  const Tokens& tokens = *parsed;
  GitGlob g;
  g.source_ = std::string(glob);
  // A file name may hold a line feed: "." must cross it wherever the
  // expression is compiled, or such a path escapes "*" and "**".
  g.regex_ = "(?s)";
  if (tokens.size() == 1 && tokens[0].kind == Tok::RecursivePrefix) {
    g.regex_ += ".*";  // "**" alone matches everything
    return g;
  }
  to_regex(tokens, g.regex_);

  const bool all_literal = std::all_of(tokens.begin(), tokens.end(), is_literal);
  auto no_byte = [](const std::string& s, std::string_view bytes) { return s.find_first_of(bytes) == std::string::npos; };
  if (all_literal) {
    g.strategy_ = Strategy::Literal;
    g.literal_ = literal_text(tokens.begin(), tokens.end());
  } else if (tokens.size() >= 2 && tokens[0].kind == Tok::RecursivePrefix &&
             std::all_of(tokens.begin() + 1, tokens.end(), is_literal)) {
    std::string name = literal_text(tokens.begin() + 1, tokens.end());
    if (no_byte(name, "/")) {
      g.strategy_ = Strategy::Basename;
      g.literal_ = std::move(name);
    }
  } else if (tokens.size() >= 4 && tokens[0].kind == Tok::RecursivePrefix && tokens[1].kind == Tok::ZeroOrMore &&
             tokens[2].kind == Tok::Literal && tokens[2].bytes == "." &&
             std::all_of(tokens.begin() + 3, tokens.end(), is_literal)) {
    std::string ext = literal_text(tokens.begin() + 3, tokens.end());
    if (no_byte(ext, "/.")) {
      g.strategy_ = Strategy::Extension;
      g.literal_ = "." + ext;
    }
  }
  if (g.strategy_ == Strategy::Regex && tokens.size() >= 3 && tokens[0].kind == Tok::RecursivePrefix) {
    // "**/*lit" and "**/lit*": one wildcard at an end of the last component.
    const bool star_first = tokens[1].kind == Tok::ZeroOrMore;
    const bool star_last = tokens.back().kind == Tok::ZeroOrMore;
    if (star_first != star_last) {
      const auto b = tokens.begin() + (star_first ? 2 : 1);
      const auto e = tokens.end() - (star_last ? 1 : 0);
      std::string lit = literal_text(b, e);
      if (std::all_of(b, e, is_literal) && no_byte(lit, "/")) {
        g.strategy_ = star_first ? Strategy::Suffix : Strategy::Prefix;
        g.literal_ = std::move(lit);
      }
    }
  }
  return g;
}

// ---------------------------------------------------------------- sets

struct GlobSet::Impl {
  // Its own: Impl has linkage, and a member of a type of the unnamed
  // namespace would differ between two translation units that saw it
  // (-Wsubobject-linkage).
  struct ViewHash {
    using is_transparent = void;
    // Together with std::equal_to<>, this lets find take a string_view without building a
    // std::string.
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using IndexMap = std::unordered_map<std::string, std::vector<uint32_t>, ViewHash, std::equal_to<>>;

  IndexMap literal, basename, extension;
  std::vector<std::pair<std::string, uint32_t>> suffixes, prefixes;
  // Holds only the Regex-strategy globs and is created on the first of them.
  std::optional<RE2::Set> regexes;
  std::vector<uint32_t> regex_index;  // set position → glob index
};

GlobSet::GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

Result<GlobSet, std::string> GlobSet::build(const std::vector<GitGlob>& globs) {
  GlobSet set;
  set.impl_ = std::make_unique<Impl>();
  set.count_ = globs.size();
  Impl& im = *set.impl_;
  RE2::Options opts;
  // Latin-1 makes every byte one character to RE2, matching the byte-level expressions;
  // ANCHOR_BOTH below makes each expression cover the whole path.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  opts.set_max_mem(int64_t{256} << 20);
  for (size_t i = 0; i < globs.size(); ++i) {
    const GitGlob& g = globs[i];
    const auto idx = static_cast<uint32_t>(i);
    switch (g.strategy()) {
      // Every glob lands in exactly one store; globs with the same literal share a map entry
      // holding all their indices.
      case GitGlob::Strategy::Literal: im.literal[g.literal()].push_back(idx); break;
      case GitGlob::Strategy::Basename: im.basename[g.literal()].push_back(idx); break;
      case GitGlob::Strategy::Extension: im.extension[g.literal()].push_back(idx); break;
      case GitGlob::Strategy::Suffix: im.suffixes.emplace_back(g.literal(), idx); break;
      case GitGlob::Strategy::Prefix: im.prefixes.emplace_back(g.literal(), idx); break;
      case GitGlob::Strategy::Regex: {
        if (!im.regexes) im.regexes.emplace(opts, RE2::ANCHOR_BOTH);
        std::string error;
        if (im.regexes->Add(g.regex(), &error) < 0) {
          return Err("error parsing glob '" + g.source() + "': " + error);
        }
        im.regex_index.push_back(idx);
        break;
      }
    }
  }
  // RE2::Set must be compiled once, after every Add, before Match can be used.
  if (im.regexes && !im.regexes->Compile()) return Err(std::string("glob set too large to compile"));
  return set;
}

void GlobSet::matches(std::string_view path, std::vector<uint32_t>& out) const {
  // A default-constructed set has count_ 0 and no Impl, so this return keeps a null impl_ from
  // being dereferenced.
  if (count_ == 0) return;
  const size_t start = out.size();
  const Impl& im = *impl_;
  auto add = [&](const Impl::IndexMap& map, std::string_view key) {
    if (map.empty()) return;
    auto it = map.find(key);
    if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  add(im.literal, path);
  // For "src/a.tar.gz" the name is "a.tar.gz" and the extension key is ".gz".
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path ending in '/' has an empty name and skips both lookups; the suffix and prefix loops
  // still run on it.
  if (!name.empty()) {
    add(im.basename, name);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) add(im.extension, name.substr(dot));
  }
  for (const auto& [lit, idx] : im.suffixes) {
    if (name.size() >= lit.size() && name.substr(name.size() - lit.size()) == lit) out.push_back(idx);
  }
  for (const auto& [lit, idx] : im.prefixes) {
    if (name.substr(0, lit.size()) == lit) out.push_back(idx);
  }
  if (im.regexes) {
    // Reused per thread so repeated calls do not allocate; Match fills it with set positions,
    // which regex_index maps back to glob indices.
    thread_local std::vector<int> hits;
    hits.clear();
    if (im.regexes->Match(re2::StringPiece(path.data(), path.size()), &hits)) {
      for (int h : hits) out.push_back(im.regex_index[static_cast<size_t>(h)]);
    }
  }
  // Sorts only what this call appended; no index repeats, since every glob sits in a single store.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

}  // namespace zorv::search
