// Gateway frames as the session decodes them.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/inbound.hpp"
#include "test_support.hpp"
#include "wire/wire.hpp"

namespace zorv::protocol {
namespace {

// Folds a decode into one comparable string: the debug rendering on success, or "error: " and the
// error text on failure. This lets one table hold both outcomes.
std::string outcome(std::string_view text) {
  auto r = decode_inbound(text);
  return r ? debug_string(*r) : "error: " + r.error().text();
}

TEST(Inbound, DecodesEveryKindWithDefaults) {
  struct Case {
    const char* frame;
    const char* decoded;
  };
  // Each row pairs a frame with its rendering. Absent optional fields take the defaults shown:
  // empty tools, Null input, create_missing false, timeout None, and code "UNKNOWN" with an empty
  // message. Unknown members such as "server" are ignored, and member order does not matter. The
  // tag must match exactly, so "Ping" and any unseen tag decode as Unknown, even with repeated
  // keys. The context may be a two-element array, and a whole message may be an array led by its
  // tag. An integer timeout shows as Some(5.0), and input keeps its last "b" with keys sorted.
  const Case cases[] = {
      {R"({"type":"connected","server":"1.2"})", "Connected"},
      {R"({"type":"tools.registered"})", "ToolsRegistered { tools: [] }"},
      {R"({"type":"tools.registered","tools":["fs.read"]})", R"(ToolsRegistered { tools: ["fs.read"] })"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"fs.read","version":3,"context":{"workdir":"~"}})",
       R"(OperationExecute { invocation_id: "i", operation: "fs.read", version: 3, input: Null, context: ExecuteContext { workdir: "~", create_missing: false } })"},
      {R"({"context":["/w",true],"version":4294967295,"input":{"b":1,"a":[true,"x"],"b":2},"operation":"o","invocation_id":"i","type":"operation.execute"})",
       R"(OperationExecute { invocation_id: "i", operation: "o", version: 4294967295, input: Object {"a": Array [Bool(true), String("x")], "b": Number(2)}, context: ExecuteContext { workdir: "/w", create_missing: true } })"},
      {R"({"type":"operation.cancel","invocation_id":"i"})", R"(OperationCancel { invocation_id: "i" })"},
      {R"({"type":"operation.detach","invocation_id":"i"})", R"(OperationDetach { invocation_id: "i", timeout_secs: None })"},
      {R"({"type":"operation.detach","invocation_id":"i","timeout_secs":null})",
       R"(OperationDetach { invocation_id: "i", timeout_secs: None })"},
      {R"({"type":"operation.detach","invocation_id":"i","timeout_secs":5})",
       R"(OperationDetach { invocation_id: "i", timeout_secs: Some(5.0) })"},
      {R"({"type":"blob.fetch","fetch_id":"f","blob_id":"b","dest_path":"d","name":"n","workdir":"w"})",
       R"(BlobFetch { fetch_id: "f", blob_id: "b", dest_path: "d", name: "n", workdir: "w", create_missing: false })"},
      {R"({"type":"ping"})", "Ping"},
      {R"({"type":"error"})", R"(Error { code: "UNKNOWN", message: "" })"},
      {R"({"type":"error","code":"E","message":"bad"})", R"(Error { code: "E", message: "bad" })"},
      {R"({"type":"Ping"})", "Unknown"},
      {R"({"type":"future.thing","x":[{"deep":null}],"x":1})", "Unknown"},
      {R"(["operation.cancel","i"])", R"(OperationCancel { invocation_id: "i" })"},
      {" \r\n\t{\"type\":\"ping\"} \n", "Ping"},
  };
  // The frame goes into the failure message so a broken row names itself.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.frame), c.decoded) << c.frame;
}

// A transfer.sync frame with only the required fields. The role arrives as the plain string
// "dest", and the list, flag and size fields fall back to empty, false and absent. The decoded
// struct keeps each token as sent; only its rendering hides them.
TEST(Inbound, TransferSyncDefaultsAndRedactedTokens) {
  const std::string frame =
      R"({"type":"transfer.sync","sync_id":"s","role":"dest","local_path":"p","workdir":"w","instance_id":"i",)"
      R"("manifest_url":"/m","manifest_token":"SECRET-M","bundle_url":"/b","bundle_token":"SECRET-B"})";
  auto r = decode_inbound(frame);
  ASSERT_TRUE(r) << r.error().text();
  // std::get throws std::bad_variant_access if the frame decoded as another message kind.
  const auto& t = std::get<TransferSync>(*r);
  EXPECT_EQ(t.role, transfer::SyncRoleV1::Dest);
  EXPECT_TRUE(t.exclude.empty());
  EXPECT_FALSE(t.delete_extraneous);
  EXPECT_FALSE(t.create_missing);
  EXPECT_FALSE(t.max_bytes.has_value());
  EXPECT_EQ(t.manifest_token, "SECRET-M");
  // The rendering goes into logs: the leg tokens must not.
  std::string shown = debug_string(*r);
  // Searching for the marker both tokens share proves neither leaked. The full rendering then also
  // fixes the field order, which differs from the frame's order.
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_EQ(shown,
            R"(TransferSync { sync_id: "s", role: Dest, local_path: "p", workdir: "w", create_missing: false, )"
            R"(instance_id: "i", exclude: [], delete_extraneous: false, manifest_url: "/m", )"
            R"(manifest_token: "<redacted>", bundle_url: "/b", bundle_token: "<redacted>", max_bytes: None })");
}

