// fs.copy in-process, and the per-file copy of its tree mode.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs/copy.hpp"
#include "operations/catalogue.hpp"
#include "platform/file_copy.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"
#include "tree/walk.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

// The helpers' relative paths lead into the workdir, a subdirectory of the
// scratch directory, so that there is room for a home beside it.
class Scratch : public zorv::testing::ScratchDir {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    workdir_ = root_ + "/w";
    sfs::create_directory(workdir_);
  }

  std::string at(const std::string& rel) const override { return workdir_ + "/" + rel; }
  void set_times(const std::string& rel, timespec atime, timespec mtime) const {
    const timespec t[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Every leftover temporary file of a copy under the workdir.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(workdir_)) {
      const std::string name = e.path().filename().string();
      if (name.size() == 10 && name.starts_with(".tmp")) out.push_back(e.path().string());
    }
    return out;
  }

  ops::OperationContext context(rt::CancellationToken cancel = {}) const {
    return ops::OperationContext{workdir_, root_ + "/home", std::nullopt, ops::OutputSink(ops::SessionFrames(), "inv"),
                                 ops::DetachSignal(), std::move(cancel)};
  }

  // The outcome as its JSON text, or "{code}: {message}". The runtime is
  // made on first use, so tests that fork do so before any thread exists.
  std::string run(uint32_t version, const json& input, rt::CancellationToken cancel = {}) {
    if (!runtime_) runtime_.emplace(2);
    const auto entries = ops::catalogue();
    const ops::CatalogueEntry& entry = entries[version == 1 ? 10 : 11];
    auto op = entry.make();
    auto out = runtime_->block_on(op->execute(input, context(std::move(cancel))));
    if (out) return out->dump();
    return std::string(ops::wire_name(out.error().code)) + ": " + out.error().message;
  }
  // Straight into the shared body, for a context the runner would refuse.
  std::string body(const json& input, rt::CancellationToken cancel) const {
    FsCopyInputV1 in;
    in.source = input.at("source");
    in.destination = input.at("destination");
    if (input.contains("exclude")) in.exclude = input.at("exclude").get<std::vector<std::string>>();
    in.delete_extraneous = input.value("delete_extraneous", false);
    auto out = copy_tree(in, context(std::move(cancel)));
    if (out) return wire::encode(*out).dump();
    return std::string(ops::wire_name(out.error().code)) + ": " + out.error().message;
  }

  static std::string synced(uint64_t changed, uint64_t deleted) {
    return json{{"changed", changed}, {"deleted", deleted}, {"variant", "synced_tree"}}.dump();
  }
  std::string copied(const std::string& source, const std::string& destination) const {
    return json{{"destination", at(destination)}, {"source", at(source)}, {"variant", "copied_file"}}.dump();
  }

  std::string workdir_;
  std::optional<rt::Runtime> runtime_;
};

rt::CancellationToken fired() {
  rt::CancellationToken t;
  t.cancel();
  return t;
}

// ---------------------------------------------------------------- catalogue and schemas

TEST(FsCopyCatalogue, BothVersionsSitAtTheirIndexesWithTheirSchemas) {
  const auto entries = ops::catalogue();
  ASSERT_GT(entries.size(), 11u);
  for (uint32_t v : {1u, 2u}) {
    const auto& e = entries[9 + v];
    ASSERT_EQ(e.name, "fs.copy");
    ASSERT_EQ(e.version, v);
    ASSERT_NE(e.make, nullptr);
    auto op = e.make();
    EXPECT_EQ(op->name(), "fs.copy");
    EXPECT_EQ(op->version(), v);
    EXPECT_FALSE(op->needs_gateway_http());
  }
  const auto v1 = entries[10].make()->schema();
  const auto v2 = entries[11].make()->schema();
  EXPECT_EQ(v1.input, v2.input);
  EXPECT_EQ(v1.input, json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "FsCopyInputV1",
    "description": "Input for the `fs.copy` operation.",
    "type": "object",
    "properties": {
      "source": {"type": "string",
                 "description": "Source file or directory, relative to the operation workdir."},
      "destination": {"type": "string",
                      "description": "Destination path. A single file nests under its basename when\nthis is an existing directory; a directory syncs with target-root\nsemantics."},
      "exclude": {"type": "array", "items": {"type": "string"}, "default": [],
                  "description": "Glob patterns (relative paths) neither copied nor deleted."},
      "delete_extraneous": {"type": "boolean", "default": false,
                            "description": "Mirror semantics: remove files at the destination absent from\nthe source."}
    },
    "required": ["source", "destination"]
  })"));

  const std::string copied_doc =
      "A single file was copied. Paths are resolved \u2014 `destination` is\nthe actual target (including a basename "
      "nested under a directory\ndestination).";
  const std::string synced_doc = "A directory was synced into the destination (target-root).";
  const json u64 = {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
  const auto tag = [](const char* t) { return json{{"type", "string"}, {"const", t}}; };
  EXPECT_EQ(v1.result, (json{
                           {"$schema", "https://json-schema.org/draft/2020-12/schema"},
                           {"title", "FsCopyResultV1"},
                           {"description", "Result of `fs.copy` \u2014 a union tagged by `variant`."},
                           {"oneOf",
                            {
                                {{"type", "object"},
                                 {"description", copied_doc},
                                 {"properties",
                                  {{"variant", tag("copied_file")},
                                   {"source", {{"type", "string"}}},
                                   {"destination", {{"type", "string"}}}}},
                                 {"required", {"variant", "source", "destination"}}},
                                {{"type", "object"},
                                 {"description", synced_doc},
                                 {"properties", {{"variant", tag("synced_tree")}, {"changed", u64}, {"deleted", u64}}},
                                 {"required", {"variant", "changed", "deleted"}}},
                                {{"type", "object"},
                                 {"description", "`source` does not exist."},
                                 {"properties", {{"variant", tag("source_not_found")}}},
                                 {"required", {"variant"}}},
                            }},
                       }));

  // Version 2: titled variants and the resolved source on the last one.
  EXPECT_EQ(v2.result["title"], "FsCopyResultV2");
  EXPECT_EQ(v2.result["description"], "Result of `fs.copy` v2 \u2014 v1 with the resolved source on the\nmissing-source failure.");
  const auto& alts = v2.result["oneOf"];
  ASSERT_EQ(alts.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    json same = v1.result["oneOf"][i];
    same["title"] = i == 0 ? "FsCopyCopiedFileV1" : "FsCopySyncedTreeV1";
    EXPECT_EQ(alts[i], same);
  }
  EXPECT_EQ(alts[2], (json{{"type", "object"},
                           {"title", "FsCopySourceNotFoundV2"},
                           {"description", "Nothing exists at `source` (resolved)."},
                           {"properties", {{"variant", tag("source_not_found")}, {"source", {{"type", "string"}}}}},
                           {"required", {"variant", "source"}}}));
}

