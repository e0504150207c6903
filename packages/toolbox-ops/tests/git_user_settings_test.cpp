// The operations' results do not depend on the user's git configuration or
// on git variables in the toolbox's environment: each setting below, put in
// a global configuration of the test's own (or the environment), must leave
// every result as it is without it, and no configured diff program may run.
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git_support.hpp"

namespace zorv::git {
namespace {

using nlohmann::json;
using testing::GitTest;

// Variables set for the life of the object; only while no runtime thread
// reads the environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One repository with a change of every kind that a setting could show
// differently, once committed ("A" files) and once in the work tree ("B"
// files); its upstream, tags and a tag of a tag; a clone whose push is
// refused as not a fast-forward and one whose push the remote declines.
class GitUserSettings : public GitTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GitTest::SetUp());
    init_bare("remote.git");
    init("r");
    for (const char* set : {"A", "B"}) base_files(set);
    init("r/sub");
    commit("r/sub", "s1");
    c1_ = commit("r", "base", "2024-01-01T00:00:00+00:00");
    git("r", {"remote", "add", "origin", at("remote.git")});
    git("r", {"push", "-q", "-u", "origin", "main"});
    git("r", {"tag", "-a", "-m", "v1", "v1"});
    git("r", {"tag", "-a", "-m", "again", "v1-again", "v1"});

    change("A");
    git("r", {"add", "-A"});
    git("r", {"commit", "-q", "-m", "café ünïcode\n\nbody"}, {{"GIT_AUTHOR_NAME", "Zoë Ünïcode"}});
    c2_ = rev("r", "HEAD");
    change("B");
    git("r", {"add", "-A", "--", "Bren one.txt", "Bren two.txt", "Bmoved one.txt", "Bmoved two.txt"});
    put("r/B new file.txt", "new\n");

    git(".", {"clone", "-q", at("remote.git"), "behind"});
    commit("behind", "local");
    git(".", {"clone", "-q", at("remote.git"), "ahead"});
    commit("ahead", "upstream");
    git("ahead", {"push", "-q"});
    init_bare("strict.git");
    git(".", {"clone", "-q", at("remote.git"), "declined"});
    git("declined", {"remote", "set-url", "origin", at("strict.git")});
    git("declined", {"push", "-q", "-u", "origin", "main"});
    put("strict.git/hooks/pre-receive", "#!/bin/sh\necho 'error: declined by policy' >&2\nexit 1\n", 0755);
    commit("declined", "local");

    init("other");
    commit("other", "elsewhere");
    // A diff program and a text conversion that leave a note when run.
    put("bin/noting", "#!/bin/sh\necho ran >> \"" + at("ran") + "\"\ntr a-z A-Z < \"$1\"\n", 0755);
    put("attributes", "* diff=noting\n");
    // Sections in the reverse of git's order; another name for each author.
    put("order", "Bren*\nBmoved*\nBtc\nA*\n");
    put("mailmap", "Mapped Name <ada@example.test>\nMapped Name <cy@example.test>\n");
  }

  void base_files(const std::string& s) {
    put("r/" + s + "algo.txt", "b\n}\na\nc\na\n{\n{\n{\n");
    std::string lines;
    for (int i = 1; i <= 20; ++i) lines += "line " + std::to_string(i) + "\n";
    put("r/" + s + "hunks.txt", lines);
    put("r/" + s + "indent.c", "\n  y;\n\n  y;\n\n{\n");
    put("r/" + s + "blank.txt", "a\n\nb\n\nc\n");
    put("r/" + s + "\xC3\xA9.txt", "y\n");
    put("r/" + s + "ren one.txt", lines + "one\n");
    put("r/" + s + "ren two.txt", lines + "two\n");
    put("r/" + s + "tc", "file\n");
    put("r/" + s + "bin", std::string("\0\1", 2));
    put("r/" + s + "mode", "m\n");
    put("r/" + s + "file.txt", "f\n");
    put("r/" + s + "FILE.txt", "F\n");
  }

  void change(const std::string& s) {
    put("r/" + s + "algo.txt", "{\nb\na\n{\na\n{\n{\n}\n");
    std::string lines;
    for (int i = 1; i <= 20; ++i) lines += (i == 2 || i == 10 ? "changed " : "line ") + std::to_string(i) + "\n";
    put("r/" + s + "hunks.txt", lines);
    put("r/" + s + "indent.c", "\n  y;\n\n  y;\n\n{\n  y;\n\n{\n");
    put("r/" + s + "blank.txt", "a\n\nB\n\nc\n");
    put("r/" + s + "\xC3\xA9.txt", "y\nz\n");
    std::string moved;
    for (int i = 1; i <= 20; ++i) moved += "line " + std::to_string(i) + (i == 5 ? " moved\n" : "\n");
    std::filesystem::remove(at("r/" + s + "ren one.txt"));
    std::filesystem::remove(at("r/" + s + "ren two.txt"));
    put("r/" + s + "moved one.txt", moved + "one\n");
    put("r/" + s + "moved two.txt", moved + "two\n");
    std::filesystem::remove(at("r/" + s + "tc"));
    std::filesystem::create_symlink("target", at("r/" + s + "tc"));
    put("r/" + s + "bin", std::string("\0\2", 2));
    ::chmod(at("r/" + s + "mode").c_str(), 0755);
    put("r/" + s + "file.txt", "f2\n");
    put("r/" + s + "FILE.txt", "F2\n");
    commit("r/sub", "s-" + s);
  }

  // Every operation that reads what git prints, on this repository.
  std::vector<std::pair<std::string, std::string>> results() {
    const std::pair<size_t, json> calls[] = {
        {testing::kGitState, {{"path", "r"}}},
        {testing::kGitWorkingTree, {{"path", "r"}}},
        {testing::kGitWorkingTree, {{"path", "r"}, {"paths", {"Bfile.txt", "Bren one.txt", "Bmoved one.txt"}}}},
        {testing::kGitDiff, {{"path", "r"}, {"to", "HEAD"}}},
        {testing::kGitLogPage, {{"path", "r"}}},
        {testing::kGitCommitInfo, {{"path", "r"}, {"oids", {c2_, c1_}}}},
        {testing::kGitRefs, {{"path", "r"}}},
        {testing::kGitShowFile, {{"path", "r"}, {"files", {{{"file", "A\xC3\xA9.txt"}}}}}},
        {testing::kGitPush, {{"path", "behind"}}},
        {testing::kGitPush, {{"path", "declined"}}},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [index, input] : calls) out.emplace_back(input.dump(), call(index, input));
    return out;
  }

  std::string c1_, c2_;
};

