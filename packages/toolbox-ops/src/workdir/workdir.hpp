#pragma once
// The device's working directory: "~" expansion and checking (or creating)
// the directory before any tool runs in it. Paths are raw bytes.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace zorv {

// "~" becomes `home`, "~/rest" becomes `home` joined with `rest` (a "/" added
// when `home` lacks one; a `rest` starting with "/" replaces `home`). Anything
// else, "~user" included, and everything when there is no home, is returned
// as it is. Nothing else is normalised.
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home);

struct WorkdirError {
  std::string path;    // after tilde expansion
  std::string reason;  // "does not exist", "permission denied", ...
};

// The tilde-expanded `workdir` when it is a directory (symlinks followed, the
// path itself returned unchanged, not made absolute). When it does not exist
// and `create` is set, it is created with its missing parents (mode 0777 less
// the umask).
Result<std::string, WorkdirError> resolve_workdir(std::string_view workdir,
                                                  const std::optional<std::string>& home,
                                                  bool create);

// resolve_workdir on the blocking pool, for callers on the runtime's thread:
// the stat and the mkdirs can wait on the file system as long as it likes.
// A task that could not run (no thread to be had) or threw is the caller's
// to report as its own failure: it says nothing about the directory.
boost::asio::awaitable<rt::JoinOutcome<Result<std::string, WorkdirError>>> resolve_workdir_on_pool(
    std::string workdir, std::optional<std::string> home, bool create);

// "Device workdir `{path}` is unavailable on this machine: {reason}".
std::string workdir_unavailable_message(const WorkdirError& error);

}  // namespace zorv