// ---------------------------------------------------------------- single files

class FsCopy : public Scratch {};

TEST_F(FsCopy, FileGoesIntoMissingDirectoriesOrUnderAnExistingDirectory) {
  put("src.txt", "data", 0640);
  set_times("src.txt", {978307200, 0}, {978307200, 0});  // 2001

  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "out/deep/copy.txt"}}),
            copied("src.txt", "out/deep/copy.txt"));
  EXPECT_EQ(slurp("out/deep/copy.txt"), "data");
  const struct stat st = lstat_of("out/deep/copy.txt");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The permission bits only: the copy is as new as the copy itself.
  EXPECT_GT(st.st_mtim.tv_sec, 1600000000);

  EXPECT_EQ(run(1, json::array({"src.txt", "out"})), copied("src.txt", "out/src.txt"));
  EXPECT_EQ(slurp("out/src.txt"), "data");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(FsCopy, FileReplacesATargetWholeAndALinkItself) {
  put("src.txt", "new", 0751);
  put("old.txt", "old content", 0600);
  const ino_t old_inode = lstat_of("old.txt").st_ino;
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "old.txt"}}), copied("src.txt", "old.txt"));
  EXPECT_EQ(slurp("old.txt"), "new");
  EXPECT_EQ(lstat_of("old.txt").st_mode & 07777, 0751u);
  EXPECT_NE(lstat_of("old.txt").st_ino, old_inode);  // renamed into place

  put("pointed.txt", "keep");
  sfs::create_symlink("pointed.txt", at("link.txt"));
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "link.txt"}}), copied("src.txt", "link.txt"));
  EXPECT_TRUE(S_ISREG(lstat_of("link.txt").st_mode));
  EXPECT_EQ(slurp("link.txt"), "new");
  EXPECT_EQ(slurp("pointed.txt"), "keep");
}

TEST_F(FsCopy, SourceIsResolvedLikeEveryPathAndLinksAreFollowed) {
  put("../home/notes.txt", "from home");
  put("real.txt", "real");
  sfs::create_symlink("real.txt", at("to-file"));
  put("tree/a", "a");
  sfs::create_directory_symlink("tree", at("to-tree"));

  EXPECT_EQ(run(2, {{"source", "~/notes.txt"}, {"destination", at("n.txt")}}),
            (json{{"destination", at("n.txt")}, {"source", root_ + "/home/notes.txt"}, {"variant", "copied_file"}}.dump()));
  EXPECT_EQ(run(2, {{"source", "to-file"}, {"destination", "f.txt"}}), copied("to-file", "f.txt"));
  EXPECT_EQ(slurp("f.txt"), "real");
  EXPECT_EQ(run(2, {{"source", "to-tree"}, {"destination", "t"}}), synced(1, 0));
  EXPECT_EQ(slurp("t/a"), "a");
}

TEST_F(FsCopy, FileFailuresLeaveNoTemporaryFile) {
  put("src.txt", "data");
  const std::string prefix = "io_error: Failed to copy " + at("src.txt") + ": ";
  // The temporary name is appended to "gone/", so it lies in the missing
  // directory.
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "gone/"}}),
            prefix + "No such file or directory (os error 2)");
  EXPECT_FALSE(sfs::exists(at("gone")));
  // The rename cannot replace a directory standing at the nested target.
  put("d/src.txt/inner", "x");
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "d"}}), prefix + "Is a directory (os error 21)");
  // Creating the parent fails below a regular file.
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "src.txt/sub/x"}}), prefix + "Not a directory (os error 20)");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(FsCopy, CancelledFileCopyLeavesTargetUntouched) {
  put("src.txt", "data");
  put("dst.txt", "before");
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "dst.txt"}}, fired()),
            "cancelled: fs.copy was cancelled before it started");
  EXPECT_EQ(body({{"source", "src.txt"}, {"destination", "dst.txt"}}, fired()),
            "cancelled: fs.copy was cancelled while it was running");
  EXPECT_EQ(slurp("dst.txt"), "before");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(FsCopy, SourceThatIsNeitherFileNorDirectoryIsNotFound) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  sfs::create_symlink("nowhere", at("dangling"));
  for (const std::string name : {"missing", "pipe", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(1, {{"source", name}, {"destination", "out"}}), R"({"variant":"source_not_found"})");
    EXPECT_EQ(run(2, {{"source", name}, {"destination", "out"}}),
              (json{{"source", at(name)}, {"variant", "source_not_found"}}.dump()));
  }
  EXPECT_FALSE(sfs::exists(at("out")));
}

