// What the gateway receives, byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "protocol/outbound.hpp"
#include "protocol/registration.hpp"

namespace zorv::protocol {
namespace {

TEST(Outbound, EveryKindInDeclarationOrder) {
  struct Case {
    OutboundMessage message;
    const char* text;
  };
  const Case cases[] = {
      {OperationAck{"i-1"}, R"({"type":"operation.ack","invocation_id":"i-1"})"},
      {OperationStarted{"i"}, R"({"type":"operation.started","invocation_id":"i"})"},
      {OperationDetached{"i"}, R"({"type":"operation.detached","invocation_id":"i"})"},
      {OperationDetachFailed{"i", DetachFailureReason::UnknownInvocation},
       R"({"type":"operation.detach.failed","invocation_id":"i","reason":"unknown_invocation"})"},
      {OperationDetachFailed{"i", DetachFailureReason::InvalidTimeoutSecs},
       R"({"type":"operation.detach.failed","invocation_id":"i","reason":"invalid_timeout_secs"})"},
      {OperationOutput{"i", "line\n", "stderr", 18446744073709551615ull, 2, 7},
       R"({"type":"operation.output","invocation_id":"i","output":"line\n","channel":"stderr","bytes_total":18446744073709551615,"lines_total":2,"offset":7})"},
      {Pong{}, R"({"type":"pong"})"},
      {TransferFailed{"t", "boom"}, R"({"type":"transfer.failed","transfer_id":"t","error":"boom"})"},
      {TransferSynced{"s", 3, 1, 20480},
       R"({"type":"transfer.synced","sync_id":"s","files_changed":3,"files_deleted":1,"bytes":20480})"},
      {BlobFetched{"f", 0}, R"({"type":"blob.fetched","fetch_id":"f","bytes":0})"},
      {BlobFetchFailed{"f", "no"}, R"({"type":"blob.fetch.failed","fetch_id":"f","error":"no"})"},
      // Quotes, backslashes and line breaks are escaped, never cut.
      {BlobFetchFailed{"a\"b\\c", "x\ny\r\t\x01é"},
       "{\"type\":\"blob.fetch.failed\",\"fetch_id\":\"a\\\"b\\\\c\",\"error\":\"x\\ny\\r\\t\\u0001é\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.message), c.text);
}

TEST(Outbound, ToolsRegister) {
  ToolsRegister r;
  r.server_version = "0.3.3179+5cb2972";
  r.toolbox_kind = "user";
  r.form_factor = std::nullopt;
  r.process_id = "p";
  r.operations = {{"fs.list", 1}, {"fs.read", 3}};
  r.live_invocations = {"a", "b"};
  EXPECT_EQ(encode(r),
            R"({"type":"tools.register","server_version":"0.3.3179+5cb2972","toolbox_kind":"user","form_factor":null,)"
            R"("protocol":7,"process_id":"p","requires_approval":false,"operations":[{"name":"fs.list","version":1},)"
            R"({"name":"fs.read","version":3}],"live_invocations":["a","b"]})");
  r.form_factor = "laptop";
  r.operations.clear();
  r.live_invocations.clear();
  r.requires_approval = true;
  EXPECT_EQ(encode(r),
            R"({"type":"tools.register","server_version":"0.3.3179+5cb2972","toolbox_kind":"user","form_factor":"laptop",)"
            R"("protocol":7,"process_id":"p","requires_approval":true,"operations":[],"live_invocations":[]})");
}

TEST(Outbound, RegistrationCarriesProcessValues) {
  auto first = OutboundMessage::tools_register({{"fs.read", 4}}, false, {"x"}, "user", "v");
  auto again = OutboundMessage::tools_register({}, false, {}, "user", "v");
  const auto& r = std::get<ToolsRegister>(first);
  EXPECT_EQ(r.protocol, 7u);
  EXPECT_EQ(r.form_factor, form_factor());
  EXPECT_TRUE(std::regex_match(r.process_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.process_id;
  // A reconnect registers the same process under the same id.
  EXPECT_EQ(std::get<ToolsRegister>(again).process_id, r.process_id);
  EXPECT_EQ(r.toolbox_kind, "user");
  EXPECT_EQ(r.server_version, "v");
  EXPECT_EQ(r.live_invocations, std::vector<std::string>{"x"});
}

// A report quoting bytes that are not UTF-8 still goes out, each invalid
// sequence shown as U+FFFD; the JSON around it is untouched.
TEST(Outbound, InvalidUtf8IsShownLossily) {
  EXPECT_EQ(encode(TransferFailed{"s\"1", "Failed to open '/d/\xFF\xC3': gone\n"}),
            "{\"type\":\"transfer.failed\",\"transfer_id\":\"s\\\"1\",\"error\":\"Failed to open "
            "'/d/\xEF\xBF\xBD\xEF\xBF\xBD': gone\\n\"}");
  EXPECT_EQ(encode(BlobFetchFailed{"f", "body: f\xFCr \xE2\x82"}),
            "{\"type\":\"blob.fetch.failed\",\"fetch_id\":\"f\",\"error\":\"body: f\xEF\xBF\xBDr \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace zorv::protocol
