#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <tuple>

#include "../containment_support.hpp"
#include "../fs_ops_support.hpp"
#include "test_http_server.hpp"
#include "transfer_support.hpp"
#include "transfer/blob.hpp"
#include "transfer/fs_store.hpp"
#include "transfer/legs.hpp"
#include "transfer/place.hpp"

namespace zorv::transfer {
namespace {

using httptest::ReceivedRequest;
using httptest::Reply;
using httptest::TestHttpServer;

using legtest::client;
using legtest::run;

class TransferPlaceTest : public zorv::testing::ScratchDir {
 protected:
  std::vector<std::string> entries(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(at(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TransferPlaceTest, FinalPathIsTheDestinationOrTheNameInsideADirectory) {
  dir("d");
  put("f.txt", "x");
  std::filesystem::create_symlink(at("d"), at("to-d"));
  // The longest name a file may have here: its temporary file must still
  // have one.
  const std::string longest(255, 'L');
  struct Case {
    std::string dest;
    std::string name;
    std::string expected;
    std::string temp_dir;  // where the temporary file is made
  };
  const Case cases[] = {
      {at("d"), "../up/x.csv", at("d") + "/x.csv", "d"},
      {at("d") + "/", "a\\b.txt", at("d") + "/b.txt", "d"},
      {at("d"), "..", at("d") + "/file", "d"},
      {at("to-d"), "n", at("to-d") + "/n", "to-d"},
      {at("f.txt"), "n", at("f.txt"), ""},
      {at("missing/deep/r.txt"), "n", at("missing/deep/r.txt"), "missing/deep"},
      {at(longest), longest, at(longest), ""},
      {at("d"), longest, at("d/" + longest), "d"},
      // A missing directory named with a final "/" is the target itself,
      // renamed to by its whole path (which fails), never made.
      {at("newdir/"), "n", at("newdir/"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.substr(root_.size()) + " " + c.name.substr(0, 20));
    auto spot = prepare_place(c.dest, c.name);
    ASSERT_TRUE(spot.ok()) << spot.error().message();
    EXPECT_EQ(spot->final_path, c.expected);
    // The temporary file is made beside the final path: unnamed, or where
    // the file system cannot keep it so, under a short name.
    const std::string where = c.temp_dir.empty() ? root_ : at(c.temp_dir);
    const std::string shown =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(spot->temp.fd())).string();
    EXPECT_EQ(shown.substr(0, shown.rfind('/')), std::filesystem::canonical(where).string()) << shown;
    if (!spot->temp.name().empty()) { EXPECT_TRUE(RE2::FullMatch(spot->temp.name(), R"(\.tmp[A-Za-z0-9]{6})")); }
    spot->temp.discard();
    EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
  }
  EXPECT_FALSE(std::filesystem::exists(at("newdir")));
}

// The directory a store makes for its file is replaced by a link to a
// directory outside the moment it appears: the temporary file and the
// final rename stay in the directory the store made, or the store fails.
TEST_F(TransferPlaceTest, ADirectoryItMakesIsNeverLookedUpAgain) {
  dir("tree");
  put("outside/x.bin", "outside");
  const std::string before = zorv::testing::snapshot(at("outside"));
  zorv::testing::Hijacker hijacker(at("tree/a"), at("outside"));
  zorv::testing::for_a_while(
      100, std::chrono::milliseconds(4500),
      [&](int) {
        hijacker.arm();
        if (auto spot = prepare_place(at("tree/a/b/x.bin"), "x.bin")) {
          (void)!::write(spot->temp.fd(), "stored", 6);
          (void)spot->temp.rename_to(spot->dir, spot->final_name);
        }
        hijacker.disarm();
        for (const auto& e : std::filesystem::directory_iterator(at("tree"))) std::filesystem::remove_all(e.path());
      },
      [&] { return hijacker.taken() > 0; });
  EXPECT_GT(hijacker.taken(), 0u);
  EXPECT_EQ(zorv::testing::snapshot(at("outside")), before);
  EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
}

// A destination that is another user's link in a directory anyone writes
// in, with the sticky bit (as /tmp), is neither followed nor replaced; the
// user's own link there is followed.
TEST_F(TransferPlaceTest, AnotherUsersLinkInAStickyDirectoryIsNotTheWayIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  dir("tmp", 01777);
  dir("home");
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "their link" : "the user's own link");
    const std::string link = at(theirs ? "tmp/theirs" : "tmp/own");
    ASSERT_EQ(::symlink(at("home").c_str(), link.c_str()), 0);
    if (theirs) { ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0); }
    if (theirs) {
      // Named with a final "/" as well, which leads where the link leads.
      for (const std::string& dest : {link, link + "/"}) {
        auto spot = prepare_place(dest, "x.bin");
        ASSERT_FALSE(spot.ok());
        EXPECT_EQ(spot.error().message(), "Failed to create '" + dest +
                                              "': Permission denied: the symbolic link \"" + link +
                                              "\" in a sticky world-writable directory belongs to another user and "
                                              "is not followed");
      }
    } else {
      auto spot = prepare_place(link, "x.bin");
      ASSERT_TRUE(spot.ok()) << spot.error().message();
      EXPECT_EQ(spot->final_path, link + "/x.bin");
      ASSERT_TRUE(spot->temp.rename_to(spot->dir, spot->final_name).ok());
    }
  }
  EXPECT_EQ(entries("home"), std::vector<std::string>{"x.bin"});
  EXPECT_TRUE(std::filesystem::is_symlink(at("tmp/theirs")));
}

TEST(FsStoreErrors, LocalFailuresAreIoErrorsAFailedTaskInternalTheRestDownloadErrors) {
  using E = TransferError;
  const fs::IoError err = fs::IoError::from_errno(EACCES);
  const ops::OperationError cancelled = fs::store::operation_error(E::Cancelled{});
  EXPECT_EQ(cancelled, (ops::OperationError{ops::ErrorCode::Cancelled,
                                            "fs.store was cancelled while it was running; nothing was stored"}));
  const std::pair<TransferError, ops::ErrorCode> cases[] = {
      {E::CreateFailed{"/p", err}, ops::ErrorCode::IoError},
      {E::CreateDirsFailed{"/p", err}, ops::ErrorCode::IoError},
      {E::WriteFailed{"/p", err}, ops::ErrorCode::IoError},
      {E::OpenFailed{"/p", err}, ops::ErrorCode::DownloadError},
      {E::InvalidUrl{"/x?", "query component not allowed"}, ops::ErrorCode::DownloadError},
      {E::InvalidHeader{}, ops::ErrorCode::DownloadError},
      {E::Http{http::Error{"boom"}}, ops::ErrorCode::DownloadError},
      {E::HttpStatus{"Download", 404, "gone"}, ops::ErrorCode::DownloadError},
      {E::DownloadTooLarge{1, 2}, ops::ErrorCode::DownloadError},
      // A task of the pool that could not run, or threw: no file's fault.
      {E::TaskPanicked{"task 3 could not start a thread: Resource temporarily unavailable (os error 11)"},
       ops::ErrorCode::InternalError},
  };
  for (const auto& [error, code] : cases) {
    const ops::OperationError op = fs::store::operation_error(error);
    EXPECT_EQ(op.code, code) << error.message();
    EXPECT_EQ(op.message, error.message());
  }
}

TEST(FsStore, NeedsTheGatewayBaseUrlAndDeclaresItsShape) {
  auto ctx = fs::testing::context("/tmp");
  auto out = run(fs::FsStoreOperation::run(fs::FsStoreInputV1{"/d", "t", "i", "x", "n"}, ctx));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), (ops::OperationError{ops::ErrorCode::DownloadError, "no gateway base URL on this transport"}));

