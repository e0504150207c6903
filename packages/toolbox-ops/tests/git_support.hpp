#pragma once
// Real repositories for the git tests, built at test time with the installed
// git: fixed identities and dates, HOME in a scratch directory, the system
// and global configuration switched off, remotes as bare repositories on
// disk. The same environment is this process's own while the tests run, so
// the git that the operations start sees exactly what the fixture's git saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "operations/catalogue.hpp"
#include "operations/operation.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

extern char** environ;

namespace zorv::git::testing {

inline constexpr const char* kDate = "2024-01-02T03:04:05+02:00";

// What a command printed and how it ended.
struct Ran {
  int code = -1;
  std::string out;
};

// Runs `argv` in `cwd` with this process's environment plus `extra`, its
// stdin on /dev/null, capturing stdout (stderr passes through).
inline Ran run_in(const std::string& cwd, const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // A variable given in `extra` replaces the inherited one: with both in
  // the block, a lookup would find the inherited one first.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& kv : extra) replaced |= entry.starts_with(kv.first + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Ran r;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The hermetic git environment, installed once into this process before
// any runtime thread of a git test exists; its HOME goes when the process
// exits.
inline const std::string& git_home() {
  // Never destroyed: the exit handler still reads it.
  static const std::string& home = *[] {
    std::string templ = (std::filesystem::temp_directory_path() / "zorv-git-home-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(git_home(), ignored);
    });
    const std::pair<const char*, std::string> vars[] = {
        {"HOME", templ},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_AUTHOR_NAME", "Ada Author"},
        {"GIT_AUTHOR_EMAIL", "ada@example.test"},
        {"GIT_COMMITTER_NAME", "Cy Committer"},
        {"GIT_COMMITTER_EMAIL", "cy@example.test"},
        {"GIT_AUTHOR_DATE", kDate},
        {"GIT_COMMITTER_DATE", kDate},
    };
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::unsetenv("GIT_CONFIG_COUNT");
    return new std::string(templ);
  }();
  return home;
}

inline ops::OperationContext git_context(std::string workdir, rt::CancellationToken cancel = {},
                                         std::optional<std::string> home = std::nullopt) {
  return ops::OperationContext{std::move(workdir),  std::move(home),
                               std::nullopt,        ops::OutputSink(ops::SessionFrames(), "test"),
                               ops::DetachSignal(), std::move(cancel),
                               rt::CancellationToken(), process::Environment::capture()};
}

inline std::string show(const ops::Outcome& o) {
  if (o) return o->dump();
  return std::string(ops::wire_name(o.error().code)) + ": " + o.error().message;
}

// A scratch directory holding repositories, and a runtime to run the
// operations on.
class GitTest : public zorv::testing::ScratchDir {
 protected:
  void SetUp() override {
    (void)git_home();
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
  }

  // git in `dir` (relative to the scratch directory); a failure fails the test.
  std::string git(const std::string& dir, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    args.insert(args.begin(), "git");
    Ran r = run_in(at(dir), args, env);
    EXPECT_EQ(r.code, 0) << "git failed in " << dir << ": " << nlohmann::json(args).dump();
    return r.out;
  }
  Ran git_may_fail(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return run_in(at(dir), args);
  }
  // A new repository on branch main.
  void init(const std::string& dir) {
    this->dir(dir);
    git(dir, {"init", "-q", "-b", "main"});
  }
  void init_bare(const std::string& dir) {
    this->dir(dir);
    git(dir, {"init", "-q", "--bare", "-b", "main"});
  }
  // Stages everything and commits; the new commit's id.
  std::string commit(const std::string& dir, const std::string& message, const std::string& date = kDate) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "--allow-empty", "-m", message},
        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    return rev(dir, "HEAD");
  }
  // A new repository on branch main, stopped in a merge of branch other,
  // whose change to f conflicts with main's.
  void conflicted_merge(const std::string& dir) {
    init(dir);
    put(dir + "/f", "base\n");
    commit(dir, "base");
    git(dir, {"checkout", "-q", "-b", "other"});
    put(dir + "/f", "theirs\n");
    commit(dir, "theirs");
    git(dir, {"checkout", "-q", "main"});
    put(dir + "/f", "ours\n");
    commit(dir, "ours");
    EXPECT_NE(git_may_fail(dir, {"merge", "-q", "other"}).code, 0);
  }
  std::string rev(const std::string& dir, const std::string& what) {
    std::string out = git(dir, {"rev-parse", what});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A stand-in git in bin/ of the scratch directory: a bash script run for
  // every git command; put fake_path() first on PATH to have it found.
  void fake_git(const std::string& script) { put("bin/git", "#!/bin/bash\n" + script, 0755); }
  std::string fake_path() const { return root_ + "/bin:" + std::string(std::getenv("PATH")); }

  // The operation at catalogue `index`, run on `input` with the scratch
  // directory as the workdir.
  ops::Outcome run_op(size_t index, nlohmann::json input, rt::CancellationToken cancel = {},
                      std::optional<std::string> home = std::nullopt) {
    auto op = ops::catalogue()[index].make();
    return runtime_.block_on(op->execute(std::move(input), git_context(root_, std::move(cancel), std::move(home))));
  }
  std::string call(size_t index, nlohmann::json input) { return show(run_op(index, std::move(input))); }

  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    return runtime_.block_on(std::move(a));
  }

  rt::Runtime runtime_{2};
};

// A variable of this process's environment replaced for the life of the
// object. Only while no runtime thread reads the environment.
class ScopedVar {
 public:
  ScopedVar(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PATH replaced (tests that shape what git the runner finds).
class ScopedPath : public ScopedVar {
 public:
  explicit ScopedPath(const std::string& value) : ScopedVar("PATH", value) {}
};

// Whether `pid` has ended: no such process, or a zombie nobody reaps.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

// Whether `pid` ends within `limit`: a killed process may take a busy
// machine a while to go.
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return process_gone(pid);
}

// Catalogue indexes of the git operations.
inline constexpr size_t kGitState = 25;
inline constexpr size_t kGitWorkingTree = 26;
inline constexpr size_t kGitLogPage = 27;
inline constexpr size_t kGitDiff = 28;
inline constexpr size_t kGitCommitInfo = 29;
inline constexpr size_t kGitShowFile = 30;
inline constexpr size_t kGitFetch = 31;
inline constexpr size_t kGitPush = 32;
inline constexpr size_t kGitPull = 33;
inline constexpr size_t kGitRefs = 34;

}  // namespace zorv::git::testing
