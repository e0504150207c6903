#include "text/text.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zorv::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(TextLossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80 \xE6\x97\xA5", "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE6\x97\xA5"},
      {R + "x", R + "x"},  // an existing U+FFFD is valid text
      // Boundaries of the valid ranges stay as they are.
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},            // U+D7FF
      {"\xEE\x80\x80", "\xEE\x80\x80"},            // U+E000
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},    // U+10FFFF
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},            // U+0800, smallest 3-byte
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},    // U+10000, smallest 4-byte
      // Truncated sequences: the started part is one subpart.
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xE2\x82" "A", R + "A"},
      {"\xE2", R},
      {"ab\xC3", "ab" + R},
      // Bytes that can never begin a sequence stand alone.
      {"\xC0\x80", R + R},
      {"\xC1\xBF", R + R},
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"\x80\xBF", R + R},
      // The second byte outside its lead's range ends the subpart at the lead.
      {"\xED\xA0\x80", R + R + R},      // surrogate U+D800
      {"\xE0\x80\x80", R + R + R},      // overlong
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      // Unicode's own example of the practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // Invalid bytes right after a word-sized ASCII run.
      {"abcdefgh\x80", "abcdefgh" + R},
      {"abcdefghijklmnop\xC3\x28xyz", "abcdefghijklmnop" + R + "(xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(lossy_utf8(c.input), c.expected);
    EXPECT_EQ(lossy_utf8_owned(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.expected == c.input);
    // debug_quote replaces invalid input the same way.
    EXPECT_EQ(debug_quote(c.input), debug_quote(c.expected));
  }
}

TEST(TextOsError, DescriptionThenNumber) {
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error(9999), "Unknown error 9999 (os error 9999)");
}

struct QuoteCase {
  std::string input;
  std::string expected;
};

TEST(TextDebugQuote, EscapesLikeDebugFormatting) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x08\x0b\x0c\x1f", R"("\u{1}\u{8}\u{b}\u{c}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u{80}\u{85}\u{9f}")"},  // C1 controls
      {"soft\xC2\xADhyphen", R"("soft\u{ad}hyphen")"},
      {"\xE2\x80\x8B\xE2\x80\x8F", R"("\u{200b}\u{200f}")"},
      {"\xE2\x80\xA8\xE2\x80\xAE", R"("\u{2028}\u{202e}")"},
      {"\xE2\x81\xA0\xE2\x81\xA4", R"("\u{2060}\u{2064}")"},
      {"\xEF\xBB\xBF" "bom", R"("\u{feff}bom")"},
      // Separators and spaces other than U+0020.
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},
      {"\xE3\x80\x80", R"("\u{3000}")"},
      {"\xE2\x80\x83", R"("\u{2003}")"},
      // Unassigned, private use and the last code point.
      {"\xCD\xB8", R"("\u{378}")"},
      {"\xEE\x80\x80", R"("\u{e000}")"},
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
      // Grapheme_Extend marks, wherever they stand: nonspacing (Mn), enclosing
      // (Me), the ZWNJ format char and a spacing mark listed as extending;
      // a spacing mark that does not extend prints.
      {"\xCC\x81" "e", R"("\u{301}e")"},  // combining acute at the start
      {"e\xCC\x81", R"("e\u{301}")"},     // and after its base
      {"\xE2\x83\x9D", R"("\u{20dd}")"},
      {"\xE2\x80\x8C", R"("\u{200c}")"},
      {"\xE0\xA6\x95\xE0\xA6\xBE", "\"\xE0\xA6\x95\\u{9be}\""},  // Bengali AA sign
      {"\xE0\xA4\x95\xE0\xA4\x83", "\"\xE0\xA4\x95\xE0\xA4\x83\""},  // Devanagari visarga
      // An emoji sequence keeps its pictographs and skin tone but not its
      // joiner and variation selector.
      {"\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBB\xE2\x80\x8D\xE2\x9D\xA4\xEF\xB8\x8F",
       "\"\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBB\\u{200d}\xE2\x9D\xA4\\u{fe0f}\""},
      // Printable non-ASCII passes through, including neighbours of the
      // escaped ranges.
      {"h\xC3\xA9llo \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC", "\"h\xC3\xA9llo \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xC2\xA1\xE2\x80\x90\xE2\x80\xB0\xCD\xB0", "\"\xC2\xA1\xE2\x80\x90\xE2\x80\xB0\xCD\xB0\""},
      {"\xF0\xA0\x80\x80", "\"\xF0\xA0\x80\x80\""},  // CJK ideograph U+20000
      {R, "\"" + R + "\""},
      // A long plain run, then bytes that leave it.
      {"abcdefghijklmnopqrstuvwxyz\"\xC2\xA0\xE4\xB8\xAD\\",
       "\"abcdefghijklmnopqrstuvwxyz\\\"\\u{a0}\xE4\xB8\xAD\\\\\""},
      // Invalid bytes show as U+FFFD, one per maximal invalid subpart.
      {"a\xFF" "b", "\"a" + R + "b\""},
      {"\xE2\x82", "\"" + R + "\""},
      {"\xF0\x9F\x98" "A", "\"" + R + "A\""},
      {"\xED\xA0\x80", "\"" + R + R + R + "\""},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(debug_quote(c.input), c.expected);
  }
}

struct FloatCase {
  double value;
  const char* expected;
};

TEST(TextFormatF64, ShortestDigitsInResultLayout) {
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {123.0, "123.0"},
      {12340000000.0, "12340000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 16 digits, still integer form
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {-1e20, "-1e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.234e33, "1.234e33"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {12.34, "12.34"},
      {1234567.125, "1234567.125"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.001234, "0.001234"},
      {1e-4, "0.0001"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {2.5e-6, "2.5e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_f64(c.value), c.expected);
  }
}

}  // namespace
}  // namespace zorv::text
