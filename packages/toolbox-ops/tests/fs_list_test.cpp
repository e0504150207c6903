/*
 * Runs the three versions of fs.list. v1 and v3 return a flat, sorted list of path strings, and v3
 * also puts the path into failure answers. v2 returns pages of stat entries continued by a cursor.
 * Tests lay out files under root_, run JSON input through v1, v2 or v3, or through call and run
 * with another workdir, and compare dumped JSON strings. Permission tests run as an unprivileged
 * user and are skipped when none exists.
 */
#include "search/fs_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs_ops_support.hpp"

namespace zorv::search {
namespace {

using json = nlohmann::json;
using fs::testing::as_nobody;
using fs::testing::call;
using fs::testing::SearchOpsTest;
using fs::testing::kNoUnprivilegedUser;
using Items = std::vector<std::string>;

// Expected v1 and v3 success answer, with keys dumped in sorted order: items, truncated_at,
// variant. A null truncated_at means nothing was cut.
json entries(Items items, json truncated_at = nullptr) {
  return json{{"items", items}, {"truncated_at", truncated_at}, {"variant", "entries"}};
}

// v1, v2 and v3 each run one operation version on a JSON input.
class FsList : public SearchOpsTest {
 protected:
  std::string v1(const json& input) const { return run<FsListOperationV1>(input); }
  std::string v2(const json& input) const { return run<FsListOperationV2>(input); }
  std::string v3(const json& input) const { return run<FsListOperationV3>(input); }

};

TEST_F(FsList, ListsFilesOrOneLevelSortedAsWholeStrings) {
  put("a-b", "");
  put("a.txt", "");
  put("a/x.txt", "");
  put("docs/guide/intro.txt", "");
  link("docs", "to_docs");
  socket_file("sock");
  // Items are sorted as whole strings: "a-b" < "a.txt" < "a/x.txt" because '-' < '.' < '/'.
  // Non-recursive listings mark directories with a trailing '/'. An empty pattern matches nothing,
  // while an empty path acts as ".".
  const std::pair<json, Items> cases[] = {
      // Recursive by default: everything but directories; a link to a
      // directory is listed and not entered.
      {{{"path", "."}}, {"a-b", "a.txt", "a/x.txt", "docs/guide/intro.txt", "sock", "to_docs"}},
      {{{"path", ""}}, {"a-b", "a.txt", "a/x.txt", "docs/guide/intro.txt", "sock", "to_docs"}},
      {{{"path", "."}, {"recursive", false}}, {"a-b", "a.txt", "a/", "docs/", "sock", "to_docs"}},
      {{{"path", "docs"}}, {"docs/guide/intro.txt"}},
      {{{"path", "."}, {"pattern", "*.txt"}}, {"a.txt", "a/x.txt", "docs/guide/intro.txt"}},
      {{{"path", "."}, {"pattern", "a*"}, {"recursive", false}}, {"a-b", "a.txt", "a/"}},
      {{{"path", "."}, {"pattern", ""}}, {}},
      // The array form: path and pattern present, the rest defaulted.
      {json::array({".", "*.txt"}), {"a.txt", "a/x.txt", "docs/guide/intro.txt"}},
  };
  for (const auto& [input, items] : cases) EXPECT_EQ(v1(input), entries(items).dump()) << input;
  // Outside the workdir the items are absolute.
  EXPECT_EQ(v3({{"path", root_ + "/docs"}}), v3({{"path", "docs"}}));
  // The workdir is root_/docs, so root_/a lies outside it and its items are absolute.
  EXPECT_EQ(call<FsListOperationV1>({{"path", root_ + "/a"}}, root_ + "/docs"), entries({root_ + "/a/x.txt"}).dump());
  EXPECT_EQ(v1({{"path", "~/guide"}}), R"({"variant":"not_found"})");  // without a home "~" is a name
  // The third argument supplies a home directory, root_/docs. Items are still relative to root_ as
  // the workdir.
  EXPECT_EQ(run<FsListOperationV1>({{"path", "~/guide"}}, root_ + "/docs"), entries({"docs/guide/intro.txt"}).dump());
}

// With three files, caps of 3 and 4 keep everything, and truncated_at stays null.
TEST_F(FsList, CutsInWalkOrderAtTheCap) {
  for (const char* f : {"a", "b", "c"}) put(f, "");
  const std::pair<uint32_t, json> cases[] = {
      {3, entries({"a", "b", "c"})},
      {4, entries({"a", "b", "c"})},
  };
  for (const auto& [max, expected] : cases) EXPECT_EQ(v1({{"path", "."}, {"max_entries", max}}), expected.dump());
  // Below the full count, which names are kept depends on walk order. Only their number is fixed,
  // along with truncated_at equal to the cap and a sorted list.
  for (uint32_t max : {0u, 1u, 2u}) {
    const json got = json::parse(v1({{"path", "."}, {"max_entries", max}}));
    EXPECT_EQ(got["items"].size(), max);
    EXPECT_EQ(got["truncated_at"], max);
    EXPECT_TRUE(std::is_sorted(got["items"].begin(), got["items"].end()));
  }
  // A cap of 0 with nothing matching is not a truncation: truncated_at stays null.
  EXPECT_EQ(v1({{"path", "."}, {"max_entries", 0}, {"pattern", "zzz"}}), entries({}).dump());
  // A negative cap is refused while the input is decoded. Only the first 40 characters are
  // compared.
  EXPECT_EQ(v1({{"path", "."}, {"max_entries", -1}}).substr(0, 40), "invalid_input: invalid fs.list input: in");
}

TEST_F(FsList, IgnoreFilesAndHiddenEntriesFollowOneSwitch) {
  put(".git/HEAD", "");
  put(".gitignore", "build/\n");
  put(".env", "");
  put("build/out/app", "");
  put("src/main.rs", "");
  // Both the ignore file and hidden names hide entries here: .env, .git and .gitignore go with
  // build/.
  EXPECT_EQ(v1({{"path", "."}}), entries({"src/main.rs"}).dump());
  // respect_gitignore false lifts the ignore rules and the hidden-name rule together.
  EXPECT_EQ(v1({{"path", "."}, {"respect_gitignore", false}}),
            entries({".env", ".git/HEAD", ".gitignore", "build/out/app", "src/main.rs"}).dump());
  EXPECT_EQ(v1({{"path", "."}, {"respect_gitignore", false}, {"pattern", "*"}, {"recursive", false}}),
            entries({".env", ".git/", ".gitignore", "build/", "src/"}).dump());
  // A hidden root is listed; its hidden children are not.
  put(".config/app.toml", "");
  put(".config/.secret", "");
  // The hidden root itself is listed, while .secret inside it is not.
  EXPECT_EQ(v1({{"path", ".config"}}), entries({".config/app.toml"}).dump());
}

TEST_F(FsList, RootFailuresWithAndWithoutThePath) {
  put("file", "");
  link("missing", "dangling");
  struct Case {
    std::string path;
    std::string v1, v3;
  };
  // A missing component, a dangling link and a path through a file are all not_found, and only an
  // existing file as root is not_a_directory. "file/../x/.." is not_found and is echoed as
  // written.
  const Case cases[] = {
      {"nothing", R"({"variant":"not_found"})", json{{"path", root_ + "/nothing"}, {"variant", "not_found"}}.dump()},
      {"dangling", R"({"variant":"not_found"})", json{{"path", root_ + "/dangling"}, {"variant", "not_found"}}.dump()},
      {"file/x", R"({"variant":"not_found"})", json{{"path", root_ + "/file/x"}, {"variant", "not_found"}}.dump()},
      {"file", R"({"variant":"not_a_directory"})",
       json{{"path", root_ + "/file"}, {"variant", "not_a_directory"}}.dump()},
      {"file/../x/..", R"({"variant":"not_found"})",
       json{{"path", root_ + "/file/../x/.."}, {"variant", "not_found"}}.dump()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v1({{"path", c.path}}), c.v1) << c.path;
    EXPECT_EQ(v3({{"path", c.path}}), c.v3) << c.path;
    // The root is looked at before the pattern.
    EXPECT_EQ(v3({{"path", c.path}, {"pattern", "***"}}), c.v3) << c.path;
  }
  // With a good root, the glob's own syntax error is reported.
  EXPECT_EQ(v1({{"path", "."}, {"pattern", "***"}}),
            "invalid_input: invalid glob pattern \"***\": Pattern syntax error near position 2: wildcards are "
            "either regular `*` or recursive `**`");
}

TEST_F(FsList, UnreadableRootIsRefusedAndUnreadableSubdirectoriesAreSkipped) {
  put("shut/x", "");
  put("open/inner/y", "");
  put("open/z", "");
  ::chmod(at("shut").c_str(), 0);
  ::chmod(at("open/inner").c_str(), 0);
  // One run gives three answers: v3 on the closed root, v1 on open, and v2 on open with hidden
  // entries. Any log lines follow them.
  const auto got = as_nobody([&] {
    zorv::testing::LogCapture log;
    std::string out = v3({{"path", "shut"}}) + "\n" + v1({{"path", "open"}}) + "\n" +
                      v2({{"path", "open"}, {"include_hidden", true}});
    for (const auto& l : log.lines) out += "\n" + l;
    return out;
  });
  if (!got) GTEST_SKIP() << kNoUnprivilegedUser;
  const std::string warn = "WARN zorv_toolbox_ops::operations::fs fs.list: skipped 1 unreadable entries under " +
                           root_ + "/open; the result is partial";
  // The closed root is permission_denied with no warning. Each open listing skips only inside
  // open/inner and warns once, which gives the two identical warnings. v2 still lists open/inner
  // itself as a directory entry.
  const std::string expected =
      json{{"path", root_ + "/shut"}, {"variant", "permission_denied"}}.dump() + "\n" + entries({"open/z"}).dump() +
      "\n" +
      json{{"entries",
            {{{"file_type", "directory"},
              {"is_symlink", false},
              {"mtime_ns", *fs::mtime_nanos(lstat_of("open/inner"))},
              {"path", "open/inner"},
              {"size_bytes", lstat_of("open/inner").st_size}},
             {{"file_type", "file"},
              {"is_symlink", false},
              {"mtime_ns", *fs::mtime_nanos(lstat_of("open/z"))},
              {"path", "open/z"},
              {"size_bytes", 0}}}},
           {"next_cursor", nullptr},
           {"variant", "entries"}}
          .dump() +
      "\n" + warn + "\n" + warn;
  EXPECT_EQ(*got, expected);
}

TEST_F(FsList, CancellationDiscardsTheListing) {
  put("a/b", "");
  auto ctx = fs::testing::context(root_);
  // The token is cancelled before either call, so both must give up with the cancelled message.
  ctx.cancel.cancel();
  auto one = list_directory(FsListInputV1{".", std::nullopt}, ctx);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message, "fs.list was cancelled while it was running");
  auto two = FsListOperationV2::run(FsListInputV2{".", std::nullopt, true, true, false, 10000, std::nullopt}, ctx);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message, "fs.list was cancelled while it was running");
}