  auto op = fs::make_fs_store_operation();
  EXPECT_EQ(op->name(), "fs.store");
  EXPECT_TRUE(op->needs_gateway_http());
  const auto schema = op->schema();
  EXPECT_EQ(schema.input.at("required"),
            nlohmann::json({"download_url", "download_token", "instance_id", "dest_path", "name"}));
  EXPECT_EQ(fs::testing::variant_shapes(schema.result),
            std::vector<std::string>{"written [FsStoreWrittenV1]: variant path bytes"});
}

// A cancel of the invocation changes nothing of a store's outcome; the
// host's own stop at its exit ends a stalled download and leaves nothing.
TEST_F(TransferPlaceTest, OnlyTheHostsStopEndsAStore) {
  TestHttpServer server{[](const ReceivedRequest& r) {
    if (r.target == "/stalled") return Reply{.body = std::string(64 * 1024, 'S'), .announced = 1 << 20};
    return Reply{.body = "stored " + r.target};
  }};
  auto ctx = fs::testing::context(root_);
  ctx.gateway = *Url::parse(server.url(""));
  ctx.cancel.cancel();
  auto out = run(fs::FsStoreOperation::run(fs::FsStoreInputV1{"/whole", "t", "i", "got.bin", "n"}, ctx));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(slurp("got.bin"), "stored /whole");

  auto storing = std::async(std::launch::async, [&] {
    return run(fs::FsStoreOperation::run(fs::FsStoreInputV1{"/stalled", "t", "i", "stalled.bin", "n"}, ctx));
  });
  ASSERT_TRUE(legtest::download_under_way(root_));
  ctx.stop.cancel();
  ASSERT_EQ(storing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto stopped = storing.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), fs::store::operation_error(TransferError::Cancelled{}));
  EXPECT_EQ(entries(""), std::vector<std::string>{"got.bin"});
  EXPECT_TRUE(legtest::no_open_files_in(root_));
}

