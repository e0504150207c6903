#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "search/gitglob.hpp"
#include "search/ignore.hpp"
#include "search/walk.hpp"
#include "test_support.hpp"

namespace zorv::search {
namespace {

const char* name_of(Verdict v) {
  switch (v) {
    case Verdict::None: return "none";
    case Verdict::Ignore: return "ignore";
    case Verdict::Whitelist: return "whitelist";
  }
  return "?";
}

Verdict verdict(const std::string& text, const std::string& path, bool is_dir) {
  Gitignore::Builder b;
  b.add_text(text);
  auto g = std::move(b).build();
  EXPECT_TRUE(g.ok());
  return g->matched(path, is_dir);
}

struct LineCase {
  const char* lines;
  const char* path;
  bool is_dir;
  Verdict expected;
};

constexpr Verdict I = Verdict::Ignore, W = Verdict::Whitelist, N = Verdict::None;

TEST(IgnoreFileLines, MatchLikeGitignoreLines) {
  const LineCase cases[] = {
      // a name without "/" at any depth; with a "/" from the file's directory
      {"*.log", "a.log", false, I},
      {"*.log", "deep/er/a.log", false, I},
      {"*.log", "a.logx", false, N},
      {"doc/*.txt", "doc/a.txt", false, I},
      {"doc/*.txt", "x/doc/a.txt", false, N},
      {"doc/*.txt", "doc/sub/a.txt", false, N},
      {"/build", "build", true, I},
      {"/build", "src/build", true, N},
      // directory-only lines, also with the slash escaped
      {"build/", "build", false, N},
      {"build/", "src/build", true, I},
      {"out\\/", "out", true, I},
      {"out\\/", "out", false, N},
      // ** forms
      {"foo/**", "foo", true, N},
      {"foo/**", "foo/a", false, I},
      {"foo/**", "foo/a/b", false, I},
      {"**/foo", "foo", false, I},
      {"**/foo", "a/b/foo", false, I},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "ab", false, N},
      {"a**b", "axxb", false, I},
      {"a**b", "a/b", false, N},
      {"**", "any/thing", false, I},
      // wildcards and classes never cross "/"
      {"a?b", "a/b", false, N},
      {"a*b", "a/b", false, N},
      {"a[!x]b", "a/b", false, N},
      {"?.txt", "a.txt", false, I},
      {"?.txt", "ab.txt", false, N},
      {"*", ".hidden", false, I},
      {"[a-c].txt", "b.txt", false, I},
      {"[a-c].txt", "d.txt", false, N},
      {"[!a].txt", "a.txt", false, N},
      {"[^a].txt", "b.txt", false, I},
      {"[]x]", "]", false, I},
      {"[a-]", "-", false, I},
      {"*.{c,h}", "x.h", false, I},
      {"*.{c,h}", "x.o", false, N},
      {"{a,b/c}", "b/c", false, I},
      {"*.tar.gz", "x.tar.gz", false, I},
      {"*.tar.gz", "x.gz", false, N},
      // comments, escapes and white space
      {"#x", "#x", false, N},
      {"\\#x", "#x", false, I},
      {"\\!x", "!x", false, I},
      {"x\\ ", "x ", false, I},
      {"x   ", "x", false, I},
      {"\\*", "*", false, I},
      {"\\*", "a", false, N},
      {"  x", "  x", false, I},
      // an unclosed class is a literal "[" in an ignore file; a bad line
      // costs only itself
      {"[abc", "[abc", false, I},
      {"[z-a]\nkeep", "keep", false, I},
      // a byte-order mark and CRLF line ends
      {"\xEF\xBB\xBF*.o\r\n*.a\r\n", "x.o", false, I},
      {"\xEF\xBB\xBF*.o\r\n*.a\r\n", "x.a", false, I},
      // the last matching line decides; a directory-only line passes files by
      {"*.log\n!keep.log", "keep.log", false, W},
      {"!keep.log\n*.log", "keep.log", false, I},
      {"*\n!*/", "d", true, W},
      {"*\n!*/", "f", false, I},
      // a "!" alone, or with blanks after it, is no line at all
      {"*\n!", "a", false, I},
      {"*\n! \t", ".env", false, I},
      {"!", "a/.env", false, N},
      // a line feed is part of a name like any other byte
      {"*", "a\nb/c", false, I},
      {"a/**/b", "a/x\ny/b", false, I},
      {"foo/**", "foo/a\nb", false, I},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name_of(verdict(c.lines, c.path, c.is_dir)), name_of(c.expected))
        << "lines " << ::testing::PrintToString(std::string(c.lines)) << " path " << c.path << (c.is_dir ? "/" : "");
  }
}

