#include "search/fs_glob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs_ops_support.hpp"

namespace zorv::search {
namespace {

using json = nlohmann::json;
using fs::testing::FsOpsTest;

json matches(std::vector<std::string> items, json truncated_at = nullptr) {
  return json{{"items", items}, {"truncated_at", truncated_at}, {"variant", "matches"}};
}

class FsGlob : public FsOpsTest {
 protected:
  std::string v1(const json& input) const { return run<FsGlobOperationV1>(input); }
  std::string v2(const json& input) const { return run<FsGlobOperationV2>(input); }
  std::string glob(const std::string& pattern) const { return v2({{"pattern", pattern}}); }

  // The body with a token that has already fired, as when the gateway
  // cancels while the expansion runs.
  std::string cancelled_midway(const std::string& pattern) const {
    auto ctx = fs::testing::context(root_);
    ctx.cancel.cancel();
    auto out = glob_files(FsGlobInputV1{pattern, std::nullopt, 10000}, ctx);
    return out ? wire::encode(*out).dump() : out.error().message;
  }
};

TEST_F(FsGlob, ExpandsPatternsAgainstWholePathsBelowTheDirectory) {
  put("a.txt", "");
  put(".hidden.txt", "");
  put("b.md", "");
  put("src/main.rs", "");
  put("src/lib.txt", "");
  put("src/deep/x.txt", "");
  put(".git/config.txt", "");
  put("docs/guide.md", "");
  put("docs/api/ref.md", "");
  link("a.txt", "to_a");
  link("missing", "dangling");
  link("src", "to_src");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // Regular files only (a link to one under its own name), hidden ones
      // included; no directories, no dangling link.
      {"*", {".hidden.txt", "a.txt", "b.md", "to_a"}},
      // "**" matches zero levels too, enters hidden directories and follows
      // links to directories.
      {"**/*.txt",
       {".git/config.txt", ".hidden.txt", "a.txt", "src/deep/x.txt", "src/lib.txt", "to_src/deep/x.txt", "to_src/lib.txt"}},
      {"docs/**/*.md", {"docs/api/ref.md", "docs/guide.md"}},
      {"src/*/x.txt", {"src/deep/x.txt"}},
      {"?.txt", {"a.txt"}},
      {"[ab].*", {"a.txt", "b.md"}},
      {"[!a]*.md", {"b.md"}},
      {".*", {".hidden.txt"}},
      // Only directories can end these.
      {"src/**", {}},
      {"src/", {}},
      {"", {}},
      {"*.nothing", {}},
      // Case matters; brackets make a special character plain.
      {"A.TXT", {}},
      {"[*]", {}},
      // Plain components keep their spelling, "." and ".." included, and a
      // leading or doubled "/" adds nothing.
      {"src/../a.txt", {"src/../a.txt"}},
      {"./b.md", {"b.md"}},
      {"/src//main.rs", {"src/main.rs"}},
  };
  for (const auto& [pattern, items] : cases) {
    EXPECT_EQ(glob(pattern), matches(items).dump()) << pattern;
  }
}

// The listing's own type spares a stat for a regular file; every other
// kind, at any depth, is still asked about with links followed.
TEST_F(FsGlob, WhatTheListingDoesNotCallRegularIsStatted) {
  put("f", "");
  put("d/f", "");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(at("d/pipe").c_str(), 0644), 0);
  link("pipe", "to_pipe");
  link("f", "to_f");
  link("d", "to_d");
  EXPECT_EQ(glob("*"), matches({"f", "to_f"}).dump());
  EXPECT_EQ(glob("**/*"), matches({"d/f", "f", "to_d/f", "to_f"}).dump());
}

TEST_F(FsGlob, ItemsOutsideTheWorkdirAreAbsolute) {
  put("work/x", "");
  put("other/y.txt", "");
  const std::string workdir = at("work");
  const std::string out = fs::testing::call<FsGlobOperationV2>({{"pattern", "*.txt"}, {"path", "../other"}}, workdir);
  // Below the workdir by its text, so still relative: ".." stays in place.
  EXPECT_EQ(out, matches({"../other/y.txt"}).dump());
  EXPECT_EQ(fs::testing::call<FsGlobOperationV2>({{"pattern", "*.txt"}, {"path", at("other")}}, workdir),
            matches({at("other/y.txt")}).dump());
  EXPECT_EQ(v2({{"pattern", "*.txt"}, {"path", "other"}}), matches({"other/y.txt"}).dump());
}

