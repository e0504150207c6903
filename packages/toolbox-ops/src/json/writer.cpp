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

// Writes escaped text into a string sized for the common case (every
// escape two bytes) and grows it only before a stretch that may need more.
class EscapeSink {
 public:
  EscapeSink(std::string& out, size_t raw_bytes) : out_(out), at_(out.size()) {
    out_.resize(at_ + 2 * raw_bytes + 2 + kSlack);
    d_ = out_.data() + at_;
    *d_++ = '"';
  }

  // Room for `worst` bytes now and two for each of the `left` raw bytes
  // after them, with the slack the block stores run over.
  char* room(size_t worst, size_t left) {
    const size_t used = static_cast<size_t>(d_ - out_.data());
    const size_t need = used + worst + 2 * left + 1 + kSlack;
    if (need > out_.size()) {
      out_.resize(need);
      d_ = out_.data() + used;
    }
    return d_;
  }
  char*& cursor() { return d_; }

  void finish() {
    *d_++ = '"';
    out_.resize(static_cast<size_t>(d_ - out_.data()));
  }
  void discard() { out_.resize(at_); }

 private:
  static constexpr size_t kSlack = 16;
  std::string& out_;
  size_t at_;
  char* d_;
};

struct Tally {
  uint64_t nul = 0;
  uint64_t lines = 0;
  bool non_ascii = false;
};

// Byte by byte, leaving NUL bytes out; `d` has room for six per byte.
char* escape_scalar(char* d, const unsigned char* p, size_t n, Tally& t) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    t.lines += b == '\n';
    t.non_ascii = t.non_ascii || b >= 0x80;
    if (b == 0) {
      ++t.nul;
      continue;
    }
    d = put_escaped(d, b);
  }
  return d;
}

void escape_all_scalar(EscapeSink& sink, const unsigned char* p, size_t n, Tally& t) {
  sink.cursor() = escape_scalar(sink.room(6 * n, 0), p, n, t);
}

#if defined(__x86_64__)
// Sixteen bytes at a time. Output is mostly plain text or dense with line
// feeds (half of `yes` is), so a block whose escapes all take two bytes is
// expanded by shuffles; a block with a NUL or a \u00xx escape goes byte by
// byte.

#define ZORV_JSON_SIMD __attribute__((target("ssse3,popcnt")))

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

ZORV_JSON_SIMD void escape_all_simd(EscapeSink& sink, const unsigned char* p, size_t n, Tally& t) {
  const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  const __m128i backslashes = _mm_set1_epi8('\\');
  char* d = sink.cursor();
  int high = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    high |= _mm_movemask_epi8(v);
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i quoting =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const auto esc = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctrl, quoting)));
    if (esc == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      d += 16;
      continue;
    }
    // \b \t \n \f \r are 8 to 13 without 11; other controls (NUL too)
    // take the slow way.
    const __m128i from8 = _mm_sub_epi8(v, _mm_set1_epi8(8));
    const __m128i short_ctrl = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                                                _mm_cmpeq_epi8(_mm_min_epu8(from8, _mm_set1_epi8(5)), from8));
    if (_mm_movemask_epi8(_mm_andnot_si128(short_ctrl, ctrl)) != 0) {
      sink.cursor() = d;
      d = escape_scalar(sink.room(6 * 16, n - i - 16), p + i, 16, t);
      continue;
    }
    t.lines += static_cast<uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))))));
    // Controls become their letters; quote and backslash stay themselves.
    const __m128i t16 = _mm_or_si128(_mm_and_si128(ctrl, _mm_shuffle_epi8(letters, v)), _mm_andnot_si128(ctrl, v));
    const unsigned lo = esc & 0xff;
    const unsigned hi = esc >> 8;
    const __m128i lo_ctl = _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.ctl[lo]));
    const __m128i hi_ctl = _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.ctl[hi]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(_mm_unpacklo_epi64(t16, backslashes), lo_ctl));
    d += 8 + __builtin_popcount(lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(_mm_unpackhi_epi64(t16, backslashes), hi_ctl));
    d += 8 + __builtin_popcount(hi);
  }
  t.non_ascii = t.non_ascii || high != 0;
  sink.cursor() = d;
  escape_all_scalar(sink, p + i, n - i, t);
}

