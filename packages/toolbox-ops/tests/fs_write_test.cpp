// fs.write: the freshness precondition, replacing and appending, and the
// failures with their messages.
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "fs/copy.hpp"
#include "fs/write.hpp"
#include "fs_ops_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using testing::FsOpsTest;
using testing::kNoUnprivilegedUser;

class FsWrite : public FsOpsTest {
 protected:
  std::string write(json input) const { return run<FsWriteOperation>(input); }
  json written(const std::string& rel, uint64_t bytes, uint64_t lines) const {
    return {{"variant", "written"}, {"path", at(rel)}, {"bytes", bytes}, {"lines", lines}, {"read_token", token(rel)}};
  }
  // A `written` answer, checked against the file as it is after the write.
  ::testing::AssertionResult is_written(const std::string& out, const std::string& rel, uint64_t bytes,
                                        uint64_t lines) const {
    const std::string expected = written(rel, bytes, lines).dump();
    if (out == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << out << "\n    expected " << expected;
  }
  json stale(const std::string& rel) const { return {{"variant", "stale_read"}, {"current_token", token(rel)}}; }
};

TEST(FsWriteLines, CountsLineFeedsAndAnUnterminatedLastLine) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0},     {"a", 1},   {"a\n", 1},  {"a\nb", 2},   {"a\nb\n", 2},     {"\n", 1},
      {"\n\n", 2}, {"a\r", 1}, {"\r\n", 1}, {"a\r\nb", 2}, {"a\r\nb\r\n", 2}, {"\r", 1},
  };
  for (const auto& [content, lines] : cases) EXPECT_EQ(count_lines(content), lines) << json(content).dump();
}

TEST_F(FsWrite, CreatesAMissingFileAndItsParentsWithoutAToken) {
  // A token for a file that does not exist is not compared.
  const json inputs[] = {
      {{"path", "a/b/new.txt"}, {"content", "one\ntwo"}},
      {{"path", "a/b/new.txt"}, {"content", "one\ntwo"}, {"expected_read_token", "1:2:3"}},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.dump());
    EXPECT_TRUE(is_written(write(input), "a/b/new.txt", 7, 2));
    EXPECT_EQ(slurp("a/b/new.txt"), "one\ntwo");
    EXPECT_EQ(mode_of("a/b/new.txt"), 0644u);  // 0666 less the umask
    EXPECT_EQ(mode_of("a/b"), 0755u);
    sfs::remove_all(at("a"));
  }
}

