// The file-system layer and the pieces every file operation shares.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/foundations.hpp"
#include "fs/fsutil.hpp"
#include "test_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

using zorv::testing::as_nobody;

// names_in lists the plain names in a scratch subdirectory, in the order the directory iterator
// yields them. "" lists the scratch root itself.
class FsScratch : public zorv::testing::ScratchDir {
 protected:
  std::vector<std::string> names_in(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(at(rel))) out.push_back(e.path().filename().string());
    return out;
  }
};

// ---------------------------------------------------------------- errors

TEST(FsIoErrorText, SystemErrorsShowTheDescriptionAndNumber) {
  // Each text is the system's description followed by "(os error N)", with the Linux errno value
  // as N. A number the system does not know still gets a description and its number.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EEXIST, "File exists (os error 17)"},
      {EXDEV, "Invalid cross-device link (os error 18)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EISDIR, "Is a directory (os error 21)"},
      {ENOTEMPTY, "Directory not empty (os error 39)"},
      {4242, "Unknown error 4242 (os error 4242)"},
  };
  for (const auto& [errnum, text] : cases) {
    IoError e = IoError::from_errno(errnum);
    EXPECT_EQ(e.to_string(), text);
    EXPECT_EQ(e.raw_os_error(), errnum);
  }
  // Both EPERM and EACCES map to PermissionDenied.
  EXPECT_EQ(IoError::from_errno(EPERM).kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(IoError::from_errno(EACCES).kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(IoError::from_errno(ENOTEMPTY).kind(), IoErrorKind::DirectoryNotEmpty);
}

TEST(FsIoErrorText, OwnErrorsShowTheirTextAndPathsAreQuoted) {
  // Errors made by the layer itself carry no OS number.
  EXPECT_EQ(IoError::nul_in_path().to_string(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(IoError::nul_in_path().raw_os_error(), std::nullopt);
  EXPECT_EQ(IoError::write_zero().to_string(), "failed to write whole buffer");
  EXPECT_EQ(IoError::unexpected_eof().to_string(), "failed to fill whole buffer");
  // at_path appends " at path " and the path quoted by debug_path.
  EXPECT_EQ(IoError::from_errno(ENOENT).at_path("/w/.tmpAbC123").to_string(),
            "No such file or directory (os error 2) at path \"/w/.tmpAbC123\"");
  EXPECT_EQ(IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist").at_path("/w").to_string(),
            "too many temporary files exist at path \"/w\"");

  // debug_path quotes the path and escapes quotes, backslashes, single quotes, NUL, tab and
  // newline. Valid UTF-8 such as "caf\xC3\xA9" is kept as is, while each invalid byte becomes
  // \xHH. A truncated multibyte sequence is escaped one byte at a time.
  const std::pair<std::string, std::string> quoted[] = {
      {"plain/ascii", R"("plain/ascii")"},
      {"say \"hi\"\\it's", R"("say \"hi\"\\it\'s")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF\xC3(", R"("bad\xFF\xC3(")"},
      {"\xE2\x82", R"("\xE2\x82")"},
  };
  for (const auto& [path, expected] : quoted) EXPECT_EQ(debug_path(path), expected);
}

// ---------------------------------------------------------------- system calls

TEST_F(FsScratch, PathsWithANulByteNeverReachTheSystem) {
  put("a", "x");
  sfs::create_directory(at("d"));
  // As a C string this path would end at the NUL and name "a", which exists. Every call must
  // refuse it before the system sees it, or it would act on "a".
  const std::string nul = at(std::string("a\0b", 3));
  const std::string dir_nul = at(std::string("d\0", 2));

  std::vector<std::pair<const char*, std::optional<IoError>>> outcomes;
  // Each call's result is tested for success, and only a failure's error is kept.
  auto record = [&](const char* what, auto r) {
    outcomes.emplace_back(what, r ? std::nullopt : std::optional<IoError>(r.error()));
  };
  record("open", open_file(nul, O_RDONLY));
  record("open for reading", open_for_reading(nul));
  record("stat", stat_path(nul));
  record("lstat", lstat_path(nul));
  // Truncated, this would create "n", which the final checks show does not exist.
  record("mkdir", mkdir_path(at(std::string("n\0", 2))));
  record("rmdir", rmdir_path(dir_nul));
  record("unlink", unlink_path(nul));
  record("rename from", rename_path(nul, at("c")));
  record("rename to", rename_path(at("a"), nul));
  record("rename noreplace", rename_noreplace(at("a"), nul));
  record("symlink", symlink_path(nul, at("l")));
  record("readlink", readlink_path(nul));
  record("opendir", Dir::open(dir_nul));
  record("create_dir_all", create_dir_all(at(std::string("n\0/x", 4))));
  for (const auto& [what, error] : outcomes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(error->to_string(), "file name contained an unexpected NUL byte");
  }
  // The truncated paths were not acted on.
  EXPECT_EQ(slurp("a"), "x");
  EXPECT_TRUE(sfs::is_directory(at("d")));
  EXPECT_FALSE(sfs::exists(at("n")));
  EXPECT_FALSE(sfs::exists(at("c")));
  EXPECT_FALSE(sfs::exists(at("l")));
}

TEST_F(FsScratch, ReadsAndWritesWholeBuffers) {
  // O_EXCL makes the later second open fail with AlreadyExists.
  auto fd = open_file(at("f"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().to_string();
  ASSERT_TRUE(write_all(fd->get(), "hello world"));
  char buf[5];
  // The file holds 11 bytes, so reading 5 from offset 6 gets "world". From offset 8 only 3 bytes
  // remain, and pread_exact reports UnexpectedEof rather than a short count.
  ASSERT_TRUE(pread_exact(fd->get(), buf, 5, 6));
  EXPECT_EQ(std::string(buf, 5), "world");
  auto short_read = pread_exact(fd->get(), buf, 5, 8);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");

  // The flags did not ask for close-on-exec, yet the descriptor has it.
  EXPECT_EQ(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto dir = Dir::open(root_);
  ASSERT_TRUE(dir);
  // next yields a result holding an optional entry, and the optional is empty at the end of the
  // directory.
  auto first = dir->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "f");  // "." and ".." skipped
  auto end = dir->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  auto again = open_file(at("f"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::AlreadyExists);
}

TEST_F(FsScratch, RenameNoReplaceRefusesAnOccupiedDestination) {
  put("a", "1");
  put("b", "2");
  auto r = rename_noreplace(at("a"), at("b"));
  ASSERT_FALSE(r);
  // The occupied destination gives EEXIST and keeps its content, and then a free name succeeds.
  EXPECT_EQ(r.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(slurp("b"), "2");
  ASSERT_TRUE(rename_noreplace(at("a"), at("c")));
  EXPECT_EQ(slurp("c"), "1");
}

// ---------------------------------------------------------------- path arithmetic

TEST(FsPathArithmetic, ParentAndFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const std::nullopt_t none = std::nullopt;
  // Trailing slashes and a trailing "." are ignored. A bare relative name has parent "" rather
  // than none, "." has no name, a final ".." has no name but keeps its parent, and "/" and "" have
  // neither.
  const Case cases[] = {
      {"/w/a/", "/w", "a"},     {"/w/a/.", "/w", "a"},   {"/w", "/", "w"},     {"/", none, none},
      {"", none, none},         {"a", "", "a"},          {"a/", "", "a"},      {"/w/a//b", "/w/a", "b"},
      {"./a", ".", "a"},        {".", "", none},         {"a/./b", "a", "b"},  {"/w/..", "/w", none},
      {"//a", "/", "a"},        {"../x", "..", "x"},     {"a/b/./", "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path), c.parent);
    EXPECT_EQ(file_name(c.path), c.name);
  }
}

TEST(FsPathArithmetic, JoinAndStripPrefix) {
  // join drops a doubled slash and lets an absolute second part replace the first. An empty second
  // part adds a trailing slash, and ".." is never collapsed.
  EXPECT_EQ(join("/w", "a"), "/w/a");
  EXPECT_EQ(join("/w/", "a"), "/w/a");
  EXPECT_EQ(join("/w", ""), "/w/");
  EXPECT_EQ(join("", "a"), "a");
  EXPECT_EQ(join("/w", "/etc"), "/etc");
  EXPECT_EQ(join("/w", "../x"), "/w/../x");

  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string> rest;
  };
  // The prefix is matched by whole components, so "/wx" is not below "/w". Repeated slashes and a
  // trailing slash are tolerated, while interior "." and ".." stay in the rest.
  const Case cases[] = {
      {"/w/a/b", "/w", "a/b"},
      {"/w//a/./b/", "/w/", "a/./b"},  // interior "." kept, ends trimmed
      {"/w/a/../b", "/w", "a/../b"},
      {"/w", "/w", ""},
      {"/w/", "/w", ""},
      {"/wx/a", "/w", std::nullopt},  // a name that merely begins like the base
      {"/v/a", "/w", std::nullopt},
      {"/w", "/w/a", std::nullopt},
      {"a/b", "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " - " + c.base);
    EXPECT_EQ(strip_prefix(c.path, c.base), c.rest);
  }
}

TEST_F(FsScratch, CreateDirAll) {
  ASSERT_TRUE(create_dir_all(""));
  ASSERT_TRUE(create_dir_all(at("x/y/z")));
  EXPECT_TRUE(sfs::is_directory(at("x/y/z")));
  ASSERT_TRUE(create_dir_all(at("x/y")));  // already there
  // "x/y/../q/" creates q inside x because x/y exists.
  ASSERT_TRUE(create_dir_all(at("x/y/../q/")));

  put("f", "");
  sfs::create_symlink(at("x"), at("dirlink"));
  // An existing link to a directory counts as a directory and is accepted.
  ASSERT_TRUE(create_dir_all(at("dirlink")));  // a link to a directory is a directory

  // A file where a directory should be fails with EEXIST. Anything below a file fails with
  // ENOTDIR, however deep.
  const std::pair<const char*, const char*> failures[] = {
      {"f", "File exists (os error 17)"},
      {"f/x", "Not a directory (os error 20)"},
      {"f/x/y", "Not a directory (os error 20)"},
  };
  for (const auto& [rel, text] : failures) {
    auto r = create_dir_all(at(rel));
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().to_string(), text) << rel;
  }

  // Relative paths climb to their first component and then stop.
  const std::string cwd = sfs::current_path();
  sfs::current_path(root_);
  auto rel = create_dir_all("r1/r2");
  sfs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_TRUE(sfs::is_directory(at("r1/r2")));
}

// ---------------------------------------------------------------- resolving paths

TEST(FsResolvePath, ExpandsJoinsAndNeverNormalises) {
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* workdir;
    const char* expected;
  };
  const std::optional<std::string> none;
  // "~" is expanded only alone or before "/", and only when a home is known. "~user" is joined as
  // a plain name. In "~//etc" the rest after "~/" is "/etc", and join with an absolute second part
  // yields "/etc".
  const Case cases[] = {
      {"/etc/hosts", "/home/u", "/w", "/etc/hosts"},
      {"src/a.c", "/home/u", "/w", "/w/src/a.c"},
      {"src/a.c", none, "/w/", "/w/src/a.c"},
      {"~/notes", "/home/u", "/w", "/home/u/notes"},
      {"~", "/home/u", "/w", "/home/u"},
      {"~", none, "/w", "/w/~"},
      {"~user/x", "/home/u", "/w", "/w/~user/x"},
      {"../up", "/home/u", "/w", "/w/../up"},
      {"./a/../b", none, "/w", "/w/./a/../b"},
      {"", none, "/w", "/w/"},
      {"~//etc", "/home/u", "/w", "/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_path(c.path, c.workdir, c.home), c.expected);
  }
}

TEST(FsDisplayPath, RelativeOnlyStrictlyBelowTheWorkdir) {
  // A path is made relative only when it lies strictly below the workdir, compared by components.
  // The workdir itself and "/w/project" stay absolute, and an invalid byte becomes the UTF-8
  // replacement character.
  EXPECT_EQ(display_path("/w/proj/src/a.c", "/w/proj"), "src/a.c");
  EXPECT_EQ(display_path("/w/proj/src/a.c", "/w/proj/"), "src/a.c");
  EXPECT_EQ(display_path("/w/proj//src", "/w//proj"), "src");
  EXPECT_EQ(display_path("/w/proj", "/w/proj"), "/w/proj");
  EXPECT_EQ(display_path("/w/proj/", "/w/proj"), "/w/proj/");
  EXPECT_EQ(display_path("/w/project/a", "/w/proj"), "/w/project/a");
  EXPECT_EQ(display_path("/elsewhere/a", "/w/proj"), "/elsewhere/a");
  EXPECT_EQ(display_path("/w/proj/\xFF.txt", "/w/proj"), "\xEF\xBF\xBD.txt");
}

TEST_F(FsScratch, SymlinkChains) {
  sfs::create_directory(at("sub"));
  put("sub/target", "t");
  sfs::create_symlink("sub/target", at("rel"));
  sfs::create_symlink(at("sub/target"), at("abs"));
  sfs::create_symlink("../rel", at("sub/up"));
  sfs::create_symlink("nowhere", at("dangling"));
  sfs::create_symlink("b", at("a"));
  sfs::create_symlink("a", at("b"));

  EXPECT_EQ(resolve_symlink_chain(at("rel")), at("sub/target"));
  EXPECT_EQ(resolve_symlink_chain(at("abs")), at("sub/target"));
  // "sub/up" points to "../rel", read relative to "sub", giving "sub/../rel". That link's target
  // "sub/target" is read relative to "sub/..", giving "sub/../sub/target".
  EXPECT_EQ(resolve_symlink_chain(at("sub/up")), at("sub/../sub/target"));  // joined, not normalised
  EXPECT_EQ(resolve_symlink_chain(at("dangling")), at("nowhere"));
  EXPECT_EQ(resolve_symlink_chain(at("sub/target")), at("sub/target"));
  EXPECT_EQ(resolve_symlink_chain(at("missing")), at("missing"));
  // a and b point to each other, so after 40 steps, an even number, the walk stops back at a.
  EXPECT_EQ(resolve_symlink_chain(at("a")), at("a"));  // 40 steps around the cycle, no error

  // l0 -> l1 -> ... -> l45: the 40th target comes back unread, though it
  // is a link too.
  for (int i = 0; i <= 44; ++i) sfs::create_symlink('l' + std::to_string(i + 1), at('l' + std::to_string(i)));
  EXPECT_EQ(resolve_symlink_chain(at("l0")), at("l40"));
  EXPECT_EQ(resolve_symlink_chain(at("l2")), at("l42"));
}

// ---------------------------------------------------------------- tokens and times

TEST(FsUnixNanos, RangeAndNormalisation) {
  struct Case {
    int64_t sec;
    int64_t nsec;
    std::optional<uint64_t> expected;
  };
  // The nanosecond part must lie strictly between -1e9 and 1e9, and the total must be non-negative
  // and fit in 64 bits. 18,446,744,073 s plus 709,551,615 ns is exactly UINT64_MAX, and one more
  // nanosecond overflows.
  const Case cases[] = {
      {0, 0, 0},
      {1, 5, 1'000'000'005},
      {1'700'000'000, 123'456'789, 1'700'000'000'123'456'789},
      {2, -1, 1'999'999'999},  // a negative part is normalised into the second before
      {0, -1, std::nullopt},   // which lies before the epoch
      {-1, 999'999'999, std::nullopt},
      {0, 1'000'000'000, std::nullopt},
      {5, -1'000'000'000, std::nullopt},
      {18'446'744'073, 709'551'615, UINT64_MAX},
      {18'446'744'073, 709'551'616, std::nullopt},
      {INT64_MAX, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
    EXPECT_EQ(unix_nanos(c.sec, c.nsec), c.expected);
  }
}

TEST(FsReadTokenText, NanosecondsSizeAndInode) {
  struct stat st {};
  st.st_size = 12;
  st.st_ino = 34;
  auto token_at = [&st](int64_t sec, int64_t nsec) {
    st.st_mtim.tv_sec = sec;
    st.st_mtim.tv_nsec = nsec;
    auto t = token_from_stat(st);
    return t ? t->value : std::string("(none)");
  };
  // The token is nanoseconds:size:inode. 3 s and 7 ns give 3000000007. Time before the epoch, or a
  // nanosecond field of 1e9 or more, gives no token.
  EXPECT_EQ(token_at(0, 0), "0:12:34");
  EXPECT_EQ(token_at(0, 7), "7:12:34");
  EXPECT_EQ(token_at(3, 7), "3000000007:12:34");
  EXPECT_EQ(token_at(1'700'000'000, 5), "1700000000000000005:12:34");
  // Beyond 64 bits the token still forms.
  EXPECT_EQ(token_at(20'000'000'000, 1), "20000000000000000001:12:34");
  EXPECT_EQ(token_at(-1, 0), "(none)");
  EXPECT_EQ(token_at(0, 1'000'000'000), "(none)");
}

TEST_F(FsScratch, MintedTokensFollowTheFile) {
  put("f", "hello");
  auto t1 = mint_read_token(at("f"));
  auto t2 = mint_read_token(at("f"));
  ASSERT_TRUE(t1);
  // Minting twice without a change gives equal tokens.
  EXPECT_EQ(t1, t2);

  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(t1->value, std::to_string(*mtime_nanos(st)) + ":5:" + std::to_string(st.st_ino));

  // Same bytes, new inode: a new token.
  ASSERT_TRUE(write_atomic(at("f"), "hello"));
  // write_atomic installs a new file with a new inode, so the token changes even though the bytes
  // are the same.
  auto t3 = mint_read_token(at("f"));
  ASSERT_TRUE(t3);
  EXPECT_NE(t1, t3);

  // Links are followed.
  sfs::create_symlink(at("f"), at("link"));
  EXPECT_EQ(mint_read_token(at("link")), t3);

  EXPECT_FALSE(mint_read_token(at("missing")));
  sfs::create_symlink(at("missing"), at("dangling"));
  EXPECT_FALSE(mint_read_token(at("dangling")));

  // An mtime one day before the epoch cannot be expressed as a token, so minting fails.
  const struct timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), before_1970, 0), 0);
  EXPECT_FALSE(mint_read_token(at("f")));
}

// ---------------------------------------------------------------- atomic writes

TEST_F(FsScratch, WriteAtomicKeepsOrSetsPermissionBits) {
  // The mask 027 clears group write and every permission for others, so the newly created file
  // ends up 0640.
  const mode_t old_mask = ::umask(027);
  auto created = write_atomic(at("new"), "fresh");
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(slurp("new"), "fresh");
  EXPECT_EQ(sfs::status(at("new")).permissions(), static_cast<sfs::perms>(0640));

  // Existing modes are carried over exactly, including the set-user-id bit in 04751 and the sticky
  // bit in 01600.
  for (mode_t mode : {0755, 04751, 01600}) {
    put("old", "before");
    ASSERT_EQ(::chmod(at("old").c_str(), mode), 0);
    ASSERT_TRUE(write_atomic(at("old"), "after"));
    EXPECT_EQ(slurp("old"), "after");
    struct stat st {};
    ASSERT_EQ(::stat(at("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ASSERT_TRUE(write_atomic(at("empty"), ""));
  EXPECT_EQ(slurp("empty"), "");
  // A finished write leaves no ".tmp" file behind.
  for (const auto& name : names_in("")) EXPECT_FALSE(name.starts_with(".tmp")) << name;
}

TEST_F(FsScratch, WriteAtomicFailuresLeaveNothingBehind) {
  // The temporary file cannot be created: its path is in the message.
  auto missing = write_atomic(at("nodir/f"), "x");
  ASSERT_FALSE(missing);
  const std::string text = missing.error().to_string();
  const std::string prefix = "No such file or directory (os error 2) at path \"" + at("nodir/.tmp");
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // After the prefix come six alphanumeric characters and a closing quote, hence the extra 7.
  EXPECT_EQ(text.size(), prefix.size() + 6 + 1);
  for (char c : text.substr(prefix.size(), 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;

  // The rename fails: the system's error alone, target untouched.
  sfs::create_directory(at("dir"));
  put("dir/inside", "keep");
  // Renaming onto a directory fails with EISDIR, and the message has no path suffix. The
  // directory's contents stay intact.
  auto onto_dir = write_atomic(at("dir"), "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().to_string(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp("dir/inside"), "keep");

  // The last component holds a NUL: the rename is refused.
  auto nul = write_atomic(at(std::string("f\0x", 3)), "x");
  // The NUL sits in the last component, so the write is refused and nothing named "f" appears.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(sfs::exists(at("f")));

  for (const auto& name : names_in("")) EXPECT_FALSE(name.starts_with(".tmp")) << name;
}

// The file is writable (0666) but its directory is 0555, so the temporary file cannot be created.
// Nothing is left behind.
TEST_F(FsScratch, WriteAtomicInAReadOnlyDirectory) {
  sfs::create_directory(at("ro"));
  put("ro/f", "old");
  ASSERT_EQ(::chmod(at("ro/f").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(at("ro").c_str(), 0555), 0);
  auto text = as_nobody([&] {
    auto r = write_atomic(at("ro/f"), "new");
    // This file's as_nobody callbacks all return a string, so the error is turned into its text
    // inside.
    return r ? std::string("ok") : r.error().to_string();
  });
  if (!text) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_TRUE(text->starts_with("Permission denied (os error 13) at path \"" + at("ro/.tmp"))) << *text;
  EXPECT_EQ(slurp("ro/f"), "old");
  EXPECT_EQ(names_in("ro"), std::vector<std::string>{"f"});
}

// ---------------------------------------------------------------- io_error context

TEST(FsWithIoContext, TheContextIsFormedOnlyOnFailure) {
  int formed = 0;
  auto context = [&formed] {
    ++formed;
    return std::string("Failed to read /w/a");
  };
  // The context callback runs only on failure, as the counter shows: 0 here and 1 after the error.
  auto ok = with_io_context(Result<int, IoError>(7), context);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(formed, 0);

  auto bad = with_io_context(Result<int, IoError>(Err(IoError::from_errno(EISDIR))), context);
  ASSERT_FALSE(bad);
  EXPECT_EQ(formed, 1);
  EXPECT_EQ(bad.error().code, ops::ErrorCode::IoError);
  // The error becomes an ops IoError whose message is the context, ": " and the system text.
  EXPECT_EQ(bad.error().message, "Failed to read /w/a: Is a directory (os error 21)");
}

// ---------------------------------------------------------------- walk roots

TEST_F(FsScratch, ProbeWalkRoot) {
  sfs::create_directory(at("dir"));
  put("file", "");
  sfs::create_symlink(at("dir"), at("dirlink"));
  sfs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_EQ(probe_walk_root(at("dir")).verdict, WalkRoot::Ready);
  EXPECT_EQ(probe_walk_root(at("dirlink")).verdict, WalkRoot::Ready);
  EXPECT_EQ(probe_walk_root(at("missing")).verdict, WalkRoot::NotFound);
  EXPECT_EQ(probe_walk_root(at("dangling")).verdict, WalkRoot::NotFound);
  EXPECT_EQ(probe_walk_root(at("file")).verdict, WalkRoot::NotADirectory);
  // A path below a regular file is NotFound, not NotADirectory.
  EXPECT_EQ(probe_walk_root(at("file/x")).verdict, WalkRoot::NotFound);

  sfs::create_directory(at("closed"));
  // 0711 lets others pass through the directory but not list it, which the unprivileged probe
  // reports as PermissionDenied.
  ASSERT_EQ(::chmod(at("closed").c_str(), 0711), 0);
  auto verdict = as_nobody([&] { return std::to_string(static_cast<int>(probe_walk_root(at("closed")).verdict)); });
  if (!verdict) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*verdict, std::to_string(static_cast<int>(WalkRoot::PermissionDenied)));
}

// ---------------------------------------------------------------- wire types

struct Holder {
  // When absent, this field is still written, as null, and it is left out of the required list.
  std::optional<ReadToken> token;
  FileTypeV1 type = FileTypeV1::File;
  // ResolvedPath is flattened, so its "path" appears at the top level of Holder's object.
  ResolvedPath at;
};
// The record lists token as optional, type as required, and flattens at. The required list follows
// that order, giving ["type","path"].
const wire::Record<Holder>& describe(wire::tag_t<Holder>) {
  static const auto d = wire::Record<Holder>("Holder")
                            .field(&Holder::token, "token", wire::optional)
                            .field(&Holder::type, "type", wire::required)
                            .flatten(&Holder::at);
  return d;
}

TEST(FsSharedWireTypes, EncodingAndSchemas) {
  Holder h{ReadToken{"1:2:3"}, FileTypeV1::Directory, {"/w/x"}};
  EXPECT_EQ(wire::encode(h), json::parse(R"({"path":"/w/x","token":"1:2:3","type":"directory"})"));
  h.token.reset();
  h.type = FileTypeV1::Other;
  EXPECT_EQ(wire::encode(h), json::parse(R"({"path":"/w/x","token":null,"type":"other"})"));

  const json s = wire::root_schema<Holder>();
  // An optional field's schema is anyOf its type's definition or null.
  EXPECT_EQ(s["properties"]["token"], json::parse(R"({"anyOf":[{"$ref":"#/$defs/ReadToken"},{"type":"null"}]})"));
  EXPECT_EQ(s["properties"]["path"], json::parse(R"({"type":"string"})"));
  EXPECT_EQ(s["required"], json::parse(R"(["type","path"])"));

  const json& token = s["$defs"]["ReadToken"];
  EXPECT_EQ(token["type"], "string");
  const std::string desc = token["description"];
  // Only the newline count and the ends of the description are checked, not its whole text.
  EXPECT_EQ(std::count(desc.begin(), desc.end(), '\n'), 10);
  EXPECT_TRUE(desc.starts_with("A file's freshness stamp, from one `stat` ([`mint_read_token`]).\n\nOpaque"));
  EXPECT_TRUE(desc.ends_with("\nsignature. Never parse one — the composition is this module's\nprivate business."));

  EXPECT_EQ(s["$defs"]["FileTypeV1"],
            json::parse(R"({"type":"string","enum":["file","directory","other"],
                            "description":"What a path is, after following symlinks."})"));

  const json resolved = wire::root_schema<ResolvedPath>();
  EXPECT_EQ(resolved["required"], json::parse(R"(["path"])"));
  const std::string rdesc = resolved["description"];
  EXPECT_EQ(std::count(rdesc.begin(), rdesc.end(), '\n'), 4);
  EXPECT_TRUE(rdesc.starts_with("The resolved absolute path a failed operation acted on — the shared\n"));
}

}  // namespace
}  // namespace zorv::fs
