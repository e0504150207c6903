/*
 * Tests bundle transfer end to end: writing and parsing the line-per-file manifest, the byte
 * layout of the tar members, working with GNU tar in both directions, planning against a
 * destination's manifest, and applying bundles under its safety rules. The `Bundle` fixture works
 * inside a scratch directory. `save_bundle` writes bytes to `bundle.tar`, and
 * `apply_as_is`/`apply` hand that file to `apply_bundle` for `dest` with the fixture's
 * cancellation token. `snapshot` records the scratch tree so a test can show a failed apply
 * changed nothing. `StringSink` collects `write_bundle` output in memory and records how the
 * writer finished. `file_member`, `meta_member` and `typed_member` build members by hand, so tests
 * can feed bundles the writer would never produce.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/foundations.hpp"
#include "test_support.hpp"
#include "transfer/bundle/bundle.hpp"
#include "transfer/bundle/manifest.hpp"
#include "transfer/bundle/tar.hpp"
#include "tree/walk.hpp"

namespace zorv::transfer {
namespace {

namespace sfs = std::filesystem;

// An in-memory `ByteSink`. After success the sink is closed but not abandoned. After a failure it
// is both closed and abandoned, because `abandon` also closes.
class StringSink : public tar::ByteSink {
 public:
  Result<Unit, fs::IoError> write(std::string_view bytes) override {
    // A write after `close` returns EPIPE instead of appending, so a writer that keeps writing
    // after closing fails visibly.
    if (closed) return Err(fs::IoError::from_errno(EPIPE));
    data.append(bytes);
    return Unit{};
  }
  void close() override { closed = true; }
  // Sets its own flag, then closes, so `abandoned` always implies `closed`.
  void abandon() override {
    abandoned = true;
    close();
  }
  std::string data;
  bool closed = false;
  bool abandoned = false;
};

// A member as the bundle writer would emit it, for hand-made bundles.
std::string file_member(std::string_view name, std::string_view data, uint64_t mode = 0100644,
                        int64_t mtime = 1700000000) {
  // Owner ids are 0 and the size field is the data length. The header is followed by the data and
  // then NUL padding, so members can be joined back to back the way the writer streams them.
  std::string out = tar::file_member_header(name, mode, 0, 0, data.size(), mtime);
  out += data;
  out.append(tar::padding_of(data.size()), '\0');
  return out;
}

// Tests rely on this member coming first: a bundle that starts with a file member fails with
// "missing control metadata".
std::string meta_member(const SyncMeta& meta) { return tar::plain_member(kMetaMemberName, meta_text(meta)); }

// The typeflag is a standard tar code: '1' is a hard link, '2' a symbolic link, '3' a character
// device. The header has mode 0777 and size 0, so no data block follows.
std::string typed_member(std::string_view name, char typeflag, std::string_view linkname = {}) {
  std::string h = tar::header_block({name, 0777, 0, 0, 0, 0, typeflag});
  if (!linkname.empty()) {
    // Link target field, then the checksum again.
    std::copy(linkname.begin(), linkname.end(), h.begin() + 157);
    h = tar::header_block({name, 0777, 0, 0, 0, 0, typeflag});
    std::copy(linkname.begin(), linkname.end(), h.begin() + 157);
    // The checksum that `header_block` wrote did not cover the link name, so it is summed again.
    // All 512 bytes are added, with the checksum field itself (bytes 148 to 155) counted as eight
    // spaces, as tar readers check it.
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    // A buffer size of 8 gives seven octal digits and a terminating NUL, filling the 8-byte field
    // exactly.
    std::snprintf(h.data() + 148, 8, "%07o", sum);
  }
  return h;
}

// `dest` is not created by the fixture. Tests make it with `dir`/`put`, or let the apply create
// it.
class Bundle : public zorv::testing::ScratchDir {
 protected:
  std::string dest() const { return at("dest"); }

  // The same path is rewritten on each call, and `snapshot` leaves it out so its changing content
  // never shows up as a difference.
  std::string save_bundle(const std::string& bytes) const {
    const std::string path = at("bundle.tar");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Passes the bundle's length as the size argument. The round-trip test expects that length back
  // as the last field of `AppliedCounts`.
  Result<AppliedCounts, SyncStepError> apply_as_is(const std::string& bytes, bool mirror = false) {
    return apply_bundle(save_bundle(bytes), dest(), mirror, bytes.size(), token_);
  }
  // Members made by hand, ended as the writer ends a bundle.
  Result<AppliedCounts, SyncStepError> apply(const std::string& members, bool mirror = false) {
    // Adds the two end blocks, because an apply refuses any archive that lacks them (see
    // `BadBundlesLeaveTheDestinationUntouched`).
    return apply_as_is(members + std::string(tar::end_blocks()), mirror);
  }

  // Every entry under the scratch directory but the bundle: type, mode
  // bits, size, content of files, link targets.
  std::map<std::string, std::string> snapshot() const {
    // A sorted map keyed by relative path, so two snapshots compare equal whatever order the walk
    // took. Times are whole seconds only.
    std::map<std::string, std::string> out;
    for (auto it = sfs::recursive_directory_iterator(root_); it != sfs::end(it); ++it) {
      const std::string rel = sfs::relative(it->path(), root_).string();
      if (rel == "bundle.tar") continue;
      // `lstat_of` describes a link rather than its target, and the iterator does not descend
      // through directory links by default. A link out of the tree is therefore recorded but not
      // explored.
      const auto st = lstat_of(rel);
      std::string desc = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtime) + ":";
      if (S_ISREG(st.st_mode)) desc += slurp(rel);
      if (S_ISLNK(st.st_mode)) desc += sfs::read_symlink(it->path()).string();
      out[rel] = desc;
    }
    return out;
  }

  // Uses EXPECT rather than ASSERT so the helper can still return the bytes. The
  // closed/not-abandoned checks make sure a successful writer always closes its sink.
  std::string bundle_of(const BundlePlan& plan) {
    StringSink sink;
    auto w = write_bundle(plan, sink, token_);
    EXPECT_TRUE(w.ok()) << w.error().to_string();
    EXPECT_TRUE(sink.closed);
    EXPECT_FALSE(sink.abandoned);
    return sink.data;
  }

  // Shared by every apply and write in a test, so once a test cancels it, all later calls in that
  // test see the cancellation.
  rt::CancellationToken token_;
};

// ---------------------------------------------------------------- formats

TEST_F(Bundle, ManifestLinesAreCompactInFixedKeyOrder) {
  put("a.txt", "hello");
  // Nanoseconds are set to 5 so the expected line shows the manifest keeps whole seconds only. A
  // flags value of 0 makes `utimensat` follow links.
  const timespec t[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), t, 0), 0);
  auto m = write_manifest(root_, {});
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Keys are always in the order rel, size, mtime, with no spaces, and each line ends with a
  // newline.
  EXPECT_EQ(*m, "{\"rel\":\"a.txt\",\"size\":5,\"mtime\":1700000000}\n");
  // A missing root fails the walk, and the message ends in the `os_error` text for ENOENT.
  EXPECT_EQ(write_manifest(at("missing"), {}).error().text(), "Failed to walk '" + at("missing") + "': No such file or directory (os error 2)");
}

TEST(ManifestParse, AcceptsBlankLinesCarriageReturnsAndRepeats) {
  // Covers a blank line, leading space, keys in any order, an unknown key holding an array, and a
  // CRLF ending. Path "a" appears twice, and the later line's size 9 is the one kept.
  auto map = parse_manifest(
      "{\"rel\":\"a\",\"size\":1,\"mtime\":2}\n\n {\"mtime\":4,\"rel\":\"b\",\"size\":3,\"x\":[1]}\r\n"
      "{\"rel\":\"a\",\"size\":9,\"mtime\":9}\n");
  ASSERT_TRUE(map.ok()) << map.error().text();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("a").size, 9u);
  EXPECT_EQ(map->at("b").mtime, 4u);
  // Empty text parses to an empty map, not an error.
  EXPECT_TRUE(parse_manifest("").ok());
}

TEST(ManifestParse, RefusesBadLinesWithTheReadersText) {
  const struct {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"{\"rel\":\"a\",\"size\":1}\n", "missing field `mtime`"},
      {"{\"rel\":\"a\",\"size\":-1,\"mtime\":0}\n", "invalid value: integer `-1`, expected u64 at line 1 column"},
      {"{\"rel\":\"a\",\"size\":1,\"size\":1,\"mtime\":0}\n", "duplicate field `size`"},
      {"{\"rel\":\"a\",\"size\":1.5,\"mtime\":0}\n", "invalid type: floating point `1.5`, expected u64"},
      {"   \n", "EOF while parsing a value at line 1 column 3"},
      {"{\"rel\":\"a\",\"size\":1,\"mtime\":0} x\n", "trailing characters at line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(r.error().text().rfind(c.error_prefix, 0), 0u) << r.error().text();
  }
}

TEST(BundleFormat, ControlMemberHeaderIsByteExact) {
  // Worked size: this text is 52 bytes long, which is 064 in octal — the value expected in the
  // size field below.
  const std::string meta = meta_text(SyncMeta{false, {}, 0});
  EXPECT_EQ(meta, "{\"single_file\":false,\"deletions\":[],\"entry_count\":0}");
  const std::string m = tar::plain_member(kMetaMemberName, meta);
  // One header block plus one data block holding the 52 bytes padded out to 512.
  ASSERT_EQ(m.size(), 1024u);
  EXPECT_EQ(m.substr(0, 16), std::string(".zorv-sync/meta\0", 16));
  EXPECT_EQ(m.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(m.substr(108, 16), std::string(16, '\0'));  // owner ids left NUL
  // Size 52 as eleven octal digits and a NUL. The next field is an mtime of 0.
  EXPECT_EQ(m.substr(124, 12), std::string("00000000064\0", 12));
  EXPECT_EQ(m.substr(136, 12), std::string("00000000000\0", 12));
  // The typeflag at offset 156 is NUL, the old-style mark for a regular file.
  EXPECT_EQ(m.substr(148, 8), std::string("0007266\0", 8));
  EXPECT_EQ(m[156], '\0');
  // The GNU-style magic "ustar" followed by two spaces, rather than the POSIX "ustar\0" plus a
  // version.
  EXPECT_EQ(m.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(m.substr(512, meta.size()), meta);
}

TEST(BundleFormat, MetaReaderDefaultsAndRefusals) {
  auto bare = parse_meta("{\"single_file\":true}");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->deletions.empty());
  EXPECT_FALSE(bare->entry_count.has_value());
  EXPECT_FALSE(parse_meta("{\"single_file\":true,\"entry_count\":null}")->entry_count.has_value());
  EXPECT_FALSE(parse_meta("{\"deletions\":[]}").ok());
  EXPECT_FALSE(parse_meta("{\"single_file\":true,\"single_file\":true}").ok());
  EXPECT_FALSE(parse_meta("{\"single_file\":true} x").ok());
}

TEST(BundleFormat, LargeNumbersUseBaseTwoFiftySix) {
  // 2^40 does not fit in 11 octal digits (at most 8^11 - 1 = 2^33 - 1), and -1 cannot be written
  // in octal at all, so both fields switch to base-256.
  const std::string h = tar::header_block({"big", 0100644, 0, 0, uint64_t{1} << 40, -1, '0'});
  // 0x80 in the first byte marks a positive base-256 number.
  EXPECT_EQ(static_cast<unsigned char>(h[124]), 0x80);
  // A leading 0xff is the two's-complement form of a negative base-256 value, here -1.
  EXPECT_EQ(static_cast<unsigned char>(h[136]), 0xff);
  const std::string path = (sfs::temp_directory_path() / "zorv-big-header.tar").string();
  std::ofstream(path, std::ios::binary) << h;
  Fd fd(::open(path.c_str(), O_RDONLY));
  tar::Reader reader(fd.get());
  auto m = reader.next();
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->size, uint64_t{1} << 40);
  EXPECT_EQ((*m)->mtime, -1);
  ::unlink(path.c_str());
}

// ---------------------------------------------------------------- GNU tar

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The directory part is 60 + 1 + 38 + 2 (é is two UTF-8 bytes) + 1 = 102 bytes, and the full name
// is 110. That is past the 100-byte name field, so the writer has to use a long-name form GNU tar
// can read back.
TEST_F(Bundle, GnuTarListsAndExtractsOurBundles) {
  const std::string long_dir = std::string(60, 'd') + "/" + std::string(38, 'e') + "\xc3\xa9" + "/";
  put("src/" + long_dir + "long.txt", "long name content", 0750);
  put("src/a.txt", std::string(700, 'a'), 0600);
  put("src/empty", "");
  std::vector<tree::WalkEntry> files;
  auto plan = plan_bundle(at("src"), false, {}, false, "");
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_EQ(plan->files.size(), 3u);
  const std::string bundle = save_bundle(bundle_of(*plan));

  // `std::system` returns the raw wait status, and 0 means the shell exited with 0.
  ASSERT_EQ(run("tar -tvf " + bundle + " > " + at("list") + " 2>&1"), 0) << slurp("list");
  const std::string listing = slurp("list");
  EXPECT_NE(listing.find(".zorv-sync/meta"), std::string::npos) << listing;
  EXPECT_NE(listing.find(long_dir + "long.txt"), std::string::npos) << listing;
  // This is mode 0750 as `tar -tv` lists it, which shows the permission bits survive.
  EXPECT_NE(listing.find("-rwxr-x---"), std::string::npos) << listing;

  dir("out");
  ASSERT_EQ(run("tar -xf " + bundle + " -C " + at("out") + " 2>" + at("err")), 0) << slurp("err");
  EXPECT_EQ(slurp("out/" + long_dir + "long.txt"), "long name content");
  EXPECT_EQ(slurp("out/a.txt"), std::string(700, 'a'));
  EXPECT_EQ(lstat_of("out/a.txt").st_mode & 0777, 0600u);
  EXPECT_EQ(lstat_of("out/a.txt").st_mtime, lstat_of("src/a.txt").st_mtime);
  // Plain tar extracts the control member as an ordinary file. Its `entry_count` of 3 counts only
  // the file members.
  EXPECT_EQ(slurp("out/.zorv-sync/meta"), "{\"single_file\":false,\"deletions\":[],\"entry_count\":3}");
}

TEST_F(Bundle, ReadsWhatGnuTarWrites) {
  const std::string long_name = std::string(120, 'n') + ".txt";
  put("in/" + long_name, "x");
  // The 124-byte name is too long for the header, so each format stores it its own way: a GNU
  // long-name member or a pax extended header. The reader must resolve both to the real path.
  ASSERT_EQ(run("cd " + at("in") + " && tar --format=gnu -cf " + at("gnu.tar") + " " + long_name), 0);
  ASSERT_EQ(run("cd " + at("in") + " && tar --format=pax -cf " + at("pax.tar") + " " + long_name), 0);
  for (const char* archive : {"gnu.tar", "pax.tar"}) {
    Fd fd(::open(at(archive).c_str(), O_RDONLY));
    tar::Reader reader(fd.get());
    auto m = reader.next();
    ASSERT_TRUE(m.ok() && m->has_value()) << archive;
    EXPECT_EQ((*m)->path, long_name) << archive;
    std::string data;
    // Data arrives in pieces through the callback. An error returned by the callback would end the
    // read.
    auto n = reader.read_data([&](std::string_view p) {
      data.append(p);
      return Result<Unit, fs::IoError>(Unit{});
    });
    EXPECT_EQ(data, "x") << archive;
    // After the single member, `next` succeeds with no value, which is how the end of the archive
    // is reported.
    auto end = reader.next();
    ASSERT_TRUE(end.ok()) << archive;
    EXPECT_FALSE(end->has_value()) << archive;
  }
}

// ---------------------------------------------------------------- planning

TEST_F(Bundle, PlanShipsWhatDiffersAndMirrorsOnlyWhatTheSourceDoesNotExclude) {
  put("src/same.txt", "12345");
  put("src/newer.txt", "12345");
  put("src/new.txt", "1");
  put("src/skip.log", "log");
  // Reads mtime back in whole seconds, matching what the manifest holds.
  const auto mt = [&](const char* rel) { return std::to_string(lstat_of(rel).st_mtime); };
  const std::string manifest = "{\"rel\":\"same.txt\",\"size\":5,\"mtime\":" + mt("src/same.txt") +
                               "}\n{\"rel\":\"newer.txt\",\"size\":5,\"mtime\":1}\n"
                               "{\"rel\":\"gone-b\",\"size\":1,\"mtime\":1}\n{\"rel\":\"gone-a\",\"size\":1,\"mtime\":1}\n"
                               "{\"rel\":\"old.log\",\"size\":1,\"mtime\":1}\n";
  const auto excludes = tree::compile_excludes({"*.log"});
  auto plan = plan_bundle(at("src"), false, excludes, true, manifest);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  std::vector<std::string> shipped;
  for (const auto& f : plan->files) shipped.push_back(f.first);
  std::sort(shipped.begin(), shipped.end());
  // `same.txt` matches both size and mtime, so it stays. `newer.txt` differs in mtime (1), and
  // `new.txt` is not in the manifest. `skip.log` is excluded.
  EXPECT_EQ(shipped, (std::vector<std::string>{"new.txt", "newer.txt"}));
  // 5 + 1: the sizes of the two files shipped.
  EXPECT_EQ(plan->total_bytes, 6u);
  // Paths in the manifest that are missing from the source become deletions, sorted (`gone-a`
  // comes before `gone-b` despite manifest order). `old.log` matches an exclude and is kept out.
  EXPECT_EQ(plan->meta.deletions, (std::vector<std::string>{"gone-a", "gone-b"}));
  EXPECT_EQ(plan->meta.entry_count, 2u);
  // With the mirror flag off, no deletions are planned even from the same manifest.
  EXPECT_FALSE(plan_bundle(at("src"), false, excludes, false, manifest)->meta.deletions.size());

  auto bad = plan_bundle(at("src"), false, {}, false, "{\"rel\":1}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("Failed to parse sync manifest: invalid type", 0), 0u) << bad.error().text();
}

TEST_F(Bundle, SingleFilePlanIgnoresTheManifest) {
  put("one.bin", "abc");
  // In single-file mode the manifest ("not json") is never parsed and the exclude "*" does not
  // drop the file.
  auto plan = plan_bundle(at("one.bin"), true, tree::compile_excludes({"*"}), true, "not json");
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->meta.single_file);
  EXPECT_EQ(plan->meta.entry_count, 1u);
  // The file ships under its own base name, not an empty relative path.
  EXPECT_EQ(plan->files.at(0).first, "one.bin");
  EXPECT_EQ(plan->total_bytes, 3u);
  // A missing single file fails at open, and the message carries the `os_error` text.
  auto missing = plan_bundle(at("nope"), true, {}, false, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Failed to open '" + at("nope") + "': No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- applying

TEST_F(Bundle, RoundTripCarriesContentModeAndTimeSoTheNextPlanIsEmpty) {
  put("src/a/b.txt", "bee", 0640);
  put("src/top", "t", 0755);
  auto plan = plan_bundle(at("src"), false, {}, false, "");
  ASSERT_TRUE(plan.ok());
  const std::string bytes = bundle_of(*plan);
  auto applied = apply_as_is(bytes);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  // Fields are changed, deleted, and the bundle length passed in as the size.
  EXPECT_EQ(*applied, (AppliedCounts{2, 0, bytes.size()}));
  EXPECT_EQ(slurp("dest/a/b.txt"), "bee");
  // The 07777 mask keeps setuid, setgid and sticky bits in the compare, so none may be added.
  EXPECT_EQ(lstat_of("dest/a/b.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(lstat_of("dest/top").st_mtime, lstat_of("src/top").st_mtime);

  // The content, mode and mtime copied over make a manifest of `dest` match the source, so the
  // next plan ships nothing. The 8-entry snapshot count below includes directories, so any
  // leftover temporary entry would make it 9.
  auto manifest = write_manifest(dest(), {});
  ASSERT_TRUE(manifest.ok());
  auto again = plan_bundle(at("src"), false, {}, false, *manifest);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->files.empty());
  // No temporary file is left beside the written ones.
  EXPECT_EQ(snapshot().size(), 8u);  // src, src/a, src/a/b.txt, src/top, dest, dest/a, dest/a/b.txt, dest/top
}

TEST_F(Bundle, BadBundlesLeaveTheDestinationUntouched) {
  put("dest/keep.txt", "old");
  const std::string one = file_member("keep.txt", "new content");
  const std::string good_meta = meta_member(SyncMeta{false, {"keep.txt"}, 1});
  // The control member is 1024 bytes (header and one data block). Offset 1034 is therefore byte 10
  // of the file member's header, inside its name field.
  std::string bad_sum = good_meta + one + std::string(tar::end_blocks());
  bad_sum[512 + 512 + 10] ^= 1;  // a byte of the file member's header name
  const std::string end(tar::end_blocks());
  const std::string no_end = "Failed to extract tar archive: archive ends without its two end blocks";
  // Every case is applied with mirror on, and the control member lists `keep.txt` for deletion. A
  // partial apply would overwrite or delete it, which the snapshot compare would catch. "cut
  // inside data" keeps the header plus 4 of the 11 bytes of "new content".
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      // Cut off by a source that could not finish: whole members, no end.
      {"empty body", "", no_end},
      {"no end blocks", good_meta + one, no_end},
      {"one end block", good_meta + one + end.substr(0, 512), no_end},
      {"end block then garbage", good_meta + one + end.substr(0, 512) + one.substr(0, 512), no_end},
      {"file member first", one + good_meta + end, "Sync bundle missing control metadata"},
      {"bad checksum", bad_sum, "Failed to extract tar archive: archive header checksum mismatch"},
      {"cut inside data", good_meta + one.substr(0, 512 + 4),
       "Sync bundle truncated: entry keep.txt carries 4 of 11 bytes"},
      {"cut at a member boundary", meta_member(SyncMeta{false, {}, 2}) + one + end,
       "Sync bundle truncated: expected 2 entries, got 1"},
      {"cut inside a header", good_meta + one.substr(0, 100),
       "Failed to extract tar archive: failed to fill whole buffer"},
      {"bad control JSON", tar::plain_member(kMetaMemberName, "{\"single_file\":") + one,
       "Failed to parse sync manifest: EOF while parsing a value"},
  };
  // One snapshot serves every case, so each failure must also leave no trace that a later case
  // could trip over.
  const auto before = snapshot();
  for (const auto& c : cases) {
    auto r = apply_as_is(c.bytes, true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << c.name << ": " << r.error().text();
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(Bundle, CountCheckIsSkippedWithoutEntryCount) {
  // Without `entry_count` the two files are accepted as they are; there is no expected count to
  // check against.
  auto r = apply(tar::plain_member(kMetaMemberName, "{\"single_file\":false}") + file_member("a", "1") +
                 file_member("b", "2"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->files_changed, 2u);
}

TEST_F(Bundle, UnsafeMembersAreSkippedWithAWarning) {
  dir("outside");
  dir("dest");
  zorv::testing::LogCapture log(zorv::testing::LogCapture::Show::kNoLevel);
  // The `entry_count` of 6 counts every member, skipped ones included: escape, link, hard, dev,
  // /abs/x and ok.txt.
  const std::string bytes = meta_member(SyncMeta{false, {}, 6}) + file_member("../escape.txt", "x") +
                            typed_member("link", '2', "/etc/passwd") + typed_member("hard", '1', "/etc/passwd") +
                            typed_member("dev", '3') + file_member("/abs/x", "abs") + file_member("ok.txt", "ok");
  auto r = apply(bytes);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Only `/abs/x` and `ok.txt` are written. The absolute name is placed under `dest`, and it draws
  // no warning.
  EXPECT_EQ(r->files_changed, 2u);
  EXPECT_EQ(slurp("dest/abs/x"), "abs");
  EXPECT_FALSE(sfs::exists(at("escape.txt")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("dest/link"))));
  EXPECT_FALSE(sfs::exists(at("dest/hard")));
  EXPECT_FALSE(sfs::exists(at("dest/dev")));
  std::vector<std::string> expected;
  // One warning per skipped member, in archive order: the parent escape, the symbolic link, the
  // hard link and the device.
  for (const char* p : {"../escape.txt", "link", "hard", "dev"}) {
    expected.push_back(std::string("zorv_toolbox_ops::transfer Skipped unsafe bundle entry path=") + p);
  }
  EXPECT_EQ(log.lines, expected);
}

TEST_F(Bundle, HardLinkMemberIsNotAppliedToASingleFile) {
  put("secret", "s3cret");
  zorv::testing::LogCapture log;
  // A hard link is the only member, in single-file mode, and points at an existing file outside
  // the destination.
  auto r = apply(meta_member(SyncMeta{true, {}, 1}) + typed_member("x", '1', at("secret").c_str()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->files_changed, 0u);
  EXPECT_FALSE(sfs::exists(at("dest")));
  // The member is skipped with a single log line, and `dest` is never created.
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(Bundle, NoDirectoryIsCreatedThroughALinkLeadingOut) {
  dir("outside");
  dir("dest");
  sfs::create_directory_symlink(at("outside"), at("dest/link"));
  // Creating `new` would go through `dest/link` into `outside`, so the whole apply fails instead.
  auto r = apply(meta_member(SyncMeta{false, {}, 1}) + file_member("link/new/x", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to extract tar archive: trying to unpack outside of destination path: " +
                                  at("dest"));
  EXPECT_FALSE(sfs::exists(at("outside/new")));
}

TEST_F(Bundle, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  put("victim.txt", "keep me");
  dir("dest");
  sfs::create_symlink(at("victim.txt"), at("dest/f.txt"));
  // `dest/f.txt` already exists as a link to a file outside `dest`.
  auto r = apply(meta_member(SyncMeta{false, {}, 1}) + file_member("f.txt", "fresh", 0100600));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The link is replaced by a regular file with the new content, and the file it pointed at is
  // left as it was.
  EXPECT_EQ(slurp("victim.txt"), "keep me");
  EXPECT_TRUE(S_ISREG(lstat_of("dest/f.txt").st_mode));
  EXPECT_EQ(slurp("dest/f.txt"), "fresh");
}

TEST_F(Bundle, AnotherUsersLinkAsTheDestinationInAStickyDirectoryIsNotFollowed) {
  // Giving a link to another uid with `lchown` needs privilege.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  // Mode 01777 makes the directory sticky and world-writable, which is the condition the refusal
  // checks for.
  dir("tmp", 01777);
  dir("mine");
  put("mine/kept.txt", "kept");
  // The destination is a link someone else left in a directory everyone
  // writes in; the user's own link there is followed.
  const std::string link = at("tmp/dest");
  // The link points into `mine`, which the test owns, and is then handed to uid 65534.
  ASSERT_EQ(::symlink(at("mine").c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const std::string tree = meta_member(SyncMeta{false, {"kept.txt"}, 1}) + file_member("new.txt", "theirs") +
                           std::string(tar::end_blocks());
  const std::string single =
      meta_member(SyncMeta{true, {}, 1}) + file_member("one.txt", "theirs") + std::string(tar::end_blocks());
  const std::string refused = "the symbolic link \"" + link +
                              "\" in a sticky world-writable directory belongs to another user and is not followed";
  // Named with a final "/" as well, which leads where the link leads.
  for (const std::string& dest : {link, link + "/"}) {
    SCOPED_TRACE(dest);
    auto manifest = write_dest_manifest(dest, {}, "s1");
    ASSERT_FALSE(manifest.ok());
    EXPECT_NE(manifest.error().text().find(refused), std::string::npos) << manifest.error().text();
    for (const auto* bytes : {&tree, &single}) {
      // Both the tree and the single-file bundle are refused, with mirror on, for the plain path
      // and for the path with a trailing slash.
      auto r = apply_bundle(save_bundle(*bytes), dest, true, bytes->size(), token_);
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(refused), std::string::npos) << r.error().text();
    }
  }
  // `mine` still holds only `kept.txt`, so nothing was written or deleted through the refused
  // link.
  EXPECT_EQ(slurp("mine/kept.txt"), "kept");
  EXPECT_EQ(std::distance(sfs::directory_iterator(at("mine")), sfs::directory_iterator()), 1);
  EXPECT_TRUE(sfs::is_symlink(link));

  // Once the link is the user's own, it is followed: the mirror apply writes `new.txt` and removes
  // `kept.txt`, which the control member lists for deletion.
  ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_TRUE(write_dest_manifest(link, {}, "s1").ok());
  auto r = apply_bundle(save_bundle(tree), link, true, tree.size(), token_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(slurp("mine/new.txt"), "theirs");
  EXPECT_FALSE(sfs::exists(at("mine/kept.txt")));
}

TEST_F(Bundle, AFailedWriteKeepsTheOldEntry) {
  put("dest/d/inner", "i");
  // A file member named `d` meets an existing directory of that name, and the write fails.
  auto r = apply(meta_member(SyncMeta{false, {}, 1}) + file_member("d", "a file where a directory stands"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Failed to extract tar archive: ", 0), 0u);
  EXPECT_EQ(slurp("dest/d/inner"), "i");
  // `dest` still holds only `d`, so no temporary file is left beside it after the failure.
  EXPECT_EQ(std::distance(sfs::directory_iterator(at("dest")), sfs::directory_iterator()), 1);
}

TEST_F(Bundle, SingleFileLandsInsideADirectoryOrAtTheMissingPath) {
  const std::string bytes =
      meta_member(SyncMeta{true, {}, 1}) + file_member("report.pdf", "pdf") + std::string(tar::end_blocks());
  dir("dest");
  // When `dest` is a directory, the single file lands inside it under its member name.
  ASSERT_TRUE(apply_as_is(bytes).ok());
  EXPECT_EQ(slurp("dest/report.pdf"), "pdf");
  // When the path is missing, its parents are created and the file takes the last component as its
  // name. A size argument of 0 is accepted here.
  auto r = apply_bundle(save_bundle(bytes), at("new/deeper/name.pdf"), false, 0, token_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(slurp("new/deeper/name.pdf"), "pdf");
}

TEST_F(Bundle, DeletionsRemoveOnlyEntriesInsideTheDestination) {
  put("dest/gone.txt", "g");
  put("dest/keep/inner.txt", "k");
  put("dest/real.txt", "r");
  sfs::create_symlink(at("dest/real.txt"), at("dest/alias"));
  put("outside.txt", "o");
  zorv::testing::LogCapture log(zorv::testing::LogCapture::Show::kNoLevel);
  // Covers a file, a directory, a link, a parent escape, an absolute path and a name that does not
  // exist.
  const std::vector<std::string> deletions = {"gone.txt", "keep", "alias", "../outside.txt", "/etc/x", "missing"};
  auto r = apply(meta_member(SyncMeta{false, deletions, 0}), true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The directory `keep` is not removed and draws no warning. For `alias`, only the link is
  // removed, while `real.txt` stays.
  EXPECT_EQ(r->files_deleted, 2u);  // gone.txt and the link itself
  EXPECT_FALSE(sfs::exists(at("dest/gone.txt")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("dest/alias"))));
  EXPECT_EQ(slurp("dest/real.txt"), "r");
  EXPECT_EQ(slurp("dest/keep/inner.txt"), "k");
  EXPECT_EQ(slurp("outside.txt"), "o");
  // Refused names are logged quoted, in list order. The missing name is logged as refused too.
  const std::string prefix = "zorv_toolbox_ops::transfer Refused out-of-tree deletion rel=";
  EXPECT_EQ(log.lines, (std::vector<std::string>{prefix + "\"../outside.txt\"", prefix + "\"/etc/x\"",
                                                 prefix + "\"missing\""}));
  // Without the destination's own mirror flag nothing is deleted.
  put("dest/gone.txt", "g");
  // The control member carries the deletion, but `apply` passes mirror false, and that flag
  // decides.
  ASSERT_TRUE(apply(meta_member(SyncMeta{false, {"gone.txt"}, 0})).ok());
  EXPECT_TRUE(sfs::exists(at("dest/gone.txt")));
}

TEST_F(Bundle, CancellationStopsWritingAndApplying) {
  put("src/a", "a");
  auto plan = plan_bundle(at("src"), false, {}, false, "");
  ASSERT_TRUE(plan.ok());
  const std::string bytes = bundle_of(*plan);
  // The bundle bytes were made before cancelling, so the apply below fails on the token itself and
  // not on a bad bundle.
  token_.cancel();
  StringSink sink;
  auto w = write_bundle(*plan, sink, token_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "sync was cancelled");
  EXPECT_TRUE(sink.abandoned);
  auto r = apply_as_is(bytes);
  ASSERT_FALSE(r.ok());
  // The apply reports the cancellation as its own error kind, and nothing reaches `dest`.
  EXPECT_EQ(r.error().kind, SyncStepError::Kind::CancelledDuringApply);
  EXPECT_FALSE(sfs::exists(at("dest/a")));
}

TEST_F(Bundle, WriterReportsAVanishedFileAndAbandonsTheSink) {
  put("src/a", "a");
  auto plan = plan_bundle(at("src"), false, {}, false, "");
  ASSERT_TRUE(plan.ok());
  // Removed after planning, so the writer meets the missing file while streaming and must abandon
  // the sink.
  sfs::remove(at("src/a"));
  StringSink sink;
  auto w = write_bundle(*plan, sink, token_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(sink.abandoned);
}

// One short name for each destination and sync, whatever either holds, so
// that a retry finds what a killed download of the same sync left and no
// other sync's.
TEST(BundleTempName, OneShortNameForEachDestinationAndSync) {
  // The same destination and sync id always give the same name.
  const std::string name = bundle_temp_name("/srv/app", "s1");
  EXPECT_EQ(bundle_temp_name("/srv/app", "s1"), name);
  // `"/srv/ap" + "ps1"` joins to the same bytes as `"/srv/app" + "s1"`, so the name cannot come
  // from simply concatenating the two inputs. The other pairs differ by one side, by path-like
  // text, by length, or by an embedded NUL.
  const std::pair<std::string, std::string> others[] = {
      {"/srv/app", "s2"},
      {"/srv/app2", "s1"},
      {"/srv/ap", "ps1"},  // the same bytes, split elsewhere
      {"/srv/app", "../x/"},
      {"/srv/" + std::string(255, 'L'), std::string(300, 'i')},
      {"/srv/app", std::string("s1\0", 3)},
  };
  for (const auto& [dest, id] : others) {
    const std::string other = bundle_temp_name(dest, id);
    EXPECT_NE(other, name) << dest.substr(0, 20) << " " << id.substr(0, 20);
    // Every name has the same length, even for a 260-byte path and a 300-byte id.
    EXPECT_EQ(other.size(), name.size());
    // The name has no '/', so it always names an entry directly inside the destination's
    // directory, even when the id is `"../x/"`.
    EXPECT_EQ(other.find('/'), std::string::npos);
  }
  // A name of at most 40 bytes stays far below the usual 255-byte limit for a file name.
  EXPECT_LE(name.size(), 40u);
  // Names a destination's walk knows for another writer's.
  EXPECT_TRUE(fs::is_temporary_name(name));
  // A member's temporary name is the per-sync prefix plus a random-looking suffix, and it must be
  // recognised as temporary as well.
  EXPECT_TRUE(fs::is_temporary_name(member_temp_prefix("s1") + "Ab12Cd"));
  EXPECT_TRUE(fs::is_temporary_name(fs::temp_name()));
}

// A file whose size says nothing of its content (a /proc file reports 0, a
// sysfs attribute 4096) ships what a read to its end gives, alone and in a
// tree (bind-mounted over files of the tree, which needs root). One that
// holds more than the writer holds at once fails the bundle.
// A kernel file that waits for data which may never come (a trace pipe
// with nothing traced) fails the bundle at once: a read that waited could
// be ended by no cancel.
TEST_F(Bundle, AKernelFileThatWouldWaitForDataFailsAtOnce) {
  // Mounting `tracefs` needs root. Failures to mount or to make an instance skip the test instead
  // of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the tracing file system";
  sfs::create_directories(at("tracing"));
  // The file-system type is `tracefs`, mounted inside the scratch directory so the test does not
  // depend on where the host mounts tracing.
  if (::mount("nodev", at("tracing").c_str(), "tracefs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount the tracing file system here: " << strerror(errno);
  }
  // An instance of its own: nothing else traces into it or reads from it.
  const std::string instance = at("tracing/instances/zorv-bundle-" + std::to_string(::getpid()));
  // The directory is named after the test's pid, so parallel runs do not share a trace pipe.
  const bool made = ::mkdir(instance.c_str(), 0755) == 0;
  std::future_status status = std::future_status::deferred;
  std::string outcome;
  if (made) {
    // On a thread of its own, which a read that waits for ever is left to.
    auto write = [pipe = instance + "/trace_pipe", token = token_] {
      auto plan = plan_bundle(pipe, true, {}, false, "");
      if (!plan) return std::string("not planned");
      StringSink sink;
      auto w = write_bundle(*plan, sink, token);
      return w ? std::string("written") : w.error().to_string();
    };
    // The task is held by a `shared_ptr` that the detached thread also owns. A read that never
    // returns keeps the task alive without holding up the test.
    auto writing = std::make_shared<std::packaged_task<std::string()>>(std::move(write));
    auto written = writing->get_future();
    std::thread([writing] { (*writing)(); }).detach();
    // A 20-second limit: if it is still not ready, the writer waited for data instead of failing
    // at once.
    status = written.wait_for(std::chrono::seconds(20));
    if (status == std::future_status::ready) {
      outcome = written.get();
      ::rmdir(instance.c_str());
    }
  }
  ::umount2(at("tracing").c_str(), MNT_DETACH);
  // The skip comes after the unmount, so the mount is never left behind.
  if (!made) GTEST_SKIP() << "cannot make a tracing instance here";
  ASSERT_EQ(status, std::future_status::ready) << "still waiting for data";
  // EAGAIN (os error 11) shows the read returned at once instead of waiting.
  EXPECT_EQ(outcome, "Resource temporarily unavailable (os error 11)");
}

TEST_F(Bundle, FilesWhoseSizeIsAPlaceholderShipWhatTheyHold) {
  const auto attr = zorv::testing::readable_sysfs_attribute();
  if (!attr) GTEST_SKIP() << "no readable sysfs attribute here";
  // Reads `/proc/version` to its end with a stream, since its reported size says nothing about its
  // length.
  const std::string version = [] {
    std::ifstream in("/proc/version", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  ASSERT_FALSE(version.empty());
  struct Shipped {
    std::string path;
    const std::string* content;
  };
  for (const Shipped& f : {Shipped{attr->path, &attr->content}, Shipped{"/proc/version", &version}}) {
    SCOPED_TRACE(f.path);
    // Removed on each pass, so the single-file apply creates a file at the path `dest` itself,
    // which `slurp("dest")` then reads.
    sfs::remove_all(dest());
    auto plan = plan_bundle(f.path, true, {}, false, "");
    ASSERT_TRUE(plan.ok());
    auto applied = apply_as_is(bundle_of(*plan));
    ASSERT_TRUE(applied.ok()) << applied.error().text();
    EXPECT_EQ(slurp("dest"), *f.content);
  }

  {
    // `pagemap` keeps giving data past the limit, so the writer must stop instead of buffering it
    // all.
    auto plan = plan_bundle("/proc/self/pagemap", true, {}, false, "");
    ASSERT_TRUE(plan.ok());
    StringSink sink;
    auto w = write_bundle(*plan, sink, token_);
    ASSERT_FALSE(w.ok());
    // 33554432 is 32 MiB (2^25 bytes).
    EXPECT_EQ(w.error().to_string(), "file of unknown size is larger than 33554432 bytes");
    EXPECT_TRUE(sink.abandoned);
  }

  put("src/plain.txt", "plain");
  put("src/attr", "");
  put("src/version", "");
  std::vector<std::string> bound;
  for (const auto& [from, onto] :
       {std::pair{attr->path, at("src/attr")}, std::pair{std::string("/proc/version"), at("src/version")}}) {
    // Stops at the first failed bind. `bound` then records exactly what the unbind below must
    // undo.
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) break;
    bound.push_back(onto);
  }
  // `MNT_DETACH` detaches a mount even if it is still in use, so cleanup does not fail.
  const auto unbind = [&] {
    for (const auto& b : bound) ::umount2(b.c_str(), MNT_DETACH);
  };
  // Both bind mounts are needed. Any partial set is undone before skipping, so the scratch files
  // are not left mounted over.
  if (bound.size() != 2) {
    unbind();
    GTEST_SKIP() << "cannot bind files into a tree here (needs root): " << strerror(errno);
  }
  sfs::remove_all(dest());
  auto plan = plan_bundle(at("src"), false, {}, false, "");
  // The bundle has to be written while the mounts are still in place, since the writer reads the
  // bound files as it streams them.
  const std::string bytes = plan.ok() ? bundle_of(*plan) : std::string();
  // Unbinds before the first ASSERT, so a failing assertion cannot leave mounts behind.
  unbind();
  ASSERT_TRUE(plan.ok());
  auto applied = apply_as_is(bytes);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  // Three files change: the ordinary file, plus the two mount points shipped with what the read
  // gave rather than their reported sizes.
  EXPECT_EQ(applied->files_changed, 3u);
  EXPECT_EQ(slurp("dest/plain.txt"), "plain");
  EXPECT_EQ(slurp("dest/attr"), attr->content);
  EXPECT_EQ(slurp("dest/version"), version);
}

}  // namespace
}  // namespace zorv::transfer