TEST_F(FsWrite, AnExistingFileNeedsItsCurrentTokenOrAnExplicitWaiver) {
  struct Case {
    const char* what;
    json extra;  // "CURRENT" stands for the file's token at the time of the write
    bool lands;
  };
  const Case cases[] = {
      {"no token, no waiver", json::object(), false},
      {"stale token, even with the waiver", {{"expected_read_token", "1:3:1"}, {"overwrite_unread", true}}, false},
      {"null token counts as none", {{"expected_read_token", nullptr}}, false},
      {"the waiver", {{"overwrite_unread", true}}, true},
      {"the current token", {{"expected_read_token", "CURRENT"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("f.txt", "old");
    json input = {{"path", "f.txt"}, {"content", "new\n"}};
    input.update(c.extra);
    if (input.value("expected_read_token", json()) == "CURRENT") input["expected_read_token"] = token("f.txt");
    const json expected_stale = stale("f.txt");
    const std::string out = write(input);
    if (c.lands) {
      EXPECT_TRUE(is_written(out, "f.txt", 4, 1));
      EXPECT_EQ(slurp("f.txt"), "new\n");
    } else {
      EXPECT_EQ(out, expected_stale.dump());
      EXPECT_EQ(slurp("f.txt"), "old");
    }
  }
}

TEST_F(FsWrite, TheTokenOfAWriteAllowsTheNextOneUntilTheFileChanges) {
  const std::string first = write({{"path", "f.txt"}, {"content", "1"}});
  const json tok = json::parse(first)["read_token"];
  ASSERT_TRUE(tok.is_string());

  const std::string second = write({{"path", "f.txt"}, {"content", "22"}, {"expected_read_token", tok}});
  EXPECT_TRUE(is_written(second, "f.txt", 2, 1));
  EXPECT_NE(json::parse(second)["read_token"], tok);  // a new inode even for the same size

  // The first token is stale now.
  EXPECT_EQ(write({{"path", "f.txt"}, {"content", "333"}, {"expected_read_token", tok}}), stale("f.txt").dump());
  EXPECT_EQ(slurp("f.txt"), "22");
}

TEST_F(FsWrite, ReplacesThroughASymbolicLinkAndKeepsTheLink) {
  dir("real");
  put("real/target.txt", "old", 0600);
  link("real/target.txt", "via");
  const json input = {{"path", "via"}, {"content", "new"}, {"expected_read_token", token("real/target.txt")}};
  EXPECT_TRUE(is_written(write(input), "via", 3, 1));
  EXPECT_TRUE(S_ISLNK(lstat_of("via").st_mode));
  EXPECT_EQ(slurp("real/target.txt"), "new");
  EXPECT_EQ(mode_of("real/target.txt"), 0600u);  // the old bits carry over
}

TEST_F(FsWrite, ADanglingLinkCountsAsAbsentAndTheWriteCreatesItsTarget) {
  link("made.txt", "dangling");
  EXPECT_TRUE(
      is_written(write({{"path", "dangling"}, {"content", "x"}, {"expected_read_token", "1:1:1"}}), "dangling", 1, 1));
  EXPECT_TRUE(S_ISLNK(lstat_of("dangling").st_mode));
  EXPECT_EQ(slurp("made.txt"), "x");
}

TEST_F(FsWrite, AppendsCountOnlyTheAppendedTextAndLeaveThePermissionBits) {
  EXPECT_TRUE(is_written(write({{"path", "log.txt"}, {"content", "a\n"}, {"append", true}}), "log.txt", 2, 1));
  EXPECT_EQ(mode_of("log.txt"), 0644u);
  ::chmod(at("log.txt").c_str(), 0600);

  // Appending to an existing file is guarded like a replacement.
  EXPECT_EQ(write({{"path", "log.txt"}, {"content", "b"}, {"append", true}}), stale("log.txt").dump());
  EXPECT_TRUE(
      is_written(write({{"path", "log.txt"}, {"content", "b\r\nc"}, {"append", true}, {"overwrite_unread", true}}),
                 "log.txt", 4, 2));
  EXPECT_EQ(slurp("log.txt"), "a\nb\r\nc");
  EXPECT_EQ(mode_of("log.txt"), 0600u);

  // Empty content only creates the file.
  EXPECT_TRUE(is_written(write({{"path", "empty.txt"}, {"content", ""}, {"append", true}}), "empty.txt", 0, 0));
  EXPECT_EQ(slurp("empty.txt"), "");
}

// With few descriptors left an append either lands whole or leaves
// nothing new behind: what it cannot have once the file is made does not
// refuse it.
TEST_F(FsWrite, AnAppendWithFewDescriptorsLeftLandsWholeOrMakesNothing) {
  if (zorv::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' type checks need descriptors of their own";
  bool landed = false;
  for (size_t left = 0; left <= 6; ++left) {
    SCOPED_TRACE(left);
    const std::string rel = "new" + std::to_string(left) + ".txt";
    std::string out;
    {
      const zorv::testing::DescriptorsTaken taken(left);
      out = write({{"path", rel}, {"content", "text\n"}, {"append", true}});
    }
    if (out.starts_with("io_error: ")) {
      EXPECT_FALSE(sfs::exists(at(rel))) << out;
    } else {
      EXPECT_TRUE(is_written(out, rel, 5, 1));
      EXPECT_EQ(slurp(rel), "text\n");
      landed = true;
    }
  }
  EXPECT_TRUE(landed) << "not even with six descriptors to spare";
}

// An append goes into a regular file only: nothing else at the name is
// opened for writing or written to, and a FIFO is refused at once rather
// than waited on, whether anyone reads it or not.
TEST_F(FsWrite, AppendingRefusesAnythingButARegularFile) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(at("read-pipe").c_str(), 0666), 0);
  const int reader = ::open(at("read-pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const bool device = ::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const std::string refused = ": not a regular file";
  const std::pair<std::string, std::string> cases[] = {
      {"pipe", refused}, {"read-pipe", refused}, {"null", device ? refused : ""}};
  for (const auto& [name, error] : cases) {
    if (error.empty()) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(write({{"path", name}, {"content", "hello\n"}, {"append", true}, {"overwrite_unread", true}}),
              "io_error: Failed to write " + at(name) + error);
  }
  char buf[16];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing reached the reader
  ::close(reader);
  if (!device) GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
}

// A replacement is a new file: it is given the old one's owner and group
// where the program may (as root), and loses its set-id bits where it may
// not, so no user gets a set-id file of the program's user.
TEST_F(FsWrite, AReplacementKeepsTheOwnerOrLosesTheSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  put("theirs", "old", 0644);
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(at("theirs").c_str(), 06775), 0);
  EXPECT_TRUE(is_written(write({{"path", "theirs"}, {"content", "new"}, {"expected_read_token", token("theirs")}}),
                         "theirs", 3, 1));
  struct stat st = lstat_of("theirs");
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 06775u);

  // Replaced by nobody in a directory anyone may write: the file becomes
  // nobody's, without the bits root's file had.
  dir("open", 0777);
  put("open/roots", "old", 0644);
  ASSERT_EQ(::chmod(at("open/roots").c_str(), 06777), 0);
  auto out = testing::as_nobody(
      [&] { return write({{"path", "open/roots"}, {"content", "new"}, {"overwrite_unread", true}}); });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  EXPECT_TRUE(is_written(*out, "open/roots", 3, 1));
  st = lstat_of("open/roots");
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The owner and mode carried over are those of the entry replaced, never
// of a file that a link swapped in at the name meanwhile leads to: else a
// user who may swap entries in the directory gets the content written with
// the owner and set-id bits of any file the link names.
TEST_F(FsWrite, ALinkSwappedInAtTheNameLendsNoModeOrOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's replacement carries another file's set-id bits";
  put("suid/prog", "binary", 0644);
  ASSERT_EQ(::chmod(at("suid/prog").c_str(), 04755), 0);
  const std::string content(4 << 20, 'c');
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    put("d/f", "plain", 0644);
    // The name goes back and forth between a link to the set-id file and a
    // plain file for as long as the write lasts: the temporary file has no
    // name to wait for.
    std::atomic<bool> done = false;
    std::thread swapper([&] {
      while (!done.load()) {
        sfs::create_symlink("../suid/prog", at("d/link"));
        sfs::rename(at("d/link"), at("d/f"));
        put("d/plain", "plain", 0644);
        sfs::rename(at("d/plain"), at("d/f"));
      }
    });
    const std::string out = write({{"path", "d/f"}, {"content", content}, {"overwrite_unread", true}});
    done = true;
    swapper.join();
    const struct stat st = lstat_of("d/f");
    EXPECT_FALSE(S_ISREG(st.st_mode) && (st.st_mode & 06000) != 0) << std::oct << st.st_mode << " " << out;
    sfs::remove(at("d/f"));
  }
}

// Two writes sent with the same token at once: one lands, the other is told
// its read is stale, in every round.
TEST_F(FsWrite, OfTwoWritesWithOneTokenExactlyOneLands) {
  put("f.txt", "start");
  for (int round = 0; round < 200; ++round) {
    const json t = token("f.txt");
    std::string outs[2];
    std::thread first([&] { outs[0] = write({{"path", "f.txt"}, {"content", 'A' + std::to_string(round)}, {"expected_read_token", t}}); });
    outs[1] = write({{"path", "f.txt"}, {"content", 'B' + std::to_string(round)}, {"expected_read_token", t}});
    first.join();
    const int landed = (outs[0].find(R"("variant":"written")") != std::string::npos) +
                       (outs[1].find(R"("variant":"written")") != std::string::npos);
    const int stale = (outs[0].find(R"("variant":"stale_read")") != std::string::npos) +
                      (outs[1].find(R"("variant":"stale_read")") != std::string::npos);
    ASSERT_EQ(landed, 1) << "round " << round << ": " << outs[0] << " / " << outs[1];
    ASSERT_EQ(stale, 1) << "round " << round << ": " << outs[0] << " / " << outs[1];
  }
}

// Another writer of the same name (here copies, which take no lock in the
// process, and another thread's writes) renames its own file there at any
// moment, also just after a write's rename: the write still lands, as any
// earlier of two renames does, and answers `written`.
TEST_F(FsWrite, OtherWritersOfTheSameNameAreNoFailure) {
  put("src.txt", "copied");
  put("f.txt", "start");
  // How many calls failed, and the first failure.
  struct Failures {
    int count = 0;
    std::string first;
    void note(const std::string& out) {
      if (count++ == 0) first = out;
    }
  };
  std::atomic<bool> done = false;
  Failures others;
  std::thread other([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string out = i % 2 == 0 ? run<FsCopyOperationV2>({{"source", "src.txt"}, {"destination", "f.txt"}})
                                         : write({{"path", "f.txt"}, {"content", "other"}, {"overwrite_unread", true}});
      if (!out.starts_with("{")) others.note(out);
    }
  });
  Failures writes;
  for (int round = 0; round < 300; ++round) {
    const std::string out =
        write({{"path", "f.txt"}, {"content", "written " + std::to_string(round)}, {"overwrite_unread", true}});
    if (!out.starts_with(R"({"bytes")")) writes.note(out);
  }
  done = true;
  other.join();
  EXPECT_EQ(writes.count, 0) << writes.first;
  EXPECT_EQ(others.count, 0) << others.first;
}

TEST_F(FsWrite, TheLongestNameIsCreatedAndReplaced) {
  const std::string name(255, 'n');
  EXPECT_TRUE(is_written(write({{"path", name}, {"content", "one"}}), name, 3, 1));
  EXPECT_TRUE(is_written(write({{"path", name}, {"content", "two"}, {"overwrite_unread", true}}), name, 3, 1));
  EXPECT_EQ(slurp(name), "two");
}

TEST_F(FsWrite, EmptyContentLeavesAnEmptyFile) {
  put("f.txt", "something");
  EXPECT_TRUE(is_written(write({{"path", "f.txt"}, {"content", ""}, {"overwrite_unread", true}}), "f.txt", 0, 0));
  EXPECT_EQ(slurp("f.txt"), "");
}

TEST_F(FsWrite, AFileWithoutATokenCanOnlyBeOverwrittenWithTheWaiver) {
  put("old.txt", "x");
  pre_epoch("old.txt");
  ASSERT_TRUE(token("old.txt").is_null());
  EXPECT_EQ(write({{"path", "old.txt"}, {"content", "y"}, {"expected_read_token", "0:1:1"}}),
            R"({"current_token":null,"variant":"stale_read"})");
  EXPECT_TRUE(is_written(write({{"path", "old.txt"}, {"content", "y"}, {"overwrite_unread", true}}), "old.txt", 1, 1));
}

TEST_F(FsWrite, FailuresNameTheStepAndThePath) {
  dir("d");
  put("f", "x");
  struct Case {
    json input;
    std::string expected;
  };
  const Case cases[] = {
      // A directory has a token, so the precondition applies first.
      {{{"path", "d"}, {"content", "x"}}, stale("d").dump()},
      {{{"path", "d"}, {"content", "x"}, {"overwrite_unread", true}},
       "io_error: Failed to write " + at("d") + ": Is a directory (os error 21)"},
      {{{"path", "d"}, {"content", "x"}, {"overwrite_unread", true}, {"append", true}},
       "io_error: Failed to write " + at("d") + ": Is a directory (os error 21)"},
      {{{"path", "f/x"}, {"content", "x"}}, "io_error: Failed to create " + at("f") + ": File exists (os error 17)"},
      {{{"path", "f/x/y"}, {"content", "x"}},
       "io_error: Failed to create " + at("f/x") + ": Not a directory (os error 20)"},
      // The resolved path is shown, not normalised and not confined.
      {{{"path", "d/../f/x"}, {"content", "x"}},
       "io_error: Failed to create " + at("d/../f") + ": File exists (os error 17)"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.input), c.expected) << c.input.dump();
}

TEST_F(FsWrite, APathWithANulByteIsRefusedAndLeavesNothingBehind) {
  const std::string path("new\0.txt", 8);
  EXPECT_EQ(write({{"path", path}, {"content", "x"}}), "io_error: Failed to write " + root_ + "/new" +
                                                           std::string(1, '\0') +
                                                           ".txt: file name contained an unexpected NUL byte");
  EXPECT_TRUE(sfs::is_empty(root_));
}

TEST_F(FsWrite, TildePathsExpandAgainstTheHomeDirectory) {
  dir("home");
  EXPECT_TRUE(is_written(run<FsWriteOperation>({{"path", "~/notes.txt"}, {"content", "n"}}, at("home")),
                         "home/notes.txt", 1, 1));
}

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(FsWrite, PermissionRefusalsAreIoErrors) {
  dir("ro", 0555);
  put("ro/locked.txt", "keep", 0444);
  auto out = testing::as_nobody([&] {
    return write({{"path", "ro/new.txt"}, {"content", "x"}}) + "\n" +
           write({{"path", "ro/locked.txt"}, {"content", "x"}, {"overwrite_unread", true}}) + "\n" +
           write({{"path", "ro/locked.txt"}, {"content", "x"}, {"overwrite_unread", true}, {"append", true}}) + "\n" +
           write({{"path", "ro/sub/new.txt"}, {"content", "x"}});
  });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  // A replacement fails at its temporary file, whose random name is shown.
  const std::string denied = regex_escape(": Permission denied (os error 13)");
  const std::string temp = regex_escape(" at path \"" + at("ro") + "/") + R"(\.tmp[A-Za-z0-9]{6}")";
  const std::regex expected(regex_escape("io_error: Failed to write " + at("ro/new.txt")) + denied + temp + "\n" +
                            regex_escape("io_error: Failed to write " + at("ro/locked.txt")) + denied + temp + "\n" +
                            regex_escape("io_error: Failed to write " + at("ro/locked.txt")) + denied + "\n" +
                            regex_escape("io_error: Failed to create " + at("ro/sub")) + denied);
  EXPECT_TRUE(std::regex_match(*out, expected)) << *out;
  EXPECT_EQ(slurp("ro/locked.txt"), "keep");
  EXPECT_EQ(sfs::directory_iterator(at("ro"))->path().filename(), "locked.txt");  // no temporary file left
}

