#pragma once
// What the tests of the file operations share besides test_support.hpp: a
// scratch workdir and a call of an operation body with its input decoded as
// the runner decodes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fs/foundations.hpp"
#include "operations/catalogue.hpp"
#include "operations/operation.hpp"
#include "test_support.hpp"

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
    for (const auto& r : alt.at("required")) shape += ' ' + r.get<std::string>();
    out.push_back(std::move(shape));
  }
  return out;
}

using zorv::testing::as_nobody;
using zorv::testing::kNoUnprivilegedUser;

// The scratch directory as the workdir, with a known file-creation mask.
class FsOpsTest : public zorv::testing::ScratchDir {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    ScratchDir::TearDown();
    ::umask(old_umask_);
  }

  template <class Impl>
  std::string run(const nlohmann::json& input, const std::optional<std::string>& home = std::nullopt) const {
    return call<Impl>(input, root_, home);
  }

  void link(const std::string& target, const std::string& rel) const { sfs::create_symlink(target, at(rel)); }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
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

  mode_t old_umask_ = 022;
};

// For the search operations: the user's own git configuration (global
// excludes) would change what they list, so HOME points into the scratch
// tree while a test runs.
class SearchOpsTest : public FsOpsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FsOpsTest::SetUp());
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ + "/.nohome").c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    FsOpsTest::TearDown();
  }

 private:
  std::optional<std::string> old_home_;
};

}  // namespace zorv::fs::testing
