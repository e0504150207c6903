// The declaration framework: what decoders report, what encoders write and
// the schemas derived from one declaration.
#include <gtest/gtest.h>

#include <limits>

#include "json/writer.hpp"
#include "wire/wire.hpp"

namespace zorv::wire_test {

namespace w = wire;
using nlohmann::json;

// Wrapped in a Newtype declaration, Token goes on the wire as a bare string and appears in schemas
// as its own definition carrying the doc line.
struct Token {
  std::string value;
};
// The declaration is a function-local static, so it is built once on the first call and every
// later call returns the same object; the other describe overloads below follow the same pattern.
inline const w::Newtype<Token, std::string>& describe(w::tag_t<Token>) {
  static const auto d = w::Newtype<Token, std::string>("Token", &Token::value).doc({"A freshness stamp."});
  return d;
}

enum class Mode { Content, Count };
// Each value gets its wire name first and its display name second: decoding and encoding use
// "content" and "count", while debug_string prints "Content" and "Count".
inline const w::StringEnum<Mode>& describe(w::tag_t<Mode>) {
  static const auto d = w::StringEnum<Mode>("Mode")
                            .doc({"How matches are shown."})
                            .value(Mode::Content, "content", "Content")
                            .value(Mode::Count, "count", "Count");
  return d;
}

// Sample has one field of each kind the framework distinguishes, seven in all, which is why the
// array form in the error table expects 7 elements.
struct Sample {
  std::string path;
  uint32_t version = 0;
  bool force = false;
  std::optional<uint64_t> max;
  std::optional<Token> token;
  std::vector<std::string> tags;
  Mode mode = Mode::Content;
};
inline const w::Record<Sample>& describe(w::tag_t<Sample>) {
  // The order of the field calls is the declaration order that write_ordered, the array form and
  // debug_string follow. extra attaches its members to the field declared just before it, so
  // minimum 1 lands on version's schema.
  static const auto d = w::Record<Sample>("Sample")
                            .doc({"Input for a test.", "Second line."})
                            .field(&Sample::path, "path", w::required, {"Path to read."})
                            .field(&Sample::version, "version", w::required)
                            .extra({{"minimum", 1}})
                            .field(&Sample::force, "force", w::defaulted(false), {"Force it."})
                            .field(&Sample::max, "max", w::optional)
                            .field(&Sample::token, "token", w::optional_defaulted)
                            .field(&Sample::tags, "tags", w::defaulted(std::vector<std::string>{}))
                            .field(&Sample::mode, "mode", w::defaulted(Mode::Content));
  return d;
}

// Collapsing success to "ok" and failure to its text lets each table row compare a single string.
std::string value_error(const json& input) {
  auto r = w::decode_value<Sample>(input);
  return r ? std::string("ok") : r.error().text();
}

TEST(WireDecodeValue, ErrorTexts) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // For the array form, the reported length is the index of the first missing element with no
  // default: [] stops at path (0), ["a"] stops at version (1), and ["a",1] skips the defaulted
  // force but stops at max (3).
  const Case cases[] = {
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(3.0)", "invalid type: floating point `3.0`, expected struct Sample"},
      {R"({})", "missing field `path`"},
      {R"({"path":"a"})", "missing field `version`"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string"},
      // Keys are visited in byte order, so a wrong type wins over a missing
      // field and the earlier key's fault is the one reported.
      {R"({"version":-1,"path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"version":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"path":"a","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"path":"a","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"a","version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"path":"a","version":1,"force":null})", "invalid type: null, expected a boolean"},
      {R"({"path":"a","version":1,"max":1e20})", "invalid type: floating point `1e20`, expected u64"},
      {R"({"path":"a","version":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"path":"a","version":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"path":"a","version":1,"token":7})", "invalid type: integer `7`, expected a string"},
      {R"({"path":"a","version":1,"mode":"lines"})", "unknown variant `lines`, expected `content` or `count`"},
      {R"({"path":"a","version":1,"mode":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"path":"a","version":1,"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"path":"a","version":1,"mode":{"count":1}})", "invalid type: integer `1`, expected unit"},
      // Only a buffered message takes an empty map for "nothing".
      {R"({"path":"a","version":1,"mode":{"count":{}}})", "invalid type: map, expected unit"},
      {R"({"path":"a\n\u001b","version":true})", "invalid type: boolean `true`, expected u32"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 7 elements"},
      // Defaulted fields may be left out of the array form; `max` is optional
      // without a default, so it may not.
      {R"(["a",1])", "invalid length 3, expected struct Sample with 7 elements"},
      {R"(["a",1,true])", "invalid length 3, expected struct Sample with 7 elements"},
      {R"(["a",1,true,null])", "ok"},
      {R"(["a",1,true,null,null,[],"count","extra"])", "invalid length 8, expected fewer elements in array"},
      {R"({"path":"a","version":1,"unknown":{"deep":[1,2]}})", "ok"},
  };
  for (const auto& c : cases) {
    // Streaming the input names the failing row, since every row shares this one source line.
    EXPECT_EQ(value_error(json::parse(c.input)), c.expected) << c.input;
  }
}

// A value (an operation's input) is read as its text would be: a number
// stored signed but not negative is unsigned, and what text cannot hold is
// null.
TEST(WireDecodeValue, EachKindOfValueReadsAsItsText) {
  using K = w::Node::Kind;
  struct Case {
    json value;
    K kind;
  };
  // Binary and discarded values have no JSON text form, so both read as Null; the smallest int64
  // stays I64 because it is negative.
  const Case cases[] = {
      {json(nullptr), K::Null},
      {json(false), K::Bool},
      {json(5), K::U64},  // stored signed, but not negative
      {json(0), K::U64},
      {json(5u), K::U64},
      {json(-5), K::I64},
      {json(std::numeric_limits<int64_t>::min()), K::I64},
      {json(2.0), K::F64},
      {json("t"), K::String},
      {json::binary({1, 2}), K::Null},
      {json(json::value_t::discarded), K::Null},
  };
  for (const auto& c : cases) {
    // type_name labels each iteration, so a failure shows which JSON type was being read.
    SCOPED_TRACE(c.value.type_name());
    EXPECT_EQ(w::Node::of_value(c.value).kind(), c.kind);
  }
  const json five(5), minus_five(-5), two(2.0), t("t");
  // A signed 5 that reads as U64 must also hand back its value through u64, and a negative one
  // through i64.
  EXPECT_EQ(w::Node::of_value(five).u64(), 5u);
  EXPECT_EQ(w::Node::of_value(minus_five).i64(), -5);
  EXPECT_EQ(w::Node::of_value(two).f64(), 2.0);
  EXPECT_EQ(w::Node::of_value(t).string(), "t");
}

TEST(WireDecodeValue, DefaultsAndValues) {
  // An explicit null for the optional max yields an empty optional, and the token string goes
  // straight into the Token wrapper. The absent force, tags and mode take their declared defaults.
  auto r = w::decode_value<Sample>(json::parse(R"({"path":"p","version":2,"max":null,"token":"1:2:3"})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, "p");
  EXPECT_EQ(r->version, 2u);
  EXPECT_FALSE(r->force);
  EXPECT_FALSE(r->max.has_value());
  ASSERT_TRUE(r->token.has_value());
  EXPECT_EQ(r->token->value, "1:2:3");
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->mode, Mode::Content);

  // The array form lists all seven fields in declaration order, and the largest u64 value is
  // accepted. An enum given as a single-key map with a null value decodes like the plain string,
  // unlike the {} value rejected in the error table.
  auto a = w::decode_value<Sample>(json::parse(R"(["p",2,true,18446744073709551615,null,["x"],{"count":null}])"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->force);
  EXPECT_EQ(a->max, UINT64_MAX);
  EXPECT_EQ(a->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(a->mode, Mode::Count);
}

TEST(WireDecodeText, DuplicatesAndPositionsFromText) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The duplicate row names column 18, where the second "path" key's closing quote sits. The
  // missing `version` row names column 12, the closing brace of {"path":"a"}. The trailing row
  // names column 26, the stray x.
  const Case cases[] = {
      {R"({"path":"a","path":"b","version":1})", "duplicate field `path` at line 1 column 18"},
      {"{\"path\":\"a\",\n \"version\": true}", "invalid type: boolean `true`, expected u32 at line 2 column 16"},
      {R"({"path":"a"})", "missing field `version` at line 1 column 12"},
      {R"({"path":"a","version":1,"tags":{"x":1}})", "invalid type: map, expected a sequence at line 1 column 31"},
      {R"(["a",1,true,null,null,[],"count",9])", "trailing characters at line 1 column 34"},
      {R"({"path":"a","version":1} x)", "trailing characters at line 1 column 26"},
      // A field error comes before trailing garbage is looked at.
      {R"({"path":"a"} x)", "missing field `version` at line 1 column 12"},
      {R"({"path":"a","version":1,)", "EOF while parsing a value at line 1 column 24"},
      // Inside members read one level at a time, and past members nothing reads.
      {"{\"path\":\"a\",\"version\":1,\n\"tags\":[\n\"x\",\n 5]}",
       "invalid type: integer `5`, expected a string at line 4 column 2"},
      {"{\"x\":{\"y\":[\n[]]},\"path\":\"a\",\"mode\":{\"count\":\n{}}}",
       "invalid type: map, expected unit at line 3 column 0"},
      {"{\"x\":{\"y\":[\n[}]},\"path\":\"a\"}", "expected value at line 2 column 2"},
      {R"({"x":[[1,2],{"a":{}}],"path":"a","version":1,"tags":["t"],"mode":{"count":null}})", "ok"},
      {R"(["a",1,true,null,null,["t",[]]])", "invalid type: sequence, expected a string at line 1 column 27"},
  };
  // Read into a whole tree first or built only where read: the same outcome.
  for (const auto build : {w::Build::Tree, w::Build::AsRead}) {
    for (const auto& c : cases) {
      // Each row runs under both build strategies and must give the same result and message under
      // each.
      auto r = w::decode_text<Sample>(c.input, w::Flavour::Text, build);
      EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.input;
    }
  }
}

TEST(WireEncode, SortedValueAndDeclarationOrder) {
  Sample s;
  s.path = "p";
  s.version = 3;
  s.tags = {"t"};
  s.mode = Mode::Count;
  // The written text of the encoded value puts keys in byte order, so force comes first and
  // version last; the enum is written by its wire name.
  auto text = zorv::json::write(w::encode(s));
  ASSERT_TRUE(text);
  // Optional members are always written, as null when absent.
  EXPECT_EQ(*text, R"({"force":false,"max":null,"mode":"count","path":"p","tags":["t"],"token":null,"version":3})");
  // write_ordered follows the order of the field calls in describe instead.
  EXPECT_EQ(w::write_ordered(s),
            R"({"path":"p","version":3,"force":false,"max":null,"token":null,"tags":["t"],"mode":"count"})");
}

TEST(WireDebug, RendersLikeTheLogsExpect) {
  Sample s;
  s.path = "a\"b";
  s.version = 1;
  s.max = 5;
  s.token = Token{"t"};
  // Strings are quoted with inner quotes escaped, and set optionals print as Some(...). The Token
  // wrapper prints as its name around the value, and the enum prints by its display name.
  EXPECT_EQ(w::debug_string(s),
            "Sample { path: \"a\\\"b\", version: 1, force: false, max: Some(5), token: Some(Token(\"t\")), "
            "tags: [], mode: Content }");
}

TEST(WireSchema, RecordDocument) {
  // Only fields declared w::required are listed in required, and defaulted ones carry their
  // default. Optional max only becomes nullable, while optional_defaulted token becomes a nullable
  // reference with a null default. Token and Mode go into $defs and are referenced there.
  json s = w::root_schema<Sample>();
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s["title"], "Sample");
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["description"], "Input for a test.\nSecond line.");
  EXPECT_EQ(s["required"], json::parse(R"(["path","version"])"));
  const json& p = s["properties"];
  EXPECT_EQ(p["path"], json::parse(R"({"type":"string","description":"Path to read."})"));
  // The extra members overwrite the generated ones.
  EXPECT_EQ(p["version"], json::parse(R"({"type":"integer","format":"uint32","minimum":1})"));
  EXPECT_EQ(p["force"], json::parse(R"({"type":"boolean","default":false,"description":"Force it."})"));
  EXPECT_EQ(p["max"], json::parse(R"({"type":["integer","null"],"format":"uint64","minimum":0})"));
  EXPECT_EQ(p["token"], json::parse(R"({"anyOf":[{"$ref":"#/$defs/Token"},{"type":"null"}],"default":null})"));
  EXPECT_EQ(p["tags"], json::parse(R"({"type":"array","items":{"type":"string"},"default":[]})"));
  EXPECT_EQ(p["mode"], json::parse(R"({"$ref":"#/$defs/Mode","default":"content"})"));
  EXPECT_EQ(s["$defs"]["Token"], json::parse(R"({"type":"string","description":"A freshness stamp."})"));
  EXPECT_EQ(s["$defs"]["Mode"],
            json::parse(R"({"type":"string","enum":["content","count"],"description":"How matches are shown."})"));
  // The root keys come out in byte order, "$defs" before "$schema".
  auto text = zorv::json::write(s);
  ASSERT_TRUE(text);
  // rfind at position 0 is a starts-with check.
  EXPECT_EQ(text->rfind("{\"$defs\":", 0), 0u);
  // A second call gives an equal document, so the schema does not depend on earlier calls.
  EXPECT_EQ(w::root_schema<Sample>(), s);
}

TEST(WireSchema, Nullable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // nullable widens a schema to also accept null. true already accepts it and stays, false becomes
  // null-only, and a type gains "null" unless it has it. A $ref or oneOf is wrapped in an anyOf
  // with a null branch, an anyOf that already has one is unchanged, and const or enum gain null as
  // an allowed value, with const turning into a two-member enum.
  const Case cases[] = {
      {R"(true)", R"(true)"},
      {R"(false)", R"({"type":"null"})"},
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {R"({"oneOf":[{"const":"a"}]})", R"({"anyOf":[{"oneOf":[{"const":"a"}]},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"type":"string","const":"a"})", R"({"type":["string","null"],"enum":["a",null]})"},
      {R"({"type":"string","enum":["a","b"]})", R"({"type":["string","null"],"enum":["a","b",null]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w::nullable(json::parse(c.in)), json::parse(c.out)) << c.in;
  }
}

// Two types that share a schema name get distinct definitions.
namespace a {
struct Entry {
  std::string x;
};
inline const w::Record<Entry>& describe(w::tag_t<Entry>) {
  static const auto d = w::Record<Entry>("Entry").field(&Entry::x, "x", w::required);
  return d;
}
}  // namespace a
namespace b {
struct Entry {
  uint32_t y = 0;
};
inline const w::Record<Entry>& describe(w::tag_t<Entry>) {
  static const auto d = w::Record<Entry>("Entry").field(&Entry::y, "y", w::required);
  return d;
}
}  // namespace b
// Both places the two same-named types side by side and reuses a::Entry inside a vector.
struct Both {
  a::Entry first;
  b::Entry second;
  std::vector<a::Entry> more;
};
inline const w::Record<Both>& describe(w::tag_t<Both>) {
  static const auto d = w::Record<Both>("Both")
                            .field(&Both::first, "first", w::required)
                            .field(&Both::second, "second", w::required)
                            .field(&Both::more, "more", w::required);
  return d;
}

TEST(WireSchema, NameCollisionsAndReuse) {
  // The first type to claim "Entry" keeps the name and the second becomes "Entry2". The vector's
  // items reuse the first definition, so only two definitions exist.
  json s = w::root_schema<Both>();
  EXPECT_EQ(s["properties"]["first"], json::parse(R"({"$ref":"#/$defs/Entry"})"));
  EXPECT_EQ(s["properties"]["second"], json::parse(R"({"$ref":"#/$defs/Entry2"})"));
  EXPECT_EQ(s["properties"]["more"], json::parse(R"({"type":"array","items":{"$ref":"#/$defs/Entry"}})"));
  EXPECT_EQ(s["$defs"].size(), 2u);
  EXPECT_EQ(s["$defs"]["Entry2"]["required"], json::parse(R"(["y"])"));
}

// A result union: variants tagged by "variant", a shared payload flattened in.
struct Resolved {
  std::string path;
};
inline const w::Record<Resolved>& describe(w::tag_t<Resolved>) {
  // The schema name ResolvedPath differs from the type name. Once flattened into Missing inside
  // the union, its title and description are replaced by the variant's.
  static const auto d = w::Record<Resolved>("ResolvedPath")
                            .doc({"The resolved path."})
                            .field(&Resolved::path, "path", w::required);
  return d;
}
struct Done {
  uint64_t bytes = 0;
  std::string path;
};
inline const w::Record<Done>& describe(w::tag_t<Done>) {
  static const auto d = w::Record<Done>("Done")
                            .field(&Done::bytes, "bytes", w::required)
                            .field(&Done::path, "path", w::required);
  return d;
}
struct Missing {
  Resolved where;
};
inline const w::Record<Missing>& describe(w::tag_t<Missing>) {
  // flatten merges Resolved's fields into Missing's own object instead of nesting them under a
  // key.
  static const auto d = w::Record<Missing>("Missing").flatten(&Missing::where);
  return d;
}
// An empty payload, declared below as a unit alternative whose object holds only the tag.
struct Nothing {};
// Deriving from the variant and inheriting its constructors lets Outcome be built from any
// alternative while being a distinct type for its own describe overload.
struct Outcome : std::variant<Done, Missing, Nothing> {
  using Base = std::variant<Done, Missing, Nothing>;
  using Base::Base;
};
inline const w::Union<Outcome>& describe(w::tag_t<Outcome>) {
  // The second argument is the tag key. For each alternative the first string is the tag value and
  // the third is the schema title shown in oneOf.
  static const auto d = w::Union<Outcome>("Outcome", "variant")
                            .doc({"Result — a union tagged by `variant`."})
                            .alt<Done>("done", "Done", "DoneV1", {"It worked."})
                            .alt<Missing>("not_found", "NotFound", "PathNotFoundV1", {"Nothing at `path`."})
                            .unit<Nothing>("nothing", "Nothing");
  return d;
}

TEST(WireUnion, ResultEncodingPutsVariantInSortedPlace) {
  // The tag is merged into the payload object, so in sorted text "variant" falls after bytes and
  // path.
  auto text = zorv::json::write(w::encode(Outcome(Done{12, "a"})));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"bytes":12,"path":"a","variant":"done"})");
  text = zorv::json::write(w::encode(Outcome(Missing{Resolved{"/x"}})));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"path":"/x","variant":"not_found"})");
  EXPECT_EQ(*zorv::json::write(w::encode(Outcome(Nothing{}))), R"({"variant":"nothing"})");
  // Ordered writing puts the tag first, then the payload fields in declaration order.
  EXPECT_EQ(w::write_ordered(Outcome(Done{12, "a"})), R"({"variant":"done","bytes":12,"path":"a"})");
}

TEST(WireUnion, ResultSchema) {
  // Each alternative is inlined into oneOf, so nothing goes to $defs. The tag is a const property
  // listed first in required, and the unit alternative gets no title or description.
  json s = w::root_schema<Outcome>();
  EXPECT_EQ(s["title"], "Outcome");
  EXPECT_EQ(s["description"], "Result — a union tagged by `variant`.");
  EXPECT_FALSE(s.contains("$defs"));
  ASSERT_EQ(s["oneOf"].size(), 3u);
  EXPECT_EQ(s["oneOf"][0], json::parse(R"({
    "type":"object","title":"DoneV1","description":"It worked.",
    "properties":{"bytes":{"type":"integer","format":"uint64","minimum":0},"path":{"type":"string"},
                  "variant":{"type":"string","const":"done"}},
    "required":["variant","bytes","path"]})"));
  // The variant's own title and description replace the flattened payload's.
  EXPECT_EQ(s["oneOf"][1], json::parse(R"({
    "type":"object","title":"PathNotFoundV1","description":"Nothing at `path`.",
    "properties":{"path":{"type":"string"},"variant":{"type":"string","const":"not_found"}},
    "required":["variant","path"]})"));
  EXPECT_EQ(s["oneOf"][2], json::parse(R"({
    "type":"object","properties":{"variant":{"type":"string","const":"nothing"}},"required":["variant"]})"));
}

TEST(WireUnion, DecodesFromValueWithSortedKeys) {
  // From a value the tag is found whatever its position in the input object.
  auto ok = w::decode_value<Outcome>(json::parse(R"({"variant":"done","path":"p","bytes":1})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(std::get<Done>(*ok).bytes, 1u);
  struct Case {
    const char* input;
    const char* expected;
  };
  // In the array form the first element is the tag and the rest are the payload: ["done",1] has
  // one payload element where Done needs two, and an empty array lacks the tag entirely.
  const Case cases[] = {
      {R"({"path":"p"})", "missing field `variant`"},
      {R"({"variant":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"variant":"gone"})", "unknown variant `gone`, expected one of `done`, `not_found`, `nothing`"},
      {R"({"variant":"done","bytes":1})", "missing field `path`"},
      {R"(["done",1])", "invalid length 1, expected struct variant Outcome::Done with 2 elements"},
            // Variant fields are read from the buffered rest of the message.
      {R"(["done",1,"p",3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Outcome"},
      {R"([])", "missing field `variant`"},
  };
  for (const auto& c : cases) {
    auto r = w::decode_value<Outcome>(json::parse(c.input));
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.input;
  }
}

}  // namespace zorv::wire_test
