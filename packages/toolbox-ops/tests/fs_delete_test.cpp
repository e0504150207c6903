// fs.delete: files, links, empty directories and whole trees, the guard,
// and a tree removal that never leaves the tree.
#include <atomic>
#include <thread>

#include "fs/delete.hpp"
#include "fs_ops_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using testing::FsOpsTest;
using testing::kNoUnprivilegedUser;

class FsDelete : public FsOpsTest {
 protected:
  std::string del(json input, uint32_t version = 2) const {
    return version == 1 ? run<FsDeleteOperationV1>(input) : run<FsDeleteOperationV2>(input);
  }
  std::string deleted(const std::string& rel, bool was_dir) const {
    return json({{"variant", "deleted"}, {"path", at(rel)}, {"was_dir", was_dir}}).dump();
  }
  std::string with_path(const char* variant, const std::string& rel) const {
    return json({{"variant", variant}, {"path", at(rel)}}).dump();
  }
  // A small tree with a file at every level.
  void tree(const std::string& rel) const {
    dir(rel + "/a/b/c");
    put(rel + "/top.txt", "1");
    put(rel + "/a/mid.txt", "2");
    put(rel + "/a/b/c/deep.txt", "3");
  }
};

TEST_F(FsDelete, RemovesFilesAndEmptyDirectoriesInBothVersions) {
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    put("f.txt", "x");
    dir("empty");
    EXPECT_EQ(del({{"path", "f.txt"}}, version), deleted("f.txt", false));
    EXPECT_EQ(del({{"path", "empty"}}, version), deleted("empty", true));
    EXPECT_FALSE(exists("f.txt"));
    EXPECT_FALSE(exists("empty"));
  }
}

TEST_F(FsDelete, ANonEmptyDirectoryNeedsRecursive) {
  tree("t");
  EXPECT_EQ(del({{"path", "t"}}), with_path("not_empty", "t"));
  EXPECT_EQ(del({{"path", "t"}}, 1), R"({"variant":"not_empty"})");
  EXPECT_EQ(slurp("t/a/b/c/deep.txt"), "3");

  EXPECT_EQ(del({{"path", "t"}, {"recursive", true}}), deleted("t", true));
  EXPECT_FALSE(exists("t"));
}

TEST_F(FsDelete, MissingEntriesAreNotFoundEvenWithAGuard) {
  put("f", "x");
  const std::pair<json, std::string> cases[] = {
      {{{"path", "missing"}}, "missing"},
      {{{"path", "missing"}, {"expected_read_token", "1:1:1"}}, "missing"},
      {{{"path", "f/below"}}, "f/below"},
      {{{"path", std::string("f\0", 2)}}, std::string("f\0", 2)},
  };
  for (const auto& [input, rel] : cases) {
    EXPECT_EQ(del(input), with_path("not_found", rel)) << input.dump();
    EXPECT_EQ(del(input, 1), R"({"variant":"not_found"})") << input.dump();
  }
  EXPECT_TRUE(exists("f"));
}

TEST_F(FsDelete, LinksAreRemovedAsLinks) {
  tree("target");
  link("target", "to_dir");
  link("nowhere", "dangling");
  EXPECT_EQ(del({{"path", "to_dir"}, {"recursive", true}}), deleted("to_dir", false));
  EXPECT_EQ(slurp("target/a/b/c/deep.txt"), "3");

  // A link to nothing has no token: any guard is stale.
  EXPECT_EQ(del({{"path", "dangling"}, {"expected_read_token", "1:1:1"}}),
            R"({"current_token":null,"variant":"stale_read"})");
  EXPECT_EQ(del({{"path", "dangling"}}), deleted("dangling", false));
}

TEST_F(FsDelete, TheGuardComparesTheCurrentToken) {
  put("f.txt", "one");
  const json tok = token("f.txt");
  put("f.txt", "three");  // another size: another token
  EXPECT_EQ(del({{"path", "f.txt"}, {"expected_read_token", tok}}),
            json({{"variant", "stale_read"}, {"current_token", token("f.txt")}}).dump());
  EXPECT_TRUE(exists("f.txt"));
  EXPECT_EQ(del({{"path", "f.txt"}, {"expected_read_token", token("f.txt")}}), deleted("f.txt", false));

  // Directories have tokens too.
  tree("t");
  EXPECT_EQ(del({{"path", "t"}, {"recursive", true}, {"expected_read_token", token("t")}}), deleted("t", true));
}

