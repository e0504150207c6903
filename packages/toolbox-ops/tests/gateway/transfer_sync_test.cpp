#include "transfer/sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "../containment_support.hpp"
#include "fs/dir_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"
#include "test_http_server.hpp"
#include "transfer_support.hpp"
#include "transfer/requests.hpp"

namespace zorv::transfer::sync_test {
namespace {

namespace sfs = std::filesystem;
namespace asio = boost::asio;
using httptest::ReceivedRequest;
using httptest::Reply;
using httptest::TestHttpServer;
using legtest::sync_request;
using namespace boost::asio::experimental::awaitable_operators;

rt::Runtime& sync_runtime() {
  static rt::Runtime rt((http::global_init(), 4));
  return rt;
}

http::Client& sync_client() {
  static http::Client c{http::ClientConfig{}};
  return c;
}

// The gateway's part: each leg joins the upload on its path to the download
// on the same path, whichever comes first. Uploads to /refuse/{status} are
// answered with that status at once.
class LegJoiner {
 public:
  LegJoiner()
      : server_([this](const ReceivedRequest& r) { return answer(r); }) {}

  std::string base() const { return server_.url(""); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const ReceivedRequest& r) {
    if (r.target.starts_with("/refuse/")) {
      return Reply{.status = static_cast<uint16_t>(std::stoi(r.target.substr(8))), .body = "too big"};
    }
    if (r.method == "PUT") {
      std::lock_guard lk(mu_);
      bodies_[r.target] = r.body;
      return Reply{};
    }
    return Reply{.await_reply = [this, target = r.target]() -> std::optional<Reply> {
      std::lock_guard lk(mu_);
      const auto it = bodies_.find(target);
      if (it == bodies_.end()) return std::nullopt;
      return Reply{.headers = {{"Content-Type", "application/x-tar"}}, .body = it->second};
    }};
  }

  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  TestHttpServer server_;
};

class SyncBothRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (sfs::temp_directory_path() / "zorv-sync-XXXXXX").string();
    root_ = sfs::canonical(::mkdtemp(tmpl.data())).string();
  }
  void TearDown() override { sfs::remove_all(root_); }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void put(const std::string& rel, const std::string& content) const {
    sfs::create_directories(sfs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  std::string slurp(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  using Both = std::pair<Result<SyncOutcome, TransferError>, Result<SyncOutcome, TransferError>>;

  // Runs the destination and the source side by side, as two machines would.
  // With `stop_source`, the source is cancelled once the destination has
  // ended: a destination that fails before it uploads its manifest would
  // leave the source waiting for it.
  Both sync(TransferSyncInputV1 dest, TransferSyncInputV1 source, rt::CancellationToken cancel = {},
            bool stop_source = false) {
    return sync_runtime().block_on(side_by_side(std::move(dest), std::move(source), cancel, stop_source));
  }
  asio::awaitable<Both> side_by_side(TransferSyncInputV1 dest, TransferSyncInputV1 source,
                                     rt::CancellationToken cancel, bool stop_source) {
    const Url base = *Url::parse(joiner_.base());
    rt::CancellationToken source_cancel = stop_source ? rt::CancellationToken() : cancel;
    auto dest_side = [&]() -> asio::awaitable<Result<SyncOutcome, TransferError>> {
      auto d = co_await run_sync(base, dest, root_, cancel, std::nullopt, sync_client());
      if (stop_source) source_cancel.cancel();
      co_return d;
    };
    auto pair = rt::serialized(dest_side() && run_sync(base, source, root_, source_cancel, std::nullopt, sync_client()));
    auto [d, s] = co_await std::move(pair);
    co_return Both{std::move(d), std::move(s)};
  }

  std::string root_;
  LegJoiner joiner_;
};

TEST_F(SyncBothRoles, TreeIsMirroredAndASecondSyncShipsNothing) {
  put("src/a.txt", "alpha");
  put("src/sub/b.txt", std::string(70000, 'b'));  // more than the pipe holds
  put("src/skip.log", "excluded");
  put("dst/old.txt", "stale");
  put("dst/keep.log", "excluded on both sides");
  auto dest = sync_request(SyncRoleV1::Dest, "dst");
  dest.delete_extraneous = true;
  dest.exclude = {"*.log"};
  auto source = sync_request(SyncRoleV1::Source, at("src"));
  source.delete_extraneous = true;
  source.exclude = {"*.log"};

  auto [d, s] = sync(dest, source);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(std::holds_alternative<SyncSent>(*s));
  const auto& applied = std::get<SyncApplied>(*d).counts;
  EXPECT_EQ(applied.files_changed, 2u);
  EXPECT_EQ(applied.files_deleted, 1u);
  // The control member (2 blocks), a.txt (2), sub/b.txt (1 + 137) and the end (2).
  EXPECT_EQ(applied.bytes, 144u * 512);
  EXPECT_EQ(slurp("dst/a.txt"), "alpha");
  EXPECT_EQ(slurp("dst/sub/b.txt"), std::string(70000, 'b'));
  EXPECT_FALSE(sfs::exists(at("dst/old.txt")));
  EXPECT_EQ(slurp("dst/keep.log"), "excluded on both sides");
  EXPECT_FALSE(sfs::exists(at("dst/skip.log")));
  EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});

  // Every leg carried its own token and the routing header.
  for (const auto& r : joiner_.requests()) {
    EXPECT_EQ(r.header("fly-force-instance-id"), "inst-1") << r.method << " " << r.target;
    const bool manifest = r.target.starts_with("/legs/manifest");
    EXPECT_EQ(r.header("Authorization"), manifest ? "Bearer mt" : "Bearer bt");
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("Content-Type"), manifest ? "application/octet-stream" : "application/x-tar");
    }
  }

  for (auto* side : {&dest, &source}) {
    side->manifest_url = "/legs/manifest-2";
    side->bundle_url = "/legs/bundle-2";
  }
  auto [d2, s2] = sync(dest, source);
  ASSERT_TRUE(d2.ok()) << d2.error().message();
  EXPECT_EQ(std::get<SyncApplied>(*d2).counts.files_changed, 0u);
}

