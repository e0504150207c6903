// Nothing outside the tree an operation works on is written, replaced or
// removed, whatever the tree holds beforehand and whatever another process
// swaps in it while the operation runs. Each case keeps a directory
// "outside" beside the tree and checks that it is exactly as it was, and
// that no temporary file was left anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "containment_support.hpp"
#include "fs/copy.hpp"
#include "fs/delete.hpp"
#include "fs/edit_replace.hpp"
#include "fs/mkdir.hpp"
#include "fs/rename.hpp"
#include "fs/write.hpp"
#include "fs_ops_support.hpp"
#include "transfer/bundle/bundle.hpp"
#include "transfer/bundle/tar.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using zorv::testing::Flipper;
using zorv::testing::for_a_while;
using zorv::testing::Hijacker;
using zorv::testing::snapshot;
using zorv::testing::temporaries;

constexpr int kAttempts = 300;
constexpr std::chrono::milliseconds kBudget{1500};

std::string file_member(std::string_view name, std::string_view data) {
  std::string out = transfer::tar::file_member_header(name, 0100644, 0, 0, data.size(), 1700000000);
  out += data;
  out.append(transfer::tar::padding_of(data.size()), '\0');
  return out;
}

std::string bundle_of(const transfer::SyncMeta& meta, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = transfer::tar::plain_member(transfer::kMetaMemberName, transfer::meta_text(meta));
  for (const auto& [name, data] : files) out += file_member(name, data);
  out += transfer::tar::end_blocks();
  return out;
}

// The tree is the workdir; "outside" lies beside it.
class Containment : public testing::FsOpsTest {
 protected:
  std::string at(const std::string& rel) const override { return root_ + "/tree/" + rel; }
  std::string outside(const std::string& rel = "") const { return root_ + "/outside" + (rel.empty() ? "" : "/" + rel); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FsOpsTest::SetUp());
    sfs::create_directories(root_ + "/tree");
    sfs::create_directories(outside());
    // What would be overwritten, removed or shadowed if anything reached it.
    for (const char* name : {"f.txt", "a.txt", "extra.txt", "x.txt"}) {
      std::ofstream(outside(name)) << "outside " << name;
    }
    before_ = snapshot(outside());
  }

  void expect_contained() const {
    EXPECT_EQ(snapshot(outside()), before_);
    EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
  }

  template <class Impl>
  std::string op(const json& input) const {
    return testing::call<Impl>(input, root_ + "/tree");
  }

  // The token of `name` in the directory open at `dir`, wherever that
  // directory is named by now.
  static json token_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return json();
    return token_from_stat(st)->value;
  }

  std::string before_;
};

