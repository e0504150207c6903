#include "search/regex_syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "search/unicode_sets.hpp"
#include "text/text.hpp"

namespace zorv::search {

namespace {

// The engine refuses counted repetitions above this, also as the product of
// nested ones; larger counts are written as several smaller ones.
constexpr uint64_t kEngineRepeatMax = 1000;
// The translated pattern may not grow beyond this (the compiled-program
// budget of the dialect is of the same order).
constexpr size_t kTranslatedSizeLimit = 100u << 20;

// Classes as large as the Unicode letters, counted a thousand times and
// more, make the engine's states too large for it to settle at a useful
// speed (and take seconds to compile): about two million of the engine's
// instructions.
constexpr uint64_t kMaxProgramWeight = 1'000'000;

struct SyntaxError {
  std::string message;
};

// Refused rather than run against a line it could only miss: the engine
// underneath matches UTF-8 text only.
constexpr const char* kInvalidUtf8 = "pattern can match invalid UTF-8";

struct Node {
  enum class Kind { Empty, Literal, Class, LineStart, LineEnd, LineEndCrlf, WordBoundary, NotWordBoundary, Group,
                    Concat, Alternation, Repeat };
  Kind kind = Kind::Empty;
  std::string literal;  // Literal: the UTF-8 bytes of one character
  CodeSet set;          // Class
  std::vector<Node> kids;
  uint32_t min = 0;
  uint32_t max = 0;
  bool unbounded = false;
  bool unicode = true;  // WordBoundary, NotWordBoundary: Unicode word characters
  // WordBoundary: which side of a word it asks for.
  enum class Side : uint8_t { Either, Start, End, StartHalf, EndHalf };
  Side side = Side::Either;

  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  // A copy would descend a level per level of the pattern.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The kids are let go through a worklist of their own, not a destructor
  // per level.
  ~Node() {
    if (kids.empty()) return;
    std::vector<Node> pending = std::move(kids);
    while (!pending.empty()) {
      Node n = std::move(pending.back());
      pending.pop_back();
      for (Node& k : n.kids) pending.push_back(std::move(k));
      n.kids.clear();
    }
  }
};

// Computes `value(node, values of its kids)` for every node of a tree, kids
// first, keeping its place on the heap: the walk takes no more stack however
// deep the pattern nests.
template <typename T, typename F>
T fold_tree(const Node& root, F value) {
  struct Frame {
    const Node* n;
    size_t next;  // its first kid not yet folded
    size_t base;  // where the values of its kids start
  };
  std::vector<Frame> frames{{&root, 0, 0}};
  std::vector<T> values;
  for (;;) {
    Frame& f = frames.back();
    if (f.next < f.n->kids.size()) {
      const Node* kid = &f.n->kids[f.next++];
      frames.push_back({kid, 0, values.size()});
      continue;
    }
    T v = value(*f.n, std::span<T>(values).subspan(f.base));
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(f.base), values.end());
    frames.pop_back();
    if (frames.empty()) return v;
    values.push_back(std::move(v));
  }
}

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
  bool swap_greed = false;
  bool unicode = true;
  bool ignore_whitespace = false;
  bool crlf = false;
};

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_hex(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(uint32_t c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_ascii_alnum(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

CodeSet ascii_class(std::string_view name, bool* ok) {
  *ok = true;
  auto r = [](uint32_t lo, uint32_t hi) { return CodeSet::of(lo, hi); };
  if (name == "alnum") return CodeSet::from({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}});
  if (name == "alpha") return CodeSet::from({{'A', 'Z'}, {'a', 'z'}});
  if (name == "ascii") return r(0, 0x7F);
  if (name == "blank") return CodeSet::from({{'\t', '\t'}, {' ', ' '}});
  if (name == "cntrl") return CodeSet::from({{0, 0x1F}, {0x7F, 0x7F}});
  if (name == "digit") return r('0', '9');
  if (name == "graph") return r('!', '~');
  if (name == "lower") return r('a', 'z');
  if (name == "print") return r(' ', '~');
  if (name == "punct") return CodeSet::from({{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}});
  if (name == "space") return CodeSet::from({{'\t', '\r'}, {' ', ' '}});
  if (name == "upper") return r('A', 'Z');
  if (name == "word") return CodeSet::from({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  if (name == "xdigit") return CodeSet::from({{'0', '9'}, {'A', 'F'}, {'a', 'f'}});
  *ok = false;
  return {};
}

// What an escape stands for.
struct Escape {
  enum class Kind { Char, Set, Assertion } kind = Kind::Char;
  uint32_t ch = 0;
  // Written as \xNN: a raw byte rather than a character when Unicode is
  // off.
  bool byte = false;
  CodeSet set;
  Node assertion;
};

class RegexParser {
 public:
  RegexParser(std::string_view pattern, bool ignore_case) : src_(pattern) {
    flags_.case_insensitive = ignore_case;
    decode();
  }

  Node parse() {
    std::vector<Level> levels(1);
    for (;;) {
      Level& level = levels.back();
      Sequence& seq = level.seq;
      skip_ignored();
      if (!at_end() && peek() != '|' && peek() != ')') {
        const uint32_t c = peek();
        if (c == '*' || c == '+' || c == '?' || c == '{') {
          repeat_last(seq);
        } else if (c == '(') {
          const size_t open = pos_;
          std::optional<Flags> inner = open_group();
          if (!inner) {
            seq.add(Node{}, 0, true);
            continue;
          }
          enter(open);
          Level next;
          next.open = open;
          next.outside = flags_;
          next.start = next.seq.start = pos_;
          flags_ = *inner;
          levels.push_back(std::move(next));
        } else {
          int h = 0;
          Node item = parse_atom(h);
          seq.add(std::move(item), h, false);
        }
        continue;
      }
      int h = 0;
      level.alts.push_back(finish_sequence(seq, h));
      level.alts_height = level.alts.size() == 1 ? h : std::max(level.alts_height, h);
      if (eat('|')) {
        seq = Sequence{};
        seq.start = pos_;
        continue;
      }
      Node inner = finish_alternation(level, h);
      if (levels.size() == 1) {
        if (pos_ < chars_.size()) fail("unopened group");  // a ")" without its "("
        return inner;
      }
      if (!eat(')')) fail_at(level.open, "unclosed group");
      flags_ = level.outside;
      leave();
      h += 1;
      check_height(h, level.open, *this);
      levels.pop_back();
      levels.back().seq.add(group_node(std::move(inner)), h, false);
    }
  }

 private:
  // ------------------------------------------------------------ input

  void decode() {
    // The pattern is a JSON string, so valid UTF-8; anything else is refused
    // rather than guessed at. An encoded surrogate among its literals would
    // match such bytes in a line, which no class matches.
    if (!text::is_valid_utf8(src_)) throw SyntaxError{"pattern is not valid UTF-8"};
    size_t i = 0;
    while (i < src_.size()) {
      auto b = static_cast<unsigned char>(src_[i]);
      uint32_t c = 0;
      int len = 0;
      if (b < 0x80) { c = b; len = 1; }
      else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
      else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
      else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
      else throw SyntaxError{"pattern is not valid UTF-8"};
      if (i + len > src_.size()) throw SyntaxError{"pattern is not valid UTF-8"};
      for (int k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(src_[i + k]);
        if ((cb & 0xC0) != 0x80) throw SyntaxError{"pattern is not valid UTF-8"};
        c = (c << 6) | (cb & 0x3F);
      }
      chars_.push_back(c);
      i += len;
    }
  }

  bool at_end() const { return pos_ >= chars_.size(); }
  uint32_t peek(size_t ahead = 0) const { return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : 0; }
  bool has(size_t ahead = 0) const { return pos_ + ahead < chars_.size(); }
  uint32_t next() { return chars_[pos_++]; }
  bool eat(uint32_t c) {
    if (has() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  [[noreturn]] void fail(const std::string& what) const { fail_at(pos_, what); }
  [[noreturn]] void fail_at(size_t at, const std::string& what) const {
    throw SyntaxError{what + " at position " + std::to_string(at)};
  }

  // In (?x) mode blanks and "#" comments between items are ignored.
  void skip_ignored() {
    if (!flags_.ignore_whitespace) return;
    while (has()) {
      if (is_space(peek())) {
        ++pos_;
      } else if (peek() == '#') {
        while (has() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // The nesting limit, as the message names it.
  [[noreturn]] void fail_nesting(size_t at) const {
    fail_at(at, "exceed the maximum number of nested parentheses/brackets (" + std::to_string(kRegexNestLimit) + ")");
  }

  static void check_height(int height, size_t at, const RegexParser& p) {
    if (height > kRegexNestLimit) p.fail_nesting(at);
  }

  // Groups and brackets open at once. Each adds at least one level to the
  // height of everything around it, so the one beyond the limit is refused
  // where it opens: a deeper pattern is invalid whatever follows, and the
  // parse never holds more of them than the limit.
  void enter(size_t at) {
    if (++open_ > kRegexNestLimit) fail_nesting(at);
  }
  void leave() { --open_; }

  // ------------------------------------------------------------ structure

  // The parse keeps the groups it is inside on a stack of its own rather
  // than calling itself per group. Heights are measured as each part ends:
  // a repetition, a concatenation or an alternation of several parts and a
  // group are each one level above what they hold.

  // A concatenation being read.
  struct Sequence {
    size_t start = 0;
    std::vector<Node> items;
    std::vector<int> heights;
    // Items that cannot be repeated: a flag group such as "(?i)".
    std::vector<bool> bare_flags;

    void add(Node item, int height, bool flags_only) {
      items.push_back(std::move(item));
      heights.push_back(height);
      bare_flags.push_back(flags_only);
    }
  };

  // A group being read, or the whole pattern.
  struct Level {
    size_t open = 0;  // its "("
    Flags outside;    // restored at its end
    size_t start = 0; // where its alternation begins
    std::vector<Node> alts;
    int alts_height = 0;
    Sequence seq;
  };

  // A repetition operator applies to the item before it.
  void repeat_last(Sequence& seq) {
    const uint32_t c = peek();
    if (seq.items.empty() || seq.bare_flags.back()) fail("repetition operator missing expression");
    size_t op_at = pos_;
    Node rep;
    rep.kind = Node::Kind::Repeat;
    if (c == '{') {
      parse_counted(rep);
    } else {
      ++pos_;
      rep.min = c == '+' ? 1 : 0;
      rep.max = c == '?' ? 1 : 0;
      rep.unbounded = c != '?';
    }
    eat('?');  // laziness changes no line's verdict
    rep.kids.push_back(std::move(seq.items.back()));
    seq.items.back() = std::move(rep);
    seq.heights.back() += 1;
    check_height(seq.heights.back(), op_at, *this);
  }

  Node finish_sequence(Sequence& seq, int& height) {
    if (seq.items.empty()) {
      height = 0;
      return Node{};
    }
    if (seq.items.size() == 1) {
      height = seq.heights[0];
      return std::move(seq.items[0]);
    }
    height = *std::max_element(seq.heights.begin(), seq.heights.end()) + 1;
    check_height(height, seq.start, *this);
    Node n;
    n.kind = Node::Kind::Concat;
    n.kids = std::move(seq.items);
    return n;
  }

  Node finish_alternation(Level& level, int& height) {
    if (level.alts.size() == 1) {
      height = level.alts_height;
      return std::move(level.alts[0]);
    }
    height = level.alts_height + 1;
    check_height(height, level.start, *this);
    Node n;
    n.kind = Node::Kind::Alternation;
    n.kids = std::move(level.alts);
    return n;
  }

  // White space around a count is allowed whatever the flags, as in
  // "a{ 2 }".
  void skip_blanks() {
    while (has() && unicode_space().contains(peek())) ++pos_;
  }

  uint32_t parse_decimal() {
    skip_blanks();
    size_t start = pos_;
    uint64_t v = 0;
    while (has() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (next() - '0');
      if (v > UINT32_MAX) fail_at(start, "decimal literal invalid");
    }
    if (pos_ == start) fail_at(start, "repetition quantifier expects a valid decimal");
    skip_blanks();
    return static_cast<uint32_t>(v);
  }

  void parse_counted(Node& rep) {
    size_t start = pos_;
    ++pos_;  // "{"
    skip_ignored();
    if (at_end()) fail_at(start, "unclosed counted repetition");
    rep.min = parse_decimal();
    rep.max = rep.min;
    if (eat(',')) {
      skip_ignored();
      if (has() && peek() == '}') {
        rep.unbounded = true;
      } else {
        if (at_end()) fail_at(start, "unclosed counted repetition");
        rep.max = parse_decimal();
      }
    }
    if (at_end() || !eat('}')) fail_at(start, "unclosed counted repetition");
    if (!rep.unbounded && rep.min > rep.max) fail_at(start, "invalid repetition count range, the start must be <= the end");
  }

  // An item other than a group.
  Node parse_atom(int& height) {
    height = 0;
    uint32_t c = peek();
    switch (c) {
      case '[': {
        size_t start = pos_;
        int h = 0;
        CodeSet set = parse_class(h);
        height = h;
        check_height(height, start, *this);
        return class_node(std::move(set));
      }
      case '.': {
        // Without Unicode, "." is any byte, which the engine underneath
        // cannot match outside of UTF-8.
        if (!flags_.unicode) throw SyntaxError{kInvalidUtf8};
        ++pos_;
        CodeSet any = CodeSet::of(0, kMaxCodePoint);
        if (!flags_.dot_matches_new_line && flags_.crlf) any.remove('\r', '\r');
        return class_node(std::move(any));
      }
      case '^': {
        ++pos_;
        Node n;
        n.kind = Node::Kind::LineStart;
        return n;
      }
      case '$': {
        ++pos_;
        Node n;
        n.kind = flags_.crlf ? Node::Kind::LineEndCrlf : Node::Kind::LineEnd;
        return n;
      }
      case '\\': {
        Escape e = parse_escape(false);
        if (e.kind == Escape::Kind::Assertion) return std::move(e.assertion);
        if (e.kind == Escape::Kind::Set) return class_node(std::move(e.set));
        return char_node(e.ch, e.byte);
      }
      default:
        ++pos_;
        return char_node(c, false);
    }
  }

  // ------------------------------------------------------------ groups

  // After "(": the flags its body is read under; none for a bare flag
  // group such as "(?i)", whose flags then hold up to the end of the group
  // that holds it.
  std::optional<Flags> open_group() {
    size_t open = pos_;
    ++pos_;  // "("
    if (eat('?')) {
      if (at_end()) fail_at(open, "unclosed group");
      uint32_t c = peek();
      if (c == '=' || c == '!') fail_at(open, "look-around, including look-ahead and look-behind, is not supported");
      if (c == '<' && (peek(1) == '=' || peek(1) == '!'))
        fail_at(open, "look-around, including look-ahead and look-behind, is not supported");
      if (c == 'P' && peek(1) == '<') {
        pos_ += 2;
        parse_group_name(open);
      } else if (c == '<') {
        ++pos_;
        parse_group_name(open);
      } else {
        Flags changed = parse_flags();
        if (eat(')')) {
          flags_ = changed;
          return std::nullopt;
        }
        if (!eat(':')) fail("unrecognized flag");
        return changed;
      }
    }
    return flags_;
  }

  void parse_group_name(size_t open) {
    size_t start = pos_;
    std::string name;
    while (has() && peek() != '>') {
      uint32_t c = next();
      static const CodeSet& alphabetic = *new CodeSet(*unicode_property("Alphabetic", std::nullopt).set);
      const bool first = name.empty();
      const bool letter = c == '_' || alphabetic.contains(c) ||
                          (!first && ((c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'));
      if (!letter) fail_at(pos_ - 1, "invalid capture group character");
      append_utf8(name, c);
    }
    if (at_end()) fail_at(open, "unclosed capture group name");
    if (name.empty()) fail_at(start, "empty capture group name");
    ++pos_;  // ">"
    if (!names_.insert(name).second) fail_at(start, "duplicate capture group name");
  }

  Flags parse_flags() {
    Flags f = flags_;
    bool negate = false;
    bool any = false;
    bool after_dash = false;
    std::set<uint32_t> seen;
    while (has() && peek() != ')' && peek() != ':') {
      uint32_t c = next();
      if (c == '-') {
        if (negate) fail_at(pos_ - 1, "flag negation operator repeated");
        negate = true;
        after_dash = false;
        continue;
      }
      if (!seen.insert(c).second) fail_at(pos_ - 1, "duplicate flag");
      bool v = !negate;
      switch (c) {
        case 'i': f.case_insensitive = v; break;
        case 'm': f.multi_line = v; break;
        case 's': f.dot_matches_new_line = v; break;
        case 'U': f.swap_greed = v; break;
        case 'u': f.unicode = v; break;
        case 'x': f.ignore_whitespace = v; break;
        case 'R': f.crlf = v; break;
        default: fail_at(pos_ - 1, "unrecognized flag");
      }
      any = true;
      after_dash = negate;
    }
    if (at_end()) fail_at(pos_, "expected flag but got end of regex");
    if (negate && !after_dash) fail_at(pos_, "dangling flag negation operator");
    // "(?:" is a plain non-capturing group; "(?)" is read as a repetition
    // operator with nothing to repeat.
    if (!any && !negate && peek() == ':') return f;
    if (!any) fail_at(pos_, "repetition operator missing expression");
    return f;
  }

  // ------------------------------------------------------------ escapes

  // The value of a hexadecimal escape; `braced` tells whether it was
  // written as \x{...}.
  uint32_t parse_hex(size_t start, int digits, bool& braced) {
    braced = eat('{');
    if (braced) {
      size_t open = pos_;
      uint64_t v = 0;
      while (has() && peek() != '}') {
        uint32_t c = next();
        if (flags_.ignore_whitespace && is_space(c)) continue;
        if (!is_hex(c)) fail_at(pos_ - 1, "invalid hexadecimal digit");
        v = v * 16 + hex_value(c);
        if (v > kMaxCodePoint) fail_at(start, "hexadecimal literal is not a Unicode scalar value");
      }
      if (at_end()) fail_at(start, "incomplete escape sequence, reached end of pattern prematurely");
      if (pos_ == open) fail_at(start, "hexadecimal literal empty");
      ++pos_;
      if (v >= 0xD800 && v <= 0xDFFF) fail_at(start, "hexadecimal literal is not a Unicode scalar value");
      return static_cast<uint32_t>(v);
    }
    uint64_t v = 0;
    for (int k = 0; k < digits; ++k) {
      if (!has()) fail_at(start, "incomplete escape sequence, reached end of pattern prematurely");
      uint32_t c = next();
      if (!is_hex(c)) fail_at(pos_ - 1, "invalid hexadecimal digit");
      v = v * 16 + hex_value(c);
    }
    if (v > kMaxCodePoint || (v >= 0xD800 && v <= 0xDFFF)) fail_at(start, "hexadecimal literal is not a Unicode scalar value");
    return static_cast<uint32_t>(v);
  }

  CodeSet parse_property(size_t start, bool negated) {
    if (!flags_.unicode) fail_at(start, "Unicode not allowed here");
    std::string name;
    std::optional<std::string> value;
    if (eat('{')) {
      std::string body;
      while (has() && peek() != '}') append_utf8(body, next());
      if (at_end()) fail_at(start, "incomplete escape sequence, reached end of pattern prematurely");
      ++pos_;
      if (!body.empty() && body[0] == '^') {
        negated = !negated;
        body.erase(0, 1);
      }
      auto ne = body.find("!=");
      auto eq = body.find_first_of("=:");
      if (ne != std::string::npos && ne <= eq) {
        name = body.substr(0, ne);
        value = body.substr(ne + 2);
        negated = !negated;
      } else if (eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
      } else {
        name = body;
      }
    } else {
      if (at_end()) fail_at(start, "incomplete escape sequence, reached end of pattern prematurely");
      append_utf8(name, next());
    }
    auto found = unicode_property(name, value);
    if (!found.set) fail_at(start, found.error);
    // Folded before it is negated: (?i)\P{Lu} leaves out "ж" as well.
    CodeSet set = fold(std::move(*found.set));
    return negated ? set.complement() : set;
  }

  Escape parse_escape(bool in_class) {
    size_t start = pos_;
    ++pos_;  // "\"
    if (at_end()) fail_at(start, "incomplete escape sequence, reached end of pattern prematurely");
    uint32_t c = next();
    Escape e;
    // `e` itself, to be returned (or finished first).
    auto set = [&](CodeSet s) -> Escape&& {
      e.kind = Escape::Kind::Set;
      e.set = std::move(s);
      return std::move(e);
    };
    auto assertion = [&](Node::Kind k) -> Escape&& {
      if (in_class) fail_at(start, "invalid escape sequence found in character class");
      e.kind = Escape::Kind::Assertion;
      e.assertion.kind = k;
      e.assertion.unicode = flags_.unicode;
      return std::move(e);
    };
    switch (c) {
      case 'a': e.ch = 0x07; return e;
      case 'f': e.ch = 0x0C; return e;
      case 't': e.ch = '\t'; return e;
      case 'n': e.ch = '\n'; return e;
      case 'r': e.ch = '\r'; return e;
      case 'v': e.ch = 0x0B; return e;
      case 'x': {
        bool braced = false;
        e.ch = parse_hex(start, 2, braced);
        e.byte = !braced;
        return e;
      }
      case 'u':
      case 'U': {
        bool braced = false;
        e.ch = parse_hex(start, c == 'u' ? 4 : 8, braced);
        return e;
      }
      case 'd': return set(digit());
      case 'D': return set(negated_perl(digit()));
      case 's': return set(space());
      case 'S': return set(negated_perl(space()));
      case 'w': return set(word());
      case 'W': return set(negated_perl(word()));
      case 'p': return set(parse_property(start, false));
      case 'P': return set(parse_property(start, true));
      case 'A': return assertion(Node::Kind::LineStart);
      case 'z': return assertion(Node::Kind::LineEnd);
      case 'b':
        // "\b{2}" stays a repeated boundary.
        if (!in_class && has() && peek() == '{' && !(peek(1) >= '0' && peek(1) <= '9') && !is_space(peek(1))) {
          size_t open = pos_;
          std::string kind;
          ++pos_;
          while (has() && peek() != '}') append_utf8(kind, next());
          Node::Side side = Node::Side::Either;
          if (kind == "start") side = Node::Side::Start;
          else if (kind == "end") side = Node::Side::End;
          else if (kind == "start-half") side = Node::Side::StartHalf;
          else if (kind == "end-half") side = Node::Side::EndHalf;
          if (at_end() || side == Node::Side::Either) {
            pos_ = open;
            fail_at(start, "unrecognized word boundary assertion");
          }
          ++pos_;
          assertion(Node::Kind::WordBoundary);
          e.assertion.side = side;
          return e;
        }
        return assertion(Node::Kind::WordBoundary);
      case 'B': return assertion(Node::Kind::NotWordBoundary);
      case '<':
      case '>':
        assertion(Node::Kind::WordBoundary);
        e.assertion.side = c == '<' ? Node::Side::Start : Node::Side::End;
        return e;
      default: break;
    }
    if (c >= '0' && c <= '9') fail_at(start, "backreferences are not supported");
    if (c < 0x80 && !is_ascii_alnum(c) && c != ' ' && c > 0x20 && c != 0x7F) {
      e.ch = c;  // an escaped punctuation character is itself
      return e;
    }
    if (c == ' ' && flags_.ignore_whitespace) {
      e.ch = c;
      return e;
    }
    fail_at(start, "unrecognized escape sequence");
  }

  CodeSet digit() const {
    return flags_.unicode ? unicode_digit() : CodeSet::of('0', '9');
  }
  CodeSet space() const {
    return flags_.unicode ? unicode_space() : CodeSet::from({{'\t', '\r'}, {' ', ' '}});
  }
  CodeSet word() const {
    return flags_.unicode ? unicode_word() : CodeSet::from({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  }
  // \D, \S, \W: without Unicode every byte outside the class, which the
  // engine underneath cannot match outside of UTF-8.
  CodeSet negated_perl(const CodeSet& s) const {
    if (!flags_.unicode) throw SyntaxError{kInvalidUtf8};
    return s.complement();
  }

  // ------------------------------------------------------------ classes

  CodeSet fold(CodeSet s) const {
    if (!flags_.case_insensitive) return s;
    return flags_.unicode ? s.case_folded() : s.ascii_case_folded();
  }

  // "[...]": items form unions, unions are joined by "&&", "--" and "~~"
  // (left to right, all of the same precedence); each bracket folds its
  // result when case-insensitive and then negates it. Without Unicode a
  // class is a set of bytes, negated among the bytes, and may hold nothing
  // beyond ASCII. Brackets inside brackets are kept on a stack of their
  // own, like groups. A union of several items is one level above its
  // items, each operator one more, and a bracket one above what it holds.
  CodeSet parse_class(int& height) {
    struct Bracket {
      size_t open = 0;
      bool negated = false;
      CodeSet acc;      // the unions before the current one, joined
      int depth = 0;
      uint32_t op = 0;  // the operator before the current union; 0 for the first
      CodeSet items;    // the union being read
      int count = 0;
      int max_h = 0;
    };
    std::vector<Bracket> brackets;
    auto open_bracket = [&] {
      Bracket b;
      b.open = pos_;
      enter(pos_);
      ++pos_;  // "["
      skip_class_ignored();
      b.negated = eat('^');
      skip_class_ignored();
      // Any "-" at the very start is literal, and so is a "]" right after
      // "[" or "[^".
      while (has() && peek() == '-') {
        ++pos_;
        skip_class_ignored();
        b.items.add('-', '-');
        ++b.count;
      }
      if (b.count == 0 && has() && peek() == ']') {
        ++pos_;
        b.items.add(']', ']');
        ++b.count;
      }
      brackets.push_back(std::move(b));
    };
    open_bracket();
    for (;;) {
      Bracket& b = brackets.back();
      skip_class_ignored();
      if (at_end()) fail_at(b.open, "unclosed character class");
      if (peek() != ']' && !at_class_operator()) {
        if (peek() != '[') {
          add_member(b.items);
        } else if (std::optional<CodeSet> named = posix_class()) {
          b.items.add(*named);
        } else {
          open_bracket();
          continue;
        }
        ++b.count;
        continue;
      }
      // The union ends, at an operator or at "]".
      const int union_h = b.max_h + (b.count > 1 ? 1 : 0);
      if (b.op == 0) {
        b.acc = std::move(b.items);
        b.depth = union_h;
      } else {
        CodeSet lhs = fold(std::move(b.acc));
        CodeSet rhs = fold(std::move(b.items));
        if (b.op == '&') b.acc = lhs.intersect(rhs);
        else if (b.op == '-') b.acc = lhs.minus(rhs);
        else b.acc = lhs.symmetric_difference(rhs);
        b.depth = std::max(b.depth, union_h) + 1;
      }
      if (peek() != ']') {
        b.op = next();
        ++pos_;  // the operator's second character
        b.items = CodeSet{};
        b.count = 0;
        b.max_h = 0;
        continue;
      }
      ++pos_;  // "]"
      const int h = b.depth + 1;
      CodeSet set = fold(std::move(b.acc));
      if (b.negated) set = negate(set);
      if (!flags_.unicode && !set.empty() && set.ranges().back().second > 0x7F) throw SyntaxError{kInvalidUtf8};
      leave();
      brackets.pop_back();
      if (brackets.empty()) {
        height = h;
        return set;
      }
      Bracket& outer = brackets.back();
      outer.items.add(set);
      outer.max_h = std::max(outer.max_h, h);
      ++outer.count;
    }
  }

  CodeSet negate(const CodeSet& s) const { return flags_.unicode ? s.complement() : CodeSet::of(0, 0xFF).minus(s); }

  // The first significant position at or after `at`: blanks and comments
  // are skipped in (?x) mode.
  size_t significant(size_t at) const {
    while (flags_.ignore_whitespace && at < chars_.size()) {
      if (is_space(chars_[at])) {
        ++at;
      } else if (chars_[at] == '#') {
        while (at < chars_.size() && chars_[at] != '\n') ++at;
      } else {
        break;
      }
    }
    return at;
  }

  bool at_class_operator() const {
    if (!has(1)) return false;
    uint32_t a = peek(), b = peek(1);
    return (a == '&' && b == '&') || (a == '-' && b == '-') || (a == '~' && b == '~');
  }

  void skip_class_ignored() { pos_ = significant(pos_); }

  // "[:name:]" or "[:^name:]" at the current "["; none, with nothing
  // read, when no class of that name follows: the "[" then opens a nested
  // class.
  std::optional<CodeSet> posix_class() {
    const size_t at = pos_;
    if (peek(1) != ':') return std::nullopt;
    pos_ += 2;
    bool neg = eat('^');
    std::string name;
    while (has() && peek() >= 'a' && peek() <= 'z') name += static_cast<char>(next());
    bool ok = false;
    CodeSet s = ascii_class(name, &ok);
    if (ok && eat(':') && eat(']')) {
      s = fold(std::move(s));
      return neg ? negate(s) : s;
    }
    pos_ = at;
    return std::nullopt;
  }

  // A literal or an escape inside a class, where "[" (as the end of a
  // range) is itself.
  struct ClassItem {
    bool is_char = false;
    uint32_t ch = 0;
    bool byte = false;
    CodeSet set;
  };

  ClassItem parse_class_item() {
    ClassItem item;
    const size_t at = pos_;
    uint32_t c = peek();
    if (c == '\\') {
      Escape e = parse_escape(true);
      if (e.kind == Escape::Kind::Set) {
        item.set = std::move(e.set);
        return item;
      }
      item.is_char = true;
      item.ch = e.ch;
      item.byte = e.byte;
    } else {
      ++pos_;
      item.is_char = true;
      item.ch = c;
    }
    if (!flags_.unicode && !item.byte && item.ch > 0x7F) fail_at(at, "Unicode not allowed here");
    return item;
  }

  // A literal, an escape or a range, added to `acc`.
  void add_member(CodeSet& acc) {
    const size_t at = pos_;
    ClassItem lo = parse_class_item();
    skip_class_ignored();
    // A "-" after a literal or an escape starts a range, unless "]" or
    // another "-" follows it.
    const size_t after = significant(pos_ + 1);
    if (has() && peek() == '-' && after < chars_.size() && chars_[after] != ']' && chars_[after] != '-') {
      if (!lo.is_char) fail_at(at, "invalid range boundary, must be a literal");
      pos_ = after;
      const size_t hi_at = pos_;
      ClassItem hi = parse_class_item();
      if (!hi.is_char) fail_at(hi_at, "invalid range boundary, must be a literal");
      if (hi.ch < lo.ch) fail_at(at, "invalid character class range, the start must be <= the end");
      check_byte(lo);
      check_byte(hi);
      acc.add(lo.ch, hi.ch);
      return;
    }
    if (lo.is_char) {
      check_byte(lo);
      acc.add(lo.ch, lo.ch);
    } else {
      acc.add(lo.set);
    }
  }

  // Without Unicode, \xNN above 0x7F names a raw byte, which the engine
  // underneath cannot match outside of UTF-8.
  void check_byte(const ClassItem& item) const {
    if (!flags_.unicode && item.byte && item.ch > 0x7F) throw SyntaxError{kInvalidUtf8};
  }

  // ------------------------------------------------------------ nodes

  Node class_node(CodeSet set) {
    set.remove('\n', '\n');  // no match spans a line break
    // Surrogates are no characters. Left in, a class reaching from U+0080
    // to U+10FFFF is one the engine compiles loosely, also matching encoded
    // surrogates, overlong forms and sequences past U+10FFFF.
    set.remove(0xD800, 0xDFFF);
    Node n;
    n.kind = Node::Kind::Class;
    n.set = std::move(set);
    return n;
  }

  Node char_node(uint32_t c, bool byte) {
    if (!flags_.unicode && byte && c > 0x7F) throw SyntaxError{kInvalidUtf8};
    if (c == '\n') return class_node(CodeSet{});
    if (flags_.case_insensitive) {
      CodeSet s = fold(CodeSet::of(c, c));
      if (s.ranges().size() != 1 || s.ranges()[0].first != s.ranges()[0].second) return class_node(std::move(s));
    }
    Node n;
    n.kind = Node::Kind::Literal;
    append_utf8(n.literal, c);
    return n;
  }

  static Node group_node(Node inner) {
    Node n;
    n.kind = Node::Kind::Group;
    n.kids.push_back(std::move(inner));
    return n;
  }

  std::string_view src_;
  std::vector<uint32_t> chars_;
  size_t pos_ = 0;
  Flags flags_;
  std::set<std::string> names_;
  int open_ = 0;  // groups and brackets open at once
};

// ------------------------------------------------------------ emission

void emit_code_point(std::string& out, uint32_t c) {
  if (c < 0x80 && is_ascii_alnum(c)) {
    out += static_cast<char>(c);
  } else if (c >= 0x80) {
    append_utf8(out, c);
  } else {
    char buf[16];
    snprintf(buf, sizeof buf, "\\x{%X}", c);
    out += buf;
  }
}

void emit_class(std::string& out, const CodeSet& set) {
  const auto& rs = set.ranges();
  if (rs.empty()) {
    out += "[^\\x{0}-\\x{10FFFF}]";
    return;
  }
  if (rs.size() == 1 && rs[0].first == rs[0].second) {
    emit_code_point(out, rs[0].first);
    return;
  }
  // Whichever of the set and its complement is shorter to write.
  CodeSet comp = set.complement();
  bool negate = comp.ranges().size() < rs.size();
  const auto& write = negate ? comp.ranges() : rs;
  out += negate ? "[^" : "[";
  for (const auto& [lo, hi] : write) {
    emit_code_point(out, lo);
    if (hi != lo) {
      out += '-';
      emit_code_point(out, hi);
    }
  }
  out += ']';
}

// A rough size of the compiled program, in instructions, saturating.
uint64_t program_weight(const Node& root) {
  static constexpr uint64_t cap = uint64_t{1} << 40;
  return fold_tree<uint64_t>(root, [](const Node& n, std::span<uint64_t> kids) -> uint64_t {
    switch (n.kind) {
      case Node::Kind::Literal: return n.literal.size();
      case Node::Kind::Class: return std::max<uint64_t>(1, n.set.ranges().size());
      case Node::Kind::Group: return kids[0] + 1;
      case Node::Kind::Concat:
      case Node::Kind::Alternation: {
        uint64_t w = 1;
        for (uint64_t k : kids) w = std::min(cap, w + k);
        return w;
      }
      case Node::Kind::Repeat: {
        uint64_t copies = std::max<uint64_t>(1, n.unbounded ? uint64_t{n.min} + 1 : n.max);
        return kids[0] > cap / copies ? cap : kids[0] * copies + 1;
      }
      default: return 1;
    }
  });
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kUnboundedMatch - b ? kUnboundedMatch : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kUnboundedMatch / b ? kUnboundedMatch : a * b; }

uint64_t utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// How much of a line a pattern can cover: the characters it spells out with
// its counted repetitions unrolled, and the most bytes one match spans.
struct Extent {
  uint64_t positions = 0;
  uint64_t bytes = 0;
};

Extent extent(const Node& root) {
  return fold_tree<Extent>(root, [](const Node& n, std::span<Extent> kids) -> Extent {
    switch (n.kind) {
      case Node::Kind::Literal: {
        uint64_t chars = 0;
        for (char c : n.literal) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        return {chars, n.literal.size()};
      }
      case Node::Kind::Class: {
        uint64_t most = 0;
        for (const auto& r : n.set.ranges()) most = std::max(most, utf8_length(r.second));
        return {1, most};
      }
      case Node::Kind::Group: return kids[0];
      case Node::Kind::Concat:
      case Node::Kind::Alternation: {
        // A set of alternatives counts as its largest.
        const bool sum = n.kind == Node::Kind::Concat;
        Extent e;
        for (const Extent& x : kids) {
          e.positions = sum ? saturating_add(e.positions, x.positions) : std::max(e.positions, x.positions);
          e.bytes = sum ? saturating_add(e.bytes, x.bytes) : std::max(e.bytes, x.bytes);
        }
        return e;
      }
      case Node::Kind::Repeat: {
        const Extent& kid = kids[0];
        if (n.unbounded) {
          return {saturating_mul(kid.positions, std::max<uint64_t>(n.min, 1)), kid.bytes == 0 ? 0 : kUnboundedMatch};
        }
        return {saturating_mul(kid.positions, n.max), saturating_mul(kid.bytes, n.max)};
      }
      default: return {};
    }
  });
}

// How far a window of a long line must reach for no line holding a match
// to be missed: the most bytes a match spans, except that a repetition
// without an upper bound at either end of the pattern counts at its least.
// Whatever more it takes, the shorter match lies within the longer one, so
// the line holds a match either way.
uint64_t window_reach(const Node& root) {
  auto edge = [](const Node& n) {
    if (n.kind == Node::Kind::Repeat && n.unbounded) return saturating_mul(extent(n.kids[0]).bytes, n.min);
    return extent(n).bytes;
  };
  if (root.kind != Node::Kind::Concat || root.kids.empty()) return edge(root);
  uint64_t b = 0;
  for (size_t i = 0; i < root.kids.size(); ++i) {
    const bool at_edge = i == 0 || i + 1 == root.kids.size();
    b = saturating_add(b, at_edge ? edge(root.kids[i]) : extent(root.kids[i]).bytes);
  }
  return b;
}

class Emitter {
 public:
  // `relaxed`: Unicode word boundaries are left out.
  explicit Emitter(bool relaxed = false) : relaxed_(relaxed) {}

  // The nodes open on the way down are kept on a stack of their own. Each
  // written node yields the product of the counted repetitions nested in
  // what it wrote, as the engine computes it to enforce its limit; the node
  // holding it keeps the largest of its kids'.
  std::string emit(const Node& root) {
    if (program_weight(root) * 16 > kTranslatedSizeLimit) throw SyntaxError{"compiled regex exceeds size limit"};
    // A repetition writes what it repeats into a text of its own first, as
    // it may write it several times: the last text is where nodes go.
    std::vector<std::string> texts{"(?m)"};
    struct Open {
      const Node* n;
      size_t next;       // its first kid not yet written
      uint64_t product;  // the largest of its kids' so far
    };
    std::vector<Open> open;
    const Node* entering = &root;
    for (;;) {
      uint64_t product = 1;  // of the node just written
      if (entering != nullptr) {
        const Node& n = *entering;
        entering = nullptr;
        std::string& out = texts.back();
        if (out.size() > kTranslatedSizeLimit) throw SyntaxError{"compiled regex exceeds size limit"};
        bool leaf = false;
        switch (n.kind) {
          case Node::Kind::Group:
          case Node::Kind::Alternation: out += "(?:"; break;
          case Node::Kind::Repeat: texts.emplace_back("(?:"); break;
          case Node::Kind::Concat: break;
          default:
            product = emit_leaf(n, out);
            leaf = true;
        }
        if (!leaf) {
          open.push_back({&n, 0, 1});
          continue;
        }
      } else {
        Open& o = open.back();
        const Node& n = *o.n;
        if (o.next < n.kids.size()) {
          if (o.next > 0 && n.kind == Node::Kind::Alternation) texts.back() += '|';
          entering = &n.kids[o.next++];
          continue;
        }
        product = o.product;
        if (n.kind == Node::Kind::Group || n.kind == Node::Kind::Alternation) {
          texts.back() += ')';
        } else if (n.kind == Node::Kind::Repeat) {
          std::string kid = std::move(texts.back());
          texts.pop_back();
          kid += ')';
          product = emit_repeat(n, kid, product, texts.back());
        }
        open.pop_back();
      }
      if (open.empty()) return std::move(texts[0]);
      open.back().product = std::max(open.back().product, product);
    }
  }

 private:
  // A node without kids.
  uint64_t emit_leaf(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Empty: out += "(?:)"; return 1;
      case Node::Kind::Literal:
        for (size_t i = 0; i < n.literal.size();) {
          auto b = static_cast<unsigned char>(n.literal[i]);
          size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
          if (len == 1) emit_code_point(out, b);
          else out.append(n.literal, i, len);
          i += len;
        }
        return 1;
      case Node::Kind::Class: emit_class(out, n.set); return 1;
      case Node::Kind::LineStart: out += "^"; return 1;
      case Node::Kind::LineEnd: out += "$"; return 1;
      case Node::Kind::LineEndCrlf: out += "(?:\\r?$)"; return 1;
      // The engine's boundaries know only ASCII word characters, so they
      // are exact on lines of ASCII alone; other lines go to the verifier.
      case Node::Kind::WordBoundary:
        // The halves are no boundary at all: the verifier decides them.
        if (n.side == Node::Side::StartHalf || n.side == Node::Side::EndHalf) out += "(?:)";
        else out += relaxed_ && n.unicode ? "(?:)" : "\\b";
        return 1;
      case Node::Kind::NotWordBoundary: out += relaxed_ && n.unicode ? "(?:)" : "\\B"; return 1;
      default: return 1;
    }
  }

  // `kid`: what the repetition repeats, written, and its product `p`.
  uint64_t emit_repeat(const Node& n, const std::string& kid, uint64_t p, std::string& out) {
    if (n.unbounded && n.min <= 1) {
      out += kid;
      out += n.min == 0 ? "*" : "+";
      return p;
    }
    if (!n.unbounded && n.min == 0 && n.max == 1) {
      out += kid;
      out += '?';
      return p;
    }
    uint64_t top = n.unbounded ? n.min : n.max;
    if (top * p <= kEngineRepeatMax) {
      out += kid;
      out += '{' + std::to_string(n.min);
      if (n.unbounded) out += ',';
      else if (n.max != n.min) out += ',' + std::to_string(n.max);
      out += '}';
      return std::max<uint64_t>(1, top * p);
    }
    // Too large for the engine in one piece: the same language as several
    // counted repetitions of at most `chunk` each.
    const uint64_t chunk = std::max<uint64_t>(1, kEngineRepeatMax / p);
    auto pieces = [&](uint64_t count, bool optional) {
      const uint64_t whole = count / chunk, rest = count % chunk;
      if ((whole + 1) * (kid.size() + 12) + out.size() > kTranslatedSizeLimit)
        throw SyntaxError{"compiled regex exceeds size limit"};
      const std::string lo = optional ? "0," : "";
      for (uint64_t i = 0; i < whole; ++i) out += kid + '{' + lo + std::to_string(chunk) + '}';
      if (rest) out += kid + '{' + lo + std::to_string(rest) + '}';
    };
    pieces(n.min, false);
    if (n.unbounded) out += kid + '*';
    else pieces(static_cast<uint64_t>(n.max) - n.min, true);
    return chunk * p;
  }

  bool relaxed_ = false;
};

// ------------------------------------------------------------ prefilter

// A literal that every match of a node contains.
struct Literal {
  std::string bytes;
  bool fold = false;         // ASCII letters in it match either case
  bool exact_letter = false; // some ASCII letter in it must keep its case

  bool better_than(const Literal& o) const {
    if (bytes.size() != o.bytes.size()) return bytes.size() > o.bytes.size();
    return !fold && o.fold;
  }
  void append(const Literal& o) {
    bytes += o.bytes;
    fold |= o.fold;
    exact_letter |= o.exact_letter;
  }
};

struct Needle {
  Literal best;   // the best literal every match contains
  Literal whole;  // when `pure`: the exact text the node matches
  bool pure = false;
};

bool is_ascii_letter(uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

Needle needle(const Node& root) {
  return fold_tree<Needle>(root, [](const Node& n, std::span<Needle> kids) -> Needle {
    switch (n.kind) {
      case Node::Kind::Literal: {
        Literal l{n.literal, false, n.literal.size() == 1 && is_ascii_letter(static_cast<unsigned char>(n.literal[0]))};
        return {l, l, true};
      }
      case Node::Kind::Class: {
        // An ASCII letter in both cases and nothing else: what a letter of a
        // case-insensitive pattern becomes ("k" and "s" have a third form
        // beyond ASCII and are not such a class).
        const auto& rs = n.set.ranges();
        if (rs.size() == 2 && rs[0].first == rs[0].second && rs[1].first == rs[1].second &&
            rs[0].first + 0x20 == rs[1].first && is_ascii_letter(rs[0].first)) {
          Literal l{std::string(1, static_cast<char>(rs[1].first)), true, false};
          return {l, l, true};
        }
        return {};
      }
      case Node::Kind::Group: return std::move(kids[0]);
      case Node::Kind::Repeat: {
        if (n.min == 0) return {};
        return {std::move(kids[0].best), {}, false};
      }
      case Node::Kind::Concat: {
        Needle out;
        out.pure = true;
        Literal run;
        auto close_run = [&] {
          if (run.better_than(out.best)) out.best = run;
          run = {};
        };
        for (const Needle& kn : kids) {
          if (kn.pure) {
            run.append(kn.whole);
            out.whole.append(kn.whole);
            continue;
          }
          out.pure = false;
          close_run();
          if (kn.best.better_than(out.best)) out.best = kn.best;
        }
        close_run();
        if (!out.pure) out.whole = {};
        return out;
      }
      default: return {};
    }
  });
}


// ------------------------------------------------------------ verifier

// What a pattern's word assertions need beyond the engine: nothing, the
// verifier on lines beyond ASCII (Unicode boundaries), or the verifier on
// every line (the sides of a word, which the engine cannot tell).
enum class Verify { Never, BeyondAscii, Always };

Verify needs_verifier(const Node& root) {
  return fold_tree<Verify>(root, [](const Node& n, std::span<Verify> kids) {
    Verify v = Verify::Never;
    if (n.kind == Node::Kind::WordBoundary && n.side != Node::Side::Either) return Verify::Always;
    if ((n.kind == Node::Kind::WordBoundary || n.kind == Node::Kind::NotWordBoundary) && n.unicode)
      v = Verify::BeyondAscii;
    for (Verify k : kids) v = std::max(v, k);
    return v;
  });
}

// A Thompson automaton of the pattern, run over the code points of one line
// with every state at once: linear in the line, whatever the pattern.
class PikeVerifier final : public LineVerifier {
 public:
  // Null when the automaton would be too large to be worth it.
  static std::shared_ptr<const PikeVerifier> build(const Node& root) {
    auto v = std::make_shared<PikeVerifier>();
    if (!v->compile(root)) return nullptr;
    v->prog_.push_back({Op::Match, 0, 0});
    return v;
  }

  std::optional<bool> matches(std::string_view line, const std::function<bool()>* stop) const override {
    // States stepped between two looks at `stop`: milliseconds.
    constexpr size_t kWorkBetweenLooks = size_t{1} << 20;
    size_t work = 0;
    std::vector<uint32_t> cps = decode(line);
    const size_t n = cps.size();
    std::vector<uint32_t> stamp(prog_.size(), UINT32_MAX);
    std::vector<uint32_t> current, next, stack;
    for (size_t i = 0;; ++i) {
      work += current.size() + 1;
      if (stop != nullptr && work > kWorkBetweenLooks) {
        work = 0;
        if ((*stop)()) return std::nullopt;
      }
      // A match may start anywhere.
      if (add(current, stack, stamp, 0, i, cps)) return true;
      if (i == n || current.empty()) {
        if (i == n) return false;
        continue;
      }
      const uint32_t c = cps[i];
      for (uint32_t pc : current) {
        const Inst& in = prog_[pc];
        const bool take = in.op == Op::Char ? c == in.x : sets_[in.x].contains(c);
        if (take && add(next, stack, stamp, pc + 1, i + 1, cps)) return true;
      }
      current.swap(next);
      next.clear();
    }
  }

 private:
  enum class Op : uint8_t { Char, Set, Split, Jmp, Assert, Match };
  enum : uint32_t { kStart, kEnd, kBoundary, kNotBoundary, kWordStart, kWordEnd, kStartHalf, kEndHalf };
  struct Inst {
    Op op;
    uint32_t x;
    uint32_t y;
  };
  static constexpr size_t kMaxProgram = size_t{1} << 20;
  static constexpr uint32_t kInvalid = 0xFFFFFFFF;  // a byte that is not UTF-8

  static std::vector<uint32_t> decode(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      auto b = static_cast<unsigned char>(s[i]);
      size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
      bool ok = len > 0 && i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        ok = (cb & 0xC0) == 0x80;
        c = (c << 6) | (cb & 0x3F);
      }
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : len == 4 ? 0x10000 : 0;
      if (!ok || c < min || c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) {
        out.push_back(kInvalid);
        ++i;
        continue;
      }
      out.push_back(c);
      i += len;
    }
    return out;
  }

  static bool is_word(uint32_t c, bool unicode) {
    if (c == kInvalid) return false;
    if (!unicode || c < 0x80) return c < 0x80 && (is_ascii_alnum(c) || c == '_');
    return unicode_word().contains(c);
  }

  bool holds(const Inst& in, size_t i, const std::vector<uint32_t>& cps) const {
    switch (in.x) {
      case kStart: return i == 0;
      case kEnd: return i == cps.size();
      default: {
        const bool before = i > 0 && is_word(cps[i - 1], in.y != 0);
        const bool after = i < cps.size() && is_word(cps[i], in.y != 0);
        switch (in.x) {
          case kBoundary: return before != after;
          case kNotBoundary: return before == after;
          case kWordStart: return !before && after;
          case kWordEnd: return before && !after;
          case kStartHalf: return !before;
          default: return !after;  // kEndHalf
        }
      }
    }
  }

  // Follows the empty transitions from `pc` at position `i`, collecting the
  // states that consume a character; true when the match state is reached.
  bool add(std::vector<uint32_t>& list, std::vector<uint32_t>& stack, std::vector<uint32_t>& stamp, uint32_t pc,
           size_t i, const std::vector<uint32_t>& cps) const {
    stack.assign(1, pc);
    while (!stack.empty()) {
      const uint32_t at = stack.back();
      stack.pop_back();
      if (stamp[at] == i) continue;
      stamp[at] = static_cast<uint32_t>(i);
      const Inst& in = prog_[at];
      switch (in.op) {
        case Op::Match: return true;
        case Op::Jmp: stack.push_back(in.x); break;
        case Op::Split:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Op::Assert:
          if (holds(in, i, cps)) stack.push_back(at + 1);
          break;
        default: list.push_back(at);
      }
    }
    return false;
  }

  uint32_t here() const { return static_cast<uint32_t>(prog_.size()); }
  uint32_t emit(Op op, uint32_t x = 0, uint32_t y = 0) {
    prog_.push_back({op, x, y});
    return here() - 1;
  }

  // A node being written, with kids.
  struct Open {
    const Node* n;
    uint64_t entered = 0;  // kids (or copies of its kid) entered so far
    uint32_t split = 0;    // the split before the kid being written
    std::vector<uint32_t> patches;
  };

  // The nodes open on the way down are kept on a stack of their own; a
  // repetition enters what it repeats once per copy it writes.
  bool compile(const Node& root) {
    std::vector<Open> open;
    const Node* entering = &root;
    for (;;) {
      if (entering != nullptr) {
        if (prog_.size() > kMaxProgram) return false;
        if (!compile_leaf(*entering)) open.push_back({entering, 0, 0, {}});
        entering = nullptr;
      } else {
        Open& o = open.back();
        entering = next_kid(o);
        if (entering == nullptr) open.pop_back();
      }
      if (entering == nullptr && open.empty()) return true;
    }
  }

  // Writes a node without kids; false, with nothing written, for one with
  // kids (see `next_kid`).
  bool compile_leaf(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Empty: return true;
      case Node::Kind::Literal: {
        for (uint32_t c : decode(n.literal)) emit(Op::Char, c);
        return true;
      }
      case Node::Kind::Class:
        sets_.push_back(n.set);
        emit(Op::Set, static_cast<uint32_t>(sets_.size() - 1));
        return true;
      case Node::Kind::LineStart: emit(Op::Assert, kStart); return true;
      case Node::Kind::LineEnd: emit(Op::Assert, kEnd); return true;
      case Node::Kind::LineEndCrlf: {
        // "\r" then the end, or the end.
        const uint32_t split = emit(Op::Split, here() + 1, 0);
        emit(Op::Char, '\r');
        prog_[split].y = here();
        emit(Op::Assert, kEnd);
        return true;
      }
      case Node::Kind::WordBoundary: {
        static constexpr uint32_t kinds[] = {kBoundary, kWordStart, kWordEnd, kStartHalf, kEndHalf};
        emit(Op::Assert, kinds[static_cast<int>(n.side)], n.unicode);
        return true;
      }
      case Node::Kind::NotWordBoundary: emit(Op::Assert, kNotBoundary, n.unicode); return true;
      default: return false;
    }
  }

  // Writes what goes before the next kid of `n` to enter, or after its last
  // one; returns the kid, or null when `n` is written.
  const Node* next_kid(Open& o) {
    const Node& n = *o.n;
    const size_t kids = n.kids.size();
    uint64_t& entered = o.entered;
    switch (n.kind) {
      case Node::Kind::Group:
      case Node::Kind::Concat:
        return entered < kids ? &n.kids[entered++] : nullptr;
      case Node::Kind::Alternation:
        // A split before each kid but the last leads on to the next one,
        // and each kid but the last then jumps past the rest.
        if (entered > 0 && entered < kids) {
          o.patches.push_back(emit(Op::Jmp));
          prog_[o.split].y = here();
        }
        if (entered < kids) {
          if (entered + 1 < kids) o.split = emit(Op::Split, here() + 1, 0);
          return &n.kids[entered++];
        }
        for (uint32_t j : o.patches) prog_[j].x = here();
        return nullptr;
      case Node::Kind::Repeat:
        if (entered < n.min) {
          ++entered;
          return &n.kids[0];
        }
        if (n.unbounded) {
          if (entered == n.min) {
            o.split = emit(Op::Split, here() + 1, 0);
            ++entered;
            return &n.kids[0];
          }
          emit(Op::Jmp, o.split);
          prog_[o.split].y = here();
          return nullptr;
        }
        // Each optional copy may skip to the end: the same lines match.
        if (entered < n.max) {
          o.patches.push_back(emit(Op::Split, here() + 1, 0));
          ++entered;
          return &n.kids[0];
        }
        for (uint32_t j : o.patches) prog_[j].y = here();
        return nullptr;
      default: return nullptr;
    }
  }

  std::vector<Inst> prog_;
  std::vector<CodeSet> sets_;
};

}  // namespace

Result<Translation, std::string> translate_pattern(std::string_view pattern, bool ignore_case) {
  try {
    RegexParser parser(pattern, ignore_case);
    Node root = parser.parse();
    Translation t;
    const Extent covers = extent(root);
    t.positions = covers.positions;
    t.window_reach = window_reach(root);
    if (t.positions > kMaxPatternPositions || program_weight(root) > kMaxProgramWeight) {
      throw SyntaxError{"compiled regex exceeds size limit"};
    }
    t.engine_pattern = Emitter().emit(root);
    const Verify verify = needs_verifier(root);
    if (verify != Verify::Never) {
      t.verifier = PikeVerifier::build(root);
      if (t.verifier) {
        t.relaxed_pattern = Emitter(true).emit(root);
        t.verify_every_line = verify == Verify::Always;
      }
    }
    Needle nd = needle(root);
    t.required_literal = nd.best.bytes;
    t.literal_ignores_ascii_case = nd.best.fold;
    // A literal of letters of both kinds is searched ignoring case, so it
    // only proposes lines; the engine decides.
    t.pure_literal = nd.pure && !nd.whole.bytes.empty() && !(nd.whole.fold && nd.whole.exact_letter);
    return t;
  } catch (const SyntaxError& e) {
    return Err(e.message);
  }
}

}  // namespace zorv::search