// Syncs one after another onto one destination, from two trees of the
// same names told apart by their times (so that each ships what the other
// wrote last), and two such runs at once, mirroring, where the file system
// has unnamed temporary files and where it has not: every sync applies.
// The other's rename over a name after its own is no failure; neither's
// manifest tells of the other's temporary files, so neither walk trips over
// them nor does either source have them deleted.
TEST_F(SyncBothRoles, TwoRunsOfSyncsOntoOneDestinationAllApply) {
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 400; ++i) {
      const std::string rel = "src" + std::to_string(k) + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i);
      put(rel, std::string(3000, k == 0 ? 'a' : 'b'));
      const timespec times[2] = {{1'600'000'000 + k, 0}, {1'600'000'000 + k, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
    }
  }
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::optional<fs::ScopedNoTmpfile> named;
    if (!unnamed) named.emplace();
    put("dst/extra.txt", "extraneous");
    // One run: its syncs one after another; the destinations that failed, as
    // "{sync id}: {message}". (A source is stopped once its destination has
    // ended, which it may not yet know.)
    const auto run = [&](int k) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> failed;
      for (int round = 0; round < 10; ++round) {
        const std::string id = std::string(unnamed ? "u" : "n") + std::to_string(k) + "-" + std::to_string(round);
        auto dest = sync_request(SyncRoleV1::Dest, "dst");
        auto source = sync_request(SyncRoleV1::Source, "src" + std::to_string(k));
        for (auto* side : {&dest, &source}) {
          side->sync_id = id;
          side->manifest_url = "/legs/" + id + "-manifest";
          side->bundle_url = "/legs/" + id + "-bundle";
          side->delete_extraneous = true;
        }
        auto [d, s] = co_await side_by_side(dest, source, {}, true);
        if (!d) failed.push_back(id + ": " + d.error().message());
      }
      co_return failed;
    };
    auto both = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto runs = rt::serialized(run(0) && run(1));
      auto [a, b] = co_await std::move(runs);
      a.insert(a.end(), b.begin(), b.end());
      co_return a;
    };
    EXPECT_EQ(sync_runtime().block_on(both()), std::vector<std::string>{});
    const std::string f17 = slurp("dst/d1/f17");
    EXPECT_TRUE(f17 == std::string(3000, 'a') || f17 == std::string(3000, 'b'));
    EXPECT_FALSE(sfs::exists(at("dst/extra.txt")));
    EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
  }
}