// The same over 32 bytes with AVX2: two lanes of sixteen, each lane
// expanded in its two halves as above.
__attribute__((target("avx2,popcnt"))) void escape_all_avx2(EscapeSink& sink, const unsigned char* p, size_t n,
                                                              Tally& t) {
  // Letters of the short escapes by low nibble; indexes pushed past 0x7f
  // (every byte from 0x10 up) give 0.
  const __m256i letters = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,  //
                                           0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  const __m256i backslashes = _mm256_set1_epi8('\\');
  char* d = sink.cursor();
  unsigned high = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    high |= static_cast<unsigned>(_mm256_movemask_epi8(v));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
    const __m256i quoting =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    const auto esc = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(ctrl, quoting)));
    if (esc == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
      d += 32;
      continue;
    }
    const __m256i letter = _mm256_shuffle_epi8(letters, _mm256_adds_epu8(v, _mm256_set1_epi8(0x70)));
    // A control without a letter (NUL too) takes the slow way.
    if (_mm256_movemask_epi8(_mm256_and_si256(ctrl, _mm256_cmpeq_epi8(letter, _mm256_setzero_si256()))) != 0) {
      sink.cursor() = d;
      d = escape_scalar(sink.room(6 * 32, n - i - 32), p + i, 32, t);
      continue;
    }
    t.lines += static_cast<uint64_t>(__builtin_popcount(
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))))));
    const __m256i t32 = _mm256_blendv_epi8(v, letter, ctrl);
    const unsigned m0 = esc & 0xff, m1 = esc >> 8 & 0xff, m2 = esc >> 16 & 0xff, m3 = esc >> 24;
    const auto ctl = [](unsigned m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.ctl[m])); };
    const __m256i even = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(t32, backslashes), _mm256_set_m128i(ctl(m2), ctl(m0)));
    const __m256i odd = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(t32, backslashes), _mm256_set_m128i(ctl(m3), ctl(m1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(even));
    d += 8 + __builtin_popcount(m0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(odd));
    d += 8 + __builtin_popcount(m1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_extracti128_si256(even, 1));
    d += 8 + __builtin_popcount(m2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_extracti128_si256(odd, 1));
    d += 8 + __builtin_popcount(m3);
  }
  t.non_ascii = t.non_ascii || high != 0;
  sink.cursor() = d;
  escape_all_simd(sink, p + i, n - i, t);
}

#undef ZORV_JSON_SIMD

#endif

detail::EscapePath best_escape_path() {
#if defined(__x86_64__)
  static const detail::EscapePath best = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")
                                             ? detail::EscapePath::Avx2
                                         : __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt")
                                             ? detail::EscapePath::Ssse3
                                             : detail::EscapePath::Scalar;
  return best;
#else
  return detail::EscapePath::Scalar;
#endif
}

// Escapes `s` into `sink`, counting as it goes.
Tally escape_all(EscapeSink& sink, std::string_view s, detail::EscapePath path) {
  Tally t;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  switch (path) {
#if defined(__x86_64__)
    case detail::EscapePath::Avx2: escape_all_avx2(sink, p, s.size(), t); return t;
    case detail::EscapePath::Ssse3: escape_all_simd(sink, p, s.size(), t); return t;
#endif
    default: escape_all_scalar(sink, p, s.size(), t); return t;
  }
}

}  // namespace

namespace detail {

std::vector<EscapePath> escape_paths() {
  std::vector<EscapePath> paths{EscapePath::Scalar};
  if (best_escape_path() != EscapePath::Scalar) paths.push_back(EscapePath::Ssse3);
  if (best_escape_path() == EscapePath::Avx2) paths.push_back(EscapePath::Avx2);
  return paths;
}

LossyText append_lossy_string(std::string& out, std::string_view raw, EscapePath path) {
  {
    EscapeSink sink(out, raw.size());
    const Tally t = escape_all(sink, raw, path);
    if (!t.non_ascii || text::is_valid_utf8(raw)) {
      sink.finish();
      return LossyText{raw.size() - t.nul, t.lines};
    }
    sink.discard();
  }
  // Replacement characters hold no line feed and replace none.
  const std::string text = text::lossy_utf8(raw);
  EscapeSink sink(out, text.size());
  const Tally t = escape_all(sink, text, path);
  sink.finish();
  return LossyText{text.size() - t.nul, t.lines};
}

}  // namespace detail

LossyText append_lossy_string(std::string& out, std::string_view raw) {
  return detail::append_lossy_string(out, raw, best_escape_path());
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

std::string write_lossy(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  append_value(out, value, BadUtf8::Lossy);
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
