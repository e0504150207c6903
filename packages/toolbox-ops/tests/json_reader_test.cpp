// What the reader keeps of the text beyond the values: member order,
// repeated keys, number kinds and where each node stands.
#include <gtest/gtest.h>

#include <cmath>

#include "json/reader.hpp"

namespace zorv::json {
namespace {

// Parsing keeps all three members in text order, the repeated "b" included, and each keeps its own
// value, the last one 3.
TEST(JsonReader, KeepsOrderAndDuplicates) {
  auto r = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->object.size(), 3u);
  EXPECT_EQ(r->object[0].key, "b");
  EXPECT_EQ(r->object[1].key, "a");
  EXPECT_EQ(r->object[2].key, "b");
  EXPECT_EQ(r->object[2].value.num.u64, 3u);
}

// Integers that fit stay U64, or I64 when negative. Anything past those ranges, any fraction or
// exponent (even 1E2) and -0 become F64. Exponents that underflow, or huge ones on a zero
// mantissa, give 0 rather than an error.
TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    Content::Kind kind;
    double value;
  };
  const Case cases[] = {
      {"0", Content::Kind::U64, 0},
      {"18446744073709551615", Content::Kind::U64, 18446744073709551615.0},
      {"18446744073709551616", Content::Kind::F64, 18446744073709551616.0},
      {"-1", Content::Kind::I64, -1},
      {"-9223372036854775808", Content::Kind::I64, -9223372036854775808.0},
      {"-9223372036854775809", Content::Kind::F64, -9223372036854775809.0},
      // A negative zero is not an integer of either sign.
      {"-0", Content::Kind::F64, -0.0},
      {"1.5", Content::Kind::F64, 1.5},
      {"1E2", Content::Kind::F64, 100},
      {"1e-400", Content::Kind::F64, 0},
      {"0e99999999999", Content::Kind::F64, 0},
      {"5e-99999999999", Content::Kind::F64, 0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    // Reads the union member the kind selects, widened to double for one comparison.
    double got = r->kind == Content::Kind::U64   ? static_cast<double>(r->num.u64)
                 : r->kind == Content::Kind::I64 ? static_cast<double>(r->num.i64)
                                                  : r->num.f64;
    EXPECT_EQ(got, c.value) << c.text;
  }
  auto neg_zero = parse("-0");
  // Checks that -0 keeps its sign, which EXPECT_EQ on doubles cannot see.
  EXPECT_TRUE(std::signbit(neg_zero->num.f64));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  auto r = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀", "\u0000"])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->array[0].string, "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(r->array[1].string, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r->array[2].string, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r->array[3].string, std::string(1, '\0'));
}

TEST(JsonReader, Positions) {
  // Columns count bytes from the start of the line; a position lies just
  // past what it refers to.
  auto r = parse("{\"a\" : [1, true],\n \"b\":\"x\"}");
  ASSERT_TRUE(r) << r.error().text();
  const Member& a = r->object[0];
  EXPECT_EQ(a.after_key, (Pos{1, 5}));
  EXPECT_EQ(a.value.start, (Pos{1, 7}));
  // The value ends at column 16, the byte count of `{"a" : [1, true]`. The second line restarts
  // the count, so the closing brace there gives 9.
  EXPECT_EQ(a.value.end, (Pos{1, 16}));
  EXPECT_EQ(a.value.array[1].end, (Pos{1, 15}));
  const Member& b = r->object[1];
  EXPECT_EQ(b.value.start, (Pos{2, 5}));
  EXPECT_EQ(b.value.end, (Pos{2, 8}));
  EXPECT_EQ(r->end, (Pos{2, 9}));
}

// 127 nested arrays parse, while 128 fail at column 128, the 128th bracket.
TEST(JsonReader, DepthLimit) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nest(127)));
  auto deep = parse(nest(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  // Deep hostile input fails without exhausting the stack.
  auto hostile = parse(std::string(1 << 20, '['));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message, "recursion limit exceeded");
}

// value() reads one value and leaves " 2" unread; end() then reports it at column 4, the byte
// holding 2.
TEST(JsonReader, ValueThenEndLeavesTrailingTextForLater) {
  Reader reader(" 1 2");
  auto v = reader.value();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->num.u64, 1u);
  auto end = reader.end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace zorv::json
