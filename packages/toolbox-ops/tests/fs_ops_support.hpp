#pragma once
// What the tests of the file operations share: a scratch workdir, a call of
// an operation body with its input decoded as the runner decodes it, and a
// way to run a body as an unprivileged user (the tests run as root, which
// passes every permission check).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fs/foundations.hpp"
#include "operations/catalogue.hpp"
#include "operations/operation.hpp"

namespace zorv::fs::testing {

namespace sfs = std::filesystem;

inline ops::OperationContext context(std::string workdir, std::optional<std::string> home = std::nullopt) {
  return ops::OperationContext{std::move(workdir),  std::move(home),
                               std::nullopt,        ops::OutputSink(ops::SessionFrames(), "test"),
                               ops::DetachSignal(), rt::CancellationToken()};
}

// The result as compact JSON text (keys sorted, as it leaves the process),
// or "{code}: {message}".
template <class Impl>
std::string call(const nlohmann::json& input, const std::string& workdir,
                 const std::optional<std::string>& home = std::nullopt) {
  auto in = ops::parse_input<typename Impl::Input>(input, Impl::name);
  if (!in) return std::string(ops::wire_name(in.error().code)) + ": " + in.error().message;
  auto ctx = context(workdir, home);
  auto out = Impl::run(std::move(in).value(), ctx);
  if (!out) return std::string(ops::wire_name(out.error().code)) + ": " + out.error().message;
  return wire::encode(*out).dump();
}

// The operation at `index` of the catalogue, with the titles of its two
// schema documents, as "{name} v{version}: {input title} -> {result title}".
inline std::string catalogue_row(size_t index) {
  const auto& entry = ops::catalogue()[index];
  if (entry.make == nullptr) return "no operation at " + std::to_string(index);
  auto op = entry.make();
  auto schema = op->schema();
  return std::string(op->name()) + " v" + std::to_string(op->version()) + ": " + schema.input.value("title", "") +
         " -> " + schema.result.value("title", "");
}

inline ops::OperationSchema schema_at(size_t index) { return ops::catalogue()[index].make()->schema(); }

// The variants of a result document in their order: each as its tag, its
// title in brackets when it has one, and its required members.
inline std::vector<std::string> variant_shapes(const nlohmann::json& result) {
  std::vector<std::string> out;
  for (const auto& alt : result.at("oneOf")) {
    std::string shape = alt.at("properties").at("variant").at("const").get<std::string>();
    if (alt.contains("title")) shape += " [" + alt["title"].get<std::string>() + "]";
    shape += ":";
    for (const auto& r : alt.at("required")) shape += " " + r.get<std::string>();
    out.push_back(std::move(shape));
  }
  return out;
}

inline constexpr const char* kNoUnprivilegedUser = "cannot run as the user nobody (setresuid refused)";

// Runs `body` in a child process that has become the user nobody and
// returns what it returned; none when the child could not drop privileges.
// The child calls nothing but the body: the test process has no other
// threads at this point.
inline std::optional<std::string> as_nobody(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == -1) return std::nullopt;
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(77);
    }
    std::string out = body();
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A fresh workdir under the temporary directory, removed afterwards, with a
// known file-creation mask. Everyone may traverse it, so that a body run as
// nobody reaches what a test prepares.
class FsOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    std::string templ = (sfs::temp_directory_path() / "zorv-fsops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // The canonical path, so that results compare with what the tests build.
    root_ = sfs::canonical(templ).string();
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(root_, ec); !ec && it != sfs::end(it); it.increment(ec)) {
      if (!it->is_symlink()) sfs::permissions(it->path(), sfs::perms::owner_all, sfs::perm_options::add, ec);
    }
    sfs::remove_all(root_, ec);
    ::umask(old_umask_);
  }

  template <class Impl>
  std::string run(const nlohmann::json& input, const std::optional<std::string>& home = std::nullopt) const {
    return call<Impl>(input, root_, home);
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(at(rel), std::ios::binary) << content;
    ::chmod(at(rel).c_str(), mode);
  }
  void dir(const std::string& rel, mode_t mode = 0755) const {
    sfs::create_directories(at(rel));
    ::chmod(at(rel).c_str(), mode);
  }
  void link(const std::string& target, const std::string& rel) const { sfs::create_symlink(target, at(rel)); }
  std::string slurp(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }
  struct stat lstat_of(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel;
    return st;
  }
  mode_t mode_of(const std::string& rel) const { return lstat_of(rel).st_mode & 07777; }
  // The token the foundations mint for the path now, as JSON (null when none).
  nlohmann::json token(const std::string& rel) const {
    auto t = mint_read_token(at(rel));
    return t ? nlohmann::json(t->value) : nlohmann::json();
  }
  // Sets the modification time to a moment before 1970.
  void pre_epoch(const std::string& rel) const {
    const struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string root_;
  mode_t old_umask_ = 022;
};

}  // namespace zorv::fs::testing
