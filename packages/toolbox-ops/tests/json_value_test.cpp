/*
 * Checks how the reader's Content trees become nlohmann::json values through to_value, and how
 * release leaves values of any shape null. It also checks that to_value and is_valid_utf8_value
 * handle the deepest text the reader allows on a reduced stack. Trees are built in code with the
 * Content factories or parsed from text.
 */
#include "json/value.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zorv::json {
namespace {

// Builds a Member with a default Pos, since these tests compare values only.
Member member(std::string key, Content value) { return Member{std::move(key), std::move(value), Pos{}}; }

// The later "b" and "d" replace the earlier ones, and keys come out sorted at both depths.
TEST(JsonToValue, DuplicateKeysKeepTheLastAndKeysSortAtEveryDepth) {
  // {"b":1,"a":{"d":1,"c":2,"d":4},"b":3}
  Content c = Content::make_object({
      member("b", Content::from_u64(1)),
      member("a", Content::make_object({member("d", Content::from_u64(1)), member("c", Content::from_u64(2)),
                                        member("d", Content::from_u64(4))})),
      member("b", Content::from_u64(3)),
  });
  const nlohmann::json v = to_value(c);
  EXPECT_EQ(v, nlohmann::json::parse(R"({"a":{"c":2,"d":4},"b":3})"));
}

// Each Content kind maps to one nlohmann type: 3.0 stays a float and the u64 maximum stays
// unsigned.
TEST(JsonToValue, EachKindKeepsItsNumberType) {
  using T = nlohmann::json::value_t;
  const Content arr = Content::make_array({
      Content::null(),
      Content::from_bool(true),
      Content::from_u64(std::numeric_limits<uint64_t>::max()),
      Content::from_i64(-5),
      Content::from_f64(3.0),
      Content::from_string("s"),
      Content::make_array({}),
      Content::make_object({}),
  });
  const nlohmann::json v = to_value(arr);
  ASSERT_TRUE(v.is_array());
  const T types[] = {T::null, T::boolean, T::number_unsigned, T::number_integer,
                     T::number_float, T::string, T::array, T::object};
  ASSERT_EQ(v.size(), std::size(types));
  for (size_t i = 0; i < std::size(types); ++i) EXPECT_EQ(v[i].type(), types[i]) << i;
  EXPECT_EQ(v[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v[3].get<int64_t>(), -5);
  EXPECT_EQ(v[4].get<double>(), 3.0);
  EXPECT_EQ(v[5].get<std::string>(), "s");
}

TEST(JsonRelease, FreesValuesOfEveryShapeAndDepth) {
  nlohmann::json mixed = nlohmann::json::parse(R"({"a":[1,[2,{"b":[]}],{}],"c":{"d":{"e":"f"}},"g":null})");
  release(mixed);
  EXPECT_TRUE(mixed.is_null());
  // Deeper than any text the reader takes: built in code.
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* at = &deep;
  for (int i = 0; i < 10000; ++i) {
    at->push_back(i % 2 ? nlohmann::json::array() : nlohmann::json::object({{"k", nlohmann::json::array()}}));
    // Steps into the container just added, or into the "k" array of an added object, so the 10000
    // levels alternate between arrays and objects.
    at = at->back().is_array() ? &at->back() : &at->back()["k"];
  }
  release(deep);
  EXPECT_TRUE(deep.is_null());
  nlohmann::json scalar = "s";
  release(scalar);
  EXPECT_TRUE(scalar.is_null());
}

// As deep as the reader lets a value through, arrays and objects in turn
// with a string beside each: converted and checked on an eighth of the
// small stack, so neither takes stack per level.
TEST(JsonToValue, TheDeepestValuesConvertWithoutAStackPerLevel) {
  constexpr size_t kTinyThreadStack = testing::kSmallThreadStack / 8;
  constexpr int kLevels = 127;
  std::string text;
  // Even levels open an array led by "x", odd ones an object with an escaped string before "k".
  // The closers below come in reverse order around the innermost null.
  for (int i = 0; i < kLevels; ++i) text += i % 2 ? R"({"s":"\u00e9","k":)" : R"(["x",)";
  text += "null";
  for (int i = kLevels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  const nlohmann::json parsed = nlohmann::json::parse(text);
  const auto read = json::parse(text);
  ASSERT_TRUE(read.ok()) << read.error().text();
  bool valid = false;
  nlohmann::json back;
  ASSERT_TRUE(testing::on_stack_of(kTinyThreadStack, [&] {
    valid = is_valid_utf8_value(parsed);
    back = to_value(*read);
  }));
  EXPECT_TRUE(valid);
  EXPECT_EQ(back, parsed);
}

}  // namespace
}  // namespace zorv::json