// ---------------------------------------------------------------- version 2

json page_paths(const std::string& result) {
  // Reduces a v2 answer to its paths and next cursor. Any answer without entries, such as a
  // failure, is returned unchanged.
  const json r = json::parse(result);
  if (!r.contains("entries")) return r;
  json paths = json::array();
  for (const auto& e : r["entries"]) paths.push_back(e["path"]);
  return {{"paths", paths}, {"next", r["next_cursor"]}};
}

TEST_F(FsList, PagesInByteOrderWithDirectoriesAsEntries) {
  put("a/x", "");
  put("a-b", "");
  put("c", "");
  put("d", "");
  put(".github/ci.yml", "");
  put(".env", "");
  put(".git/HEAD", "");
  put(".gitignore", "out/\n");
  put("out/app", "");
  struct Case {
    json input;
    json paths;
    json next;
  };
  // Pages are in byte order of whole paths, with directories as entries: "a" < "a-b" < "a/x". Each
  // next cursor is the last path shown, and a page starts after it. The v2 pattern tests
  // basenames, so "a*" matches a and a-b but not a/x. Hidden and ignored entries have separate
  // switches here.
  const Case cases[] = {
      {{{"path", "."}}, {"a", "a-b", "a/x", "c", "d"}, nullptr},
      {{{"path", "."}, {"max_entries", 2}}, {"a", "a-b"}, "a-b"},
      {{{"path", "."}, {"max_entries", 2}, {"cursor", "a-b"}}, {"a/x", "c"}, "c"},
      {{{"path", "."}, {"max_entries", 2}, {"cursor", "c"}}, {"d"}, nullptr},
      {{{"path", "."}, {"max_entries", 3}, {"cursor", "a-b"}}, {"a/x", "c", "d"}, nullptr},
      {{{"path", "."}, {"cursor", "b"}}, {"c", "d"}, nullptr},  // a cursor that names nothing
      {{{"path", "."}, {"cursor", "zzz"}}, json::array(), nullptr},
      {{{"path", "."}, {"cursor", ""}}, {"a", "a-b", "a/x", "c", "d"}, nullptr},
      {{{"path", "."}, {"recursive", false}}, {"a", "a-b", "c", "d"}, nullptr},
      {{{"path", "."}, {"pattern", "a*"}}, {"a", "a-b"}, nullptr},
      // Hidden names are shown by their own switch; ignored ones stay out.
      {{{"path", "."}, {"include_hidden", true}, {"pattern", "[.o]*"}}, {".env", ".git", ".github", ".gitignore"}, nullptr},
      {{{"path", "."}, {"respect_gitignore", false}, {"pattern", "[.o]*"}}, {"out"}, nullptr},
      {{{"path", "."}, {"respect_gitignore", false}, {"include_hidden", true}, {"pattern", "[.o]*"}},
       {".env", ".git", ".github", ".gitignore", "out"},
       nullptr},
      {{{"path", "a"}}, {"a/x"}, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_paths(v2(c.input)), (json{{"paths", c.paths}, {"next", c.next}})) << c.input;
  }
  // From workdir root_/a, paths above it keep the "../" they were asked with.
  EXPECT_EQ(page_paths(call<FsListOperationV2>({{"path", ".."}, {"recursive", false}}, root_ + "/a")),
            (json{{"paths", {"../a", "../a-b", "../c", "../d"}}, {"next", nullptr}}));
  // "[cx]" matches basenames at any depth: a/x by x and c.
  EXPECT_EQ(page_paths(call<FsListOperationV2>({{"path", ".."}, {"pattern", "[cx]"}}, root_ + "/a")),
            (json{{"paths", {"../a/x", "../c"}}, {"next", nullptr}}));
}