TEST_F(FsDelete, ATreeIsRemovedWithoutFollowingTheLinksInIt) {
  tree("outside");
  tree("t");
  link(at("outside"), "t/a/abs_link");
  link("../../outside", "t/a/rel_link");
  link("../outside/top.txt", "t/file_link");
  ASSERT_EQ(::mkfifo(at("t/a/b/fifo").c_str(), 0644), 0);
  EXPECT_EQ(del({{"path", "t"}, {"recursive", true}}), deleted("t", true));
  EXPECT_FALSE(exists("t"));
  for (const char* kept : {"outside/top.txt", "outside/a/mid.txt", "outside/a/b/c/deep.txt"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
}

TEST_F(FsDelete, ADeepTreeIsRemovedWithABoundedNumberOfOpenDirectories) {
  // Deeper than the levels kept open at once, so upper levels are closed
  // and found again through "..".
  std::string rel = "deep";
  for (int i = 0; i < 300; ++i) {
    rel += "/d";
    if (i % 50 == 0) {
      dir(rel);
      put(rel + "/f", "x");
    }
  }
  dir(rel);
  EXPECT_EQ(del({{"path", "deep"}, {"recursive", true}}), deleted("deep", true));
  EXPECT_FALSE(exists("deep"));
}

TEST_F(FsDelete, OtherFailuresNameNoPath) {
  dir("d");
  EXPECT_EQ(del({{"path", "d/."}}), "io_error: Failed to delete: Invalid argument (os error 22)");
  EXPECT_TRUE(exists("d"));
}

// Recursive removal through a path that does not end in a name went into
// what the path reaches: "to_dir/" emptied the link's target and "w/."
// emptied w, before the last step failed. Now the same answer comes first
// and nothing is removed; a real directory with a trailing slash still goes.
TEST_F(FsDelete, APathNotEndingInANameRemovesNothingThroughIt) {
  tree("target");
  link("target", "to_dir");
  tree("w");
  put("file", "kept");
  link("file", "to_file");
  link("nowhere", "dangling");
  const std::pair<std::string, std::string> refused[] = {
      {"to_dir/", "io_error: Failed to delete: Not a directory (os error 20)"},
      {"to_dir//", "io_error: Failed to delete: Not a directory (os error 20)"},
      {"w/.", "io_error: Failed to delete: Invalid argument (os error 22)"},
      {"w/a/..", "io_error: Failed to delete: Invalid argument (os error 22)"},
      {"w/a/./", "io_error: Failed to delete: Invalid argument (os error 22)"},
      {".", "io_error: Failed to delete: Invalid argument (os error 22)"},
      {"..", "io_error: Failed to delete: Invalid argument (os error 22)"},
      {"/", "io_error: Failed to delete: Invalid argument (os error 22)"},
      {"file/", with_path("not_found", "file/")},
      {"to_file/", with_path("not_found", "to_file/")},
      {"dangling/", with_path("not_found", "dangling/")},
  };
  for (const auto& [path, answer] : refused) {
    for (bool recursive : {true, false}) {
      EXPECT_EQ(del({{"path", path}, {"recursive", recursive}}), answer) << path;
      EXPECT_EQ(slurp("target/a/b/c/deep.txt"), "3") << path;
      EXPECT_EQ(slurp("w/a/b/c/deep.txt"), "3") << path;
      EXPECT_EQ(slurp("file"), "kept") << path;
      EXPECT_TRUE(exists("to_dir") && exists("to_file") && exists("dangling")) << path;
    }
  }
  EXPECT_EQ(del({{"path", "w//"}}), with_path("not_empty", "w//"));
  EXPECT_NE(del({{"path", "w/"}, {"recursive", true}}).find(R"("variant":"deleted")"), std::string::npos);
  EXPECT_FALSE(exists("w"));
}

TEST_F(FsDelete, PermissionRefusals) {
  dir("ro", 0555);
  put("ro/f", "x");
  dir("hidden", 0700);
  put("hidden/f", "x");
  tree("t");
  ::chmod(at("t/a/b").c_str(), 0555);
  ::chmod(at("t").c_str(), 0777);
  ::chmod(at("t/a").c_str(), 0777);
  auto out = testing::as_nobody([&] {
    return del({{"path", "ro/f"}}) + "\n" + del({{"path", "hidden/f"}}) + "\n" +
           del({{"path", "t"}, {"recursive", true}});
  });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  // Without search permission on its directory an entry is not found; a
  // removal the system refuses is an error, and a tree removal that fails
  // part-way keeps what it had not reached.
  EXPECT_EQ(*out, "io_error: Failed to delete: Permission denied (os error 13)\n" + with_path("not_found", "hidden/f") +
                      "\n" + "io_error: Failed to delete: Permission denied (os error 13)");
  EXPECT_TRUE(exists("ro/f"));
  EXPECT_TRUE(exists("hidden/f"));
  EXPECT_TRUE(exists("t/a/b/c/deep.txt"));
}

TEST_F(FsDelete, ADirectorySwappedForALinkDuringTheRemovalNeverLeadsOutOfTheTree) {
  // Another thread replaces the directories of the tree, one after the
  // other, by links to a directory outside it while the removal runs. Each
  // removal may fail (a name it was working on changed under it) but must
  // never touch anything outside.
  constexpr int kRounds = 30;
  constexpr int kDirs = 64;
  constexpr int kFiles = 4;
  dir("outside");
  for (int f = 0; f < kFiles; ++f) put("outside/keep" + std::to_string(f), "x");
  int swaps_during_removal = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = "t/d" + std::to_string(d);
      dir(sub + "/inner");
      for (int f = 0; f < kFiles; ++f) put(sub + "/inner/f" + std::to_string(f), "x");
    }
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!go.load()) {
      }
      for (int d = 0; d < kDirs && !done.load(); ++d) {
        const std::string sub = at("t/d" + std::to_string(d));
        if (::rename(sub.c_str(), (sub + ".moved").c_str()) == 0) {
          (void)::symlink(at("outside").c_str(), sub.c_str());
          if (!done.load()) ++swaps_during_removal;
        }
      }
    });
    go = true;
    const std::string out = del({{"path", "t"}, {"recursive", true}});
    done = true;
    swapper.join();
    EXPECT_TRUE(out == deleted("t", true) || out == with_path("not_empty", "t") ||
                out.starts_with("io_error: Failed to delete: "))
        << out;
    for (int f = 0; f < kFiles; ++f) ASSERT_EQ(slurp("outside/keep" + std::to_string(f)), "x") << "round " << round;
    sfs::remove_all(at("t"));
  }
  // The test only means something when the swaps met the removal.
  EXPECT_GT(swaps_during_removal, 0);
}