TEST_F(FsWrite, InputIsAnObjectOrAnArrayOfFourOrFiveFields) {
  const std::pair<json, std::string> cases[] = {
      {json::array({"a.txt", "x", false, nullptr}), "written"},
      {json::array({"b.txt", "x", true, nullptr, false}), "written"},
      {json::array({"c.txt", "x", false}),
       "invalid_input: invalid fs.write input: invalid length 3, expected struct FsWriteInputV1 with 5 elements"},
      {json::array({"c.txt", "x", false, nullptr, false, 1}),
       "invalid_input: invalid fs.write input: invalid length 6, expected fewer elements in array"},
      {{{"path", "c.txt"}}, "invalid_input: invalid fs.write input: missing field `content`"},
      {{{"path", "c.txt"}, {"content", "x"}, {"append", nullptr}},
       "invalid_input: invalid fs.write input: invalid type: null, expected a boolean"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string out = write(input);
    if (expected == "written") {
      EXPECT_EQ(json::parse(out).value("variant", ""), "written") << out;
    } else {
      EXPECT_EQ(out, expected) << input.dump();
    }
  }
  EXPECT_EQ(slurp("a.txt") + slurp("b.txt"), "xx");
  EXPECT_FALSE(exists("c.txt"));
}

TEST(FsWriteSchema, CatalogueEntryAndDocuments) {
  EXPECT_EQ(testing::catalogue_row(6), "fs.write v1: FsWriteInputV1 -> FsWriteResultV1");
  const auto schema = testing::schema_at(6);
  const json& in = schema.input;
  EXPECT_EQ(in["required"], json({"path", "content"}));
  EXPECT_EQ(in["properties"]["append"],
            json({{"type", "boolean"},
                  {"default", false},
                  {"description", "Append instead of overwrite. The same precondition applies."}}));
  EXPECT_EQ(in["properties"]["expected_read_token"]["anyOf"],
            json::parse(R"([{"$ref":"#/$defs/ReadToken"},{"type":"null"}])"));
  EXPECT_EQ(in["description"],
            "Input for the `fs.write` operation.\n\nThe freshness precondition applies only when the file already "
            "exists\n(creating a file needs no prior read): with `expected_read_token`,\nthe file's current token must "
            "match it; without one, the write is\nrefused unless `overwrite_unread` explicitly waives the check.");
  const json& out = schema.result;
  EXPECT_EQ(testing::variant_shapes(out),
            (std::vector<std::string>{"written: variant path bytes lines", "stale_read: variant"}));
  EXPECT_EQ(out["oneOf"][0]["properties"]["lines"], json({{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}));
}

}  // namespace
}  // namespace zorv::fs
