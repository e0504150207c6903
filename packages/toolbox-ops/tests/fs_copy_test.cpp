// fs.copy in-process, and the per-file copy of its tree mode.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // Every leftover temporary file of a single-file copy under the workdir.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(workdir_)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 12 && name.ends_with(".fs-copy.tmp")) out.push_back(e.path().string());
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
  // A FIFO without a reader at a target fails instead of blocking.
  sfs::remove(at("dst/sub"));
  sfs::create_directory(at("dst/sub"));
  ASSERT_EQ(::mkfifo(at("dst/sub/f").c_str(), 0644), 0);
  EXPECT_EQ(run(2, {{"source", "src"}, {"destination", "dst"}}), prefix + "No such device or address (os error 6)");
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
  // is known. The middle file's target is a FIFO whose reader fires the
  // token on the first bytes; the file is larger than the pipe's buffer, so
  // its copy cannot end before the token has fired.
  std::vector<tree::WalkEntry> order;
  ASSERT_TRUE(tree::walk_tree(at("src"), "", {}, order).ok());
  ASSERT_EQ(order.size(), 20u);
  const size_t mid = 10;
  const std::string big(1 << 20, 'b');
  put("src/" + order[mid].rel, big);
  ASSERT_EQ(::mkfifo(at("dst/" + order[mid].rel).c_str(), 0644), 0);
  const int reader = ::open(at("dst/" + order[mid].rel).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  rt::CancellationToken token;
  std::string received;
  std::thread drain([&] {
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{reader, POLLIN, 0};
      ::poll(&p, 1, 100);
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        token.cancel();
      } else if (n == 0 && !received.empty()) {
        return;  // the writer has closed
      } else if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet
      }
    }
  });
  EXPECT_EQ(body({{"source", "src"}, {"destination", "dst"}}, token), cancelled);
  drain.join();
  ::close(reader);
  EXPECT_TRUE(received == big);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == mid) continue;
    SCOPED_TRACE(order[i].rel);
    EXPECT_EQ(sfs::exists(at("dst/" + order[i].rel)), i < mid);
  }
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

// ---------------------------------------------------------------- the per-file copy

class FileCopy : public Scratch {
 protected:
  platform::FileCopyOutcome copy(const std::string& from, const std::string& to) {
    return platform::copy_file_with_metadata(at(from).c_str(), at(to).c_str());
  }
};

struct MethodCase {
  const char* name;
  int clone_errno;
  int range_errno;
};

TEST_F(FileCopy, EveryWayOfCopyingCarriesDataModeAndTimes) {
  std::string data(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  put("src", data, 0751);

  const MethodCase cases[] = {
      {"whatever this file system offers", 0, 0},
      {"no clone", EOPNOTSUPP, 0},
      {"no clone, no in-kernel copy across devices", ENOTTY, EXDEV},
      {"no clone, no copy_file_range", EINVAL, ENOSYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("dst", std::string(5 * 1048576, 'x'), 0600);  // longer: must be cut
    set_times("src", {1200000000, 111}, {1300000000, 222});  // each copy reads it
    platform::ScopedFileCopyOverride forced(c.clone_errno, c.range_errno);
    const auto out = copy("src", "dst");
    EXPECT_EQ(out.error, 0) << strerror(out.error);
    EXPECT_FALSE(out.same_file);
    const struct stat st = lstat_of("dst");  // before reading it changes the access time
    EXPECT_TRUE(slurp("dst") == data);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 111);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  }
}

TEST_F(FileCopy, FilesThatReportSizeZeroAreReadToTheirEnd) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  ASSERT_FALSE(expected.str().empty());
  const auto out = platform::copy_file_with_metadata("/proc/self/cmdline", at("cmdline").c_str());
  ASSERT_EQ(out.error, 0) << strerror(out.error);
  EXPECT_EQ(slurp("cmdline"), expected.str());
}

TEST_F(FileCopy, RealFailuresAreReportedNotSkipped) {
  put("src", "data");
  {
    platform::ScopedFileCopyOverride forced(EIO, 0);
    EXPECT_EQ(copy("src", "dst").error, EIO);
  }
  {
    platform::ScopedFileCopyOverride forced(EOPNOTSUPP, ENOSPC);
    EXPECT_EQ(copy("src", "dst").error, ENOSPC);
  }
  EXPECT_EQ(copy("missing", "dst").error, ENOENT);
  EXPECT_EQ(copy("src", "no/such/dir/dst").error, ENOENT);
}

TEST_F(FileCopy, TheSourceItselfIsNeverTruncated) {
  put("src", "precious", 0640);
  sfs::create_hard_link(at("src"), at("hard"));
  sfs::create_symlink("src", at("soft"));
  for (const char* target : {"src", "hard", "soft"}) {
    SCOPED_TRACE(target);
    const auto out = copy("src", target);
    EXPECT_EQ(out.error, 0);
    EXPECT_TRUE(out.same_file);
    EXPECT_EQ(slurp("src"), "precious");
  }
}

}  // namespace
}  // namespace zorv::fs