TEST_F(SyncBothRoles, SingleFileLandsInsideAnExistingDirectory) {
  put("report.txt", "r");
  sfs::create_directories(at("inbox"));
  auto [d, s] = sync(sync_request(SyncRoleV1::Dest, "inbox"), sync_request(SyncRoleV1::Source, "report.txt"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(std::get<SyncApplied>(*d).counts.files_changed, 1u);
  EXPECT_EQ(slurp("inbox/report.txt"), "r");
}

TEST_F(SyncBothRoles, FailuresOfEitherSide) {
  put("src/a.txt", "12345");
  struct Case {
    const char* name;
    std::function<void(TransferSyncInputV1&, TransferSyncInputV1&)> change;
    std::string dest_error;    // empty: the destination is not looked at
    std::string source_error;  // empty: the source is not looked at
  };
  const Case cases[] = {
      {"source missing",
       [](auto&, auto& s) { s.local_path = "nope"; },
       "",
       "Source path not found: " + at("nope")},
      {"over the upload cap",
       [](auto&, auto& s) { s.max_bytes = 4; },
       "",
       "Sync bundle 5 bytes exceeds upload cap of 4 bytes"},
      {"refused upload",
       [](auto& d, auto& s) {
         s.bundle_url = "/refuse/413";
         d.bundle_url = "/legs/never";
       },
       "",
       "Upload failed with status 413 Payload Too Large: too big"},
      // Its reads fail (nothing is mapped at address 0), and the bundle
      // cannot be finished: the upload is cut off, never ended as if whole.
      {"a source that cannot be archived",
       [](auto&, auto& s) { s.local_path = "/proc/self/mem"; },
       "",
       "Failed to build tar archive: Input/output error (os error 5)"},
      {"leg with a query",
       [](auto& d, auto&) { d.manifest_url = "/legs/manifest?x=1"; },
       "Rejected transfer URL '/legs/manifest?x=1': query component not allowed",
       ""},
  };
  for (const auto& c : cases) {
    auto dest = sync_request(SyncRoleV1::Dest, "dst");
    auto source = sync_request(SyncRoleV1::Source, "src");
    c.change(dest, source);
    if (c.dest_error.empty()) {
      // Only the source runs; the destination's legs are answered by hand.
      const Url base = *Url::parse(joiner_.base());
      ASSERT_TRUE(sync_runtime().block_on(
          upload_bytes(joiner_.base() + "/legs/manifest", "mt", "i", "", "x", sync_client())))
          << c.name;
      auto s = sync_runtime().block_on(run_sync(base, source, root_, {}, std::nullopt, sync_client()));
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.source_error) << c.name;
    } else {
      const Url base = *Url::parse(joiner_.base());
      auto d = sync_runtime().block_on(run_sync(base, dest, root_, {}, std::nullopt, sync_client()));
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), c.dest_error) << c.name;
    }
    EXPECT_FALSE(sfs::exists(at("dst"))) << c.name;
  }
  for (const auto& r : joiner_.requests()) EXPECT_NE(r.target, "/legs/bundle") << "a whole bundle arrived";
}

