#include "workdir/workdir.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "runtime/blocking.hpp"
#include "text/text.hpp"

namespace zorv {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with its last component removed; empty when there is none.
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  path.resize(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// mkdir -p: 0 or the errno of the step that failed. A directory that someone
// else creates meanwhile is as good as one we created. Climbs by a list, not
// by recursion: a path of thousands of missing levels costs no stack.
int make_directories(const std::string& path) {
  auto made = [](const std::string& dir) -> int {
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    const int err = errno;
    return err == EEXIST && is_directory(dir) ? 0 : err;
  };
  // The missing directories, from `path` up to the first one that could be
  // made (or already stood).
  std::vector<std::string> missing{path};
  for (;;) {
    const int err = made(missing.back());
    if (err == 0) break;
    if (err != ENOENT) return err;
    std::string parent = parent_of(missing.back());
    if (parent.empty() || parent == missing.back()) return err;
    missing.push_back(std::move(parent));
  }
  missing.pop_back();
  while (!missing.empty()) {
    if (const int err = made(missing.back()); err != 0) return err;
    missing.pop_back();
  }
  return 0;
}

}  // namespace

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
  if (!home) return std::string(path);
  if (path == "~") return *home;
  if (!path.starts_with("~/")) return std::string(path);
  std::string_view rest = path.substr(2);
  if (rest.starts_with('/')) return std::string(rest);
  std::string joined = *home;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += rest;
  return joined;
}

Result<std::string, WorkdirError> resolve_workdir(std::string_view workdir,
                                                  const std::optional<std::string>& home,
                                                  bool create) {
  std::string path = expand_tilde(workdir, home);
  auto fail = [&path](std::string reason) { return Err(WorkdirError{path, std::move(reason)}); };

  // The system calls would stop at an embedded NUL and check another path.
  if (path.find('\0') != std::string::npos) return fail("cannot access (" + text::os_error(EINVAL) + ")");

  // An empty workdir is not taken to mean the current directory: stat("")
  // fails with ENOENT, so it "does not exist", and creating it fails too.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path;
    return fail("path exists but is not a directory");
  }
  int err = errno;
  if (err == ENOENT) {
    if (!create) return fail("does not exist");
    if (int mkdir_err = make_directories(path); mkdir_err != 0) {
      return fail("could not create (" + text::os_error(mkdir_err) + ")");
    }
    return path;
  }
  if (err == EACCES || err == EPERM) return fail("permission denied");
  return fail("cannot access (" + text::os_error(err) + ")");
}

boost::asio::awaitable<rt::JoinOutcome<Result<std::string, WorkdirError>>> resolve_workdir_on_pool(
    std::string workdir, std::optional<std::string> home, bool create) {
  return rt::spawn_blocking([workdir = std::move(workdir), home = std::move(home), create] {
    return resolve_workdir(workdir, home, create);
  });
}

std::string workdir_unavailable_message(const WorkdirError& error) {
  return "Device workdir `" + text::lossy_utf8(error.path) + "` is unavailable on this machine: " +
         error.reason;
}

}  // namespace zorv