TEST_F(FsGlob, TruncatesInExpansionOrderThenSorts) {
  // Met in this order: "a/z.txt" (the directory "a" comes before "a.txt"),
  // "a.txt", "b.txt"; sorted, "a.txt" comes first.
  put("a/z.txt", "");
  put("a.txt", "");
  put("b.txt", "");
  const std::pair<uint32_t, json> cases[] = {
      {1, matches({"a/z.txt"}, 1)},
      {2, matches({"a.txt", "a/z.txt"}, 2)},
      {3, matches({"a.txt", "a/z.txt", "b.txt"})},
      {0, matches({}, 0)},
  };
  for (const auto& [max, expected] : cases) {
    EXPECT_EQ(v2({{"pattern", "**/*.txt"}, {"max_matches", max}}), expected.dump()) << max;
  }
  EXPECT_EQ(v2({{"pattern", "*.none"}, {"max_matches", 0}}), matches({}).dump());
}

TEST_F(FsGlob, FailuresOfTheSearchDirectory) {
  put("file.txt", "");
  const std::string missing = at("missing");
  const std::string file = at("file.txt");
  struct Case {
    json input;
    std::string v1, v2;
  };
  const Case cases[] = {
      {{{"pattern", "*"}, {"path", "missing"}}, R"({"variant":"not_found"})",
       json{{"path", missing}, {"variant", "not_found"}}.dump()},
      // The directory is looked at before the pattern.
      {{{"pattern", "["}, {"path", "missing"}}, R"({"variant":"not_found"})",
       json{{"path", missing}, {"variant", "not_found"}}.dump()},
      {{{"pattern", "*"}, {"path", "file.txt"}}, R"({"variant":"not_a_directory"})",
       json{{"path", file}, {"variant", "not_a_directory"}}.dump()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v1(c.input), c.v1) << c.input;
    EXPECT_EQ(v2(c.input), c.v2) << c.input;
  }
}

TEST_F(FsGlob, ABadPatternNamesItsPositionInTheWholeText) {
  const std::string pos = std::to_string(root_.size() + 1);
  EXPECT_EQ(glob("["), "invalid_input: invalid glob pattern \"[\": Pattern syntax error near position " + pos +
                           ": invalid range pattern");
  EXPECT_EQ(v1({{"pattern", "x/***"}}),
            "invalid_input: invalid glob pattern \"x/***\": Pattern syntax error near position " +
                std::to_string(root_.size() + 5) + ": wildcards are either regular `*` or recursive `**`");
}

TEST_F(FsGlob, GlobCharactersInTheDirectoryAreTakenLiterally) {
  put("proj[1]/a.txt", "");
  put("proj1/b.txt", "");
  put("a**b/c.txt", "");
  const auto in = [this](const std::string& dir) {
    return fs::testing::call<FsGlobOperationV2>({{"pattern", "*.txt"}}, at(dir));
  };
  EXPECT_EQ(in("proj[1]"), matches({"a.txt"}).dump());
  EXPECT_EQ(in("a**b"), matches({"c.txt"}).dump());
  EXPECT_EQ(v2({{"pattern", "*"}, {"path", "proj[1]"}}), matches({"proj[1]/a.txt"}).dump());
  // Positions still count the directory's characters.
  EXPECT_EQ(fs::testing::call<FsGlobOperationV2>({{"pattern", "["}}, at("proj[1]")),
            "invalid_input: invalid glob pattern \"[\": Pattern syntax error near position " +
                std::to_string(at("proj[1]").size() + 1) + ": invalid range pattern");
}

TEST_F(FsGlob, ALinkToAnAncestorIsNotEnteredAgain) {
  put("x.txt", "");
  put("d/y.txt", "");
  put("e/z.txt", "");
  link("..", "d/up");
  link("../e", "d/side");
  EXPECT_EQ(glob("**/*.txt"), matches({"d/side/z.txt", "d/y.txt", "e/z.txt", "x.txt"}).dump());
  // A plain component may still climb through it.
  EXPECT_EQ(glob("d/up/x.txt"), matches({"d/up/x.txt"}).dump());
}

TEST_F(FsGlob, UnreadableDirectoriesAreCountedAndWarnedAbout) {
  put("open/a.txt", "");
  put("closed/c.txt", "");
  put("closed2/deeper/d.txt", "");
  dir("closed", 0);
  dir("closed2", 0311);
  auto out = zorv::testing::as_nobody([&] {
    zorv::testing::LogCapture log;
    std::string text = glob("**/*.txt");
    for (const auto& line : log.lines) text += "\n" + line;
    return text;
  });
  if (!out) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*out, matches({"open/a.txt"}).dump() + "\nWARN zorv_toolbox_ops::operations::fs fs.glob: skipped 2 " +
                      "unreadable entries under " + root_ + "; the result is partial");
  // A plain component needs no listing: the file behind an unlistable
  // directory is still found.
  auto direct = zorv::testing::as_nobody([&] { return glob("closed2/deeper/*.txt"); });
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, matches({"closed2/deeper/d.txt"}).dump());
}

