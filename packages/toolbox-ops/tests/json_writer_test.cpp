/*
 * Exercises the JSON writer. It covers plain string escaping, the one-pass lossy escaper compared
 * against lossy conversion followed by plain escaping on every escape path, and double formatting.
 * It also covers whole-value writing with sorted keys in its strict and lossy UTF-8 forms, and the
 * ordered builder that keeps members in call order. Each test appends to or builds a string and
 * compares whole texts, so any change in spelling, spacing, escaping or member order fails.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace zorv::json {
namespace {

// Raw input bytes paired with the complete JSON string literal they must produce, quotes included.
struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(JsonWriterString, EscapesOnlyWhatJsonRequires) {
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8", "\"h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
      // Runs between escapes are copied whole, at both ends too.
      {"ab\ncd\"ef\\", R"("ab\ncd\"ef\\")"},
      {"\tlong run of ordinary characters\x1b", R"("\tlong run of ordinary characters\u001b")"},
  };
  for (const auto& c : cases) {
    // Prints the input bytes with any failure, since many cases share one loop.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // Starting from "[" shows that append_string appends to what is already there instead of
    // replacing it.
    std::string out = "[";
    append_string(out, c.input);
    EXPECT_EQ(out, "[" + c.expected);
  }
}

// The one-pass form must write exactly what the plain escaper writes for
// the lossy text without NUL bytes, on every path this machine can take.
// Cases sit at every offset of the 16- and 32-byte blocks the fast paths
// work in, so that an escape, a NUL or a broken character lands on each
// block edge.
std::string lossy_without_nul(std::string_view raw) {
  // The reference result: lossy UTF-8 conversion, then every NUL removed. The one-pass escaper
  // must match it both in escaped text and in the byte count it reports.
  std::string text = text::lossy_utf8(raw);
  std::erase(text, '\0');
  return text;
}

// Each piece follows 0 to 33 filler bytes, so its first byte takes every offset of a 32-byte block
// and lands on each 16-byte edge as well. The piece is repeated after a tail, so the second copy
// meets a block edge at another offset.
TEST(JsonWriterLossyString, SameTextAsLossyThenEscaped) {
  using namespace std::string_literals;
  const std::string pieces[] = {
      "y\n",
      "\"\\",
      "\b\f\n\r\t",
      "\x01\x0b\x1b\x1f\x7f"s,
      "\0"s,
      "a\0\0b"s,
      "h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8",
      "\xE2\x82",          // a euro sign cut short
      "\xAC",              // its last byte alone
      "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF",  // overlong, surrogate, past U+10FFFF, never valid
      "\xF0\x9F\x98",      // cut before a line feed below
  };
  for (const auto& piece : pieces) {
    for (size_t lead = 0; lead < 34; ++lead) {
      for (const std::string& after : {""s, "\n"s, "tail text of some length, past one block"s}) {
        // For example, lead 15 with the empty tail and "\xE2\x82" puts the cut character across
        // the 16-byte edge, and its second copy follows at 17.
        const std::string raw = std::string(lead, 'x') + piece + after + piece;
        SCOPED_TRACE(::testing::PrintToString(raw));
        std::string expected = "[";
        append_string(expected, lossy_without_nul(raw));
        // Every path from detail::escape_paths() must produce byte-identical output, so no path
        // can differ from the others.
        for (const auto path : detail::escape_paths()) {
          SCOPED_TRACE(static_cast<int>(path));
          std::string out = "[";
          const LossyText got = detail::append_lossy_string(out, raw, path);
          EXPECT_EQ(out, expected);
          // text_bytes is the size of the unescaped lossy text without NULs: "a\0\0b" counts 2.
          EXPECT_EQ(got.text_bytes, lossy_without_nul(raw).size());
          // lines counts raw line feeds; invalid sequences around them do not change the count.
          EXPECT_EQ(got.lines, static_cast<uint64_t>(std::count(raw.begin(), raw.end(), '\n')));
        }
      }
    }
  }
}

TEST(JsonWriterLossyString, SameTextOnSeededRandomBytes) {
  // Bytes drawn mostly from the classes the fast path tells apart, so that
  // blocks mixing them are common.
  using namespace std::string_literals;
  // The literal suffix keeps the embedded NUL in the alphabet.
  const std::string alphabet = "ab\n\t\"\\\x01\0\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\xFF"s;
  // A fixed seed makes every run draw the same inputs; a failure prints the path and the raw
  // bytes.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 299 bytes, so empty input is covered too.
    std::string raw(rng() % 300, ' ');
    // One byte in four is any value at all; the rest come from the alphabet.
    for (char& c : raw) c = rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    std::string expected;
    append_string(expected, lossy_without_nul(raw));
    for (const auto path : detail::escape_paths()) {
      std::string out;
      const LossyText got = detail::append_lossy_string(out, raw, path);
      // ASSERT stops at the first mismatch so that one broken path does not print thousands of
      // failures.
      ASSERT_EQ(out, expected) << static_cast<int>(path) << " " << ::testing::PrintToString(raw);
      ASSERT_EQ(got.text_bytes, lossy_without_nul(raw).size());
    }
  }
}

// Finite values always keep a fraction or an exponent ("-0.0", "1e20"), so they read back as
// floats; NaN and both infinities have no JSON form and become null.
TEST(JsonWriterF64, NonFiniteBecomesNull) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {1e20, "1e20"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, expected] : cases) {
    std::string out;
    append_f64(out, v);
    EXPECT_EQ(out, expected);
  }
}

// write emits no whitespace and orders keys by bytes, so "B" comes before "a" and "é" comes last.
// The integer extremes are written exactly, and 3.0 keeps ".0" to stay a float. The NaN member
// becomes null.
TEST(JsonWrite, NestedValueCompactInKeyByteOrder) {
  nlohmann::json v = nlohmann::json::object();
  v["z"] = nlohmann::json::array({nlohmann::json(1), nlohmann::json(-2),
                                  nlohmann::json(std::numeric_limits<uint64_t>::max()),
                                  nlohmann::json(std::numeric_limits<int64_t>::min()), nlohmann::json(1e20),
                                  nlohmann::json(3.0), nlohmann::json(0.5), nlohmann::json(true),
                                  nlohmann::json(nullptr), nlohmann::json("x\ny")});
  v["a"]["b"] = nlohmann::json::object();
  v["a"]["A"] = nlohmann::json::array();
  v["\xC3\xA9"] = false;  // a lead byte above 0x7F sorts after ASCII
  v["B"] = std::numeric_limits<double>::quiet_NaN();

  // write returns either the text or an error message, shown here if it fails.
  auto r = write(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "{\"B\":null,\"a\":{\"A\":[],\"b\":{}},"
            "\"z\":[1,-2,18446744073709551615,-9223372036854775808,1e20,3.0,0.5,true,null,\"x\\ny\"],"
            "\"\xC3\xA9\":false}");
}

TEST(JsonWrite, ParsedTextComesBackInItsOwnNumberForms) {
  const auto v = nlohmann::json::parse(R"({"n":[0,-0.0,1E+20,1e-7,12.5e1,-17],"s":"\u001b\u00e9"})");
  auto r = write(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "{\"n\":[0,-0.0,1e20,1e-7,125.0,-17],\"s\":\"\\u001b\xC3\xA9\"}");
}

// Valid scalars always succeed, so the results are dereferenced without a check.
TEST(JsonWrite, ScalarsAtTopLevel) {
  EXPECT_EQ(*write(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(*write(nlohmann::json("s")), R"("s")");
  EXPECT_EQ(*write(nlohmann::json(-5)), "-5");
}

// Invalid UTF-8 fails the whole write with the same text, whether it is a top-level string, an
// element deep inside arrays and objects, or an object key.
TEST(JsonWrite, InvalidUtf8IsAnErrorWhereverItIs) {
  const std::string bad = "ok\xC0\x80";
  nlohmann::json in_value = {{"a", {{"b", nlohmann::json::array({1, bad})}}}};
  nlohmann::json in_key = nlohmann::json::object();
  in_key["x"][bad] = 1;
  for (const auto& v : {nlohmann::json(bad), in_value, in_key}) {
    auto r = write(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid UTF-8 in string");
  }
}

// write_lossy puts one U+FFFD per invalid byte, two for "\xC0\x80", in values and keys alike, and
// keeps valid "é". On fully valid input it must equal write.
TEST(JsonWrite, LossyFormReplacesOnlyWhatIsInvalid) {
  const std::string bad = "ok\xC0\x80";
  nlohmann::json value = {{"a", {{"b", nlohmann::json::array({1, bad, "é"})}}}};
  // The key "kok..." sorts after "a", so it is the last member of the expected text.
  value["k" + bad] = "v";
  EXPECT_EQ(write_lossy(value),
            "{\"a\":{\"b\":[1,\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"é\"]},\"kok\xEF\xBF\xBD\xEF\xBF\xBD\":\"v\"}");
  const nlohmann::json valid = {{"z", {1.5, nullptr, "q\"\n"}}, {"é", true}};
  EXPECT_EQ(write_lossy(valid), write(valid).value());
}

// Members come out in the order the chained calls made them, not sorted; null and uint64_t are
// written directly.
TEST(JsonOrderedWriter, MembersInDeclaredOrder) {
  OrderedWriter w;
  w.begin_object()
      .key("type").value("tools.register")
      .key("form_factor").value(nullptr)
      .key("operations").begin_array()
          .begin_object().key("name").value("fs.read").key("version").value(uint64_t(3)).end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"type":"tools.register","form_factor":null,"operations":[{"name":"fs.read","version":3}]})");
}

// A nlohmann value handed to value() is written the sorted way ("a" before "z" inside it), while
// the surrounding array keeps call order. Infinity becomes null here too.
TEST(JsonOrderedWriter, ArraysOfMixedValuesAndNestedJson) {
  OrderedWriter w;
  nlohmann::json nested = {{"z", 1}, {"a", nlohmann::json::array({1e20, "q\""})}};
  w.begin_array()
      .value(true)
      .value(int64_t(-7))
      .value(std::numeric_limits<uint64_t>::max())
      .value(0.25)
      .value(std::numeric_limits<double>::infinity())
      .value(std::string("s\t"))
      .begin_array().end_array()
      .begin_object().end_object()
      .value(nested)
      .end_array();
  EXPECT_EQ(w.take(),
            R"([true,-7,18446744073709551615,0.25,null,"s\t",[],{},{"a":[1e20,"q\""],"z":1}])");
}

// Invalid UTF-8 inside a nested value is replaced instead of failing, and the writer carries on
// with the members after it.
TEST(JsonOrderedWriter, NestedInvalidUtf8IsWrittenLossily) {
  OrderedWriter w;
  nlohmann::json nested = {{"k\xFF", "v\xE2\x82"}};
  w.begin_object().key("data").value(nested).key("after").value(false).end_object();
  EXPECT_EQ(w.text(), "{\"data\":{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"},\"after\":false}");
}

}  // namespace
}  // namespace zorv::json