TEST_F(FsCopy, MalformedInputIsRefusedBeforeAnythingRuns) {
  EXPECT_EQ(run(2, {{"source", "a"}}), "invalid_input: invalid fs.copy input: missing field `destination`");
  const std::string refused = run(2, {{"source", "a"}, {"destination", "b"}, {"exclude", "*.log"}});
  EXPECT_TRUE(refused.starts_with("invalid_input: invalid fs.copy input: invalid type: string \"*.log\""))
      << refused;
  EXPECT_TRUE(run(1, json::array({"a"})).starts_with("invalid_input: invalid fs.copy input: invalid length 1"));
}

// ---------------------------------------------------------------- trees

TEST_F(FsCopy, TreeSyncCopiesRegularFilesWithTheirModesAndTimes) {
  put("src/a.txt", "alpha");
  put("src/sub/run.sh", "#!/bin/sh\n", 0755);
  put("src/sub/deep/empty", "");
  sfs::create_directories(at("src/empty-dir/nested"));
  sfs::create_symlink("a.txt", at("src/link"));
  sfs::create_directory_symlink("sub", at("src/dir-link"));
  set_times("src/sub/run.sh", {1000000000, 123456789}, {1100000000, 987654321});

  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}}), synced(3, 0));
  const struct stat st = lstat_of("dst/sub/run.sh");  // before reading it changes the access time
  EXPECT_EQ(slurp("dst/a.txt"), "alpha");
  EXPECT_EQ(slurp("dst/sub/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(slurp("dst/sub/deep/empty"), "");
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  // Links and empty directories are not reproduced.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("dst/link"))));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("dst/dir-link"))));
  EXPECT_FALSE(sfs::exists(at("dst/empty-dir")));

  // Everything is copied again, whether or not it changed.
  put("src/a.txt", "alpha 2");
  EXPECT_EQ(run(1, {{"source", "src"}, {"destination", "dst"}}), synced(3, 0));
  EXPECT_EQ(slurp("dst/a.txt"), "alpha 2");
}

TEST_F(FsCopy, MirrorDeletesOnlyExtraneousFilesOutsideTheExcludes) {
  put("src/keep.txt", "k");
  put("src/app.log", "source log");
  put("src/sub/x.txt", "new x");
  put("dst/stale.txt", "s");
  put("dst/old/gone.txt", "g");
  put("dst/notes.log", "dest log");
  put("dst/sub/x.txt", "old x");
  put("dst/logs.d/deep/kept", "under an excluded directory");
  const json input = {{"source", "src"},
                      {"destination", "dst"},
                      {"exclude", {"*.log", "logs.d", "[unclosed"}},
                      {"delete_extraneous", true}};

  EXPECT_EQ(run(2, input), synced(2, 2));
  EXPECT_EQ(slurp("dst/keep.txt"), "k");
  EXPECT_EQ(slurp("dst/sub/x.txt"), "new x");
  EXPECT_FALSE(sfs::exists(at("dst/app.log")));
  EXPECT_FALSE(sfs::exists(at("dst/stale.txt")));
  EXPECT_FALSE(sfs::exists(at("dst/old/gone.txt")));
  EXPECT_TRUE(sfs::is_directory(at("dst/old")));  // directories are never deleted
  EXPECT_EQ(slurp("dst/notes.log"), "dest log");
  EXPECT_EQ(slurp("dst/logs.d/deep/kept"), "under an excluded directory");

  put("dst/stale2.txt", "s");
  json no_mirror = input;
  no_mirror["delete_extraneous"] = false;
  EXPECT_EQ(run(2, no_mirror), synced(2, 0));
  EXPECT_TRUE(sfs::exists(at("dst/stale2.txt")));
}

// Two copies of one tree into one destination at once, with and without
// mirroring, where the file system has unnamed temporary files and where
// it has not: each renames its own files into place and the other's later
// rename over the same name is no failure of its; neither's mirror deletes
// or trips over the other's temporary files, and an extraneous file is
// deleted (and counted) once.
TEST_F(FsCopy, TwoCopiesIntoOneDestinationAtOnceBothSucceed) {
  constexpr uint64_t kFiles = 200;
  constexpr uint64_t kExtra = 20;
  for (uint64_t i = 0; i < kFiles; ++i) {
    put("src/d" + std::to_string(i % 8) + "/f" + std::to_string(i), "file " + std::to_string(i));
  }
  for (const bool unnamed : {true, false}) {
    std::optional<ScopedNoTmpfile> named;
    if (!unnamed) named.emplace();
    for (const bool mirror : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (mirror ? ", mirroring" : ""));
      const json input = {{"source", "src"}, {"destination", "dst"}, {"delete_extraneous", mirror}};
      for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        for (uint64_t i = 0; i < kExtra; ++i) put("dst/d" + std::to_string(i % 8) + "/extra" + std::to_string(i), "x");
        std::string outs[2];
        std::thread other([&] { outs[0] = body(input, {}); });
        outs[1] = body(input, {});
        other.join();
        uint64_t deleted = 0;
        for (const auto& out : outs) {
          ASSERT_TRUE(out.starts_with("{")) << out;
          const json r = json::parse(out);
          EXPECT_EQ(r["changed"], kFiles);
          deleted += r["deleted"].get<uint64_t>();
        }
        EXPECT_EQ(deleted, mirror ? kExtra : 0);
        EXPECT_EQ(slurp("dst/d5/f13"), "file 13");
        EXPECT_EQ(sfs::exists(at("dst/d3/extra3")), !mirror);
        EXPECT_EQ(temp_files(), std::vector<std::string>{});
      }
    }
  }
}