// A directory that may be listed but not searched (mode 0644): its names
// are there, but none of them can be examined, so none is returned, by a
// wildcard or by name, and nothing counts as skipped.
TEST_F(FsGlob, WhatCannotBeExaminedIsLeftOut) {
  put("noexec/y.txt", "");
  put("open/x.txt", "");
  dir("noexec", 0644);
  auto out = zorv::testing::as_nobody([&] {
    zorv::testing::LogCapture log;
    std::string text;
    for (const char* pattern : {"**/*.txt", "noexec/*", "noexec/y.txt", "*/*.txt"}) text += glob(pattern) + "\n";
    for (const auto& line : log.lines) text += line + "\n";
    return text;
  });
  if (!out) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  const std::string open = matches({"open/x.txt"}).dump();
  EXPECT_EQ(*out, open + "\n" + matches({}).dump() + "\n" + matches({}).dump() + "\n" + open + "\n");
}

TEST_F(FsGlob, CancellationDuringTheExpansionDiscardsEverything) {
  put("a/b.txt", "");
  const std::string cancelled = "fs.glob was cancelled while it was running";
  // Before a directory is read, even when nothing would match, and for a
  // candidate met by plain lookups.
  EXPECT_EQ(cancelled_midway("**/*.none"), cancelled);
  EXPECT_EQ(cancelled_midway("a/b.txt"), cancelled);
}

TEST_F(FsGlob, DecodesItsInput) {
  put("a.txt", "");
  const std::string bad = "invalid_input: invalid fs.glob input: ";
  EXPECT_EQ(v2(json::array({"*.txt", nullptr})), matches({"a.txt"}).dump());
  EXPECT_EQ(v2(json::array({"*.txt", nullptr, 0})), matches({}, 0).dump());
  EXPECT_EQ(v2({{"pattern", "*.txt"}, {"path", nullptr}, {"other", 1}}), matches({"a.txt"}).dump());
  EXPECT_EQ(v2(json::object()), bad + "missing field `pattern`");
  EXPECT_EQ(v2(json::array({"*", nullptr, 1, 2})).rfind(bad, 0), 0u);
  EXPECT_NE(v2(json::array({"*", nullptr, 1, 2})).find("fewer elements in array"), std::string::npos);
  for (const json& max : {json(-1), json(1.5), json(4294967296), json(nullptr)}) {
    EXPECT_EQ(v2({{"pattern", "*"}, {"max_matches", max}}).rfind(bad, 0), 0u) << max;
  }
  EXPECT_NE(v2(json("*")).find("struct FsGlobInputV1"), std::string::npos);
}

TEST_F(FsGlob, SitsAtItsCatalogueRowsWithItsSchemas) {
  EXPECT_EQ(fs::testing::catalogue_row(16), "fs.glob v1: FsGlobInputV1 -> FsGlobResultV1");
  EXPECT_EQ(fs::testing::catalogue_row(17), "fs.glob v2: FsGlobInputV1 -> FsGlobResultV2");
  const auto v1 = fs::testing::schema_at(16);
  const auto v2 = fs::testing::schema_at(17);
  EXPECT_EQ(v1.input["required"], json::array({"pattern"}));
  EXPECT_EQ(v1.input["properties"]["max_matches"]["default"], 10000);
  EXPECT_EQ(v1.input["properties"]["max_matches"]["minimum"], 1);
  EXPECT_EQ(v1.input["description"], "Input for the `fs.glob` operation.");
  EXPECT_EQ(fs::testing::variant_shapes(v1.result),
            (std::vector<std::string>{"matches: variant items", "not_found: variant", "not_a_directory: variant"}));
  EXPECT_EQ(fs::testing::variant_shapes(v2.result),
            (std::vector<std::string>{"matches [FsGlobMatchesV1]: variant items",
                                      "not_found [FsPathNotFoundV1]: variant path",
                                      "not_a_directory [FsPathNotADirectoryV1]: variant path"}));
  EXPECT_EQ(v1.result["description"], "Result of `fs.glob` — a union tagged by `variant`.");
}

}  // namespace
}  // namespace zorv::search