// Whatever is left at the name of this sync's bundle (by a download killed
// half way where the file system could not keep it unnamed, or planted) is
// removed as a name, never followed, and the sync goes through. A directory
// there stays: where the bundle needs no name it is left aside, elsewhere
// the exclusive create refuses it, naming it.
TEST_F(SyncBothRoles, WhatIsLeftAtTheBundleNameIsRemovedNotFollowed) {
  put("src/a.txt", "alpha");
  put("outside/victim.txt", "keep");
  const std::string temp = at(bundle_temp_name(at("dst"), "s1"));
  const bool unnamed = Fd(::open(root_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)).valid();
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool directory;
  };
  const Case cases[] = {
      {"a bundle of a killed download", [&] { put(temp.substr(root_.size() + 1), "an earlier bundle"); }, false},
      {"a link to a file outside", [&] { sfs::create_symlink(at("outside/victim.txt"), temp); }, false},
      {"a dangling link", [&] { sfs::create_symlink(at("outside/new.txt"), temp); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0644), 0); }, false},
      {"a directory", [&] { put(temp.substr(root_.size() + 1) + "/inside", "x"); }, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(at("dst"));
    c.plant();
    auto dest = sync_request(SyncRoleV1::Dest, "dst");
    auto source = sync_request(SyncRoleV1::Source, "src");
    for (auto* side : {&dest, &source}) {
      side->manifest_url = "/legs/manifest-" + std::to_string(round);
      side->bundle_url = "/legs/bundle-" + std::to_string(round);
    }
    ++round;
    auto [d, s] = sync(dest, source);
    EXPECT_EQ(slurp("outside/victim.txt"), "keep");
    EXPECT_FALSE(sfs::exists(at("outside/new.txt")));
    if (!c.directory) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(slurp("dst/a.txt"), "alpha");
      EXPECT_FALSE(sfs::exists(sfs::symlink_status(temp)));
      continue;
    }
    if (unnamed) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(slurp("dst/a.txt"), "alpha");
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), "Failed to create '" + temp + "': File exists (os error 17)");
      EXPECT_EQ(operation_error(d.error()).code, ops::ErrorCode::IoError);
      EXPECT_FALSE(sfs::exists(at("dst/a.txt")));
    }
    EXPECT_EQ(slurp(temp.substr(root_.size() + 1) + "/inside"), "x");
    sfs::remove_all(temp);
  }
}