TEST_F(FsList, PagesKeepTheSmallestPathsWhateverTheWalkOrder) {
  // Enough names that the walk order is not the byte order.
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // 7919 shares no factor with 1000, so the 200 values of i * 7919 % 1000 are distinct. For
    // example, i=1 gives f919 and i=2 gives f838. Pages of 30 make seven pages.
    names.push_back('f' + std::to_string(i * 7919 % 1000));
    put(names.back(), "");
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> seen;
  json cursor = nullptr;
  // The page cap stops a cursor that never runs out.
  for (int pages = 0; pages < 100; ++pages) {
    json input{{"path", "."}, {"max_entries", 30}};
    if (!cursor.is_null()) input["cursor"] = cursor;
    const json r = page_paths(v2(input));
    for (const auto& p : r["paths"]) seen.push_back(p);
    cursor = r["next"];
    if (cursor.is_null()) break;
  }
  EXPECT_EQ(seen, names);
}

TEST_F(FsList, PagesReturnEveryEntryOnceWhateverTheBytesOfItsName) {
  // Three names show as "a\uFFFD"; each file's size tells which one came.
  const std::string shown = "a\xEF\xBF\xBD";
  put(shown, "1");
  put("a\xfe", "22");
  put("a\xff", "333");
  put("b", "4444");
  put("c", "55555");
  // Raw-byte order puts the valid name first, then the \xfe and \xff names, then b and c. The
  // sizes 1 to 3 tell the three apart.
  const json all = json::array({json::array({shown, 1}), json::array({shown, 2}), json::array({shown, 3}),
                                json::array({"b", 4}), json::array({"c", 5})});
  // Every page size from 1 to 6 must return each of the five entries exactly once, in that order.
  for (uint32_t size = 1; size <= 6; ++size) {
    json seen = json::array();
    json cursor = nullptr;
    for (int pages = 0; pages < 10; ++pages) {
      json input{{"path", "."}, {"max_entries", size}};
      if (!cursor.is_null()) input["cursor"] = cursor;
      const json r = json::parse(v2(input));
      for (const auto& e : r["entries"]) seen.push_back({e["path"], e["size_bytes"]});
      cursor = r["next_cursor"];
      if (cursor.is_null()) break;
    }
    EXPECT_EQ(seen, all) << "pages of " << size;
  }
  // A name that is its own bytes keeps the plain cursor, so one handed out
  // before still continues the listing; the others carry their bytes.
  struct Case {
    json cursor;
    json paths;
    json next;
  };
  // A cursor after a name that is not its own bytes is the shown text, a NUL, then the raw name in
  // hex: 61fe for a\xfe.
  const Case cases[] = {
      {nullptr, {shown}, shown},
      {shown, {shown}, shown + std::string(1, '\0') + "61fe"},
      {shown + std::string(1, '\0') + "61fe", {shown}, shown + std::string(1, '\0') + "61ff"},
      {shown + std::string(1, '\0') + "61ff", {"b"}, "b"},
      // not hex after the NUL: the text stands for the bytes ("zz" is past
      // every name starting with "a")
      {shown + std::string(1, '\0') + "zz", {"b"}, "b"},
  };
  for (const auto& c : cases) {
    json input{{"path", "."}, {"max_entries", 1}};
    if (!c.cursor.is_null()) input["cursor"] = c.cursor;
    EXPECT_EQ(page_paths(v2(input)), (json{{"paths", c.paths}, {"next", c.next}})) << c.cursor;
  }
}

