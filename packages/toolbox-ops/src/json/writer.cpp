#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/text.hpp"

namespace zorv::json {
namespace {

// For each byte: 0 when it goes out as it is, otherwise the letter of its
// short escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Writes one byte as a JSON string holds it; `d` has room for six.
inline char* put_escaped(char* d, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kEscape[b];
  if (e == 0) {
    *d = static_cast<char>(b);
    return d + 1;
  }
  if (e == 'u') {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    std::memcpy(d, esc, sizeof esc);
    return d + sizeof esc;
  }
  d[0] = '\\';
  d[1] = e;
  return d + 2;
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// How a walk treats a string that is not valid UTF-8.
enum class BadUtf8 { Fail, Lossy };

bool append_checked_string(std::string& out, const std::string& s, BadUtf8 mode) {
  if (text::is_valid_utf8(s)) {
    append_string(out, s);
    return true;
  }
  if (mode == BadUtf8::Fail) return false;
  append_string(out, text::lossy_utf8(s));
  return true;
}

bool append_value(std::string& out, const nlohmann::json& v, BadUtf8 mode) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return true;
    case T::boolean:
      out += v.get_ref<const bool&>() ? "true" : "false";
      return true;
    case T::number_unsigned:
      append_u64(out, v.get_ref<const nlohmann::json::number_unsigned_t&>());
      return true;
    case T::number_integer:
      append_i64(out, v.get_ref<const nlohmann::json::number_integer_t&>());
      return true;
    case T::number_float:
      append_f64(out, v.get_ref<const nlohmann::json::number_float_t&>());
      return true;
    case T::string:
      return append_checked_string(out, v.get_ref<const std::string&>(), mode);
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(out, item, mode)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_checked_string(out, k, mode)) return false;
        out.push_back(':');
        if (!append_value(out, item, mode)) return false;
      }
      out.push_back('}');
      return true;
    }
    case T::binary: {
      // Nothing produces binary values; their bytes are the nearest JSON form.
      out.push_back('[');
      bool first = true;
      for (uint8_t b : v.get_ref<const nlohmann::json::binary_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_u64(out, b);
      }
      out.push_back(']');
      return true;
    }
  }
  out += "null";
  return true;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // The exact size first, then one resize and plain stores: output text is
  // often half line feeds, where appending escape by escape (and growing
  // the string several times on the way) was the cost of streaming it.
  size_t escaped = s.size() + 2;
  for (const char c : s) {
    const char e = kEscape[static_cast<unsigned char>(c)];
    escaped += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  const size_t at = out.size();
  out.resize(at + escaped);
  char* d = out.data() + at;
  *d++ = '"';
  for (const char c : s) d = put_escaped(d, static_cast<unsigned char>(c));
  *d = '"';
}

namespace {

// How a run of valid UTF-8 (NUL bytes allowed) grows when escaped and
// stripped of its NUL bytes.
struct EscapeCounts {
  size_t two = 0;   // \" \\ \b \f \n \r \t
  size_t six = 0;   // \u00xx
  size_t nul = 0;   // dropped
  size_t lines = 0;
  bool non_ascii = false;
};

void count_escapes_scalar(const unsigned char* p, size_t n, EscapeCounts& c) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (b == 0) {
      ++c.nul;
      continue;
    }
    const char e = kEscape[b];
    c.two += e != 0 && e != 'u';
    c.six += e == 'u';
    c.lines += b == '\n';
    c.non_ascii = c.non_ascii || b >= 0x80;
  }
}

// Leaves NUL bytes out.
char* escape_scalar(char* d, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) d = put_escaped(d, p[i]);
  }
  return d;
}

#if defined(__x86_64__)
// Sixteen bytes at a time. Output is mostly plain text or dense with line
// feeds (half of `yes` is), so a block whose escapes all take two bytes is
// expanded by shuffles; a block with a NUL or a \u00xx escape goes byte by
// byte.

#define ZORV_JSON_SIMD __attribute__((target("ssse3,popcnt")))

struct ByteClasses {
  __m128i ctrl;    // below 0x20
  __m128i two;     // escaped in two bytes
  unsigned esc;    // mask: escaped or dropped
  unsigned slow;   // mask: \u00xx or NUL
};

ZORV_JSON_SIMD inline ByteClasses classify(__m128i v) {
  const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  // \b \t \n \f \r are 8 to 13 without 11.
  const __m128i from8 = _mm_sub_epi8(v, _mm_set1_epi8(8));
  const __m128i short_ctrl = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                                              _mm_cmpeq_epi8(_mm_min_epu8(from8, _mm_set1_epi8(5)), from8));
  const __m128i quoting = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i two = _mm_or_si128(short_ctrl, quoting);
  const auto esc = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctrl, quoting)));
  const auto slow = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(short_ctrl, ctrl)));
  return ByteClasses{ctrl, two, esc, slow};
}

