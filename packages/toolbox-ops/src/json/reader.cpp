// The reader follows the peer decoder's grammar walk step by step, because
// its error texts and positions are part of what the gateway and the desktop
// parent see: which byte an error points at depends on whether the decoder
// had consumed the offending byte ("error") or only looked at it ("peek").
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace zorv::json {

std::string Error::text() const {
  if (!pos) return message;
  return message + " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
}

Pos Reader::position_of(size_t i) const {
  i = std::min(i, text_.size());
  const char* base = text_.data();
  const void* nl = i == 0 ? nullptr : memrchr(base, '\n', i);
  size_t start_of_line = nl ? static_cast<const char*>(nl) - base + 1 : 0;
  uint32_t line = 1;
  for (const char* p = base; p < base + start_of_line;) {
    const void* q = std::memchr(p, '\n', base + start_of_line - p);
    if (!q) break;
    ++line;
    p = static_cast<const char*>(q) + 1;
  }
  return Pos{line, static_cast<uint32_t>(i - start_of_line)};
}

namespace {

constexpr int kMaxDepth = 128;

}  // namespace

// LineIndex and Failure are outside the unnamed namespace, like the types
// below: ReaderImpl has linkage, and a member of a type without would differ
// between two translation units that saw it (-Wsubobject-linkage).

// Line numbers are needed only for the rare error and for the positions the
// decoder may report; counting them incrementally keeps parsing linear.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}
  // Counting on from byte `i`, known to stand at `at`.
  LineIndex(std::string_view text, size_t i, Pos at)
      : text_(text), scanned_(i), line_(at.line), line_start_(i - at.column) {}

  Pos at(size_t i) {
    i = std::min(i, text_.size());
    if (i < scanned_) {  // rewinding never happens in one pass; stay correct anyway
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    const char* base = text_.data();
    while (scanned_ < i) {
      const void* q = std::memchr(base + scanned_, '\n', i - scanned_);
      if (!q) {
        scanned_ = i;
        break;
      }
      size_t nl = static_cast<const char*>(q) - base;
      ++line_;
      line_start_ = nl + 1;
      scanned_ = nl + 1;
    }
    return Pos{line_, static_cast<uint32_t>(i - line_start_)};
  }

 private:
  std::string_view text_;
  size_t scanned_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

namespace {

const char* const kEofList = "EOF while parsing a list";
const char* const kEofObject = "EOF while parsing an object";
const char* const kEofString = "EOF while parsing a string";
const char* const kEofValue = "EOF while parsing a value";
const char* const kExpectedColon = "expected `:`";
const char* const kExpectedListCommaOrEnd = "expected `,` or `]`";
const char* const kExpectedObjectCommaOrEnd = "expected `,` or `}`";
const char* const kExpectedIdent = "expected ident";
const char* const kExpectedValue = "expected value";
const char* const kInvalidEscape = "invalid escape";
const char* const kInvalidNumber = "invalid number";
const char* const kNumberOutOfRange = "number out of range";
const char* const kInvalidCodePoint = "invalid unicode code point";
const char* const kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
const char* const kKeyMustBeString = "key must be a string";
const char* const kLoneSurrogate = "lone leading surrogate in hex escape";
const char* const kTrailingComma = "trailing comma";
const char* const kTrailingCharacters = "trailing characters";
const char* const kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
const char* const kRecursionLimit = "recursion limit exceeded";

// Valid UTF-8 of a string's raw bytes; the reader checks it after the
// closing quote like the peer decoder does.
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Skip ASCII quickly, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= n) return false;
    unsigned char c1 = s[i + 1];
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

template <class Str>
void push_utf8(Str& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a plain run inside a string: the quote, the backslash and
// control characters.
constexpr bool needs_attention(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

struct Failure {
  const char* message;
  size_t index;
};

// What a value is read into: a positioned tree, a JSON value, or nothing at
// all (the grammar and its errors only).
struct Skip {};
template <class Out>
inline constexpr bool kTree = std::is_same_v<Out, Content>;
template <class Out>
inline constexpr bool kValue = std::is_same_v<Out, nlohmann::json>;

// A string that keeps nothing, for what is gone over.
struct NoText {
  void append(const char*, size_t) {}
  void push_back(char) {}
};

// A number as read, before it is stored.
struct Scalar {
  Content::Kind kind = Content::Kind::Null;
  decltype(Content::num) num{};
};

template <class Out>
void store(Out& out, const Scalar& s) {
  if constexpr (kTree<Out>) {
    out.kind = s.kind;
    out.num = s.num;
  } else if constexpr (kValue<Out>) {
    switch (s.kind) {
      case Content::Kind::Bool: out = s.num.boolean; break;
      case Content::Kind::U64: out = static_cast<nlohmann::json::number_unsigned_t>(s.num.u64); break;
      case Content::Kind::I64: out = static_cast<nlohmann::json::number_integer_t>(s.num.i64); break;
      case Content::Kind::F64: out = static_cast<nlohmann::json::number_float_t>(s.num.f64); break;
      default: out = nullptr; break;
    }
  }
}

struct ReaderImpl {
  std::string_view text;
  size_t& index;
  LineIndex lines;
  int remaining_depth = kMaxDepth;
  std::optional<Failure> failure;
  // While a value is gone over to be built: the sizes of its arrays, in
  // the order they open.
  std::vector<uint32_t>* sizes_out = nullptr;
  // While one is built: those sizes, to reserve each array whole.
  const std::vector<uint32_t>* sizes_in = nullptr;
  size_t next_size = 0;

  ReaderImpl(std::string_view t, size_t& i) : text(t), index(i), lines(t) {}
  ReaderImpl(std::string_view t, size_t& i, Pos at) : text(t), index(i), lines(t, i, at) {}

  size_t len() const { return text.size(); }
  int peek() const { return index < text.size() ? static_cast<unsigned char>(text[index]) : -1; }
  unsigned char at(size_t i) const { return static_cast<unsigned char>(text[i]); }

  // "error": the offending byte has been consumed; "peek error": it has only
  // been looked at, so the position counts it as well.
  bool error(const char* msg) {
    failure = Failure{msg, index};
    return false;
  }
  bool peek_error(const char* msg) {
    failure = Failure{msg, std::min(index + 1, len())};
    return false;
  }

  Pos pos(size_t i) { return lines.at(i); }

  // Skips JSON white space; returns the next byte or -1 at the end.
  int skip_ws() {
    while (index < text.size()) {
      char c = text[index];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++index;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  bool parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (index >= len()) return error(kEofValue);
      unsigned char c = at(index++);
      if (c != static_cast<unsigned char>(*p)) return error(kExpectedIdent);
    }
    return true;
  }

  template <class Out>
  bool parse_value(Out& out) {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    size_t start = index;
    if constexpr (kTree<Out>) out.start = pos(start);
    bool ok;
    switch (c) {
      case 'n':
        ++index;
        ok = parse_ident("ull");
        store(out, Scalar{});
        break;
      case 't':
      case 'f': {
        ++index;
        ok = parse_ident(c == 't' ? "rue" : "alse");
        Scalar b{Content::Kind::Bool, {}};
        b.num.boolean = c == 't';
        store(out, b);
        break;
      }
      case '-':
        ++index;
        ok = parse_number(false, start, out);
        break;
      case '"':
        ++index;
        if constexpr (kTree<Out>) {
          out.kind = Content::Kind::String;
          ok = parse_string(out.string);
        } else if constexpr (kValue<Out>) {
          out = nlohmann::json::string_t();
          ok = parse_string(out.template get_ref<nlohmann::json::string_t&>());
        } else {
          NoText ignored;
          ok = parse_string(ignored);
        }
        break;
      case '[':
        if (--remaining_depth == 0) return peek_error(kRecursionLimit);
        ++index;
        ok = parse_array(out);
        ++remaining_depth;
        break;
      case '{':
        if (--remaining_depth == 0) return peek_error(kRecursionLimit);
        ++index;
        ok = parse_object(out);
        ++remaining_depth;
        break;
      default:
        if (c >= '0' && c <= '9') {
          ok = parse_number(true, start, out);
        } else {
          return peek_error(kExpectedValue);
        }
    }
    if (!ok) return false;
    if constexpr (kTree<Out>) out.end = pos(index);
    return true;
  }

  template <class Out>
  bool parse_array(Out& out) {
    [[maybe_unused]] nlohmann::json::array_t* items = nullptr;
    [[maybe_unused]] size_t count = 0;
    [[maybe_unused]] size_t slot = 0;
    if constexpr (kTree<Out>) {
      out.kind = Content::Kind::Array;
    } else if constexpr (kValue<Out>) {
      out = nlohmann::json::array();
      items = &out.template get_ref<nlohmann::json::array_t&>();
      if (sizes_in && next_size < sizes_in->size()) items->reserve((*sizes_in)[next_size++]);
    } else if (sizes_out) {
      slot = sizes_out->size();
      sizes_out->push_back(0);
    }
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c == ']') break;
      if (c < 0) return peek_error(kEofList);
      if (!first) {
        if (c != ',') return peek_error(kExpectedListCommaOrEnd);
        ++index;
        c = skip_ws();
        if (c == ']') return peek_error(kTrailingComma);
        if (c < 0) return peek_error(kEofValue);
      }
      first = false;
      if constexpr (kTree<Out>) {
        out.array.emplace_back();
        if (!parse_value(out.array.back())) return false;
      } else if constexpr (kValue<Out>) {
        items->emplace_back();
        if (!parse_value(items->back())) return false;
      } else {
        Skip item;
        if (!parse_value(item)) return false;
        ++count;
      }
    }
    ++index;  // ']'
    if constexpr (!kTree<Out> && !kValue<Out>) {
      if (sizes_out) (*sizes_out)[slot] = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
    }
    return true;
  }

  template <class Out>
  bool parse_object(Out& out) {
    [[maybe_unused]] nlohmann::json::object_t* members = nullptr;
    if constexpr (kTree<Out>) {
      out.kind = Content::Kind::Object;
    } else if constexpr (kValue<Out>) {
      out = nlohmann::json::object();
      members = &out.template get_ref<nlohmann::json::object_t&>();
    }
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c == '}') break;
      if (c < 0) return peek_error(kEofObject);
      if (!first) {
        if (c != ',') return peek_error(kExpectedObjectCommaOrEnd);
        ++index;
        c = skip_ws();
        if (c == '}') return peek_error(kTrailingComma);
        if (c < 0) return peek_error(kEofValue);
      }
      first = false;
      if (c != '"') return peek_error(kKeyMustBeString);
      ++index;
      if constexpr (kTree<Out>) {
        out.object.emplace_back();
        Member& m = out.object.back();
        if (!parse_string(m.key)) return false;
        c = skip_ws();
        m.after_key = pos(index);
        if (c != ':') return c < 0 ? peek_error(kEofObject) : peek_error(kExpectedColon);
        ++index;
        if (!parse_value(m.value)) return false;
      } else if constexpr (kValue<Out>) {
        std::string key;
        if (!parse_string(key)) return false;
        c = skip_ws();
        if (c != ':') return c < 0 ? peek_error(kEofObject) : peek_error(kExpectedColon);
        ++index;
        // A key given twice keeps its last value.
        if (!parse_value((*members)[std::move(key)])) return false;
      } else {
        NoText key;
        if (!parse_string(key)) return false;
        c = skip_ws();
        if (c != ':') return c < 0 ? peek_error(kEofObject) : peek_error(kExpectedColon);
        ++index;
        Skip value;
        if (!parse_value(value)) return false;
      }
    }
    ++index;  // '}'
    return true;
  }

  // A value as Reader::outline() keeps it: a scalar as read, an array or
  // an object gone over, checked as closely as a built one, and left
  // deferred.
  bool parse_outline(Content& out) {
    const int c = skip_ws();
    if (c != '[' && c != '{') return parse_value(out);
    out.start = pos(index);
    out.num.u64 = index;
    Skip ignored;
    if (!parse_value(ignored)) return false;
    out.kind = c == '[' ? Content::Kind::Array : Content::Kind::Object;
    out.deferred = true;
    out.end = pos(index);
    return true;
  }

  // The items or members of the deferred node read from here, the text
  // checked already.
  bool each_child(bool object, const std::function<bool(Member&)>& f) {
    ++index;  // '[' or '{'
    const int close = object ? '}' : ']';
    for (bool first = true;; first = false) {
      if (skip_ws() == close) return true;
      if (!first) {
        ++index;  // ','
        skip_ws();
      }
      Member m;
      if (object) {
        ++index;  // '"'
        if (!parse_string(m.key)) return true;
        skip_ws();
        m.after_key = pos(index);
        ++index;  // ':'
      }
      if (!parse_outline(m.value)) return true;
      if (!f(m)) return false;
    }
  }

  // After the opening quote. Raw bytes are checked for UTF-8 once the
  // closing quote is found, escapes are decoded as they come.
  template <class Str>
  bool parse_string(Str& out) {
    const size_t n = len();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t run_start = index;
    bool checked_all = true;  // whether every raw run so far was valid
    for (;;) {
      size_t i = index;
      while (i < n && !needs_attention(s[i])) ++i;
      if (!valid_utf8(s + run_start, i - run_start)) checked_all = false;
      out.append(text.data() + run_start, i - run_start);
      index = i;
      if (index == n) return error(kEofString);
      unsigned char c = s[index];
      if (c == '"') {
        ++index;
        if (!checked_all) return error(kInvalidCodePoint);
        return true;
      }
      if (c == '\\') {
        ++index;
        if (!parse_escape(out)) return false;
        run_start = index;
        continue;
      }
      ++index;  // control character
      return error(kControlChar);
    }
  }

  bool decode_hex(uint32_t& n) {
    if (index + 4 > len()) {
      index = len();
      return error(kEofString);
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_val(at(index));
      ++index;
      if (v < 0) return error(kInvalidEscape);
      n = (n << 4) | static_cast<uint32_t>(v);
    }
    return true;
  }

  template <class Str>
  bool parse_escape(Str& out) {
    if (index >= len()) return error(kEofString);
    unsigned char c = at(index++);
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return error(kInvalidEscape);
    }
    uint32_t n1;
    if (!decode_hex(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_utf8(out, n1);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (index >= len()) return error(kEofString);
    if (at(index) != '\\') {
      ++index;
      return error(kUnexpectedEndOfHexEscape);
    }
    ++index;
    if (index >= len()) return error(kEofString);
    if (at(index) != 'u') {
      ++index;
      return error(kUnexpectedEndOfHexEscape);
    }
    ++index;
    uint32_t n2;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // `start` is the first byte of the number (the '-' for negatives); the
  // index stands just after the sign.
  template <class Out>
  bool parse_number(bool positive, size_t start, Out& out) {
    Scalar s;
    if (!read_number(positive, start, s)) return false;
    store(out, s);
    return true;
  }

  bool read_number(bool positive, size_t start, Scalar& out) {
    if (index >= len()) return error(kEofValue);
    unsigned char c = at(index++);
    bool is_float = false;
    bool overflow = false;
    uint64_t significand = 0;
    if (c == '0') {
      int p = peek();
      if (p >= '0' && p <= '9') return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      significand = c - '0';
      for (;;) {
        int p = peek();
        if (p < '0' || p > '9') break;
        uint64_t digit = static_cast<uint64_t>(p - '0');
        if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++index;
      }
    } else {
      return error(kInvalidNumber);
    }
    if (peek() == '.') {
      is_float = true;
      ++index;
      size_t digits = 0;
      for (;;) {
        int p = peek();
        if (p < '0' || p > '9') break;
        ++index;
        ++digits;
      }
      if (digits == 0) return peek() < 0 ? peek_error(kEofValue) : peek_error(kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++index;
      bool positive_exp = true;
      if (peek() == '+') {
        ++index;
      } else if (peek() == '-') {
        positive_exp = false;
        ++index;
      }
      if (index >= len()) return error(kEofValue);
      unsigned char e = at(index++);
      if (e < '0' || e > '9') return error(kInvalidNumber);
      int64_t exp = e - '0';
      for (;;) {
        int p = peek();
        if (p < '0' || p > '9') break;
        ++index;
        exp = exp * 10 + (p - '0');
        if (exp > INT32_MAX) {
          // An exponent past the 32-bit range makes zero of a negative
          // exponent or an all-zero significand, and is out of range else.
          if (positive_exp && !all_digits_zero(start, index)) return error(kNumberOutOfRange);
          while (peek() >= '0' && peek() <= '9') ++index;
          out.kind = Content::Kind::F64;
          out.num.f64 = positive ? 0.0 : -0.0;
          return true;
        }
      }
    }
    if (!is_float && !overflow) {
      if (positive) {
        out.kind = Content::Kind::U64;
        out.num.u64 = significand;
      } else {
        int64_t neg = static_cast<int64_t>(0 - significand);
        if (neg >= 0) {
          // -0 and values below the signed range become floats.
          out.kind = Content::Kind::F64;
          out.num.f64 = -static_cast<double>(significand);
        } else {
          out.kind = Content::Kind::I64;
          out.num.i64 = neg;
        }
      }
      return true;
    }
    auto v = read_f64(text.substr(start, index - start));
    if (!v) return error(v.error() == F64Failure::OutOfRange ? kNumberOutOfRange : kInvalidNumber);
    out.kind = Content::Kind::F64;
    out.num.f64 = *v;
    return true;
  }

  bool all_digits_zero(size_t start, size_t end) const {
    for (size_t i = start; i < end; ++i) {
      unsigned char c = at(i);
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
    return true;
  }
};

namespace {

// Whether the first significant digit of a number token (not zero) stands
// at 10^0 or above: of the magnitudes a double cannot hold, those are the
// too large ones, and the rest the too small. A huge exponent counts by its
// sign alone.
bool at_or_above_one(std::string_view token) {
  size_t i = token.empty() || token[0] != '-' ? 0 : 1;
  int64_t lead = 0;  // the power of ten of the first significant digit
  bool seen = false, fraction = false;
  int64_t fraction_zeros = 0;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    const char c = token[i];
    if (c == '.') {
      fraction = true;
    } else if (seen) {
      if (!fraction) ++lead;
    } else if (c != '0') {
      seen = true;
      lead = fraction ? -(fraction_zeros + 1) : 0;
    } else if (fraction) {
      ++fraction_zeros;
    }
  }
  if (i >= token.size()) return lead >= 0;
  ++i;
  const bool negative = i < token.size() && token[i] == '-';
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  int64_t exp = 0;
  const auto [end, ec] = std::from_chars(token.data() + i, token.data() + token.size(), exp);
  if (ec == std::errc::result_out_of_range) return !negative;
  return lead + (negative ? -exp : exp) >= 0;
}

}  // namespace

Result<double, F64Failure> read_f64(std::string_view token) {
  // Not strtod: it reads the decimal point of the locale the host process
  // adopted, and under a German one stops at the '.' of "2.5".
  double v = 0;
  const char* const first = token.data();
  const char* const last = first + token.size();
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    if (at_or_above_one(token)) return Err(F64Failure::OutOfRange);
    // Below the smallest subnormal: zero, as the reader has always given.
    return token[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != last) return Err(F64Failure::Invalid);
  if (!std::isfinite(v)) return Err(F64Failure::Invalid);
  return v;
}

Result<Content, Error> Reader::value() {
  ReaderImpl r(text_, index_);
  Content out;
  if (!r.parse_value(out)) {
    return Err(Error{r.failure->message, position_of(r.failure->index)});
  }
  return out;
}

Result<Content, Error> Reader::outline() {
  ReaderImpl r(text_, index_);
  Content out;
  if (!r.parse_outline(out)) {
    return Err(Error{r.failure->message, position_of(r.failure->index)});
  }
  return out;
}

// A deferred node was gone over whole, within the depth limit: reading it
// again cannot fail, so the limit is not counted again.
constexpr int kChecked = std::numeric_limits<int>::max();

bool each_child(std::string_view text, const Content& c, const std::function<bool(Member&)>& f) {
  size_t index = c.num.u64;
  ReaderImpl r(text, index, c.start);
  r.remaining_depth = kChecked;
  return r.each_child(c.kind == Content::Kind::Object, f);
}

nlohmann::json build_value(std::string_view text, const Content& c) {
  // Gone over once more for the sizes of its arrays: reserving each whole
  // keeps a large array at its size instead of up to twice that.
  std::vector<uint32_t> sizes;
  size_t index = c.num.u64;
  ReaderImpl measure(text, index);
  measure.remaining_depth = kChecked;
  measure.sizes_out = &sizes;
  Skip ignored;
  (void)measure.parse_value(ignored);

  index = c.num.u64;
  ReaderImpl r(text, index);
  r.remaining_depth = kChecked;
  r.sizes_in = &sizes;
  nlohmann::json out;
  (void)r.parse_value(out);
  return out;
}

Result<Unit, Error> Reader::end() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return Err(Error{kTrailingCharacters, position_of(index_ + 1)});
    }
  }
  return Unit{};
}

Result<Content, Error> parse(std::string_view text) {
  Reader r(text);
  auto v = r.value();
  if (!v) return v;
  auto e = r.end();
  if (!e) return Err(std::move(e).error());
  return v;
}

}  // namespace zorv::json
