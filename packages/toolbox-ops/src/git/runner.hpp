#pragma once
// The one way every git command is run: git found on PATH, started with
// "-C <root>" in a session and process group of its own (no terminal to
// prompt on), in the registry of live groups until it is reaped, and with a
// fixed environment (the user's configuration cannot change what git prints
// for the parsers, nor make it ask anyone for anything), both pipes read to
// their end under byte caps, raced against the invocation's cancellation. A
// non-zero exit is never a failure here; the caller classifies it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "operations/context.hpp"
#include "operations/error.hpp"
#include "util/result.hpp"

namespace zorv::git {

inline constexpr size_t kStderrCap = 8192;
inline constexpr size_t kReadGrowth = 32768;
// What the repository helpers and most commands keep of standard output.
inline constexpr size_t kDefaultStdoutCap = 16777216;
// How long a cancelled git's process group has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kCancelGrace{2};

// What a finished git run yields.
struct GitOutput {
  std::string out;         // raw bytes, at most the caller's cap
  std::string err;         // the first 8192 bytes of stderr, as lossy UTF-8
  int32_t status = 0;      // the exit code
  bool out_capped = false;  // git wrote more than the cap; `out` is exactly the cap
};

// No usable git on this machine.
struct GitUnavailable {};

using TryRun = std::variant<GitOutput, GitUnavailable>;

// Runs git with `args` in `root` (handed to git's -C unchanged). Only the
// context's cancellation token is used: when it fires, git's process group
// gets SIGTERM, so that git can remove its own lock and temporary files,
// and the run answers "cancelled" at once; whatever of the group is left
// after kCancelGrace gets SIGKILL, and git is reaped in the background.
boost::asio::awaitable<Result<TryRun, ops::OperationError>> try_run_git(const ops::OperationContext& ctx,
                                                                        std::string root,
                                                                        std::vector<std::string> args,
                                                                        size_t stdout_cap);

// try_run_git with "no usable git" as spawn_failed "no usable git binary".
boost::asio::awaitable<Result<GitOutput, ops::OperationError>> run_git(const ops::OperationContext& ctx,
                                                                       std::string root,
                                                                       std::vector<std::string> args,
                                                                       size_t stdout_cap = kDefaultStdoutCap);

// run_git for a command that changes a repository or a remote: a
// cancellation while git runs says what may already have happened
// ("cancelled while git was running; {note}"); every other outcome is
// run_git's.
boost::asio::awaitable<Result<GitOutput, ops::OperationError>> run_git_mutating(const ops::OperationContext& ctx,
                                                                                std::string root,
                                                                                std::vector<std::string> args,
                                                                                size_t stdout_cap,
                                                                                std::string note);

// ---------------------------------------------------------------- capture

// Reads one pipe to its end, keeping a prefix of at most `cap` bytes: the
// buffer grows by 32768 bytes whenever less than that is spare, and once the
// cap is passed the rest is read through a 32768-byte scratch buffer and
// discarded, so the writer never blocks and memory stays bounded. Exactly
// `cap` bytes are not capped.
class CappedReader {
 public:
  explicit CappedReader(size_t cap) : cap_(cap) {}

  enum class Step { Read, WouldBlock, End, Failed };
  // One read(2) from `fd`.
  Step read_once(int fd);

  bool done() const { return done_; }
  bool capped() const { return capped_; }
  int error() const { return error_; }  // the errno of a failed read
  // The kept bytes; the reader is spent afterwards.
  std::string take();

 private:
  size_t cap_;
  std::string buf_;  // [0, len_) kept, the rest spare room
  size_t len_ = 0;
  bool capped_ = false;
  bool done_ = false;
  int error_ = 0;
};

// ---------------------------------------------------------------- finding git

// The first "<entry>/git" along a PATH value (split at ':', an empty entry
// meaning the current directory) that is a regular file after following
// links; the execute bit is not looked at. None for an unset PATH.
std::optional<std::string> first_git_on(const char* path_value);
// first_git_on with this process's PATH.
std::optional<std::string> first_git_on_path();

// Whether two paths name the same file by their components: "/usr//bin/git"
// and "/usr/bin/git" do.
bool same_path_components(std::string_view a, std::string_view b);

// The check whether the git a bare "git" would start is usable. On macOS
// /usr/bin/git may be a shim that only works once the developer tools are
// installed, which "xcode-select -p" tells; only a positive answer is
// remembered in `confirmed`.
struct UsabilityProbe {
  std::optional<std::string> first_git;  // first_git_on with the run's PATH
  std::string system_git = "/usr/bin/git";
  std::string probe = "/usr/bin/xcode-select";
  process::Environment env;  // the probe's
};
boost::asio::awaitable<bool> shim_git_usable(const UsabilityProbe& probe, std::atomic<bool>& confirmed);

// The check this build applies before every run: the shim check on macOS;
// elsewhere git on PATH is taken as usable, the failing spawn telling the
// rest.
boost::asio::awaitable<bool> git_usable(const process::Environment& env);

}  // namespace zorv::git