// Each row must make decode_inbound refuse the frame with exactly this text. Rows cover syntax,
// the tag, number ranges, container shapes, the array form's exact element counts and the role's
// spellings.
TEST(Inbound, Refusals) {
  // Carries every required transfer.sync field except role and instance_id and ends with a comma,
  // so each row appends those and closes the object.
  const std::string sync_head = R"({"type":"transfer.sync","sync_id":"s","local_path":"p","workdir":"w",)"
                                R"("manifest_url":"m","manifest_token":"t","bundle_url":"b","bundle_token":"t",)";
  struct Case {
    std::string frame;
    const char* error;
  };
  // Some rows are worth noting. 3.0 is refused as a version although integral, and -1 and
  // 4294967296 fall outside u32. create_missing refuses an explicit null, where timeout_secs takes
  // null as None. The array form demands every field, timeout_secs included, and names the count
  // it wanted, while surplus elements get the "in sequence" wording. `{}` fails at column 2, its
  // closing brace.
  const Case cases[] = {
      // Syntax errors and everything found while looking for the tag carry
      // the position; the fields of a known type are checked afterwards,
      // from the buffered rest of the message, and carry none.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {"\xEF\xBB\xBF{\"type\":\"ping\"}", "expected value at line 1 column 1"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"operation.execute","type":"ping"})", "duplicate field `type` at line 1 column 34"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum InboundMessage at line 1 column 1"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum InboundMessage at line 1 column 6"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"operation.cancel"})", "missing field `invocation_id`"},
      {R"({"type":"operation.cancel","invocation_id":"a","invocation_id":"b"})", "duplicate field `invocation_id`"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":-1,"context":{"workdir":"w"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":4294967296,"context":{"workdir":"w"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":3.0,"context":{"workdir":"w"}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":3})", "missing field `context`"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":3,"context":"w"})",
       "invalid type: string \"w\", expected struct ExecuteContext"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":3,"context":[]})",
       "invalid length 0, expected struct ExecuteContext with 2 elements"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":3,"context":["w",false,1]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":3,"context":{"workdir":"w","create_missing":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"operation.detach","invocation_id":"i","timeout_secs":"5"})",
       "invalid type: string \"5\", expected f64"},
      {R"(["operation.execute","i","o",3])",
       "invalid length 4, expected struct variant InboundMessage::OperationExecute with 5 elements"},
      {R"(["operation.cancel"])",
       "invalid length 0, expected struct variant InboundMessage::OperationCancel with 1 element"},
      {R"(["operation.detach","i"])",
       "invalid length 1, expected struct variant InboundMessage::OperationDetach with 2 elements"},
      {R"(["blob.fetch","f","b","d","n"])",
       "invalid length 4, expected struct variant InboundMessage::BlobFetch with 6 elements"},
      {R"(["transfer.sync","s"])",
       "invalid length 1, expected struct variant InboundMessage::TransferSync with 13 elements"},
      {R"(["operation.cancel","i","j"])", "invalid length 2, expected 1 element in sequence"},
      // Messages without fields take nothing after the tag in the array form.
      {R"(["ping",1,2,3])", "invalid length 3, expected 0 elements in sequence"},
      {R"(["future.thing",1])", "invalid length 1, expected 0 elements in sequence"},
      {sync_head + R"("role":"source"})", "missing field `instance_id`"},
      {sync_head + R"("role":"Source","instance_id":"i"})", "unknown variant `Source`, expected `source` or `dest`"},
      {sync_head + R"("role":5,"instance_id":"i"})", "invalid type: integer `5`, expected string or map"},
      {sync_head + R"("role":{"dest":1},"instance_id":"i"})", "invalid type: integer `1`, expected unit"},
      {sync_head + R"("role":{"dest":{"a":1}},"instance_id":"i"})", "invalid type: map, expected unit"},
      {sync_head + R"("role":"dest","instance_id":"i","max_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {sync_head + R"("role":"dest","instance_id":"i","exclude":[1]})", "invalid type: integer `1`, expected a string"},
  };
  // Every row must fail; the prefix is added here so rows list only the bare error text.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.frame), std::string("error: ") + c.error) << c.frame;
}