TEST(GlobSyntaxErrors, NameTheGlobAndTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"a}", "error parsing glob 'a}': unopened alternate group"},
      {"{a", "error parsing glob '{a': unclosed alternate group"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
      {"[ab", "error parsing glob '[ab': unclosed character class; missing ']'"},
  };
  for (const auto& [glob, text] : cases) {
    auto g = GitGlob::parse(glob);
    ASSERT_FALSE(g.ok()) << glob;
    EXPECT_EQ(g.error().substr(0, std::string(text).size()), text);
  }
}

TEST(GlobSets, AgreeWhateverStrategyEachGlobTakes) {
  // Literal, name, extension and expression globs in one set; the indices
  // come back ascending.
  std::vector<GitGlob> globs;
  for (const char* g : {"src/main.rs", "**/Makefile", "**/*.rs", "src/*.rs", "**/*.{rs,md}", "**/*in.rs", "**/ma*"}) {
    globs.push_back(*GitGlob::parse(g));
  }
  EXPECT_EQ(globs[0].strategy(), GitGlob::Strategy::Literal);
  EXPECT_EQ(globs[1].strategy(), GitGlob::Strategy::Basename);
  EXPECT_EQ(globs[2].strategy(), GitGlob::Strategy::Extension);
  EXPECT_EQ(globs[3].strategy(), GitGlob::Strategy::Regex);
  EXPECT_EQ(globs[5].strategy(), GitGlob::Strategy::Suffix);
  EXPECT_EQ(globs[6].strategy(), GitGlob::Strategy::Prefix);
  auto set = GlobSet::build(globs);
  ASSERT_TRUE(set.ok());
  auto hits = [&](std::string_view p) {
    std::vector<uint32_t> out;
    set->matches(p, out);
    return out;
  };
  EXPECT_EQ(hits("src/main.rs"), (std::vector<uint32_t>{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hits("a/b/Makefile"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(hits(".rs"), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(hits("src/a/b.rs"), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(hits("a\nb/c.rs"), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(hits("main/x"), (std::vector<uint32_t>{}));  // only the last component counts
  EXPECT_EQ(hits("in.rs/x"), (std::vector<uint32_t>{}));
  EXPECT_EQ(hits("README"), (std::vector<uint32_t>{}));
}

TEST(OverrideGlobs, KeepDropOrFallThrough) {
  struct Case {
    const char* line;
    const char* rel;
    bool is_dir;
    Verdict expected;
  };
  const Case cases[] = {
      {"*.txt", "notes.txt", false, W},
      {"*.txt", "deep/notes.txt", false, W},
      {"*.txt", "README.md", false, I},  // a plain glob drops the files it misses
      {"*.txt", "src", true, N},         // but never keeps the walk out of a directory
      {"*.txt", "x.txt", true, W},
      {"sub/*.txt", "sub/a.txt", false, W},
      {"sub/*.txt", "a.txt", false, I},
      {"!*.md", "a.md", false, I},
      {"!*.md", "a.txt", false, N},
      {"!*.md", "docs", true, N},
      {"", "a", false, N},
      {"# nothing", "a", false, N},
      {"!", ".env", false, N},
  };
  for (const auto& c : cases) {
    auto o = Overrides::compile(c.line);
    ASSERT_TRUE(o.ok()) << c.line;
    EXPECT_STREQ(name_of(o->matched(c.rel, c.is_dir)), name_of(c.expected)) << c.line << " " << c.rel;
  }
  auto bad = Overrides::compile("[a");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("unclosed character class"), std::string::npos) << bad.error();
  EXPECT_FALSE(Overrides::compile("[z-a]").ok());
}

// ---------------------------------------------------------------- trees

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class IgnoreTree : public zorv::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // The user's own git configuration must not reach these walks.
    home_.emplace("HOME", root_ + "/home");
    xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
    global_.emplace("GIT_CONFIG_GLOBAL", std::nullopt);
  }
  void TearDown() override {
    global_.reset();
    xdg_.reset();
    home_.reset();
    ScratchDir::TearDown();
  }

  // What a sorted walk of `rel` reports below it, relative to it;
  // directories end in "/".
  std::vector<std::string> walked(const std::string& rel, IgnoreSwitches sw = IgnoreSwitches::all(true),
                                  const Overrides* overrides = nullptr) {
    const std::string root = at(rel);
    std::vector<std::string> out;
    WalkOptions o;
    o.switches = sw;
    o.sorted = true;
    o.overrides = overrides;
    o.env = process::Environment::capture();
    WalkVisitor v;
    v.entry = [&](const WalkEntry& e) {
      if (e.depth > 0) out.push_back(std::string(e.path.substr(root.size() + 1)) + (e.kind == EntryKind::Dir ? "/" : ""));
      return Flow::Continue;
    };
    v.error = [&](const WalkError& e) {
      ADD_FAILURE() << "error item " << e.path << ": " << e.error.to_string();
      return Flow::Continue;
    };
    EXPECT_EQ(walk(root, o, v), WalkEnd::Done);
    return out;
  }

  std::optional<ScopedEnv> home_, xdg_, global_;
};

using Seen = std::vector<std::string>;

TEST_F(IgnoreTree, RulesOfEachSourceAndTheirPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // rel, content ("/" at the end: a directory)
    Seen expected;
  };
  const std::vector<Case> cases = {
      {"gitignore applies only inside a repository; .ignore everywhere",
       {{".gitignore", "*.log\n"}, {".ignore", "*.tmp\n"}, {"a.log", ""}, {"b.tmp", ""}, {"c", ""}},
       {"a.log", "c"}},
      {"a repository's .gitignore",
       {{".git/", ""}, {".gitignore", "*.log\n"}, {"a.log", ""}, {"c", ""}},
       {"c"}},
      {"a .jj directory marks a repository too",
       {{".jj/", ""}, {".gitignore", "*.log\n"}, {"a.log", ""}, {"c", ""}},
       {"c"}},
      {".ignore beats .gitignore",
       {{".git/", ""}, {".gitignore", "*.log\n"}, {".ignore", "!keep.log\n"}, {"keep.log", ""}, {"x.log", ""}},
       {"keep.log"}},
      {"the nearest directory wins",
       {{".git/", ""}, {".gitignore", "*.txt\n"}, {"sub/.gitignore", "!b.txt\n"}, {"a.txt", ""}, {"sub/b.txt", ""},
        {"sub/c.txt", ""}},
       {"sub/", "sub/b.txt"}},
      {"anchored lines are relative to their file's directory",
       {{".git/", ""}, {"sub/.gitignore", "/x\n"}, {"x", ""}, {"sub/x", ""}, {"sub/deeper/x", ""}},
       {"sub/", "sub/deeper/", "sub/deeper/x", "x"}},
      {"an ignored directory is not entered, so nothing below comes back",
       {{".git/", ""}, {".gitignore", "build/\n!build/keep\n"}, {"build/keep", ""}, {"src/build", ""}},
       {"src/", "src/build"}},
      {"an outer repository's rules stop at a nested one",
       {{".git/", ""}, {".gitignore", "*.dat\n"}, {"a.dat", ""}, {"inner/.git/", ""}, {"inner/x.dat", ""}},
       {"inner/", "inner/x.dat"}},
      {"info/exclude of the repository",
       {{".git/info/exclude", "secret\n"}, {"secret", ""}, {"sub/secret", ""}, {"plain", ""}},
       {"plain", "sub/"}},
      {"info/exclude through a .git file's commondir",
       {{".git", "gitdir: store/worktrees/w\n"}, {"store/worktrees/w/commondir", "../..\n"},
        {"store/info/exclude", "*.x\n"}, {"a.x", ""}, {"b", ""}},
       {"b", "store/", "store/info/", "store/info/exclude", "store/worktrees/", "store/worktrees/w/",
        "store/worktrees/w/commondir"}},
      {"hidden entries go with all below them, whatever an ignore file keeps",
       {{".git/config", ""}, {".gitignore", "!.github/\n!*/\n!.*\n!.git/\n!.env\n"}, {".env", ""},
        {".github/ci.yml", ""}, {"sub/.hidden/x", ""}, {"sub/y", ""}},
       {"sub/", "sub/y"}},
      {"a line of only \"!\" keeps no hidden entry",
       {{".git/", ""}, {".gitignore", "!\n"}, {".ignore", "! \n"}, {".env", ""}, {"sub/.env", ""}, {"c", ""}},
       {"c", "sub/"}},
      {"a whitelisted name under an ignored directory stays out",
       {{".ignore", "out/\n!out/keep\n"}, {"out/keep", ""}},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string base = "case" + std::to_string(n++);
    dir(base);
    for (const auto& [rel, content] : c.files) {
      if (!rel.empty() && rel.back() == '/') {
        dir(base + "/" + rel);
      } else {
        put(base + "/" + rel, content);
      }
    }
    EXPECT_EQ(walked(base), c.expected) << c.name;
  }
}

TEST_F(IgnoreTree, RootsAncestorsLendTheirRulesFromTheCanonicalRoot) {
  dir("repo/.git");
  put("repo/.gitignore", "*.log\n/proj/top.txt\n");
  put("repo/proj/a.log", "");
  put("repo/proj/top.txt", "");
  put("repo/proj/sub/top.txt", "");
  put("repo/proj/b", "");
  EXPECT_EQ(walked("repo/proj"), (Seen{"b", "sub/", "sub/top.txt"}));
  // The same tree reached through a link and a ".." spelling.
  ASSERT_EQ(::symlink(at("repo").c_str(), at("alias").c_str()), 0);
  EXPECT_EQ(walked("alias/proj/../proj"), (Seen{"b", "sub/", "sub/top.txt"}));
  IgnoreSwitches no_parents = IgnoreSwitches::all(true);
  no_parents.parents = false;
  EXPECT_EQ(walked("repo/proj", no_parents), (Seen{"a.log", "b", "sub/", "sub/top.txt", "top.txt"}));
}

TEST_F(IgnoreTree, GlobalExcludesFileNamedByTheUserConfiguration) {
  put("home/.gitconfig", "[core]\n\tEXCLUDESFILE = \"~/my ignore\"\n\texcludesFile = ~/global.ignore\n");
  put("home/global.ignore", "*.bak\n/top.txt\n");
  put("repo/.git/HEAD", "");
  put("repo/a.bak", "");
  put("repo/top.txt", "");
  put("plain/a.bak", "");
  EXPECT_EQ(walked("repo"), (Seen{"top.txt"}));
  EXPECT_EQ(walked("plain"), (Seen{"a.bak"}));  // outside a repository it does not apply

  // Without an excludesfile line: git/ignore under the XDG directory.
  put("home/.gitconfig", "[user]\n\tname = x\n");
  put("xdg/git/ignore", "top.txt\n");
  ScopedEnv xdg("XDG_CONFIG_HOME", root_ + "/xdg");
  EXPECT_EQ(walked("repo"), (Seen{"a.bak"}));
  // GIT_CONFIG_GLOBAL is read first.
  put("other.config", "[core]\nexcludesfile=" + root_ + "/home/global.ignore\n");
  ScopedEnv global("GIT_CONFIG_GLOBAL", root_ + "/other.config");
  EXPECT_EQ(walked("repo"), (Seen{"top.txt"}));
}

TEST_F(IgnoreTree, SwitchesOffShowEverythingAndHiddenAlone) {
  put("r/.git/HEAD", "");
  put("r/.gitignore", "*.log\n");
  put("r/a.log", "");
  put("r/.env", "");
  EXPECT_EQ(walked("r", IgnoreSwitches::all(false)), (Seen{".env", ".git/", ".git/HEAD", ".gitignore", "a.log"}));
  IgnoreSwitches hidden_only = IgnoreSwitches::all(false);
  hidden_only.hidden = true;
  EXPECT_EQ(walked("r", hidden_only), (Seen{"a.log"}));
  IgnoreSwitches files_only = IgnoreSwitches::all(true);
  files_only.hidden = false;
  EXPECT_EQ(walked("r", files_only), (Seen{".env", ".git/", ".git/HEAD", ".gitignore"}));
}

// An ignore file that is not a regular file (here a link to a device that
// never ends) has no lines: the walk neither reads it for ever nor stops.
TEST_F(IgnoreTree, AnIgnoreFileThatIsADeviceHasNoLines) {
  put("r/.git/info/HEAD", "");
  put("r/a.log", "");
  put("r/sub/.gitignore", "*.log\n");
  put("r/sub/b.log", "");
  put("r/sub/c", "");
  for (const char* name : {"r/.gitignore", "r/.ignore", "r/.git/info/exclude"}) {
    ASSERT_EQ(::symlink("/dev/zero", at(name).c_str()), 0) << name;
  }
  IgnoreSwitches sw = IgnoreSwitches::all(true);
  sw.hidden = false;
  EXPECT_EQ(walked("r", sw), (Seen{".git/", ".git/info/", ".git/info/HEAD", ".git/info/exclude", ".gitignore",
                                   ".ignore", "a.log", "sub/", "sub/.gitignore", "sub/c"}));
}

// An ignore file too big to hold (here sparse) is read as unreadable, as
// one without permission is: its rules are not used, and the walk goes on.
TEST_F(IgnoreTree, AnIgnoreFileOverTheCapIsNotRead) {
  put("r/.git/HEAD", "");
  put("r/a.log", "");
  put("r/.gitignore", "*.log\n");
  ASSERT_EQ(::truncate(at("r/.gitignore").c_str(), (off_t{16} << 20) + 1), 0);
  IgnoreSwitches sw = IgnoreSwitches::all(true);
  sw.hidden = false;
  EXPECT_EQ(walked("r", sw), (Seen{".git/", ".git/HEAD", ".gitignore", "a.log"}));
}

TEST_F(IgnoreTree, OverridesBeatIgnoreFilesAndTheHiddenRule) {
  put("r/.git/HEAD", "");
  put("r/.gitignore", "*.txt\n");
  put("r/.env", "");
  put("r/a.txt", "");
  put("r/b.md", "");
  put("r/sub/c.txt", "");
  auto txt = Overrides::compile("*.txt");
  ASSERT_TRUE(txt.ok());
  EXPECT_EQ(walked("r", IgnoreSwitches::all(true), &*txt), (Seen{"a.txt", "sub/", "sub/c.txt"}));
  auto env = Overrides::compile(".env");
  EXPECT_EQ(walked("r", IgnoreSwitches::all(true), &*env), (Seen{".env", "sub/"}));
  auto not_md = Overrides::compile("!*.md");
  EXPECT_EQ(walked("r", IgnoreSwitches::all(false), &*not_md),
            (Seen{".env", ".git/", ".git/HEAD", ".gitignore", "a.txt", "sub/", "sub/c.txt"}));
}

}  // namespace
}  // namespace zorv::search
