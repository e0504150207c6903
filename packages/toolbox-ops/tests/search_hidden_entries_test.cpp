// Hidden entries through every search operation, when an ignore file's "!"
// lines would keep them: ".git" (its config can hold a remote URL with a
// password) and every other dot-directory stay out with all below them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs_ops_support.hpp"
#include "search/fs_grep.hpp"
#include "search/fs_list.hpp"
#include "search/fs_search.hpp"

namespace zorv::search {
namespace {

using json = nlohmann::json;
using Paths = std::vector<std::string>;

class HiddenEntries : public fs::testing::SearchOpsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SearchOpsTest::SetUp());
    put(".git/HEAD", "ref: refs/heads/main\n");
    put(".git/config", "[remote \"origin\"]\n\turl = https://u:hit@example.test/r\n");
    put(".hidden/inner.txt", "hit\n");
    put(".env", "hit=1\n");
    put("src/.cache/x.txt", "hit\n");
    put("src/a.txt", "hit\n");
  }

  // The files fs.grep finds "hit" in.
  std::string grep(json extra = json::object()) const {
    json in{{"pattern", "hit"}, {"context", 0}, {"output_mode", "files_with_matches"}};
    in.update(extra);
    const json r = json::parse(run<FsGrepOperationV2>(in));
    return r.value("output", r.dump());
  }
  // The items or entries' paths of a result.
  static json paths(const std::string& result) {
    const json r = json::parse(result);
    if (r.contains("items")) return r["items"];
    if (!r.contains("entries")) return r;
    json out = json::array();
    for (const auto& e : r["entries"]) out.push_back(e["path"]);
    return out;
  }
  json list_v1() const { return paths(run<FsListOperationV1>({{"path", "."}})); }
  json list_v2() const { return paths(run<FsListOperationV2>({{"path", "."}})); }
  json search() const { return paths(run<FsSearchOperationV1>({{"path", "."}, {"pattern", "*"}, {"max_entries", 100}})); }
};

TEST_F(HiddenEntries, NoIgnoreFileLineKeepsThem) {
  for (const char* lines : {"!*/\n", "!.*\n", "!.git/\n", "*\n!*/\n!*.txt\n", "!.git/**\n!.git/config\n"}) {
    put(".gitignore", lines);
    SCOPED_TRACE(lines);
    EXPECT_EQ(grep(), "src/a.txt\n");
    EXPECT_EQ(list_v1(), json(Paths{"src/a.txt"}));
    EXPECT_EQ(list_v2(), json(Paths{"src", "src/a.txt"}));
    EXPECT_EQ(search(), json(Paths{"src", "src/a.txt"}));
    // A file pattern beats the hidden rule only for what it names: a hidden
    // directory it does not match is still not entered.
    EXPECT_EQ(grep({{"file_pattern", "*.txt"}}), "src/a.txt\n");
    EXPECT_EQ(grep({{"file_pattern", ".env"}}), ".env\n");
  }
}

}  // namespace
}  // namespace zorv::search
