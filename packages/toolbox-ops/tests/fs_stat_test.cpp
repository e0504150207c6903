// fs.stat v1, v3 and v4: what a path leads to, the link bit, the token, and
// v3's optional sniff.

#include "fs/stat.hpp"
#include "fs_ops_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using testing::FsOpsTest;
using testing::kNoUnprivilegedUser;

// Fixture helpers shared by the tests below: expected answers are built from the test's own stat
// and token, and v1, v3 and v4 each run one operation version with an object input.
class FsStat : public FsOpsTest {
 protected:
  // What every version answers for an existing path, from a stat of the
  // test's own (v3 adds "sniff").
  json expected_stat(const std::string& rel, const char* file_type, bool is_symlink) const {
    struct stat st {};
    // ::stat follows links, so for a link the size, time and token come from its target; the link
    // bit and the file type are passed in by the caller instead.
    EXPECT_EQ(::stat(at(rel).c_str(), &st), 0) << rel;
    // mtime_ns joins seconds and nanoseconds: 2 s and 5 ns give 2000000005. nlohmann::json keeps
    // object keys sorted, so comparing dumps compares content, whatever order the members are
    // listed in.
    return {{"variant", "stat"},
            {"path", at(rel)},
            {"file_type", file_type},
            {"is_symlink", is_symlink},
            {"size_bytes", static_cast<uint64_t>(st.st_size)},
            {"mtime_ns", static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec},
            {"read_token", token(rel)}};
  }
  // Takes the answer by value, so the caller's expectation stays usable for the other versions.
  json with_sniff(json stat, json sniff) const {
    stat["sniff"] = std::move(sniff);
    return stat;
  }
  std::string v1(const std::string& path) const { return run<FsStatOperationV1>({{"path", path}}); }
  std::string v3(const std::string& path, bool sniff) const {
    return run<FsStatOperationV3>({{"path", path}, {"sniff", sniff}});
  }
  std::string v4(const std::string& path) const { return run<FsStatOperationV4>({{"path", path}}); }
};

TEST_F(FsStat, ARegularFile) {
  put("f.txt", "hello\n");
  // "hello\n" is 6 bytes; checking it here keeps the expected size from only echoing the stat.
  const json stat = expected_stat("f.txt", "file", false);
  EXPECT_EQ(stat["size_bytes"], 6);
  EXPECT_EQ(v1("f.txt"), stat.dump());
  EXPECT_EQ(v4("f.txt"), stat.dump());
  // Without a sniff, v3 still adds the member, as null.
  EXPECT_EQ(v3("f.txt", false), with_sniff(stat, nullptr).dump());
  EXPECT_EQ(v3("f.txt", true), with_sniff(stat, {{"kind", "text"}, {"mime_guess", nullptr}}).dump());
}

