#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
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
  static constexpr char kHex[] = "0123456789abcdef";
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
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const char e = kEscape[b];
    if (e == 0) {
      *d++ = c;
    } else if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      std::memcpy(d, esc, sizeof esc);
      d += sizeof esc;
    } else {
      d[0] = '\\';
      d[1] = e;
      d += 2;
    }
  }
  *d = '"';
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
