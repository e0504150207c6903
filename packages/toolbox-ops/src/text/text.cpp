#include "text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

namespace zorv::text {
namespace {

// One step of a UTF-8 decoder. `len` is the length of the well-formed
// sequence at the start of the input, or, when `valid` is false, the length
// of its maximal invalid subpart: the lead byte plus the continuation bytes
// that could still have begun a well-formed sequence (at least 1).
struct Step {
  uint32_t len;
  bool valid;
  char32_t cp;
};

Step decode(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true, b0};

  // The second byte's range depends on the lead byte: this is what rules out
  // overlong forms, surrogates and code points past U+10FFFF.
  uint32_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};  // 80..C1, F5..FF never start a sequence
  }

  uint32_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) return {i, false, 0};
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {i, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {i, true, cp};
}

// Length of the leading run of ASCII bytes, checked a word at a time.
size_t ascii_prefix(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

#include "text/escape_table.inc"

// Whether `{:?}` shows `c` as \u{hex}: characters Rust does not count as
// printable, and Grapheme_Extend marks, which would otherwise fuse with the
// quote or the character before them.
bool needs_unicode_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  const auto* end = std::end(kEscaped);
  // The first range ending at or after c is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(kEscaped), end, c,
                                    [](const auto& r, char32_t v) { return r.second < v; });
  return it != end && it->first <= c;
}

// Bytes that `{:?}` copies unchanged with no need to decode: printable ASCII
// other than the quote and the backslash.
bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    const Step s = decode(p + i, n - i);
    if (!s.valid) return false;
    i += s.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Most input is valid: find the first bad subpart before copying anything.
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) return std::string(bytes);
    const Step s = decode(p + i, n - i);
    if (!s.valid) break;
    i += s.len;
  }
  if (i >= n) return std::string(bytes);

  std::string out;
  out.reserve(n + 8);
  out.append(bytes.data(), i);
  size_t run = i;  // start of the pending run of valid bytes
  while (i < n) {
    const Step s = decode(p + i, n - i);
    if (s.valid) {
      i += s.len;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    i += s.len;
    run = i;
  }
  out.append(bytes.data() + run, n - run);
  return out;
}

std::string lossy_utf8_owned(std::string text) {
  if (is_valid_utf8(text)) return text;
  return lossy_utf8(text);
}

namespace {

// Not strerror: the add-on's host may have called setlocale, which would
// translate these texts, and they are part of results.
std::string os_description(int errnum) {
  const char* msg = strerrordesc_np(errnum);
  return msg != nullptr ? msg : "Unknown error " + std::to_string(errnum);
}

// `what` with the last `translated` in it replaced by the untranslated
// description of `errnum`: the C++ and Boost system errors build their
// texts from strerror's.
std::string untranslated(std::string what, const std::string& translated, int errnum) {
  const size_t at = translated.empty() ? std::string::npos : what.rfind(translated);
  if (at != std::string::npos) what.replace(at, translated.size(), os_description(errnum));
  return what;
}

}  // namespace

std::string exception_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& code = se->code();
    if (code.category() == std::generic_category() || code.category() == std::system_category())
      return untranslated(se->what(), code.message(), code.value());
  } else if (const auto* be = dynamic_cast<const boost::system::system_error*>(&e)) {
    const boost::system::error_code code = be->code();
    if (code.category() == boost::system::generic_category() || code.category() == boost::system::system_category())
      return untranslated(be->what(), code.message(), code.value());
  }
  return e.what();
}

std::string os_error(int errnum) {
  std::string out = os_description(errnum);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

std::string debug_quote(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  std::string out;
  out.reserve(n + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Copy each run of plain ASCII at once: most strings are nothing else.
    size_t j = i;
    while (j < n && plain_ascii(p[j])) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;

    switch (p[i]) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    const Step st = decode(p + i, n - i);
    if (!st.valid) {
      // One U+FFFD per maximal invalid subpart, as lossy_utf8 does.
      out.append("\xEF\xBF\xBD");
    } else if (needs_unicode_escape(st.cp)) {
      char hex[8];
      auto r = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(st.cp), 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += '}';
    } else {
      out.append(s.data() + i, st.len);
    }
    i += st.len;
  }
  out.push_back('"');
  return out;
}

size_t format_f64_to(char* buf, double v) {
  char* o = buf;
  auto put = [&o](const char* s, size_t n) {
    std::memcpy(o, s, n);
    o += n;
  };
  if (std::isnan(v)) {
    put("NaN", 3);
    return 3;
  }
  if (std::signbit(v)) {
    *o++ = '-';
    v = -v;
  }
  if (std::isinf(v)) {
    put("inf", 3);
    return static_cast<size_t>(o - buf);
  }
  if (v == 0) {
    put("0.0", 3);
    return static_cast<size_t>(o - buf);
  }

  // Shortest round-trip digits, as "d.ddde±x".
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char digits[20];
  int n = 0;
  const char* c = sci;
  for (; *c != 'e'; ++c)
    if (*c != '.') digits[n++] = *c;
  ++c;
  if (*c == '+') ++c;
  int exp = 0;
  std::from_chars(c, r.ptr, exp);

  const int kk = exp + 1;  // value = 0.digits × 10^kk
  const int k = kk - n;    // value = digits × 10^k

  if (k >= 0 && kk <= 16) {
    put(digits, static_cast<size_t>(n));
    std::memset(o, '0', static_cast<size_t>(k));
    o += k;
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, static_cast<size_t>(kk));
    *o++ = '.';
    put(digits + kk, static_cast<size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    std::memset(o, '0', static_cast<size_t>(-kk));
    o += -kk;
    put(digits, static_cast<size_t>(n));
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, static_cast<size_t>(n - 1));
    }
    *o++ = 'e';
    o = std::to_chars(o, buf + kFormatF64Max, kk - 1).ptr;
  }
  return static_cast<size_t>(o - buf);
}

std::string format_f64(double v) {
  char buf[kFormatF64Max];
  return std::string(buf, format_f64_to(buf, v));
}

}  // namespace zorv::text