// dangling is a link with nothing behind it, so every stat field is null. to_dir carries the
// directory's followed stat with is_symlink true. f's pre-epoch mtime comes out null, and the
// socket is "other".
TEST_F(FsList, EntriesCarryTheFollowedStatAndTheLinkFlag) {
  put("dir/inside", "");
  put("f", "12345");
  link("dir", "to_dir");
  link("missing", "dangling");
  pre_epoch("f");
  socket_file("sock");
  const json r = json::parse(v2({{"path", "."}}));
  const json expected = json::array({
      {{"file_type", nullptr}, {"is_symlink", true}, {"mtime_ns", nullptr}, {"path", "dangling"}, {"size_bytes", nullptr}},
      {{"file_type", "directory"},
       {"is_symlink", false},
       {"mtime_ns", *fs::mtime_nanos(lstat_of("dir"))},
       {"path", "dir"},
       {"size_bytes", lstat_of("dir").st_size}},
      {{"file_type", "file"},
       {"is_symlink", false},
       {"mtime_ns", *fs::mtime_nanos(lstat_of("dir/inside"))},
       {"path", "dir/inside"},
       {"size_bytes", 0}},
      {{"file_type", "file"}, {"is_symlink", false}, {"mtime_ns", nullptr}, {"path", "f"}, {"size_bytes", 5}},
      {{"file_type", "other"},
       {"is_symlink", false},
       {"mtime_ns", *fs::mtime_nanos(lstat_of("sock"))},
       {"path", "sock"},
       {"size_bytes", 0}},
      {{"file_type", "directory"},
       {"is_symlink", true},
       {"mtime_ns", *fs::mtime_nanos(lstat_of("dir"))},
       {"path", "to_dir"},
       {"size_bytes", lstat_of("dir").st_size}},
  });
  EXPECT_EQ(r["entries"], expected);
}