// role may also be a one-key object naming the variant with an empty object as its value.
// max_bytes takes the largest u64, 18446744073709551615, without loss.
TEST(Inbound, RoleAsOneKeyObject) {
  const std::string frame =
      R"({"type":"transfer.sync","sync_id":"s","role":{"source":{}},"local_path":"p","workdir":"w","instance_id":"i",)"
      R"("manifest_url":"m","manifest_token":"t","bundle_url":"b","bundle_token":"t","max_bytes":18446744073709551615})";
  auto r = decode_inbound(frame);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<TransferSync>(*r).role, transfer::SyncRoleV1::Source);
  EXPECT_EQ(std::get<TransferSync>(*r).max_bytes, UINT64_MAX);
}

// A non-UTF-8 byte is refused even inside a member that Ping never reads. Column 22 is the
// string's closing quote, since the first 22 bytes end there, so the error comes once the whole
// string is read.
TEST(Inbound, RejectsInvalidUtf8AndDeepNesting) {
  auto bad = decode_inbound("{\"type\":\"ping\",\"x\":\"\xFF\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid unicode code point at line 1 column 22");

  // Two hundred brackets inside an unknown message's member still trip the depth limit, so unknown
  // messages are read through, not skipped. Only the message is compared, leaving the position
  // unpinned.
  std::string deep = R"({"type":"x","a":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto d = decode_inbound(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "recursion limit exceeded");
}

// A message is gone over whole and built only where a decoder reads, an
// operation's input straight from its text as the operation's value: the
// outcome is the one of building every node first, errors and positions
// included, wherever the value stands.
TEST(Inbound, AnInputBuiltFromItsTextIsTheInputBuiltFromItsTree) {
  // Each input, valid or broken, goes where execute reads it (before and after the tag), where
  // nothing reads it, and where a field expects another shape. decode_inbound must then agree with
  // wire::decode_text in Buffered flavour, which builds every node first: same success, same error
  // text, same rendering. Inputs include numbers past u64 and i64, -0, 1e400, repeated keys,
  // escapes, lone surrogates, a bad byte, trailing commas, missing separators, truncation and an
  // error on the fourth line.
  const char* inputs[] = {
      R"({"b":1,"a":[true,"x",null],"b":{"c":-0,"d":1e400}})",
      R"({"k":[[],[[]],{},[1,-1,18446744073709551615,18446744073709551616,-9223372036854775809,0.5,1E2]]})",
      R"(["\u00e9\ud83d\ude00","\n\"\\","é",{"":{"":""}}])",
      R"([1,2,[3,[4,[5]]],{"x":[6,7]},8])",
      R"({"a":[0,0,0],"a":[1]})",
      R"([1,2,])",
      R"({"a":1,})",
      R"([1 2])",
      R"({"a" 1})",
      R"([tru])",
      R"(["\x"])",
      R"(["\ud800"])",
      "[\"\xFF\"]",
      "{\n  \"a\": [1,\n   2,\n   }\n}",
      R"([1,2,3)",
      "[1,\n\"\\u12\"]",
      R"({"a":1}  )",
  };
  for (const char* input : inputs) {
    // The array-form frame has six elements after the tag where execute takes five, so it always
    // fails. Whichever error wins, the input's syntax or the length, must still match.
    for (const std::string& frame :
         {R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":1,"input":)" +
              std::string(input) + R"(,"context":{"workdir":"/w"}})",
          R"({"input":)" + std::string(input) + R"(,"type":"operation.execute","invocation_id":"i","operation":"o",)"
              R"("version":1,"context":{"workdir":"/w"}})",
          // Where no field takes it: unknown members, at the top and inside
          // the context.
          R"({"type":"operation.cancel","invocation_id":"i","input":)" + std::string(input) + "}",
          R"({"type":"operation.execute","junk":)" + std::string(input) +
              R"(,"invocation_id":"i","operation":"o","version":1,"context":{"workdir":"/w"}})",
          R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":1,"context":{"x":)" +
              std::string(input) + R"(,"workdir":"/w"}})",
          // Where a field reads it as something else.
          R"({"type":"operation.execute","invocation_id":"i","operation":"o","version":1,"context":)" +
              std::string(input) + "}",
          R"({"type":"transfer.sync","role":)" + std::string(input) + "}",
          R"({"type":"tools.registered","tools":)" + std::string(input) + "}",
          R"(["operation.execute","i","o",1,)" + std::string(input) + R"(,["/w",true],)" + std::string(input) +
              "]"}) {
      auto deferred = decode_inbound(frame);
      auto built = wire::decode_text<InboundMessage>(frame, wire::Flavour::Buffered);
      // Asserting here stops the test at the first disagreement, so the lines below never
      // dereference a failed result.
      ASSERT_EQ(deferred.ok(), built.ok()) << frame;
      if (!built) {
        EXPECT_EQ(deferred.error().text(), built.error().text()) << frame;
        continue;
      }
      EXPECT_EQ(debug_string(*deferred), debug_string(*built)) << frame;
      // For execute messages the inputs are compared as values and as dumped text. The dump also
      // separates numbers that nlohmann equality treats as equal, such as 3 and 3.0.
      if (auto* exec = std::get_if<OperationExecute>(&*deferred)) {
        const auto& whole = std::get<OperationExecute>(*built).input;
        EXPECT_EQ(exec->input, whole) << frame;
        EXPECT_EQ(exec->input.dump(), whole.dump()) << frame;
      }
    }
  }
}