TEST_F(FsCopy, EmptySourceCreatesTheDestinationAndMirrorsItEmpty) {
  sfs::create_directory(at("src"));
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "a/b/dst"}}), synced(0, 0));
  EXPECT_TRUE(sfs::is_directory(at("a/b/dst")));

  put("a/b/dst/one", "1");
  put("a/b/dst/d/two", "2");
  put("a/b/dst/x.log", "kept");
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "a/b/dst"}, {"exclude", {"*.log"}}, {"delete_extraneous", true}}),
            synced(0, 2));
  EXPECT_EQ(slurp("a/b/dst/x.log"), "kept");
  EXPECT_FALSE(sfs::exists(at("a/b/dst/one")));
  EXPECT_FALSE(sfs::exists(at("a/b/dst/d/two")));
}

TEST_F(FsCopy, TreeFailuresNameTheSourceGivenAndStopTheSync) {
  put("src/sub/f", "f");
  const std::string prefix = "io_error: Failed to copy " + at("src") + ": ";
  put("file", "a regular file");
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "file"}}), prefix + "File exists (os error 17)");
  // A regular file where the tree needs a directory.
  put("dst/sub", "in the way");
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}}), prefix + "File exists (os error 17)");
  // A directory at a file's name is not replaced.
  sfs::remove(at("dst/sub"));
  put("dst/sub/f/inner", "kept");
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}}), prefix + "Is a directory (os error 21)");
  EXPECT_EQ(slurp("dst/sub/f/inner"), "kept");
  EXPECT_TRUE(temp_files().empty());
}

// A target that is the same file as its source is left alone rather than
// truncated before being copied onto itself.
TEST_F(FsCopy, TreeCopyOntoItselfKeepsEveryFile) {
  put("src/a", "alpha");
  put("src/sub/b", "beta");
  sfs::create_directory_symlink("src", at("src-link"));
  for (const std::string& dest : std::vector<std::string>{"src", "src/.", "src-link", at("src") + "/sub/.."}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(run(2, {{"source", "src"}, {"destination", dest}, {"delete_extraneous", true}}), synced(2, 0));
    EXPECT_EQ(slurp("src/a"), "alpha");
    EXPECT_EQ(slurp("src/sub/b"), "beta");
  }
  sfs::create_directories(at("dst/sub"));
  sfs::create_hard_link(at("src/sub/b"), at("dst/sub/b"));
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}}), synced(2, 0));
  EXPECT_EQ(slurp("dst/sub/b"), "beta");
  EXPECT_EQ(slurp("dst/a"), "alpha");
}

TEST_F(FsCopy, NonUtf8NamesAreCopiedUnderTheirConvertedName) {
  put("src/caf\xE9", "latin-1 name");
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}}), synced(1, 0));
  EXPECT_EQ(slurp("dst/caf\xEF\xBF\xBD"), "latin-1 name");
  // Both walks convert, so the mirror sees one name on both sides.
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}, {"delete_extraneous", true}}), synced(1, 0));
  EXPECT_TRUE(sfs::exists(at("dst/caf\xEF\xBF\xBD")));
}

TEST_F(FsCopy, CancelledTreeSyncKeepsWhatWasCopiedBefore) {
  for (int i = 0; i < 20; ++i) put("src/f" + std::to_string(i), "content " + std::to_string(i));
  const std::string cancelled =
      "cancelled: fs.copy was cancelled while it was running; the destination tree may be partially updated";
  EXPECT_EQ(body({{"source", "src"}, {"destination", "dst"}}, fired()), cancelled);
  EXPECT_TRUE(sfs::is_empty(at("dst")));

  // The listing order of an unchanged directory is stable, so the copy order
  // is known. The middle file takes two pieces, and the token fires before
  // its second: the copy stops inside that file.
  std::vector<tree::WalkEntry> order;
  ASSERT_TRUE(tree::walk_tree(at("src"), "", {}, order).ok());
  ASSERT_EQ(order.size(), 20u);
  const size_t mid = 10;
  put("src/" + order[mid].rel, std::string(platform::kCopyPiece + 1, 'b'));
  put("dst/" + order[mid].rel, "older");
  rt::CancellationToken token;
  size_t pieces = 0;
  // No clone: a clone copies the whole file in one step.
  platform::ScopedFileCopyOverride no_clone(EOPNOTSUPP, 0, [&] {
    if (++pieces == mid + 2) token.cancel();
  });
  EXPECT_EQ(body({{"source", "src"}, {"destination", "dst"}}, token), cancelled);
  EXPECT_EQ(slurp("dst/" + order[mid].rel), "older");
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == mid) continue;
    SCOPED_TRACE(order[i].rel);
    EXPECT_EQ(sfs::exists(at("dst/" + order[i].rel)), i < mid);
  }
  EXPECT_TRUE(temp_files().empty());
}

// ---------------------------------------------------------------- what stands at a target

// Both forms of the copy, each landing a file named `name` in `dir`.
struct Form {
  const char* name;
  bool tree;
};
const Form kForms[] = {{"single file", false}, {"tree", true}};