TEST_F(FsStat, ALinkIsDescribedByItsTarget) {
  dir("d");
  put("d/f", "x");
  link("d", "to_dir");
  const json stat = expected_stat("to_dir", "directory", true);
  // The link's token is the directory's, since both are taken through the link.
  EXPECT_EQ(stat["read_token"], token("d"));
  EXPECT_EQ(v1("to_dir"), stat.dump());
  // A directory is not sniffed.
  EXPECT_EQ(v3("to_dir", true), with_sniff(stat, nullptr).dump());

  // The explicit length of 16 keeps the NUL bytes inside the literal, which would otherwise end
  // the string early.
  put("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  link("image.png", "to_png");
  EXPECT_EQ(
      v3("to_png", true),
      with_sniff(expected_stat("to_png", "file", true), {{"kind", "binary"}, {"mime_guess", "image/png"}}).dump());
}

TEST_F(FsStat, WhatCannotBeStatedIsNotFound) {
  put("f", "x");
  link("missing", "dangling");
  // One case each: a missing name, a dangling link, a path through a regular file, and a path with
  // an embedded NUL that the explicit length keeps. v1 and v3 answer the bare variant; v4 adds the
  // resolved path.
  for (const std::string& rel :
       {std::string("missing"), std::string("dangling"), std::string("f/below"), std::string("f\0", 2)}) {
    // The JSON dump makes the NUL byte visible in the trace.
    SCOPED_TRACE(json(rel).dump());
    EXPECT_EQ(v1(rel), R"({"variant":"not_found"})");
    EXPECT_EQ(v3(rel, true), R"({"variant":"not_found"})");
    EXPECT_EQ(v4(rel), json({{"variant", "not_found"}, {"path", at(rel)}}).dump());
  }
}

TEST_F(FsStat, PipesAndSocketsAreOtherAndNeverOpened) {
  // Opening a FIFO without a writer would block: a sniff of one would hang
  // this test.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(socket_file("sock"));
  // Both are stated without being opened, so the sniff stays null even when it is asked for.
  for (const char* rel : {"fifo", "sock"}) {
    EXPECT_EQ(v1(rel), expected_stat(rel, "other", false).dump());
    EXPECT_EQ(v3(rel, true), with_sniff(expected_stat(rel, "other", false), nullptr).dump());
  }
}

TEST_F(FsStat, AFileThatCannotBeReadIsStatedWithoutASniff) {
  put("secret", "x", 0600);
  const json stat = with_sniff(expected_stat("secret", "file", false), nullptr);
  // as_nobody runs the call as an unprivileged user and yields nothing when there is none, in
  // which case the test skips. Mode 0600 keeps that user from reading the file, so the sniff is
  // null while the stat still answers.
  auto out = testing::as_nobody([&] { return v3("secret", true); });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  EXPECT_EQ(*out, stat.dump());
}

TEST_F(FsStat, ATimeBeforeTheEpochHasNoNanosecondsAndNoToken) {
  put("old", "x");
  // The unsigned arithmetic in expected_stat cannot hold a pre-epoch time, so the expectation is
  // set to null by hand; the token is checked to be null already.
  pre_epoch("old");
  json stat = expected_stat("old", "file", false);
  stat["mtime_ns"] = nullptr;
  EXPECT_TRUE(stat["read_token"].is_null());
  EXPECT_EQ(v1("old"), stat.dump());
}

TEST_F(FsStat, PathsAreResolvedWithoutNormalising) {
  dir("a");
  dir("home");
  put("f", "x");
  // The answer keeps "a/../f" as given, because at() joins it unchanged.
  EXPECT_EQ(v1("a/../f"), expected_stat("a/../f", "file", false).dump());
  // The extra argument serves as the home directory, so "~" alone stands for it.
  EXPECT_EQ(run<FsStatOperationV1>({{"path", "~"}}, at("home")), expected_stat("home", "directory", false).dump());
}

TEST_F(FsStat, InputArrays) {
  put("f", "x");
  const json stat = expected_stat("f", "file", false);
  // An array gives the fields by position: one for v1, then path and sniff for v3.
  EXPECT_EQ(run<FsStatOperationV1>(json::array({"f"})), stat.dump());
  EXPECT_EQ(run<FsStatOperationV1>(json::array({"f", true})),
            "invalid_input: invalid fs.stat input: invalid length 2, expected fewer elements in array");
  EXPECT_EQ(run<FsStatOperationV4>(json::array()),
            "invalid_input: invalid fs.stat input: invalid length 0, expected struct FsStatInputV1 with 1 element");
  EXPECT_EQ(run<FsStatOperationV3>(json::array({"f"})), with_sniff(stat, nullptr).dump());
  EXPECT_EQ(run<FsStatOperationV3>(json::array({"f", true})),
            with_sniff(stat, {{"kind", "text"}, {"mime_guess", nullptr}}).dump());
  EXPECT_EQ(run<FsStatOperationV3>({{"path", "f"}, {"sniff", nullptr}}),
            "invalid_input: invalid fs.stat input: invalid type: null, expected a boolean");
}

TEST(FsStatSchema, CatalogueEntriesAndDocuments) {
  EXPECT_EQ(testing::catalogue_row(18), "fs.stat v1: FsStatInputV1 -> FsStatResultV1");
  EXPECT_EQ(testing::catalogue_row(19), "fs.stat v3: FsStatInputV3 -> FsStatResultV3");
  EXPECT_EQ(testing::catalogue_row(20), "fs.stat v4: FsStatInputV1 -> FsStatResultV4");
  const auto v1 = testing::schema_at(18);
  const auto v3 = testing::schema_at(19);
  const auto v4 = testing::schema_at(20);
  // v4 reuses the input type of v1.
  EXPECT_EQ(v1.input, v4.input);
  const char* stat_members = "variant path file_type is_symlink size_bytes";
  EXPECT_EQ(testing::variant_shapes(v1.result),
            (std::vector<std::string>{std::string("stat: ") + stat_members, "not_found: variant"}));
  EXPECT_EQ(testing::variant_shapes(v3.result),
            (std::vector<std::string>{std::string("stat: ") + stat_members, "not_found [FsStatNotFoundV1]: variant"}));
  EXPECT_EQ(testing::variant_shapes(v4.result),
            (std::vector<std::string>{std::string("stat [FsStatStatV1]: ") + stat_members,
                                      "not_found [FsStatNotFoundV2]: variant path"}));
  // oneOf[0] is the stat variant; v3's extra members are checked on it.
  const json& stat = v3.result["oneOf"][0]["properties"];
  EXPECT_EQ(stat["file_type"], json({{"$ref", "#/$defs/FileTypeV1"}}));
  EXPECT_EQ(stat["mtime_ns"]["type"], json({"integer", "null"}));
  EXPECT_EQ(stat["sniff"]["anyOf"], json::parse(R"([{"$ref":"#/$defs/ContentSniffV1"},{"type":"null"}])"));
  EXPECT_TRUE(v3.result["$defs"].contains("ContentKindV1"));
  EXPECT_FALSE(v1.result["oneOf"][0]["properties"].contains("sniff"));
  // The default of false matches the one-element array input above, which answers a null sniff.
  EXPECT_EQ(v3.input["properties"]["sniff"]["default"], false);
}

}  // namespace
}  // namespace zorv::fs