// A directory of the tree is exchanged with a link to "outside" all the time
// while the operation runs again and again. A guarded operation either
// acts on the file whose token it was given or answers stale_read: never on
// the file outside, whose token differs. A tree operation never enters the
// link.
TEST_F(Containment, ADirectorySwappedForALinkNeverLeadsOutside) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::string(int sub)> attempt;  // `sub`: the real directory, open
  };
  const std::string src = root_ + "/src";
  const Case cases[] = {
      {"fs.write with a token", [] {},
       [&](int sub) {
         return op<FsWriteOperation>(
             {{"path", "sub/f.txt"}, {"content", "written"}, {"expected_read_token", token_at(sub, "f.txt")}});
       }},
      {"fs.edit_replace with a token", [] {},
       [&](int sub) {
         return op<FsEditReplaceOperationV2>({{"path", "sub/f.txt"},
                                              {"old_string", "inside"},
                                              {"new_string", "inside"},
                                              {"expected_read_token", token_at(sub, "f.txt")}});
       }},
      {"fs.delete with a token", [] {},
       [&](int sub) {
         const json token = token_at(sub, "f.txt");
         const std::string out = op<FsDeleteOperationV2>({{"path", "sub/f.txt"}, {"expected_read_token", token}});
         // Back for the next attempt, in the real directory.
         Fd again(::openat(sub, "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
         if (again.valid()) (void)!::write(again.get(), "inside", 6);
         return out;
       }},
      {"fs.delete of the swapped entry by a path ending in a slash", [] {},
       [&](int) {
         const std::string out = op<FsDeleteOperationV2>({{"path", "sub/"}, {"recursive", true}});
         // A directory again for the next attempt, where there is none.
         std::error_code ec;
         sfs::create_directory(at("sub"), ec);
         return out;
       }},
      {"fs.rename of the swapped entry itself", [] {},
       [&](int) {
         const std::string out = op<FsRenameOperation>({{"source", "sub"}, {"destination", "moved"}});
         ::rename(at("moved").c_str(), at("sub").c_str());
         return out;
       }},
      {"fs.copy of a tree, mirroring",
       [&] {
         sfs::create_directories(src + "/sub");
         std::ofstream(src + "/sub/f.txt") << "from the source";
         std::ofstream(src + "/sub/a.txt") << "from the source";
         std::ofstream(src + "/top.txt") << "from the source";
       },
       [&](int sub) {
         // Extraneous in the real directory, and by the same name outside.
         Fd extra(::openat(sub, "extra.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         return op<FsCopyOperationV2>({{"source", src}, {"destination", "."}, {"delete_extraneous", true}});
       }},
      {"a sync bundle applied, mirroring",
       [] {},
       [&](int sub) {
         Fd extra(::openat(sub, "extra.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         const std::string bundle = root_ + "/bundle.tar";
         std::ofstream(bundle, std::ios::binary) << bundle_of(
             transfer::SyncMeta{false, {"sub/extra.txt", "sub/x.txt"}, 3},
             {{"sub/f.txt", "from the bundle"}, {"sub/a.txt", "from the bundle"}, {"top.txt", "top"}});
         auto applied = transfer::apply_bundle(bundle, root_ + "/tree", true, 0, rt::CancellationToken());
         return applied ? std::string("applied") : applied.error().text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::create_directories(at("sub"));
    std::ofstream(at("sub/f.txt")) << "inside";
    std::ofstream(at("sub/x.txt")) << "inside";
    c.prepare();
    Fd sub(::open(at("sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(sub.valid());
    uint64_t flips = 0;
    {
      Flipper flipper(at("sub"), outside());
      for_a_while(
          kAttempts, 3 * kBudget,
          [&](int) {
            flipper.relink();
            (void)c.attempt(sub.get());
          },
          [&] { return flipper.flips() > 0; });
      flips = flipper.flips();
    }
    EXPECT_GT(flips, 0u);
    expect_contained();
    sfs::remove_all(root_ + "/tree");
    sfs::remove_all(src);
    sfs::create_directories(root_ + "/tree");
  }
}

// A directory the operation creates is replaced by a link to "outside" the
// moment it appears. The operation goes on in the directory it made (now
// moved aside) or fails; it never looks the new directory up again by name.
TEST_F(Containment, ADirectoryItCreatedIsNeverLookedUpAgain) {
  const std::string src_file = root_ + "/one.txt";
  std::ofstream(src_file) << "one";
  sfs::create_directories(root_ + "/src/b");
  std::ofstream(root_ + "/src/b/x.txt") << "from the source";
  const std::string bundle = root_ + "/bundle.tar";
  std::ofstream(bundle, std::ios::binary) << bundle_of(transfer::SyncMeta{false, {}, 1}, {{"b/x.txt", "bundled"}});
  struct Case {
    const char* name;
    std::function<std::string()> attempt;
  };
  const Case cases[] = {
      {"fs.mkdir", [&] { return op<FsMkdirOperation>({{"path", "a/b/x.txt"}}); }},
      {"fs.write", [&] { return op<FsWriteOperation>({{"path", "a/b/x.txt"}, {"content", "written"}}); }},
      {"fs.copy of a file", [&] { return op<FsCopyOperationV2>({{"source", src_file}, {"destination", "a/b/x.txt"}}); }},
      {"fs.copy of a tree", [&] { return op<FsCopyOperationV2>({{"source", root_ + "/src"}, {"destination", "a"}}); }},
      {"a sync bundle applied",
       [&] {
         auto applied = transfer::apply_bundle(bundle, at("a"), false, 0, rt::CancellationToken());
         return applied ? std::string("applied") : applied.error().text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hijacker hijacker(at("a"), outside());
    for_a_while(
        kAttempts / 3, 3 * kBudget,
        [&](int) {
          hijacker.arm();
          (void)c.attempt();
          // Back to an empty tree for the next attempt, the hijacker held
          // off: a link it left at the name would be a path the caller names.
          hijacker.disarm();
          for (const auto& e : sfs::directory_iterator(root_ + "/tree")) sfs::remove_all(e.path());
        },
        [&] { return hijacker.taken() > 0; });
    const uint64_t taken = hijacker.taken();
    EXPECT_GT(taken, 0u);
    expect_contained();
    for (const auto& e : sfs::directory_iterator(root_ + "/tree")) sfs::remove_all(e.path());
  }
}

// Links already in the destination where the source has a file or a
// directory are replaced by the source's entry: the link goes, what it
// points to stays.
TEST_F(Containment, ACopyReplacesLinksInTheDestination) {
  const std::string src = root_ + "/src";
  sfs::create_directories(src + "/sub");
  std::ofstream(src + "/f.txt") << "source f";
  std::ofstream(src + "/sub/a.txt") << "source a";
  sfs::create_symlink(outside("f.txt"), at("f.txt"));
  sfs::create_symlink(outside(), at("sub"));
  // A link at the file's place inside a directory that is a link, too.
  EXPECT_EQ(op<FsCopyOperationV2>({{"source", src}, {"destination", "."}, {"delete_extraneous", true}}),
            R"({"changed":2,"deleted":0,"variant":"synced_tree"})");
  EXPECT_TRUE(S_ISREG(lstat_of("f.txt").st_mode));
  EXPECT_EQ(slurp("f.txt"), "source f");
  EXPECT_TRUE(S_ISDIR(lstat_of("sub").st_mode));
  EXPECT_EQ(slurp("sub/a.txt"), "source a");
  expect_contained();
}

// A bundle's links are never followed below the destination, also where
// they stay inside it; a deletion entry holding a NUL byte is refused
// rather than cut short at the NUL; a link at a member's or a deletion's
// own name is replaced or removed as a link.
TEST_F(Containment, ABundleNeverGoesThroughALinkBelowTheDestination) {
  sfs::create_directories(at("real"));
  std::ofstream(at("real/keep.txt")) << "keep";
  std::ofstream(at("keep.txt")) << "keep";
  sfs::create_directory_symlink("real", at("inner"));
  sfs::create_directory_symlink(outside(), at("out"));
  sfs::create_symlink(outside("f.txt"), at("lf.txt"));
  sfs::create_symlink(outside("x.txt"), at("dl.txt"));
  const std::string bundle = root_ + "/bundle.tar";
  zorv::testing::LogCapture log(zorv::testing::LogCapture::Show::kNoLevel);
  struct Case {
    const char* name;
    transfer::SyncMeta meta;
    std::vector<std::pair<std::string, std::string>> files;
    std::string outcome;
  };
  const std::string outside_error =
      "Failed to extract tar archive: trying to unpack outside of destination path: " + root_ + "/tree";
  const Case cases[] = {
      {"member through a link inside", {false, {}, 1}, {{"inner/new.txt", "x"}}, outside_error},
      {"member through a link leading out", {false, {}, 1}, {{"out/x.txt", "x"}}, outside_error},
      {"deletions through links and with a NUL",
       {false, {"inner/keep.txt", "out/a.txt", std::string("keep.txt\0.bak", 13)}, 0},
       {},
       "applied 0 0"},
      // The link itself is replaced, or removed; never what it points to.
      {"member over a link at its file, deletion of a link", {false, {"dl.txt"}, 1}, {{"lf.txt", "new"}}, "applied 1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bundle, std::ios::binary) << bundle_of(c.meta, c.files);
    auto applied = transfer::apply_bundle(bundle, root_ + "/tree", true, 0, rt::CancellationToken());
    EXPECT_EQ(applied ? "applied " + std::to_string(applied->files_changed) + " " +
                            std::to_string(applied->files_deleted)
                      : applied.error().text(),
              c.outcome);
  }
  EXPECT_EQ(slurp("real/keep.txt"), "keep");
  EXPECT_EQ(slurp("keep.txt"), "keep");
  EXPECT_FALSE(exists("real/new.txt"));
  EXPECT_TRUE(S_ISREG(lstat_of("lf.txt").st_mode));
  EXPECT_EQ(slurp("lf.txt"), "new");
  EXPECT_FALSE(exists("dl.txt"));
  const std::string refused = "zorv_toolbox_ops::transfer Refused out-of-tree deletion rel=";
  EXPECT_EQ(log.lines, (std::vector<std::string>{refused + "\"inner/keep.txt\"", refused + "\"out/a.txt\"",
                                                 refused + "\"keep.txt\\0.bak\""}));
  expect_contained();
}

}  // namespace
}  // namespace zorv::fs