class CopyTargets : public Scratch {
 protected:
  // Copies a source holding `content` so that it lands at "{dir}/{name}".
  std::string copy_to(const Form& form, const std::string& dir, const std::string& name, const std::string& content) {
    if (form.tree) {
      sfs::remove_all(at("src"));
      put("src/" + name, content, 0640);
      return run(2, {{"source", "src"}, {"destination", dir}});
    }
    put("single", content, 0640);
    return run(2, {{"source", "single"}, {"destination", dir + "/" + name}});
  }
  std::string succeeded(const Form& form, const std::string& dir, const std::string& name) const {
    return form.tree ? synced(1, 0) : copied("single", dir + "/" + name);
  }

  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    Scratch::TearDown();
  }
  // A file system of `type` at `rel`; false (and the test skips) where none
  // can be mounted.
  bool mount_at(const std::string& rel, const char* type, const std::string& opts = {}) {
    sfs::create_directories(at(rel));
    if (::mount(type, at(rel).c_str(), type, 0, opts.empty() ? nullptr : opts.c_str()) != 0) return false;
    mounted_ = at(rel);
    return true;
  }
  bool small_tmpfs(const std::string& rel, size_t bytes) { return mount_at(rel, "tmpfs", "size=" + std::to_string(bytes)); }

  // Compared a piece at a time: slurping large files costs seconds.
  bool same_bytes(const std::string& a, const std::string& b) const {
    std::ifstream in_a(at(a), std::ios::binary);
    std::ifstream in_b(at(b), std::ios::binary);
    std::vector<char> buf_a(1 << 20);
    std::vector<char> buf_b(1 << 20);
    while (in_a && in_b) {
      in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
      in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
      if (in_a.gcount() != in_b.gcount() || !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) {
        return false;
      }
    }
    return in_a.eof() && in_b.eof();
  }

  std::string mounted_;
};

// Whatever is at the name is replaced as a name: nothing is opened there,
// no byte reaches it, and a file it linked to elsewhere keeps its content.
TEST_F(CopyTargets, EveryKindOfEntryIsReplacedNeverWrittenThrough) {
  struct Plant {
    const char* kind;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
  };
  int reader = -1;
  const Plant plants[] = {
      {"character device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"FIFO with a reader",
       [&](const std::string& p) {
         if (::mkfifo(p.c_str(), 0666) != 0) return false;
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return reader >= 0;
       }},
      {"socket", [this](const std::string& p) { socket_file(p.substr(workdir_.size() + 1)); return true; }},
      {"hard link to a file outside",
       [this](const std::string& p) {
         put("outside", "not to be touched", 0600);
         return ::link(at("outside").c_str(), p.c_str()) == 0;
       }},
      {"older, longer file", [this](const std::string& p) { put(p.substr(workdir_.size() + 1), std::string(70000, 'o')); return true; }},
  };
  for (const auto& form : kForms) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(std::string(form.name) + ", " + plant.kind);
      sfs::remove_all(at("dst"));
      sfs::create_directories(at("dst"));
      if (!plant.make(at("dst/name"))) {
        ADD_FAILURE() << "cannot make a " << plant.kind << ": " << strerror(errno);
        continue;
      }
      EXPECT_EQ(copy_to(form, "dst", "name", "new content"), succeeded(form, "dst", "name"));
      const struct stat st = lstat_of("dst/name");
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(slurp("dst/name"), "new content");
      if (sfs::exists(at("outside"))) {
        EXPECT_EQ(slurp("outside"), "not to be touched");
      }
      if (reader >= 0) {
        char buf[16];
        EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing was ever written into the pipe
        ::close(reader);
        reader = -1;
      }
      EXPECT_TRUE(temp_files().empty());
    }
  }
}