ZORV_JSON_SIMD void count_escapes_simd(const unsigned char* p, size_t n, EscapeCounts& c) {
  size_t i = 0;
  int high = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const ByteClasses k = classify(v);
    high |= _mm_movemask_epi8(v);
    const auto nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    const auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    c.two += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(k.two))));
    c.six += static_cast<size_t>(__builtin_popcount(k.slow & ~nul));
    c.nul += static_cast<size_t>(__builtin_popcount(nul));
    c.lines += static_cast<size_t>(__builtin_popcount(lf));
  }
  c.non_ascii = high != 0;
  count_escapes_scalar(p + i, n - i, c);
}

// For each mask of escaped bytes among eight, the shuffle that writes them
// with a backslash (lane 8 holds one) before each.
struct ExpandTable {
  alignas(16) unsigned char ctl[256][16];
};
constexpr ExpandTable kExpand = [] {
  ExpandTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned at = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (m >> i & 1) t.ctl[m][at++] = 8;
      t.ctl[m][at++] = static_cast<unsigned char>(i);
    }
    for (; at < 16; ++at) t.ctl[m][at] = 0x80;
  }
  return t;
}();

// May store up to 8 bytes past what it writes.
ZORV_JSON_SIMD char* escape_simd(char* d, const unsigned char* p, size_t n) {
  const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  const __m128i backslashes = _mm_set1_epi8('\\');
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const ByteClasses k = classify(v);
    if (k.esc == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      d += 16;
      continue;
    }
    if (k.slow != 0) {
      d = escape_scalar(d, p + i, 16);
      continue;
    }
    // Controls become their letters; quote and backslash stay themselves.
    const __m128i t = _mm_or_si128(_mm_and_si128(k.ctrl, _mm_shuffle_epi8(letters, v)), _mm_andnot_si128(k.ctrl, v));
    const unsigned lo = k.esc & 0xff;
    const unsigned hi = k.esc >> 8;
    const __m128i lo_ctl = _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.ctl[lo]));
    const __m128i hi_ctl = _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.ctl[hi]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(_mm_unpacklo_epi64(t, backslashes), lo_ctl));
    d += 8 + __builtin_popcount(lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(_mm_unpackhi_epi64(t, backslashes), hi_ctl));
    d += 8 + __builtin_popcount(hi);
  }
  return escape_scalar(d, p + i, n - i);
}

#undef ZORV_JSON_SIMD

bool simd_escapes() {
  static const bool ok = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return ok;
}
#endif

// Slack for stores past the end of what escape_simd writes.
constexpr size_t kEscapeSlack = 16;

LossyText append_lossy_valid(std::string& out, std::string_view s, const EscapeCounts& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t text = s.size() - c.nul;
  const size_t total = 2 + text + c.two + 5 * c.six;
  const size_t at = out.size();
  out.resize(at + total + kEscapeSlack);
  char* d = out.data() + at;
  *d++ = '"';
#if defined(__x86_64__)
  d = simd_escapes() ? escape_simd(d, p, s.size()) : escape_scalar(d, p, s.size());
#else
  d = escape_scalar(d, p, s.size());
#endif
  *d = '"';
  out.resize(at + total);
  return LossyText{text, c.lines};
}

EscapeCounts count_escapes(std::string_view s) {
  EscapeCounts c;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__x86_64__)
  if (simd_escapes()) {
    count_escapes_simd(p, s.size(), c);
    return c;
  }
#endif
  count_escapes_scalar(p, s.size(), c);
  return c;
}

}  // namespace

LossyText append_lossy_string(std::string& out, std::string_view raw) {
  const EscapeCounts c = count_escapes(raw);
  if (!c.non_ascii || text::is_valid_utf8(raw)) return append_lossy_valid(out, raw, c);
  // Replacement characters hold no line feed and replace none.
  const std::string text = text::lossy_utf8(raw);
  return append_lossy_valid(out, text, count_escapes(text));
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[text::kFormatF64Max];
  out.append(buf, text::format_f64_to(buf, v));
}

Result<std::string, std::string> write(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  if (!append_value(out, value, BadUtf8::Fail)) return Err(std::string("invalid UTF-8 in string"));
  return out;
}

void OrderedWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
}

OrderedWriter& OrderedWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

OrderedWriter& OrderedWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

OrderedWriter& OrderedWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

OrderedWriter& OrderedWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

OrderedWriter& OrderedWriter::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

OrderedWriter& OrderedWriter::value(std::string_view v) {
  separate();
  append_string(out_, v);
  return *this;
}

OrderedWriter& OrderedWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

OrderedWriter& OrderedWriter::value(uint64_t v) {
  separate();
  append_u64(out_, v);
  return *this;
}

OrderedWriter& OrderedWriter::value(int64_t v) {
  separate();
  append_i64(out_, v);
  return *this;
}

OrderedWriter& OrderedWriter::value(double v) {
  separate();
  append_f64(out_, v);
  return *this;
}

OrderedWriter& OrderedWriter::value(std::nullptr_t) {
  separate();
  out_ += "null";
  return *this;
}

OrderedWriter& OrderedWriter::value(const nlohmann::json& v) {
  separate();
  append_value(out_, v, BadUtf8::Lossy);
  return *this;
}

}  // namespace zorv::json
