// fs.mkdir: a directory with its missing parents, and what stands in its way.
#include "fs/mkdir.hpp"
#include "fs_ops_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using testing::FsOpsTest;
using testing::kNoUnprivilegedUser;

// Fixture whose mkdir runs FsMkdirOperation with the scratch root as workdir and compares its
// compact JSON text. created builds the expected answer, naming the absolute path that at(rel)
// gives.
class FsMkdir : public FsOpsTest {
 protected:
  std::string mkdir(const std::string& path, const std::optional<std::string>& home = std::nullopt) const {
    return run<FsMkdirOperation>({{"path", path}}, home);
  }
  std::string created(const std::string& rel) const { return json({{"variant", "created"}, {"path", at(rel)}}).dump(); }
};

TEST_F(FsMkdir, CreatesTheDirectoryWithItsMissingParents) {
  EXPECT_EQ(mkdir("a/b/c"), created("a/b/c"));
  // Each level, not only the last, must be a real directory checked with lstat, and must get the
  // mode the umask of 022 set in FsOpsTest::SetUp leaves.
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(lstat_of(level).st_mode)) << level;
    EXPECT_EQ(mode_of(level), 0755u) << level;  // 0777 less the umask
  }
  // Outside the workdir alike.
  EXPECT_EQ(mkdir(at("abs")), created("abs"));
  // An array of the one field.
  EXPECT_EQ(run<FsMkdirOperation>(json::array({"arr"})), created("arr"));
}

TEST_F(FsMkdir, AnyEntryAtThePathIsAlreadyThere) {
  dir("d");
  put("d/inside", "x");
  put("f", "x");
  link("d", "to_dir");
  link("nowhere", "dangling");
  // Any entry counts, even a link to a directory or a dangling link. None of them is replaced or
  // followed.
  for (const char* rel : {"d", "f", "to_dir", "dangling"}) {
    EXPECT_EQ(mkdir(rel), R"({"variant":"already_exists"})") << rel;
  }
  EXPECT_EQ(slurp("d/inside"), "x");
  EXPECT_EQ(slurp("f"), "x");
  EXPECT_TRUE(S_ISLNK(lstat_of("dangling").st_mode));
  // The dangling link's target is not created through the link.
  EXPECT_FALSE(exists("nowhere"));
}

TEST_F(FsMkdir, FailuresOfTheParentsNameTheParent) {
  put("f", "x");
  // Here the parent "f" is a file, so creating it fails with error 17. The message names the
  // parent where creation stopped, not the path asked for.
  EXPECT_EQ(mkdir("f/x"), "io_error: Failed to create " + at("f") + ": File exists (os error 17)");
  // For "f/x/y" the walk reaches "f/x" below a file, which fails with error 20 instead.
  EXPECT_EQ(mkdir("f/x/y"), "io_error: Failed to create " + at("f/x") + ": Not a directory (os error 20)");
  // A NUL byte fails before any path is named or touched.
  EXPECT_EQ(mkdir(std::string("a\0b", 3)),
            "io_error: Failed to create directory: file name contained an unexpected NUL byte");
  EXPECT_FALSE(exists("a"));
}

TEST_F(FsMkdir, TildeExpandsOnlyWithAKnownHome) {
  dir("home");
  EXPECT_EQ(mkdir("~/x", at("home")), created("home/x"));
  // Without a home, "~" stays a literal directory name under the workdir.
  EXPECT_EQ(mkdir("~/x"), created("~/x"));
  EXPECT_TRUE(S_ISDIR(lstat_of("~/x").st_mode));
}

TEST_F(FsMkdir, PermissionRefusalsAreIoErrors) {
  dir("ro", 0555);
  // Runs as an unprivileged user, since root would pass the 0555 mode. An empty result means no
  // such user could be used.
  auto out = testing::as_nobody([&] { return mkdir("ro/x") + "\n" + mkdir("ro/a/b"); });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  // The leaf's own failure names no path. The failure on the missing parent "ro/a" names that
  // parent.
  EXPECT_EQ(*out,
            "io_error: Failed to create directory: Permission denied (os error 13)\n"
            "io_error: Failed to create " +
                at("ro/a") + ": Permission denied (os error 13)");
  EXPECT_TRUE(sfs::is_empty(at("ro")));
}

TEST(FsMkdirSchema, CatalogueEntryAndDocuments) {
  // Entry 12 of the catalogue is expected to be fs.mkdir.
  EXPECT_EQ(testing::catalogue_row(12), "fs.mkdir v1: FsMkdirInputV1 -> FsMkdirResultV1");
  const auto schema = testing::schema_at(12);
  EXPECT_EQ(schema.input, json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "FsMkdirInputV1",
    "description": "Input for the `fs.mkdir` operation.",
    "type": "object",
    "properties": {"path": {"type": "string", "description":
      "Directory to create, relative to the operation workdir. Parent\ndirectories are created as needed."}},
    "required": ["path"]})"));
  EXPECT_EQ(schema.result, json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "FsMkdirResultV1",
    "description": "Result of `fs.mkdir` — a union tagged by `variant`.",
    "oneOf": [
      {"type": "object", "description": "The directory was created.",
       "properties": {"variant": {"type": "string", "const": "created"},
                      "path": {"type": "string", "description": "Resolved absolute path."}},
       "required": ["variant", "path"]},
      {"type": "object", "description": "`path` already exists — as a directory, file, or link.",
       "properties": {"variant": {"type": "string", "const": "already_exists"}},
       "required": ["variant"]}]})"));
}

}  // namespace
}  // namespace zorv::fs
