#pragma once
// The two JSON writers. `write` serialises a JSON value (operation results,
// result bodies): objects come out in the value's own key order, which for
// nlohmann::json is ascending byte order at every depth. `OrderedWriter`
// writes gateway messages and control events member by member, in the order
// they are declared. Both are compact (no white space) and escape strings
// the same way: \" \\ \b \f \n \r \t, other C0 controls as \u00xx, every
// other character as it is.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace zorv::json {

// Appends `s` as a JSON string. `s` must be valid UTF-8.
void append_string(std::string& out, std::string_view s);
// What append_lossy_string made of its bytes.
struct LossyText {
  uint64_t text_bytes = 0;  // UTF-8 bytes of the text, before escaping
  uint64_t lines = 0;       // line feeds among the bytes
};
// Appends raw bytes (a command's output) as a JSON string in one go: the
// same text as append_string(out, text::lossy_utf8(raw)) with every NUL
// byte left out of the text first.
LossyText append_lossy_string(std::string& out, std::string_view raw);
namespace detail {
// The ways this machine can take, for tests to hold each to the same text.
enum class EscapePath { Scalar, Ssse3, Avx2 };
std::vector<EscapePath> escape_paths();
LossyText append_lossy_string(std::string& out, std::string_view raw, EscapePath path);
}  // namespace detail
void append_u64(std::string& out, uint64_t v);
// Appends a float the way results show it: text::format_f64, or null when
// the value is not finite.
void append_f64(std::string& out, double v);

// The compact text of `value`, or an error text when a string in it is not
// valid UTF-8.
Result<std::string, std::string> write(const nlohmann::json& value);
// The same text, each string that is not valid UTF-8 written as
// text::lossy_utf8 shows it: what goes out when failing is not an option.
std::string write_lossy(const nlohmann::json& value);

class OrderedWriter {
 public:
  OrderedWriter& begin_object();
  OrderedWriter& end_object();
  OrderedWriter& begin_array();
  OrderedWriter& end_array();
  OrderedWriter& key(std::string_view k);
  OrderedWriter& value(std::string_view v);
  OrderedWriter& value(const char* v) { return value(std::string_view(v)); }
  OrderedWriter& value(const std::string& v) { return value(std::string_view(v)); }
  OrderedWriter& value(bool v);
  OrderedWriter& value(uint64_t v);
  OrderedWriter& value(uint32_t v) { return value(static_cast<uint64_t>(v)); }
  OrderedWriter& value(int64_t v);
  OrderedWriter& value(double v);
  OrderedWriter& value(std::nullptr_t);
  // A nested JSON value, written like `write` does.
  OrderedWriter& value(const nlohmann::json& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace zorv::json
