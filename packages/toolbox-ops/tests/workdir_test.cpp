/*
 * Tests two helpers for device workdirs. expand_tilde substitutes a home directory for a leading
 * "~" component. resolve_workdir takes a path, an optional home and a create flag, and returns
 * either the path as written after expansion or a WorkdirError holding the expanded path and a
 * reason text. The resolve tests run in the ScratchDir fixture, whose at() names paths inside the
 * scratch root root_ and whose put() writes a file there. Permission checks run in a child process
 * as an unprivileged user, and a threaded test checks that racing creators of one path all
 * succeed.
 */
#include "workdir/workdir.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// An absent home means none is known, and the path is then returned unchanged.
struct TildeCase {
  std::string path;
  std::optional<std::string> home;
  std::string expected;
};

TEST(ExpandTilde, ReplacesOnlyALeadingTildeComponent) {
  const std::optional<std::string> none;
  // Only "~" alone or followed by "/" is replaced. The rest is joined to home without doubling a
  // slash ("~/x" with "/home/u/" gives "/home/u/x") but keeps a trailing one. "~user", "~~" and a
  // "~" later in the path are left as they are.
  const TildeCase cases[] = {
      {"~", "/home/u", "/home/u"},
      {"~", "/home/u/", "/home/u/"},
      {"~", none, "~"},
      {"~/x/y", "/home/u", "/home/u/x/y"},
      {"~/x", "/home/u/", "/home/u/x"},
      {"~/", "/home/u", "/home/u/"},
      {"~/", "/home/u/", "/home/u/"},
      {"~//etc", "/home/u", "/etc"},  // an absolute rest replaces home
      {"~/a/../b/./c//", "/h", "/h/a/../b/./c//"},
      {"~/x", none, "~/x"},
      {"~user/x", "/home/u", "~user/x"},
      {"~~", "/home/u", "~~"},
      {"", "/home/u", ""},
      {"/abs/~/x", "/home/u", "/abs/~/x"},
      {"rel/~", "/home/u", "rel/~"},
      {"~/\xff\xfe", "/h\xc3", "/h\xc3/\xff\xfe"},  // bytes, not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with home " + c.home.value_or("(none)"));
    EXPECT_EQ(expand_tilde(c.path, c.home), c.expected);
  }
}

TEST(WorkdirMessage, ShowsThePathLossilyAsUtf8) {
  // An invalid byte in the path is replaced by the UTF-8 replacement sequence; the rest of the
  // text stays as given.
  EXPECT_EQ(workdir_unavailable_message({"/srv/w\xff" "d", "does not exist"}),
            "Device workdir `/srv/w\xEF\xBF\xBD" "d` is unavailable on this machine: does not exist");
}

using ResolveWorkdir = testing::ScratchDir;

// On failure ASSERT_FALSE returns only from this helper, so the calling test keeps running. Its
// streamed value is evaluated only when r holds a value.
void expect_error(const Result<std::string, WorkdirError>& r, const std::string& path,
                  const std::string& reason) {
  ASSERT_FALSE(r.ok()) << "resolved to " << r.value();
  EXPECT_EQ(r.error().path, path);
  EXPECT_EQ(r.error().reason, reason);
}

TEST_F(ResolveWorkdir, ReturnsAnExistingDirectoryAsWritten) {
  fs::create_directories(at("a/b"));
  fs::create_directory_symlink(at("a/b"), at("link"));
  for (bool create : {false, true}) {
    // Existing paths come back unchanged and not canonicalised, whichever create flag is passed:
    // the dotted form keeps its ".." and trailing slash, and the link is not replaced by its
    // target.
    for (const std::string& path : {at("a/b"), at("a/../a/b/"), at("link")}) {
      auto r = resolve_workdir(path, std::nullopt, create);
      ASSERT_TRUE(r.ok()) << path << ": " << r.error().reason;
      EXPECT_EQ(*r, path);
    }
  }
  EXPECT_TRUE(fs::is_symlink(at("link")));
}

TEST_F(ResolveWorkdir, ExpandsTildeAgainstHome) {
  fs::create_directory(at("home"));
  fs::create_directory(at("home/proj"));
  // With a home given, "~/proj" is expanded before the directory check.
  auto r = resolve_workdir("~/proj", at("home"), false);
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(*r, at("home/proj"));

  // Errors carry the expanded path.
  expect_error(resolve_workdir("~/gone", at("home"), false), at("home/gone"), "does not exist");
}