// The outline of a one-member object marks its array value as deferred. each_child hands over that
// member, whose value is moved out before the callback returns false. build_value then builds from
// the text, and each array's capacity must equal its element count: 3 outside, and 1000 in the
// last (999 "0," pieces plus the final 0). So storage was sized once, not grown. The result must
// still equal converting a full parse.
TEST(Inbound, ADeferredArrayIsAllocatedWhole) {
  std::string zeros;
  for (int i = 0; i < 999; ++i) zeros += "0,";
  const std::string input = "[[1,2,3],[],[" + zeros + "0]]";
  const std::string text = R"({"input":)" + input + "}";
  auto outline = json::Reader(text).outline();
  ASSERT_TRUE(outline);
  ASSERT_TRUE(outline->deferred);
  std::optional<json::Content> deferred;
  json::each_child(text, *outline, [&](json::Member& m) {
    deferred = std::move(m.value);
    return false;
  });
  ASSERT_TRUE(deferred && deferred->deferred);
  const auto value = json::build_value(text, *deferred);
  const auto& outer = value.get_ref<const nlohmann::json::array_t&>();
  EXPECT_EQ(outer.capacity(), 3u);
  EXPECT_EQ(outer[2].get_ref<const nlohmann::json::array_t&>().capacity(), 1000u);
  EXPECT_EQ(value, json::to_value(*json::parse(input)));
}

// The deepest input the decoder lets through, on the stack of a thread
// under a low stack limit: decoded, checked, written and shown in full.
TEST(Inbound, TheDeepestInputIsHandledOnASmallStack) {
  // The message is one level, the input the other 126 the decoder allows.
  const std::string input = std::string(125, '[') + R"({"k":"v"})" + std::string(125, ']');
  // The input's 125 arrays plus its innermost object make 126 levels, and the message object one
  // more makes 127. That is the most the reader accepts, since 128 fails in the reader tests.
  const std::string text = R"({"type":"operation.execute","invocation_id":"i","operation":"fs.read","version":1,)"
                           R"("input":)" + input + R"(,"context":{"workdir":"/"}})";
  std::string written, shown;
  ASSERT_TRUE(zorv::testing::on_stack_of(zorv::testing::kSmallThreadStack, [&] {
    auto r = decode_inbound(text);
    // A refusal is kept as text, so the comparison on written shows the error instead of stopping
    // inside the thread.
    if (!r) {
      written = "error: " + r.error().text();
      return;
    }
    const nlohmann::json& value = std::get<OperationExecute>(*r).input;
    // The writer gets the input only when it is valid UTF-8, and null otherwise. A writer error
    // lands in written too, so any failure shows as a mismatch against input.
    auto w = json::write(json::is_valid_utf8_value(value) ? value : nullptr);
    written = w ? *w : w.error();
    shown = debug_string(*r);
  }));
  // Writing reproduces the input byte for byte, since the input holds no whitespace and one
  // member.
  EXPECT_EQ(written, input);
  // The rendering must contain all 125 array levels around the object, proving it is not cut short
  // at depth. A failure prints only its first 300 characters.
  EXPECT_NE(shown.find(zorv::testing::repeated("Array [", 125) + R"(Object {"k": String("v")})"), std::string::npos)
      << shown.substr(0, 300);
}

}  // namespace
}  // namespace zorv::protocol