class FetchBlobTest : public TransferPlaceTest {
 protected:
  Result<uint64_t, TransferError> fetch(std::string blob_id, std::string dest, std::string name = "n.bin") {
    const Url base = *Url::parse(server_.url(""));
    return run(fetch_blob(base, "b-tok", std::move(blob_id), std::move(dest), std::move(name), root_, std::nullopt,
                          cancel_, client()));
  }

  TestHttpServer server_{[](const ReceivedRequest& r) {
    if (r.target == "/api/blobs/big") return Reply{.body = std::string(64, 'B')};
    // Half of it comes, and then nothing more.
    if (r.target == "/api/blobs/stalled") return Reply{.body = std::string(64 * 1024, 'S'), .announced = 1 << 20};
    return Reply{.body = "blob " + r.target};
  }};
  rt::CancellationToken cancel_;
};

TEST_F(FetchBlobTest, ReplacesALinkAtTheFinalPathInsteadOfWritingThroughIt) {
  const std::string outside = put("outside/secret.txt", "keep me");
  std::filesystem::create_symlink(outside, at("link.bin"));
  zorv::testing::LogCapture logs(zorv::testing::LogCapture::Show::kNoLevel);
  auto got = fetch("b1", "link.bin");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 18u);
  EXPECT_EQ(slurp("outside/secret.txt"), "keep me");
  EXPECT_FALSE(S_ISLNK(lstat_of("link.bin").st_mode));
  EXPECT_EQ(slurp("link.bin"), "blob /api/blobs/b1");
  EXPECT_EQ(entries(""), (std::vector<std::string>{"link.bin", "outside"}));
  EXPECT_EQ(logs.lines, std::vector<std::string>{"zorv_toolbox_ops::transfer Blob fetch wrote 18 bytes to " + at("link.bin")});

  const ReceivedRequest seen = server_.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Bearer b-tok");
  EXPECT_EQ(seen.header("fly-force-instance-id"), std::nullopt);

  // Private while it fills, the file still lands with a new file's mode.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    const mode_t before = ::umask(mask);
    auto again = fetch("b1", "moded.bin");
    ::umask(before);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(lstat_of("moded.bin").st_mode & 07777, 0666 & ~mask);
  }
}

// The whole download, as fs.store does it too: a directory it makes is
// replaced by a link to a directory outside the moment it appears, and the
// blob still lands in the directory that was made (or the fetch fails).
TEST_F(FetchBlobTest, ADirectoryItMakesIsNeverLookedUpAgain) {
  dir("tree");
  put("outside/x.bin", "outside");
  const std::string before = zorv::testing::snapshot(at("outside"));
  zorv::testing::Hijacker hijacker(at("tree/a"), at("outside"));
  int landed = 0;
  zorv::testing::for_a_while(
      60, std::chrono::milliseconds(6000),
      [&](int) {
        hijacker.arm();
        landed += fetch("b1", at("tree/a/b/x.bin")).ok();
        hijacker.disarm();
        for (const auto& e : std::filesystem::directory_iterator(at("tree"))) std::filesystem::remove_all(e.path());
      },
      [&] { return hijacker.taken() > 0 && landed > 0; });
  EXPECT_GT(hijacker.taken(), 0u);
  EXPECT_GT(landed, 0);
  EXPECT_EQ(zorv::testing::snapshot(at("outside")), before);
  EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
}

TEST_F(FetchBlobTest, AFailedDownloadKeepsTheOldFileAndLeavesNoPartialOne) {
  put("n.bin", "previous");
  ::setenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES", "16", 1);
  auto got = fetch("big", "");
  ::unsetenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<TransferError::DownloadTooLarge>()) << got.error().message();
  EXPECT_EQ(slurp("n.bin"), "previous");
  EXPECT_EQ(entries(""), std::vector<std::string>{"n.bin"});

  // Refused before anything is sent.
  const size_t before = server_.requests().size();
  auto query = fetch("a?b", "");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().message(), "Rejected transfer URL '/api/blobs/a?b': query component not allowed");
  auto bad_token =
      run(fetch_blob(*Url::parse(server_.url("")), "t\r\n", "b1", "x", "n", root_, std::nullopt, {}, client()));
  ASSERT_FALSE(bad_token.ok());
  EXPECT_TRUE(bad_token.error().is<TransferError::InvalidHeader>());
  EXPECT_EQ(server_.requests().size(), before);
}

