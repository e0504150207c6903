// fs.rename and the exclusive rename under it: never replacing what is
// at the destination, on file systems that can rename exclusively and on
// those that cannot.
#include <cerrno>

#include "fs/rename.hpp"
#include "fs_ops_support.hpp"
#include "platform/rename_noreplace.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using testing::FsOpsTest;
using testing::kNoUnprivilegedUser;

class FsRename : public FsOpsTest {
 protected:
  std::string rename(const std::string& source, const std::string& destination) const {
    return run<FsRenameOperation>({{"source", source}, {"destination", destination}});
  }
  std::string renamed(const std::string& source, const std::string& destination) const {
    return json({{"variant", "renamed"}, {"source", at(source)}, {"destination", at(destination)}}).dump();
  }
  // The direct exclusive rename of the platform layer.
  int noreplace(const std::string& from, const std::string& to) const {
    return platform::rename_noreplace(at(from).c_str(), at(to).c_str());
  }
};

constexpr const char* kDestinationExists = R"({"variant":"destination_exists"})";

TEST_F(FsRename, MovesAnEntryToAFreeName) {
  put("a.txt", "a");
  dir("sub");
  EXPECT_EQ(rename("a.txt", "sub/b.txt"), renamed("a.txt", "sub/b.txt"));
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_EQ(slurp("sub/b.txt"), "a");

  // A directory, and a link as a link.
  EXPECT_EQ(rename("sub", "moved"), renamed("sub", "moved"));
  EXPECT_EQ(slurp("moved/b.txt"), "a");
  link("moved/b.txt", "ln");
  EXPECT_EQ(rename("ln", "ln2"), renamed("ln", "ln2"));
  EXPECT_TRUE(S_ISLNK(lstat_of("ln2").st_mode));
  EXPECT_EQ(slurp("moved/b.txt"), "a");

  EXPECT_EQ(run<FsRenameOperation>(json::array({"ln2", "ln3"})), renamed("ln2", "ln3"));
}

TEST_F(FsRename, NeverReplacesAnExistingDestination) {
  put("src", "source");
  put("file", "file");
  dir("empty");
  link("file", "link");
  link("nowhere", "dangling");
  for (const char* dest : {"file", "empty", "link", "dangling"}) {
    EXPECT_EQ(rename("src", dest), kDestinationExists) << dest;
  }
  EXPECT_EQ(slurp("src"), "source");
  EXPECT_EQ(slurp("file"), "file");
  EXPECT_TRUE(sfs::is_empty(at("empty")));
  EXPECT_TRUE(S_ISLNK(lstat_of("dangling").st_mode));
}

TEST_F(FsRename, TheSameFileUnderBothNamesTakesThePlainRename) {
  put("f", "x");
  EXPECT_EQ(rename("f", "f"), renamed("f", "f"));
  EXPECT_EQ(slurp("f"), "x");
  // Two hard links of one file: the plain rename does nothing and succeeds,
  // so both names remain.
  ASSERT_EQ(::link(at("f").c_str(), at("g").c_str()), 0);
  EXPECT_EQ(rename("f", "g"), renamed("f", "g"));
  EXPECT_TRUE(exists("f"));
  EXPECT_TRUE(exists("g"));
}

TEST_F(FsRename, MissingSourcesAndFailures) {
  put("f", "x");
  dir("d/inner");
  struct Case {
    const char* source;
    std::string destination;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", "f", R"({"variant":"not_found"})"},
      {"missing", "free", R"({"variant":"not_found"})"},
      {"f", "no/such/dir/f", "io_error: Failed to rename: No such file or directory (os error 2)"},
      {"f/x", "free", "io_error: Failed to stat rename source: Not a directory (os error 20)"},
      // The exclusive call says EINVAL; the plain rename it falls back to
      // says the same.
      {"d", "d/inner/d", "io_error: Failed to rename: Invalid argument (os error 22)"},
      {"f", std::string("fr\0ee", 5), "io_error: Failed to rename: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(rename(c.source, c.destination), c.expected) << c.source;
  EXPECT_EQ(rename(std::string("f\0", 2), "free"),
            "io_error: Failed to stat rename source: file name contained an unexpected NUL byte");
  EXPECT_EQ(slurp("f"), "x");
  EXPECT_FALSE(exists("fr"));
  EXPECT_FALSE(exists("free"));
}

TEST_F(FsRename, TheExclusiveRenameRefusesWhereThePlainOneWouldReplace) {
  put("a", "a");
  put("b", "b");
  EXPECT_EQ(noreplace("a", "b"), EEXIST);
  EXPECT_EQ(slurp("b"), "b");
  EXPECT_EQ(noreplace("a", "c"), 0);
  EXPECT_EQ(slurp("c"), "a");
}

TEST_F(FsRename, FileSystemsWithoutExclusiveRenamesFallBackToThePlainOne) {
  for (int unsupported : {EINVAL, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(unsupported);
    platform::ScopedExclusiveRenameOverride forced(unsupported);
    put("a", "a");
    put("b", "b");
    dir("full/x");
    // Only the plain rename replaces a file, and it still refuses a
    // directory that is not empty.
    EXPECT_EQ(noreplace("a", "b"), 0);
    EXPECT_EQ(slurp("b"), "a");
    dir("d/x");
    EXPECT_EQ(noreplace("d", "full"), ENOTEMPTY);

    // The operation still checks first and works on free names.
    EXPECT_EQ(rename("b", "d"), kDestinationExists);
    EXPECT_EQ(rename("b", "free"), renamed("b", "free"));
    EXPECT_EQ(rename("d", "full/x/d2"), renamed("d", "full/x/d2"));
    sfs::remove_all(at("full"));
    sfs::remove(at("free"));
  }
}

TEST_F(FsRename, ADestinationThatAppearsAfterTheCheckIsNotReplaced) {
  put("a", "a");
  // What the kernel answers when something is created at the destination
  // between the check and the rename.
  platform::ScopedExclusiveRenameOverride appeared(EEXIST);
  EXPECT_EQ(rename("a", "b"), kDestinationExists);
  EXPECT_EQ(slurp("a"), "a");
}

TEST_F(FsRename, PermissionRefusalsAreIoErrors) {
  dir("ro", 0555);
  put("ro/f", "x");
  auto out = testing::as_nobody([&] { return rename("ro/f", "ro/g"); });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  EXPECT_EQ(*out, "io_error: Failed to rename: Permission denied (os error 13)");
  EXPECT_EQ(slurp("ro/f"), "x");
}

TEST(FsRenameSchema, CatalogueEntryAndDocuments) {
  EXPECT_EQ(testing::catalogue_row(13), "fs.rename v1: FsRenameInputV1 -> FsRenameResultV1");
  const auto schema = testing::schema_at(13);
  EXPECT_EQ(schema.input["required"], json({"source", "destination"}));
  EXPECT_EQ(schema.input["properties"]["destination"]["description"],
            "New path. Refused if something already exists here; the parent\ndirectory must exist.");
  EXPECT_EQ(testing::variant_shapes(schema.result),
            (std::vector<std::string>{"renamed: variant source destination", "not_found: variant",
                                      "destination_exists: variant"}));
  EXPECT_FALSE(schema.result.contains("$defs"));
}

}  // namespace
}  // namespace zorv::fs
