#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "../fs_ops_support.hpp"
#include "../image/image_waiting.hpp"
#include "image/budget.hpp"
#include "image/codecs.hpp"
#include "test_http_server.hpp"
#include "transfer/fs_fetch.hpp"
#include "transfer_support.hpp"

namespace zorv::fs {
namespace {

nlohmann::json input_with(nlohmann::json encoding) {
  return {{"path", "a.png"},   {"encoding", std::move(encoding)}, {"upload_url", "/u"},
          {"upload_token", "t"}, {"instance_id", "i"}};
}

TEST(FsFetchInput, EncodingIsChosenByKindWhereverItStands) {
  struct Case {
    nlohmann::json encoding;
    std::string expected;  // "identity", "image W B", "unsupported", or the start of the error
  };
  const Case cases[] = {
      {{{"kind", "identity"}}, "identity"},
      {{{"extra", 1}, {"kind", "identity"}}, "identity"},
      {{{"max_bytes", 5}, {"kind", "image"}, {"max_dimension_px", 7}, {"other", true}}, "image 7 5"},
      {{{"kind", "image"}, {"max_dimension_px", 0}, {"max_bytes", 0}}, "image 0 0"},
      {{{"kind", "image"}, {"max_dimension_px", 4294967295u}, {"max_bytes", 18446744073709551615ull}},
       "image 4294967295 18446744073709551615"},
      {{{"kind", "video"}}, "unsupported"},
      {{{"kind", "video"}, {"max_bytes", "whatever"}}, "unsupported"},
      {nlohmann::json::object(), "invalid fs.fetch input: missing field `kind`"},
      {{{"kind", 3}}, "invalid fs.fetch input: invalid type"},
      {{{"kind", "image"}, {"max_dimension_px", 4294967296ull}, {"max_bytes", 1}}, "invalid fs.fetch input: invalid value"},
      {{{"kind", "image"}, {"max_dimension_px", 1}}, "invalid fs.fetch input: missing field `max_bytes`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding.dump());
    auto in = ops::parse_input<FsFetchInputV1>(input_with(c.encoding), "fs.fetch");
    if (!in) {
      EXPECT_EQ(in.error().code, ops::ErrorCode::InvalidInput);
      EXPECT_TRUE(in.error().message.starts_with(c.expected)) << in.error().message;
      continue;
    }
    std::string got;
    if (std::holds_alternative<FetchIdentityV1>(in->encoding)) got = "identity";
    if (std::holds_alternative<FetchUnsupportedV1>(in->encoding)) got = "unsupported";
    if (const auto* img = std::get_if<FetchImageV1>(&in->encoding)) {
      got = "image " + std::to_string(img->max_dimension_px) + " " + std::to_string(img->max_bytes);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(in->known_read_token.has_value());
  }
}

TEST(FsFetch, TheBaseUrlIsCheckedAfterTheDecision) {
  auto in = ops::parse_input<FsFetchInputV1>(input_with({{"kind", "identity"}}), "fs.fetch");
  ASSERT_TRUE(in.ok());
  in->path = "/nonexistent/file";
  auto ctx = testing::context("/tmp");
  auto out = transfer::legtest::run(FsFetchOperation::run(std::move(in).value(), ctx));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), (ops::OperationError{ops::ErrorCode::UploadError, "no gateway base URL on this transport"}));
}

class FsFetchImage : public zorv::testing::ScratchDir {};

TEST_F(FsFetchImage, ACancelStopsThePreparationAndIsAnsweredAsDuringTheUpload) {
  // A JPEG of 512 rows, to be scaled down: decoded row by row.
  image::Pixels grey = image::Pixels::allocate({512, 512}, 1);
  std::memset(grey.data.get(), 90, grey.byte_count());
  auto in = ops::parse_input<FsFetchInputV1>(
      input_with({{"kind", "image"}, {"max_dimension_px", 64}, {"max_bytes", 1 << 20}}), "fs.fetch");
  ASSERT_TRUE(in.ok());
  const std::string file = image::encode_jpeg(grey, 90)->bytes;
  in->path = put("a.jpg", file);
  auto ctx = testing::context(root_);
  // All the memory there is is taken but room for the file, so the
  // preparation reads it and then waits to decode it; the cancel comes
  // then, and the preparation ends at its next look at the token. Without
  // one it would finish and fail for the missing base URL.
  image::ImageBudget& budget = image::process_image_budget();
  std::optional<image::ImageBudget::Lease> taken = budget.reserve_work(budget.max_work());
  std::optional<image::ImageBudget::Lease> files = budget.reserve_source(budget.max_source() - file.size() - 1000);
  ASSERT_TRUE(taken && files);
  std::optional<Result<FsFetchResultV1, ops::OperationError>> out;
  std::thread fetch([&] { out.emplace(transfer::legtest::run(FsFetchOperation::run(std::move(in).value(), ctx))); });
  image_testing::wait_until([&] { return budget.usage().waiting == 1; });
  ctx.cancel.cancel();
  taken.reset();
  files.reset();
  fetch.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error(), (ops::OperationError{ops::ErrorCode::Cancelled, "fs.fetch was cancelled mid-transfer"}));
  EXPECT_EQ(budget.usage().held, 0u);
}

class FsFetchFile : public zorv::testing::ScratchDir {};

// A name swapped to and fro between two files: each upload carries the
// bytes of the file its token is of, whichever of the two was opened.
TEST_F(FsFetchFile, TheTokenIsOfTheFileWhoseBytesAreSent) {
  put("a.txt", "the file looked at\n");
  put("b.txt", "another file, swapped in\n");
  const auto token_of = [&](const std::string& rel) { return mint_read_token(at(rel))->value; };
  // An exchange moves the files, with their times, sizes and inodes.
  const std::map<std::string, std::string> body_of_token = {{token_of("a.txt"), slurp("a.txt")},
                                                              {token_of("b.txt"), slurp("b.txt")}};
  httptest::TestHttpServer server;
  auto ctx = testing::context(root_);
  ctx.gateway = *Url::parse(server.url(""));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, at("a.txt").c_str(), AT_FDCWD, at("b.txt").c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 300; ++i) {
    auto in = ops::parse_input<FsFetchInputV1>(input_with({{"kind", "identity"}}), "fs.fetch");
    ASSERT_TRUE(in.ok());
    in->path = "a.txt";
    auto out = transfer::legtest::run(FsFetchOperation::run(std::move(in).value(), ctx));
    ASSERT_TRUE(out.ok()) << out.error().message;
  }
  stop.store(true);
  swapper.join();
  std::string wrong;
  for (const auto& r : server.requests()) {
    const auto token = r.header("x-fs-read-token");
    const auto known = token ? body_of_token.find(*token) : body_of_token.end();
    if (known == body_of_token.end() || known->second != r.body) wrong = token.value_or("no token") + ": " + r.body;
  }
  EXPECT_EQ(wrong, "");
}