// Where the parent is found as every file operation finds it: a missing
// directory named with a final "/" is not made, and the fetch fails alike
// each time; names as long as a file's may be can be fetched.
TEST_F(FetchBlobTest, LongNamesLandAndAMissingDirectoryWithAFinalSlashFailsAlikeEachTime) {
  dir("d");
  const std::string longest(255, 'L');
  struct Case {
    std::string dest;
    std::string name;
    std::string outcome;  // the path it lands at, or the error
  };
  const Case cases[] = {
      {longest, "n", at(longest)},
      {"d", longest, at("d/" + longest)},
      {"newdir/", "n", "Failed to write to '" + at("newdir/") + "': Not a directory (os error 20)"},
      {"a/b/", "n", "Failed to write to '" + at("a/b/") + "': Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.substr(0, 20) + " " + c.name.substr(0, 20));
    for (int round = 0; round < 2; ++round) {
      auto got = fetch("b1", c.dest, c.name);
      if (got.ok()) {
        EXPECT_EQ(slurp(c.outcome.substr(root_.size() + 1)), "blob /api/blobs/b1");
      } else {
        EXPECT_EQ(got.error().message(), c.outcome);
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(at("newdir")));
  EXPECT_FALSE(std::filesystem::exists(at("a/b")));
  EXPECT_EQ(zorv::testing::temporaries(root_), std::vector<std::string>{});
}

// The program cancels a fetch at its exit: a download that stalled half
// way ends at once, and its temporary file goes with it.
TEST_F(FetchBlobTest, ACancelEndsAStalledDownloadAndLeavesNothing) {
  auto fetching = std::async(std::launch::async, [this] { return fetch("stalled", "got.bin"); });
  ASSERT_TRUE(legtest::download_under_way(root_));
  cancel_.cancel();
  ASSERT_EQ(fetching.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = fetching.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "blob fetch was cancelled");
  EXPECT_EQ(entries(""), std::vector<std::string>{});
  EXPECT_TRUE(legtest::no_open_files_in(root_));

  // Fired before the request: nothing is sent.
  const size_t before = server_.requests().size();
  auto again = fetch("b1", "got.bin");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "blob fetch was cancelled");
  EXPECT_EQ(server_.requests().size(), before);
}

// Each step of putting a download in place runs on the blocking pool: the
// making of the temporary file, each write, and the close and rename. A
// step that cannot run (no thread to be had) fails the store and the blob
// fetch as that task's failure, which blames no file (fs.store answers it
// as an internal error); the file is not stored and nothing is left.
TEST_F(FetchBlobTest, AStepThatCannotRunIsTheTasksFailureAndLeavesNothing) {
  const auto store = [&]() -> std::string {
    auto ctx = fs::testing::context(root_);
    ctx.gateway = *Url::parse(server_.url(""));
    auto out = run(fs::FsStoreOperation::run(fs::FsStoreInputV1{"/api/blobs/b1", "t", "i", "got.bin", "n"}, ctx));
    if (!out) return std::string(ops::wire_name(out.error().code)) + ": " + out.error().message;
    return "";
  };
  const auto blob = [&]() -> std::string {
    auto got = fetch("b1", "got.bin");
    return got.ok() ? "" : got.error().message();
  };
  const std::tuple<std::string, std::function<std::string()>, std::string> callers[] = {
      {"fs.store", store, "internal_error: Background task panicked: "},
      {"blob fetch", blob, "Background task panicked: "},
  };
  for (const auto& [caller, attempt, refused] : callers) {
    SCOPED_TRACE(caller);
    size_t ran = 0;  // tasks the pool runs before it refuses
    for (;; ++ran) {
      SCOPED_TRACE(std::to_string(ran) + " tasks run");
      ASSERT_LT(ran, 10u) << "never stored";
      std::string failure;
      {
        zorv::testing::NoPoolThreads no_threads(ran);
        failure = attempt();
      }
      EXPECT_TRUE(legtest::no_open_files_in(root_));
      if (failure.empty()) break;
      EXPECT_TRUE(zorv::testing::names_no_thread(failure, refused)) << failure;
      EXPECT_EQ(entries(""), std::vector<std::string>{});
    }
    // The temporary file made, the body written, then the close and rename.
    EXPECT_GE(ran, 3u);
    EXPECT_EQ(slurp("got.bin"), "blob /api/blobs/b1");
    std::filesystem::remove(at("got.bin"));
  }
}

}  // namespace
}  // namespace zorv::transfer