TEST_F(ResolveWorkdir, MissingDirectoryIsCreatedOnlyWhenAsked) {
  // Without create a missing path fails and nothing is made, not even the first missing parent.
  expect_error(resolve_workdir(at("new/deep"), std::nullopt, false), at("new/deep"), "does not exist");
  EXPECT_FALSE(fs::exists(at("new")));

  fs::create_directory(at("home"));
  // umask is process-wide, so it is set just around the call and restored before any assertion can
  // return early.
  const mode_t old_mask = ::umask(027);
  auto r = resolve_workdir("~/new/deep/er", at("home"), true);
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(*r, at("home/new/deep/er"));
  // Each created level, not only the last, gets 0777 masked by 027, which is 0750.
  for (const char* dir : {"home/new", "home/new/deep", "home/new/deep/er"}) {
    struct stat st {};
    ASSERT_EQ(::stat(at(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir << ": 0777 less the umask";
  }
}

TEST_F(ResolveWorkdir, RefusesWhatIsNotADirectory) {
  put("file", "x");
  fs::create_symlink(at("file"), at("file-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "no create");
    // A regular file and a link that ends at one are both refused, and a path through a file fails
    // with ENOTDIR, whatever the create flag.
    expect_error(resolve_workdir(at("file"), std::nullopt, create), at("file"),
                 "path exists but is not a directory");
    expect_error(resolve_workdir(at("file-link"), std::nullopt, create), at("file-link"),
                 "path exists but is not a directory");
    expect_error(resolve_workdir(at("file/sub"), std::nullopt, create), at("file/sub"),
                 "cannot access (Not a directory (os error 20))");
  }
  // stat() follows the dangling link into ENOENT, but mkdir() finds the link.
  expect_error(resolve_workdir(at("dangling"), std::nullopt, false), at("dangling"), "does not exist");
  expect_error(resolve_workdir(at("dangling"), std::nullopt, true), at("dangling"),
               "could not create (File exists (os error 17))");
  EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(ResolveWorkdir, EmptyPathIsMissingAndCannotBeCreated) {
  expect_error(resolve_workdir("", std::nullopt, false), "", "does not exist");
  expect_error(resolve_workdir("", std::nullopt, true), "",
               "could not create (No such file or directory (os error 2))");
}

// Root passes every permission check, so the checks run in a child that
// has become the unprivileged user "nobody".
TEST_F(ResolveWorkdir, ReportsPermissionProblems) {
  // Group and others get only execute on the scratch root, so the unprivileged child can reach
  // entries inside it. closed allows nothing, and readonly allows reading and traversal but no
  // writes.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory(at("closed"));
  fs::create_directory(at("readonly"));
  fs::permissions(at("closed"), fs::perms::none);
  fs::permissions(at("readonly"), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);

  // The child reports through its exit code: 0 for success, one code per failed check, the support
  // library's code when it could not switch user, and 78 when the scratch root is out of its
  // reach.
  enum : int {
    kOk = 0,
    kClosed = 1,
    kClosedCreate = 2,
    kReadonly = 3,
    kNoSetuid = testing::kCannotBecomeNobody,
    kNoReach = 78,
  };
  const std::optional<int> code = testing::exit_code_as_nobody(
      [&]() -> int {
        struct stat st {};
        // If the user cannot stat the scratch root, the test is skipped below instead of failing
        // on checks that could not pass.
        if (::stat(root_.c_str(), &st) != 0) return kNoReach;
        auto check = [](const Result<std::string, WorkdirError>& r, const std::string& reason) {
          return !r.ok() && r.error().reason == reason;
        };
        if (!check(resolve_workdir(at("closed/x"), std::nullopt, false), "permission denied")) return kClosed;
        if (!check(resolve_workdir(at("closed/x"), std::nullopt, true), "permission denied")) return kClosedCreate;
        if (!check(resolve_workdir(at("readonly/new/deep"), std::nullopt, true),
                   "could not create (Permission denied (os error 13))")) {
          return kReadonly;
        }
        return kOk;
      },
      testing::IfNotRoot::kRunAsIs);
  // An empty result means the child ended without a normal exit.
  ASSERT_TRUE(code.has_value()) << "the child did not exit";
  switch (*code) {
    case kOk: break;
    // GTEST_SKIP and FAIL each return from the test, so no case falls through to the next.
    case kNoSetuid: GTEST_SKIP() << testing::kNoUnprivilegedUser;
    case kNoReach: GTEST_SKIP() << "the user nobody cannot reach " << root_;
    case kClosed: FAIL() << "closed/x without create: not \"permission denied\"";
    case kClosedCreate: FAIL() << "closed/x with create: not \"permission denied\"";
    case kReadonly: FAIL() << "readonly/new/deep: not \"could not create (Permission denied ...)\"";
    default: FAIL() << "child exited with " << *code;
  }
  // The failed creation under readonly must leave no partial directory behind.
  EXPECT_FALSE(fs::exists(at("readonly/new")));
}

TEST_F(ResolveWorkdir, ConcurrentCreationOfOnePathAllSucceeds) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // Each round uses a new five-level path, so every round races on creating all levels from
    // nothing.
    const std::string path = at('r' + std::to_string(round) + "/a/b/c/d/e");
    std::latch start(kThreads);
    // Each thread writes only its own slot, and join() finishes before the slots are read, so no
    // lock is needed.
    std::vector<std::optional<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = resolve_workdir(path, std::nullopt, true);
        if (!r.ok()) failures[t] = r.error().reason;
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      // The message is evaluated only when the expectation fails, that is, when the slot holds a
      // reason, so the dereference is reached only then.
      EXPECT_FALSE(failures[t].has_value()) << "round " << round << ", thread " << t << ": " << *failures[t];
    }
    EXPECT_TRUE(fs::is_directory(path));
  }
}

}  // namespace
}  // namespace zorv