TEST_F(FsList, VersionTwoChecksInOrderRootPatternPageSize) {
  put("f", "");
  // The root is checked first: a missing one wins over a bad glob and a zero page size.
  EXPECT_EQ(v2({{"path", "nothing"}, {"pattern", "***"}, {"max_entries", 0}}), R"({"variant":"not_found"})");
  EXPECT_EQ(v2({{"path", "f"}}), R"({"variant":"not_a_directory"})");
  EXPECT_EQ(v2({{"path", "."}, {"pattern", "***"}, {"max_entries", 0}}).substr(0, 36),
            "invalid_input: invalid glob pattern ");
  // A page size of 0 passes decoding but is refused after the glob is checked.
  EXPECT_EQ(v2({{"path", "."}, {"max_entries", 0}}), "invalid_input: max_entries must be >= 1");
}

// fs.list takes catalogue rows 0 to 2, and v3 reuses v1's input type.
TEST_F(FsList, CatalogueRowsAndSchemas) {
  EXPECT_EQ(fs::testing::catalogue_row(0), "fs.list v1: FsListInputV1 -> FsListResultV1");
  EXPECT_EQ(fs::testing::catalogue_row(1), "fs.list v2: FsListInputV2 -> FsListResultV2");
  EXPECT_EQ(fs::testing::catalogue_row(2), "fs.list v3: FsListInputV1 -> FsListResultV3");
  EXPECT_EQ(fs::testing::variant_shapes(fs::testing::schema_at(0).result),
            (Items{"entries: variant items", "not_found: variant", "not_a_directory: variant", "permission_denied: variant"}));
  EXPECT_EQ(fs::testing::variant_shapes(fs::testing::schema_at(2).result),
            (Items{"entries [FsListEntriesV1]: variant items", "not_found [FsPathNotFoundV1]: variant path",
                   "not_a_directory [FsPathNotADirectoryV1]: variant path",
                   "permission_denied [FsListPermissionDeniedV3]: variant path"}));
  const json in1 = fs::testing::schema_at(0).input;
  EXPECT_EQ(in1["required"], json::array({"path"}));
  EXPECT_EQ(in1["properties"]["max_entries"]["default"], 10000);
  EXPECT_EQ(in1["properties"]["recursive"]["default"], true);
  const json in2 = fs::testing::schema_at(1).input;
  EXPECT_EQ(in2["properties"]["max_entries"]["minimum"], 1);
  EXPECT_EQ(in2["properties"]["include_hidden"]["default"], false);
  EXPECT_TRUE(fs::testing::schema_at(1).result.at("$defs").contains("FsListEntryV2"));
}

}  // namespace
}  // namespace zorv::search