// The decision and each read ahead of the body run on the blocking pool:
// one that cannot run (no thread to be had) fails the fetch as an internal
// error naming that task's failure, neither the file's nor the upload's.
TEST_F(FsFetchFile, AStepThatCannotRunIsAnInternalErrorNamingIt) {
  put("a.txt", "the file\n");
  httptest::TestHttpServer server;
  auto ctx = testing::context(root_);
  ctx.gateway = *Url::parse(server.url(""));
  size_t ran = 0;  // tasks the pool runs before it refuses
  for (;; ++ran) {
    SCOPED_TRACE(std::to_string(ran) + " tasks run");
    ASSERT_LT(ran, 10u) << "never delivered";
    auto in = ops::parse_input<FsFetchInputV1>(input_with({{"kind", "identity"}}), "fs.fetch");
    ASSERT_TRUE(in.ok());
    in->path = "a.txt";
    std::optional<Result<FsFetchResultV1, ops::OperationError>> out;
    {
      zorv::testing::NoPoolThreads no_threads(ran);
      out.emplace(transfer::legtest::run(FsFetchOperation::run(std::move(in).value(), ctx)));
    }
    if (out->ok()) break;
    EXPECT_EQ(out->error().code, ops::ErrorCode::InternalError) << out->error().message;
    EXPECT_TRUE(zorv::testing::names_no_thread(out->error().message, "fs.fetch failed: ")) << out->error().message;
  }
  // The decision, then the read of the whole file.
  EXPECT_GE(ran, 2u);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().body, "the file\n");
}

TEST(FsFetch, SchemaDocumentsTheTwoEncodingsAndTheOutcomes) {
  auto op = make_fs_fetch_operation();
  EXPECT_EQ(op->name(), "fs.fetch");
  EXPECT_TRUE(op->needs_gateway_http());
  const auto schema = op->schema();
  EXPECT_EQ(schema.input.at("required"),
            nlohmann::json({"path", "encoding", "upload_url", "upload_token", "instance_id"}));
  const auto& defs = schema.input.at("$defs");
  const auto& encodings = defs.at("FetchEncodingV1").at("oneOf");
  ASSERT_EQ(encodings.size(), 2u);
  EXPECT_EQ(encodings[0].at("title"), "FetchIdentityV1");
  EXPECT_EQ(encodings[1].at("title"), "FetchImageV1");
  EXPECT_EQ(encodings[1].at("properties").at("max_dimension_px"),
            nlohmann::json({{"type", "integer"}, {"format", "uint32"}, {"minimum", 1}}));
  EXPECT_EQ(encodings[1].at("properties").at("max_bytes"),
            nlohmann::json({{"type", "integer"}, {"format", "uint64"}, {"minimum", 1}}));
  std::vector<std::string> outcomes;
  for (const auto& o : schema.result.at("$defs").at("FetchOutcomeV1").at("oneOf")) outcomes.push_back(o.at("const"));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "unchanged", "not_found", "not_a_file", "too_large",
                                                "unsupported_encoding"}));
  EXPECT_EQ(testing::variant_shapes(schema.result),
            std::vector<std::string>{"delivered: variant outcome bytes_sent"});
}

}  // namespace
}  // namespace zorv::fs