TEST_F(FsDelete, InputIsAnObjectOrAnArrayOfExactlyThreeFields) {
  put("f", "x");
  EXPECT_EQ(
      del(json::array({"f", false})),
      "invalid_input: invalid fs.delete input: invalid length 2, expected struct FsDeleteInputV1 with 3 elements");
  EXPECT_EQ(del(json::array({"f", false, nullptr})), deleted("f", false));
}

TEST(FsDeleteSchema, CatalogueEntriesAndDocuments) {
  EXPECT_EQ(testing::catalogue_row(8), "fs.delete v1: FsDeleteInputV1 -> FsDeleteResultV1");
  EXPECT_EQ(testing::catalogue_row(9), "fs.delete v2: FsDeleteInputV1 -> FsDeleteResultV2");
  const auto v1 = testing::schema_at(8);
  const auto v2 = testing::schema_at(9);
  EXPECT_EQ(v1.input, v2.input);
  EXPECT_EQ(v1.input["required"], json({"path"}));
  EXPECT_EQ(testing::variant_shapes(v1.result),
            (std::vector<std::string>{"deleted: variant path was_dir", "stale_read: variant", "not_empty: variant",
                                      "not_found: variant"}));
  EXPECT_EQ(testing::variant_shapes(v2.result),
            (std::vector<std::string>{
                "deleted [FsDeleteDeletedV1]: variant path was_dir", "stale_read [FsDeleteStaleReadV1]: variant",
                "not_empty [FsDeleteNotEmptyV2]: variant path", "not_found [FsPathNotFoundV1]: variant path"}));
  // The flattened path carries the variant's own description, not the
  // shared payload's.
  EXPECT_EQ(v2.result["oneOf"][3]["description"], "Nothing exists at `path` (resolved).");
  EXPECT_EQ(v2.result["oneOf"][3]["properties"]["path"], json({{"type", "string"}}));
}

}  // namespace
}  // namespace zorv::fs