TEST_F(GitUserSettings, NoSettingChangesWhatTheOperationsReport) {
  const auto baseline = results();
  // The fixture shows what it should: a patch for the file that became a
  // link, commits on both sides of the walk, the refused pushes.
  const json tree = json::parse(baseline[1].second);
  for (const auto& e : tree["entries"]) {
    if (e["path"] == "Btc") {
      EXPECT_NE(e["patch"], nullptr);
    }
  }
  EXPECT_NE(baseline[8].second.find("\"rejected\""), std::string::npos) << baseline[8].second;
  EXPECT_NE(baseline[9].second.find("declined by policy"), std::string::npos) << baseline[9].second;

  const std::string noting = at("bin/noting");
  struct Row {
    std::string config;  // the global configuration file
    std::vector<std::pair<std::string, std::string>> env;
  };
  // Related settings share a row: with the others of the row neutralised,
  // any one left in force still shows.
  const Row rows[] = {
      {"[color]\n\tui = always\n\tdiff = always\n\tstatus = always\n\tpush = always\n\ttransport = always\n"
       "\tadvice = always\n\tremote = always\n[pager]\n\tdiff = true\n\tlog = true\n[core]\n\tpager = cat\n",
       {{"GIT_PAGER_IN_USE", "true"}}},
      {"[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\trelative = true\n[core]\n\tquotePath = false\n"
       "\tabbrev = 12\n",
       {}},
      {"[diff]\n\tsuppressBlankEmpty = true\n\tcontext = 1\n\tinterHunkContext = 5\n\talgorithm = patience\n"
       "\tindentHeuristic = false\n\twsErrorHighlight = all\n\tsubmodule = log\n",
       {{"GIT_DIFF_OPTS", "--unified=1"}}},
      {"[diff]\n\trenames = false\n\trenameLimit = 1\n[status]\n\trenames = false\n\trenameLimit = 1\n"
       "\tshowUntrackedFiles = no\n",
       {}},
      {"[i18n]\n\tlogOutputEncoding = ISO-8859-1\n[log]\n\texcludeDecoration = refs/tags/*\n"
       "\texcludeDecoration = HEAD\n\tdecorate = short\n\tshowSignature = true\n\tabbrevCommit = true\n"
       "[format]\n\tpretty = oneline\n",
       {}},
      {"[diff]\n\texternal = " + noting + "\n", {{"GIT_EXTERNAL_DIFF", noting}}},
      {"[core]\n\tattributesFile = " + at("attributes") + "\n[diff \"noting\"]\n\tcommand = " + noting +
           "\n\ttextconv = " + noting + "\n",
       {}},
      {"",
       {{"GIT_DIR", at("other/.git")},
        {"GIT_WORK_TREE", at("other")},
        {"GIT_INDEX_FILE", at("no-such-index")},
        {"GIT_OBJECT_DIRECTORY", at("other")}}},
      {"", {{"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_ICASE_PATHSPECS", "1"}}},
      {"[trace2]\n\tnormalTarget = 2\n\tperfTarget = 2\n",
       {{"GIT_TRACE", "1"}, {"GIT_TRACE_PACKET", "2"}, {"GIT_TRACE_SETUP", "true"}, {"GIT_TRACE2_EVENT", "1"}}},
      {"[diff]\n\torderFile = " + at("order") + "\n[status]\n\taheadBehind = false\n\trelativePaths = false\n"
       "[log]\n\tmailmap = true\n\tshowRoot = false\n[mailmap]\n\tfile = " + at("mailmap") + "\n",
       {}},
      {"",
       {{"GIT_CONFIG", "/dev/null"},
        {"GIT_CONFIG_PARAMETERS", "'color.diff=always' 'core.quotePath=false'"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "diff.noprefix"},
        {"GIT_CONFIG_VALUE_0", "true"}}},
  };
  put("global.gitconfig", "");
  for (const auto& row : rows) {
    std::string what = row.config;
    for (const auto& [name, value] : row.env) what += name + "=" + value + " ";
    std::replace(what.begin(), what.end(), '\n', ' ');
    SCOPED_TRACE(what);
    put("global.gitconfig", row.config);
    auto env = row.env;
    env.emplace_back("GIT_CONFIG_GLOBAL", at("global.gitconfig"));
    std::vector<std::pair<std::string, std::string>> got;
    {
      ScopedEnv scoped(env);
      got = results();
    }
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, baseline[i].second) << got[i].first;
    EXPECT_EQ(slurp("ran"), "");
  }
}

}  // namespace
}  // namespace zorv::git