// A source that another process keeps exchanging with a FIFO between the
// look at it and its opening: a copy either fails or copies the whole file,
// never reading the FIFO (no writer: an empty file reported as copied).
TEST_F(CopyTargets, ASourceSwappedForAFifoIsNeverCopiedAsItsContent) {
  put("src/f", "data", 0640);
  ASSERT_EQ(::mkfifo(at("spare").c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      ::syscall(SYS_renameat2, AT_FDCWD, at("src/f").c_str(), AT_FDCWD, at("spare").c_str(), RENAME_EXCHANGE);
    }
  });
  int copied_whole = 0;
  for (const auto& form : kForms) {
    for (int round = 0; round < 300; ++round) {
      sfs::remove_all(at("dst"));
      sfs::create_directories(at("dst"));
      const std::string out = form.tree ? run(2, {{"source", "src"}, {"destination", "dst"}})
                                        : run(2, {{"source", "src/f"}, {"destination", "dst/f"}});
      const bool failed = out.starts_with("io_error: ") || out.starts_with("internal_error: ");
      if (failed || !sfs::exists(at("dst/f"))) continue;
      ASSERT_EQ(slurp("dst/f"), "data") << form.name << " round " << round << ": " << out;
      ++copied_whole;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GT(copied_whole, 0);
}

// Copying over a file on a nearly full file system fails with the error and
// leaves the old file as it was, with no temporary file beside it.
TEST_F(CopyTargets, NoSpaceLeavesTheOldTargetWhole) {
  if (!small_tmpfs("full", 512 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  const std::string old(300 * 1024, 'o');
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    put("full/name", old);
    const std::string failed = copy_to(form, "full", "name", std::string(300 * 1024, 'n'));
    EXPECT_TRUE(failed.starts_with("io_error: Failed to copy ")) << failed;
    EXPECT_TRUE(failed.ends_with(": No space left on device (os error 28)")) << failed;
    EXPECT_TRUE(slurp("full/name") == old);
    std::vector<std::string> names;
    for (const auto& e : sfs::directory_iterator(at("full"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"name"});  // no temporary file left
  }
}

// A sparse source stays sparse, and the longest name a file system takes is
// copied: the temporary name beside it is short.
TEST_F(CopyTargets, SparseSourcesAndLongestNames) {
  const std::string longest(255, 'n');
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(copy_to(form, "long", longest, "data"), succeeded(form, "long", longest));
    EXPECT_EQ(slurp("long/" + longest), "data");

    // Blocks reserved past the end count in st_blocks as if they were
    // data, so a count of blocks alone does not show the holes.
    struct Sparse {
      const char* kind;
      off_t size;
      off_t reserved_past_end;
    };
    const Sparse sources[] = {{"only a hole", off_t{1} << 30, 0}, {"holes and reserved blocks", 64 << 20, 64 << 20}};
    for (const auto& sparse : sources) {
      SCOPED_TRACE(sparse.kind);
      const std::string src = form.tree ? "src/big" : "single";
      sfs::remove_all(at("src"));
      put(src, "");
      ASSERT_EQ(::truncate(at(src).c_str(), sparse.size), 0);
      if (sparse.reserved_past_end != 0) {
        const int fd = ::open(at(src).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, sparse.size, sparse.reserved_past_end);
        const int err = errno;
        ::close(fd);
        if (reserved != 0) {
          // Only this row depends on it; the others still run.
          std::printf("no blocks can be reserved past the end here (%s): row skipped\n", strerror(err));
          continue;
        }
        ASSERT_GE(lstat_of(src).st_blocks * 512, sparse.size);
      }
      const json input = form.tree ? json{{"source", "src"}, {"destination", "sparse"}}
                                   : json{{"source", "single"}, {"destination", "sparse/big"}};
      ASSERT_EQ(run(2, input), form.tree ? synced(1, 0) : copied("single", "sparse/big"));
      const struct stat st = lstat_of("sparse/big");
      EXPECT_EQ(st.st_size, sparse.size);
      EXPECT_LE(st.st_blocks, 64);
      sfs::remove_all(at("sparse"));
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

// ramfs maps no holes (SEEK_HOLE finds none) yet allocates only what was
// written, and what it allocates is memory that cannot be swapped: a sparse
// file copied there must not have its holes filled.
TEST_F(CopyTargets, HolesStayHolesWhereTheFileSystemMapsNone) {
  if (!mount_at("ram", "ramfs")) GTEST_SKIP() << "cannot mount a ramfs here (needs root): " << strerror(errno);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13 | 1);
  const off_t size = 64 << 20;
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string src = form.tree ? "ram/src/big" : "ram/single";
    sfs::remove_all(at("ram/src"));
    sfs::remove_all(at("ram/copy"));
    put(src, "");
    {
      const int fd = ::open(at(src).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 10 << 20), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(::ftruncate(fd, size), 0);
      ::close(fd);
    }
    const struct stat before = lstat_of(src);
    ASSERT_LE(before.st_blocks * 512, static_cast<blkcnt_t>(data.size()) + 4096) << "ramfs filled the holes itself";
    const json input = form.tree ? json{{"source", "ram/src"}, {"destination", "ram/copy"}}
                                 : json{{"source", "ram/single"}, {"destination", "ram/copy/big"}};
    ASSERT_EQ(run(2, input), form.tree ? synced(1, 0) : copied("ram/single", "ram/copy/big"));
    const struct stat st = lstat_of("ram/copy/big");
    EXPECT_EQ(st.st_size, size);
    EXPECT_LE(st.st_blocks, before.st_blocks);
    EXPECT_TRUE(same_bytes("ram/copy/big", src));
  }
  EXPECT_TRUE(temp_files().empty());
}

// A copy made by root of another user's set-id file is root's and must not
// keep the set-id bits; a copy of root's own keeps them.
TEST_F(CopyTargets, SetIdBitsAreDroppedWhenTheOwnerChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a copy owned by another user than the source's";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    mode_t copied;
  };
  const Case cases[] = {
      {65534, 65534, 06755, 0755}, {0, 65534, 02755, 0755}, {65534, 0, 04711, 0711}, {0, 0, 06755, 06755},
  };
  for (const auto& form : kForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form.name) + " " + std::to_string(c.uid) + ":" + std::to_string(c.gid));
      const std::string src = form.tree ? "src/prog" : "single";
      sfs::remove_all(at("src"));
      put(src, "#!/bin/sh\nid\n");
      ASSERT_EQ(::chown(at(src).c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(at(src).c_str(), c.mode), 0);
      const json input = form.tree ? json{{"source", "src"}, {"destination", "out"}}
                                   : json{{"source", "single"}, {"destination", "out/prog"}};
      ASSERT_EQ(run(form.tree ? 1 : 2, input), form.tree ? synced(1, 0) : copied("single", "out/prog"));
      const struct stat st = lstat_of("out/prog");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, c.copied) << std::oct << (st.st_mode & 07777);
    }
  }
}