// A destination named as the directory itself (the workdir as ".", or a
// path ending in "/") keeps its bundle inside that directory: the one above
// it, which the program may have no right to write (a workdir under "/"; here
// an immutable directory, as even root may not write there), is never
// needed.
TEST_F(SyncBothRoles, ADestinationNamedAsItsDirectoryNeedsNoRoomAbove) {
  put("src/a.txt", "alpha");
  sfs::create_directories(at("locked/w"));
  const Fd locked(::open(at("locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(locked.valid());
  int flags = 0;
  if (::ioctl(locked.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags on this file system";
  const int unlocked = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(locked.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot make a directory immutable here";
  struct Unlock {
    int fd;
    int flags;
    ~Unlock() { ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
  } unlock{locked.get(), unlocked};
  int round = 0;
  for (const std::string& dest_path : {std::string("locked/w/."), std::string("locked/w/"), at("locked/w") + "/."}) {
    SCOPED_TRACE(dest_path);
    sfs::remove(at("locked/w/a.txt"));
    auto dest = sync_request(SyncRoleV1::Dest, dest_path);
    auto source = sync_request(SyncRoleV1::Source, "src");
    for (auto* side : {&dest, &source}) {
      side->manifest_url = "/legs/own-dir-manifest-" + std::to_string(round);
      side->bundle_url = "/legs/own-dir-bundle-" + std::to_string(round);
    }
    ++round;
    auto [d, s] = sync(dest, source, {}, true);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(slurp("locked/w/a.txt"), "alpha");
    EXPECT_EQ(zorv::testing::temporaries(at("locked")), std::vector<std::string>{});
  }
}

// The bundle's name is one of a few dozen bytes, whatever the destination's
// name and the sync id: a destination whose name is as long as a file's may
// be is synced, a file and a tree alike, and so is one whose id holds what
// no file name may.
TEST_F(SyncBothRoles, ALongestDestinationNameIsSynced) {
  const std::string longest(255, 'L');
  put("src/a.txt", "alpha");
  put("one.txt", "one");
  struct Case {
    std::string source;
    std::string sync_id;
    std::string landed;  // what the destination then holds
  };
  const Case cases[] = {
      {"src", "s1", longest + "/a.txt"},
      {"one.txt", "../" + std::string(300, 'i') + "/", longest},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    sfs::remove_all(at(longest));
    auto dest = sync_request(SyncRoleV1::Dest, longest);
    auto source = sync_request(SyncRoleV1::Source, c.source);
    for (auto* side : {&dest, &source}) {
      side->sync_id = c.sync_id;
      side->manifest_url = "/legs/long-manifest-" + std::to_string(round);
      side->bundle_url = "/legs/long-bundle-" + std::to_string(round);
    }
    ++round;
    auto [d, s] = sync(dest, source, {}, true);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(std::get<SyncApplied>(*d).counts.files_changed, 1u);
    EXPECT_EQ(slurp(c.landed), c.source == "src" ? "alpha" : "one");
    EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
  }
}

// A destination killed while it applied leaves, where the file system
// cannot keep them unnamed, its whole bundle and the temporary file of the
// member it was writing. A retry of the same sync removes both and applies,
// and the manifest it sends never lists them. Another sync's temporary file
// is not its to remove.
TEST_F(SyncBothRoles, ARetryAfterAKilledApplyClearsItsLeftovers) {
  put("src/top.txt", "top");
  put("src/sub/a.txt", "alpha");
  const std::string mine = member_temp_prefix("s1") + "Ab12Cd";
  const std::string other = member_temp_prefix("another") + "Ab12Cd";
  put("dst/sub/" + mine, "half a member");
  put(mine, "half a single file");  // beside a single-file destination
  put("dst/" + other, "another sync's");
  const std::string bundle = bundle_temp_name(at("dst"), "s1");
  put(bundle, "the whole bundle");
  auto dest = sync_request(SyncRoleV1::Dest, "dst");
  auto source = sync_request(SyncRoleV1::Source, "src");
  auto [d, s] = sync(dest, source);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(std::get<SyncApplied>(*d).counts.files_changed, 2u);
  EXPECT_EQ(slurp("dst/sub/a.txt"), "alpha");
  EXPECT_FALSE(sfs::exists(at("dst/sub/" + mine)));
  EXPECT_FALSE(sfs::exists(at(bundle)));
  // Only a single-file destination looks beside itself.
  EXPECT_TRUE(sfs::exists(at(mine)));

  auto single_dest = sync_request(SyncRoleV1::Dest, "one.txt");
  auto single_source = sync_request(SyncRoleV1::Source, "src/top.txt");
  for (auto* side : {&single_dest, &single_source}) {
    side->manifest_url = "/legs/manifest-single";
    side->bundle_url = "/legs/bundle-single";
  }
  auto [d1, s1] = sync(single_dest, single_source);
  ASSERT_TRUE(d1.ok()) << d1.error().message();
  EXPECT_EQ(slurp("one.txt"), "top");
  EXPECT_FALSE(sfs::exists(at(mine)));
  EXPECT_EQ(slurp("dst/" + other), "another sync's");
  EXPECT_EQ(zorv::testing::temporaries(at("dst")), std::vector<std::string>{at("dst/" + other)});
}

// Excludes that match hidden names keep a killed apply's temporary file out
// of the manifest, and so out of the walk that clears leftovers: the retry
// clears it when it writes into that directory again.
TEST_F(SyncBothRoles, AnExcludedLeftoverIsClearedWhereTheRetryWrites) {
  put("src/sub/a.txt", "alpha");
  const std::string mine = member_temp_prefix("s1") + "Ab12Cd";
  const std::string other = member_temp_prefix("another") + "Ab12Cd";
  put("dst/sub/a.txt", "old");
  put("dst/sub/" + mine, "half a member");
  put("dst/sub/" + other, "another sync's");
  auto dest = sync_request(SyncRoleV1::Dest, "dst");
  auto source = sync_request(SyncRoleV1::Source, "src");
  dest.exclude = source.exclude = {".*"};
  auto [d, s] = sync(dest, source);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(slurp("dst/sub/a.txt"), "alpha");
  EXPECT_EQ(zorv::testing::temporaries(at("dst")), std::vector<std::string>{at("dst/sub/" + other)});
}

// A directory of the destination is exchanged with a link to a directory
// outside all the while syncs run into it, with mirroring: the manifest
// walk, the apply and the deletions never enter the link, and no temporary
// file is left anywhere.
TEST_F(SyncBothRoles, ADestinationDirectorySwappedForALinkNeverLeadsOutside) {
  put("src/sub/a.txt", "from the source");
  put("src/sub/b.txt", "from the source");
  put("src/top.txt", "from the source");
  put("dst/sub/a.txt", "stale");
  for (const char* name : {"a.txt", "b.txt", "extra.txt"}) put(std::string("outside/") + name, "outside");
  const std::string before = zorv::testing::snapshot(at("outside"));
  uint64_t flips = 0;
  int ok = 0;
  {
    zorv::testing::Flipper flipper(at("dst/sub"), at("outside"));
    zorv::testing::for_a_while(
        60, std::chrono::milliseconds(9000),
        [&](int i) {
          flipper.relink();
          // Extraneous in the real directory, whichever name it stands at
          // (a sync may have deleted and remade it), and by the same name
          // outside.
          for (const char* name : {"dst/sub", "dst/sub.alt"}) {
            Fd real(::open(at(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (real.valid()) Fd(::openat(real.get(), "extra.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
          }
          auto dest = sync_request(SyncRoleV1::Dest, "dst");
          auto source = sync_request(SyncRoleV1::Source, "src");
          for (auto* side : {&dest, &source}) {
            side->delete_extraneous = true;
            side->manifest_url = "/legs/m" + std::to_string(i);
            side->bundle_url = "/legs/b" + std::to_string(i);
          }
          auto [d, s] = sync(dest, source, {}, true);
          ok += d.ok();
        },
        [&] { return flipper.flips() > 0 && ok > 0; });
    flips = flipper.flips();
  }
  EXPECT_GT(flips, 0u);
  // Some went all the way through the apply and its deletions.
  EXPECT_GT(ok, 0);
  EXPECT_EQ(zorv::testing::snapshot(at("outside")), before);
  EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
}

TEST(SyncErrorCodes, EveryTransferErrorMapsToItsCode) {
  using E = TransferError;
  const auto io = fs::IoError::from_errno(ENOENT);
  const struct {
    TransferError err;
    ops::ErrorCode code;
  } cases[] = {
      {E::OpenFailed{"p", io}, ops::ErrorCode::IoError},
      {E::CreateFailed{"p", io}, ops::ErrorCode::IoError},
      {E::CreateDirsFailed{"p", io}, ops::ErrorCode::IoError},
      {E::WriteFailed{"p", io}, ops::ErrorCode::IoError},
      {E::WalkFailed{"p", io}, ops::ErrorCode::IoError},
      {E::BundleTruncated{"d"}, ops::ErrorCode::IoError},
      {E::TarBuild{io}, ops::ErrorCode::IoError},
      {E::TarExtract{io}, ops::ErrorCode::IoError},
      {E::TaskPanicked{"t"}, ops::ErrorCode::InternalError},
      {E::Cancelled{}, ops::ErrorCode::Cancelled},
      {E::CancelledDuringApply{}, ops::ErrorCode::Cancelled},
      {E::BundleTooLarge{2, 1}, ops::ErrorCode::UploadError},
      {E::HttpStatus{"Upload", 413, ""}, ops::ErrorCode::UploadError},
      {E::HttpStatus{"Download", 404, ""}, ops::ErrorCode::DownloadError},
      {E::InvalidUrl{"u", "r"}, ops::ErrorCode::DownloadError},
      {E::InvalidHeader{}, ops::ErrorCode::DownloadError},
      {E::Http{http::Error{"x"}}, ops::ErrorCode::DownloadError},
      {E::DownloadTooLarge{1, 2}, ops::ErrorCode::DownloadError},
      {E::ManifestParse{"m"}, ops::ErrorCode::DownloadError},
      {E::MissingMeta{}, ops::ErrorCode::DownloadError},
  };
  for (const auto& c : cases) {
    const auto e = operation_error(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.message();
    EXPECT_EQ(e.message, c.err.message());
  }
}

}  // namespace
}  // namespace zorv::transfer::sync_test