// The source itself at the target (the same name, a hard link, a link) is
// left alone rather than emptied or replaced.
TEST_F(CopyTargets, TheSourceItselfIsLeftAlone) {
  put("src.txt", "precious", 0640);
  sfs::create_hard_link(at("src.txt"), at("hard"));
  sfs::create_symlink("src.txt", at("soft"));
  const ino_t inode = lstat_of("src.txt").st_ino;
  for (const char* target : {"src.txt", "hard"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", target}}), copied("src.txt", target));
    EXPECT_EQ(slurp("src.txt"), "precious");
    EXPECT_EQ(lstat_of(target).st_ino, inode);
  }
  // A link at the target is a name of its own: it is replaced, and the
  // source stays.
  EXPECT_EQ(run(2, {{"source", "src.txt"}, {"destination", "soft"}}), copied("src.txt", "soft"));
  EXPECT_TRUE(S_ISREG(lstat_of("soft").st_mode));
  EXPECT_EQ(slurp("src.txt"), "precious");
}

// Root reads everything, so the refusals are checked in a child that has
// become the user nobody (before this test starts any thread).
TEST_F(FsCopy, UnreadableEntriesFailWithTheSystemText) {
  put("src/ok", "ok");
  put("src/locked/secret", "s");
  put("single.txt", "s", 0);
  put("tree2/closed.txt", "c", 0);
  ::chmod(at("src/locked").c_str(), 0);
  ::chmod(workdir_.c_str(), 0777);

  enum : int {
    kOk = 0,
    kWalk = 1,
    kFile = 2,
    kTreeFile = 3,
    kNoSetuid = zorv::testing::kCannotBecomeNobody,
    kNoReach = 78,
  };
  const std::optional<int> code = zorv::testing::exit_code_as_nobody(
      [&]() -> int {
        if (::access(workdir_.c_str(), W_OK | X_OK) != 0) return kNoReach;
        const std::string denied = "Permission denied (os error 13)";
        if (body({{"source", "src"}, {"destination", "dst"}}, {}) !=
            "io_error: Failed to copy " + at("src") + ": Failed to walk '" + at("src/locked") + "': " + denied) {
          return kWalk;
        }
        if (body({{"source", "single.txt"}, {"destination", "out.txt"}}, {}) !=
            "io_error: Failed to copy " + at("single.txt") + ": " + denied) {
          return kFile;
        }
        if (body({{"source", "tree2"}, {"destination", "dst2"}}, {}) !=
            "io_error: Failed to copy " + at("tree2") + ": " + denied) {
          return kTreeFile;
        }
        return kOk;
      },
      zorv::testing::IfNotRoot::kRunAsIs);
  ASSERT_TRUE(code.has_value()) << "the child did not exit";
  switch (*code) {
    case kOk: break;
    case kNoSetuid: GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
    case kNoReach: GTEST_SKIP() << "the user nobody cannot write to " << workdir_;
    case kWalk: FAIL() << "an unreadable directory in the source did not fail the walk as expected";
    case kFile: FAIL() << "an unreadable single file did not fail as expected";
    case kTreeFile: FAIL() << "an unreadable file in a tree did not fail as expected";
    default: FAIL() << "child exited with " << *code;
  }
  EXPECT_TRUE(temp_files().empty());
}

// ---------------------------------------------------------------- the data of one file

class FileCopy : public Scratch {
 protected:
  // Copies `from` into a new file `to`; 0 or the errno. `reported_blocks`
  // stands for what a file system that maps no holes would report.
  int copy(const std::string& from, const std::string& to, const std::function<bool()>& cancelled = {},
           std::optional<blkcnt_t> reported_blocks = std::nullopt) {
    const int in = ::open(at(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    ::fstat(in, &st);
    if (reported_blocks) st.st_blocks = *reported_blocks;
    const int out = ::open(at(to).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    const int e = platform::copy_data(in, st, out, cancelled);
    ::close(in);
    ::close(out);
    return e;
  }
};

struct MethodCase {
  const char* name;
  int clone_errno;
  int range_errno;
};

const MethodCase kMethods[] = {
    {"whatever this file system offers", 0, 0},
    {"no clone", EOPNOTSUPP, 0},
    {"no clone, no in-kernel copy across devices", ENOTTY, EXDEV},
    {"no clone, no copy_file_range", EINVAL, ENOSYS},
};

// Data, holes between and after it, and data again past a piece's length:
// every way keeps the bytes and leaves the holes unallocated.
TEST_F(FileCopy, EveryWayOfCopyingKeepsTheDataAndTheHoles) {
  std::string data(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  put("dense", data);
  {
    const int fd = ::open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 64 << 20), 6);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  const struct stat sparse = lstat_of("sparse");
  ASSERT_LT(sparse.st_blocks, 4096) << "this file system fills holes";

  for (const auto& c : kMethods) {
    SCOPED_TRACE(c.name);
    platform::ScopedFileCopyOverride forced(c.clone_errno, c.range_errno);
    sfs::remove(at("dense-copy"));
    sfs::remove(at("sparse-copy"));
    ASSERT_EQ(copy("dense", "dense-copy"), 0);
    EXPECT_TRUE(slurp("dense-copy") == data);
    ASSERT_EQ(copy("sparse", "sparse-copy"), 0);
    const struct stat st = lstat_of("sparse-copy");
    EXPECT_EQ(st.st_size, off_t{1} << 30);
    EXPECT_LE(st.st_blocks, sparse.st_blocks + 64);
    std::ifstream in(at("sparse-copy"), std::ios::binary);
    char head[4];
    in.read(head, 4);
    EXPECT_EQ(std::string(head, 4), "head");
    in.seekg(64 << 20);
    char middle[6];
    in.read(middle, 6);
    EXPECT_EQ(std::string(middle, 6), "middle");
  }
}

// Where no hole is mapped yet the blocks fall short of the size, the zeros
// are found by reading: blocks of zeros become holes, and everything else,
// in a file that reports no blocks at all too, arrives whole. (The files
// here are written whole, so no hole is mapped; only their count of blocks
// says otherwise, as it would on such a file system.)
TEST_F(FileCopy, BlocksOfZerosStayHolesWhereNoHoleIsMapped) {
  std::string noise(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13 | 1);
  // Data ending inside a block, zeros across reads and pieces, one byte in
  // a block of its own, then zeros to an end that is not on a block.
  std::string zeros(3 * 1048576 + 300000, '\0');
  std::fill_n(zeros.begin(), 5000, 'd');
  zeros[3 * 1048576 + 1] = 'e';
  struct Case {
    const char* name;
    const std::string* content;
    blkcnt_t reported_blocks;
    blkcnt_t most_blocks;  // of the copy
  };
  const Case cases[] = {
      {"no blocks reported, all of it data", &noise, 0, static_cast<blkcnt_t>(noise.size() / 512 + 64)},
      {"fewer blocks than bytes, mostly zeros", &zeros, 8, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("src", *c.content);
    platform::ScopedFileCopyOverride no_clone(EOPNOTSUPP, 0);
    sfs::remove(at("dst"));
    ASSERT_EQ(copy("src", "dst", {}, c.reported_blocks), 0);
    const struct stat st = lstat_of("dst");
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.content->size()));
    EXPECT_LE(st.st_blocks, c.most_blocks);
    EXPECT_TRUE(slurp("dst") == *c.content);
  }
}

TEST_F(FileCopy, FilesThatReportSizeZeroAreReadToTheirEnd) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  ASSERT_FALSE(expected.str().empty());
  const int src = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(src, &st), 0);
  const int dst = ::open(at("cmdline").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_EQ(platform::copy_data(src, st, dst, {}), 0);
  ::close(src);
  ::close(dst);
  EXPECT_EQ(slurp("cmdline"), expected.str());
}

TEST_F(FileCopy, RealFailuresAndCancelsAreReportedNotSkipped) {
  put("src", std::string(2 * platform::kCopyPiece + 1, 'x'));
  {
    platform::ScopedFileCopyOverride forced(EIO, 0);
    EXPECT_EQ(copy("src", "dst1"), EIO);
  }
  {
    platform::ScopedFileCopyOverride forced(EOPNOTSUPP, ENOSPC);
    EXPECT_EQ(copy("src", "dst2"), ENOSPC);
  }
  const auto cancelled_after_one_piece = [&](std::optional<blkcnt_t> reported_blocks) {
    sfs::remove(at("dst3"));
    int asked = 0;
    // Between the first piece and the second.
    EXPECT_EQ(copy("src", "dst3", [&] { return ++asked > 2; }, reported_blocks), ECANCELED);
    EXPECT_EQ(lstat_of("dst3").st_size, platform::kCopyPiece);
  };
  for (const auto& c : kMethods) {
    SCOPED_TRACE(c.name);
    platform::ScopedFileCopyOverride forced(c.clone_errno == 0 ? EOPNOTSUPP : c.clone_errno, c.range_errno);
    cancelled_after_one_piece(std::nullopt);
  }
  SCOPED_TRACE("read for its zeros, as where no hole is mapped");
  platform::ScopedFileCopyOverride no_clone(EOPNOTSUPP, 0);
  cancelled_after_one_piece(0);
}

// A source cut short between two pieces ends the copy where it ended, read
// as the file system maps it or for its zeros.
TEST_F(FileCopy, ASourceCutShortEndsTheCopyThere) {
  const off_t cut = platform::kCopyPiece + 5;
  for (const std::optional<blkcnt_t> reported_blocks : {std::optional<blkcnt_t>(), std::optional<blkcnt_t>(0)}) {
    SCOPED_TRACE(reported_blocks ? "read for its zeros" : "as mapped");
    put("src", std::string(2 * platform::kCopyPiece + 1, 'x'));
    sfs::remove(at("dst"));
    int pieces = 0;
    platform::ScopedFileCopyOverride no_clone(EOPNOTSUPP, 0, [&] {
      if (++pieces == 2) { ASSERT_EQ(::truncate(at("src").c_str(), cut), 0); }
    });
    ASSERT_EQ(copy("src", "dst", {}, reported_blocks), 0);
    EXPECT_EQ(lstat_of("dst").st_size, cut);
    EXPECT_TRUE(slurp("dst") == std::string(static_cast<size_t>(cut), 'x'));
  }
}

// The bits a copy carries: all twelve while owner and group stay the
// source's, none of the set-id ones once either differs.
TEST(CarriedMode, SetIdBitsGoWithAnotherOwnerOrGroup) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t carried;
  };
  const Case cases[] = {
      {06755, 0, 0, 06755}, {01777, 65534, 65534, 01777}, {06755, 65534, 0, 0755},
      {02755, 0, 65534, 0755}, {04700, 65534, 65534, 0700},
  };
  struct stat to {};
  to.st_uid = 0;
  to.st_gid = 0;
  for (const auto& c : cases) {
    struct stat from {};
    from.st_mode = S_IFREG | c.mode;
    from.st_uid = c.uid;
    from.st_gid = c.gid;
    EXPECT_EQ(platform::carried_mode(from, to), c.carried) << std::oct << c.mode << " " << c.uid << ":" << c.gid;
  }
}

}  // namespace
}  // namespace zorv::fs
