#pragma once
// Directories held open, and everything the operations create, replace,
// open and remove beneath them.
//
// A path an operation is given is resolved once, when the directory it
// names (or the directory that holds the entry it names) is opened; links
// in that path are followed, as in any path a caller names. From then on
// every step acts through the held directory, and nothing below it is ever
// reached through a symbolic link: a directory swapped for a link while an
// operation runs makes the step fail (or, where an operation says so,
// replaces the link itself), but never leads it out of the tree.
//
// Below a held directory a relative path is resolved with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, and
// otherwise one name at a time with openat and O_NOFOLLOW. Either way a link
// on the way fails with ELOOP, and ".." or an absolute path with EXDEV. A
// path holding a NUL byte never reaches a system call.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fsutil.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace zorv::fs {

enum class Follow { kNo, kYes };

class DirHandle;
Result<DirHandle, IoError> create_dir_all_at(const std::string& path, bool* made_last = nullptr);

class DirHandle {
 public:
  DirHandle() = default;

  // `path` opened as a directory. It is opened for lookups only (O_PATH),
  // so a directory the process may search but not list still serves.
  static Result<DirHandle, IoError> open(const std::string& path);
  // The current directory, whose entries are whole paths: how an entry is
  // acted on when its path does not end in a name ("dir/", "x/.", "/").
  static DirHandle current();

  bool valid() const { return fd_.valid() || current_; }
  int fd() const;
  // The text the directory was opened by, for messages ("" for current()).
  const std::string& path() const { return path_; }
  // `name` within it, as text.
  std::string path_of(std::string_view name) const;

  Result<DirHandle, IoError> duplicate() const;
  // The same directory, shown as `path`.
  DirHandle shown_as(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }
  // The directory `rel` names from this one as any path would: links
  // followed, ".." taken. Only for what a caller's own path or link says.
  Result<DirHandle, IoError> follow_dir(std::string_view rel) const;
  // The directory `rel` beneath this one.
  Result<DirHandle, IoError> dir(std::string_view rel) const;
  // The file `rel` beneath this one; O_NOFOLLOW and O_CLOEXEC are added.
  Result<Fd, IoError> open_file(std::string_view rel, int flags, mode_t mode = 0) const;

  // Calls on one entry of this directory. A link at `name` is acted on as
  // the link itself, never followed, unless stat is asked to follow it.
  Result<struct stat, IoError> stat(std::string_view name, Follow follow = Follow::kNo) const;
  Result<Unit, IoError> make_dir(std::string_view name, mode_t mode = 0777) const;
  Result<Unit, IoError> unlink(std::string_view name) const;
  Result<Unit, IoError> remove_dir(std::string_view name) const;
  // The target of the link at `name` when the program may follow it, none
  // when `name` is not a link (or cannot be looked at). In a sticky
  // directory anyone may write in (as /tmp), a link is followed only when
  // it is this user's or the directory owner's: the kernel's own rule for
  // such directories (fs.protected_symlinks), kept here whatever that
  // setting says, since a link read here is followed by the program, not
  // by the kernel. Another user's link there fails as "Permission denied".
  Result<std::optional<std::string>, IoError> follow_link(std::string_view name) const;
  // Replaces whatever `to` holds in `to_dir` (a link there is replaced, not
  // followed).
  Result<Unit, IoError> rename(std::string_view from, const DirHandle& to_dir, std::string_view to) const;
  // EEXIST rather than replace an existing `to` (platform/rename_noreplace).
  Result<Unit, IoError> rename_noreplace(std::string_view from, const DirHandle& to_dir, std::string_view to) const;
  // Removes the directory `name` (not a link to one) with everything below
  // it, at any depth. Entries that vanish meanwhile are passed over; the
  // first other failure stops the removal and what was removed stays
  // removed. A link met inside, also one swapped in while the removal
  // runs, is removed as a link.
  Result<Unit, IoError> remove_tree(std::string_view name) const;

 private:
  friend struct Place;
  friend Result<DirHandle, IoError> create_dir_all_at(const std::string& path, bool* made_last);
  DirHandle(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
  bool current_ = false;
};

// An entry named by a path: the directory that holds it, held, and its name
// in there.
struct Place {
  DirHandle dir;
  std::string name;

  // Opens the directory that holds the last piece of `path` (links in it
  // followed). When that piece is not a name (empty, "." or ".."), the whole
  // path stays the name, on DirHandle::current().
  static Result<Place, IoError> of(const std::string& path);
  // Without opening anything: true when the last piece of `path` is a name.
  static bool ends_in_name(std::string_view path);

  std::string path() const { return dir.path_of(name); }
};

// `rel` beneath the directory open at `dir`, as DirHandle::open_file opens
// it: no link on the way or at the end followed, ".." refused.
Result<Fd, IoError> open_file_beneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// mkdir -p that hands back the directory it made or found. The levels are
// tried as create_dir_all tries them (and fail with the same errors); each
// level it creates is entered through the handle of the one above, not
// looked up again by path.
// `made_last` (when given) tells whether the last level was entered that
// way, rather than found at the path and opened by it (links followed).
Result<DirHandle, IoError> create_dir_all_at(const std::string& path, bool* made_last);

// A new file that is to replace a name, made so that no other user can
// open it before it is complete, and never taken for the one at the name
// when another user's file stands there once it is renamed.
//
// It is made without a name (O_TMPFILE) where the file system offers that,
// with `mode` before the umask: until it is given a name no other process
// can reach it, whatever its mode. Elsewhere it is made under a fresh name
// with O_CREAT | O_EXCL | O_NOFOLLOW (nothing planted at a name is opened
// through) and mode 0600, and takes `mode` less the umask once its content
// is in. Either way only the program's user can open it while it is
// written. Its final mode is given at close() or rename_to(), before an
// unnamed file gets a name: the mode it was made for, or the one asked for
// through keep_owner_and_mode(). (A mode given to fd()
// directly stands too, unless it is the 0600 a named file was made with:
// that is taken for no change.) A file is removed again when the TempFile
// goes, unless it was renamed into place.
class TempFile {
 public:
  // `make_name` gives a name; it is asked again while the name is taken, at
  // most `attempts` times in all (then "too many temporary files exist" at
  // the directory). Read-write. On failure `tried` (when given) holds the
  // path of the last name tried.
  static Result<TempFile, IoError> create(const DirHandle& dir, const std::function<std::string()>& make_name,
                                          int attempts, mode_t mode = 0666, std::string* tried = nullptr);
  // A file of exactly this name, made the same way: EEXIST when the name
  // is taken, whatever holds it.
  static Result<TempFile, IoError> create_exact(const DirHandle& dir, std::string name, mode_t mode = 0666);
  // The same in the directory open at `dir_fd`, shown as `dir_text`.
  static Result<TempFile, IoError> create_in(int dir_fd, const std::string& dir_text,
                                             const std::function<std::string()>& make_name, int attempts,
                                             mode_t mode = 0666, std::string* tried = nullptr);

  // The same, but made with O_TMPFILE where the file system offers it: the
  // file has no name until close() or rename_to() gives it one from
  // `make_name`, so a process that dies while writing it leaves nothing
  // behind. Elsewhere it is made as create_in makes it (and `tried` then
  // holds the last name tried on failure). Naming goes through
  // /proc/self/fd, and without that it is made named from the start.
  static Result<TempFile, IoError> create_unnamed(int dir_fd, const std::string& dir_text,
                                                  std::function<std::string()> make_name, int attempts,
                                                  mode_t mode = 0666, std::string* tried = nullptr);

  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile() { discard(); }

  int fd() const { return fd_.get(); }
  // A descriptor of the file for the caller to keep (to outlive this object
  // on another thread). The TempFile keeps one of its own, with which it
  // still names the file, gives it its mode and knows it again; the file
  // itself is still removed unless renamed.
  Fd release_fd();
  // Empty while the file has no name.
  const std::string& name() const { return name_; }
  // Its path; the directory's while it has no name.
  std::string path() const;
  // The final mode: the twelve permission bits (and, as root, the owner)
  // of the file `old` describes, as the free keep_owner_and_mode() gives
  // them. Given at close() or
  // rename_to(), after the content: a write would clear set-id bits, and a
  // named file stays private until then.
  void keep_owner_and_mode(const struct stat& old);
  // Closes the descriptor, reporting a delayed write error (0 or errno);
  // the file itself stays until it is renamed or discarded. It is given its
  // mode first, and an unnamed file its name once the close succeeded.
  int close();
  // Renames the file over `target` in `dir` (usually the directory it was
  // made in), replacing what is there, and checks what stands at `target`
  // then: this file, or a file of its owner or of the program's user
  // (another writer of the same name, whose rename came after), is
  // success; another user's file (one renamed to the temporary name
  // meanwhile, which the rename then moved to `target`, or one renamed
  // over it since) fails. From then on it is
  // not removed. An unnamed file is given its name (and a named one its
  // mode) first; the descriptor stays open.
  Result<Unit, IoError> rename_to(const DirHandle& dir, std::string_view target) { return rename_to(dir.fd(), target); }
  Result<Unit, IoError> rename_to(int dir_fd, std::string_view target);
  // The file written, after rename_to(): as it stood at its name then, or,
  // where a later writer's file stands there already, as its descriptor
  // last showed it.
  const struct stat& placed() const { return placed_; }
  // Removes the file now (nothing when it was renamed, or when its name
  // holds another file by now).
  void discard();
  // Only its name, as discard() removes it; the descriptors stay until the
  // TempFile goes, so that their close, which may wait on a flush, can be
  // left to another thread.
  void remove_name();

 private:
  static Result<TempFile, IoError> adopt_created(int dir_fd, const std::string& dir_text, std::string name, int fd,
                                                 mode_t mode);
  // The descriptor the TempFile acts through: its own, the one kept after
  // release_fd(), or, after close(), the one that holds the file.
  int own_fd() const { return fd_.valid() ? fd_.get() : kept_.valid() ? kept_.get() : pin_.get(); }
  // The final mode (and owner), given once.
  Result<Unit, IoError> settle_mode();
  // Gives an unnamed file a name in its directory.
  int give_name();
  // written_ from the descriptor, where there still is one.
  void note_written();

  Fd dir_;
  std::string dir_path_;
  std::string name_;
  Fd fd_;
  Fd kept_;  // after release_fd()
  Fd pin_;   // after close(): the file held open, so that its inode number stays its own
  bool live_ = false;
  // While unnamed: how its name is made when it gets one.
  std::function<std::string()> make_name_;
  int attempts_ = 0;
  // Who the file is (device and inode, to know it again at its name) and
  // whose (its owner once its mode is settled).
  struct stat written_ {};
  // A named file made private: the bits it was made with, and those it
  // takes once its content is in, unless its descriptor was given others.
  mode_t made_bits_ = 0;
  std::optional<mode_t> pending_bits_;
  std::optional<struct stat> carried_from_;
  struct stat placed_ {};
};

// The owner and group of `old` given to the new file open at `fd` that
// replaces it, where the program may give them (as root), and its twelve
// permission bits, less the set-id bits where the owner or group stays
// another.
Result<Unit, IoError> keep_owner_and_mode(int fd, const struct stat& old);

// Directories entered one below another from a root, for work at any
// depth: the root and the deepest kMaxOpen levels stay open, the ones
// between are closed, and a closed level is reopened through ".." of an open
// one below it (and checked to be the same directory) when the chain gets
// back to it.
class DirChain {
 public:
  static constexpr size_t kMaxOpen = 64;

  // `root` is a directory; reopened levels are opened the same way (O_PATH
  // or for reading).
  static Result<DirChain, IoError> start(Fd root);

  size_t size() const { return levels_.size(); }
  // The deepest level's descriptor.
  int top() const { return levels_.back().fd.get(); }
  // Enters `fd`, a directory just opened below top(). `closing`, when
  // given, is told the index of a level about to be closed (its descriptor
  // still open).
  Result<Unit, IoError> push(Fd fd, const std::function<void(size_t)>& closing = {});
  // Leaves levels until `size` are left (at least the root). True when the
  // level now on top had been closed and was reopened.
  Result<bool, IoError> pop_to(size_t size);
  Result<bool, IoError> pop() { return pop_to(levels_.size() - 1); }
  // Level `i`'s descriptor; -1 while it is closed.
  int fd(size_t i) const { return levels_[i].fd.get(); }
  // Back to the root alone.
  void reset();

 private:
  struct Level {
    Fd fd;  // invalid while closed
    dev_t dev = 0;  // taken when it is closed
    ino_t ino = 0;
  };
  std::vector<Level> levels_;
  size_t first_open_ = 1;  // levels below this index (the root apart) are closed
  int reopen_flags_ = O_PATH;
};

// The entries of the directory open at a descriptor, read with getdents64
// through a buffer of its own: a listing that uses the descriptor it is
// given rather than owning one. "." and ".." are passed over.
class DirReader {
 public:
  // The next entry; none at the end.
  Result<std::optional<Dir::Entry>, IoError> next(int fd);

 private:
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Follows the relative paths of a walk's files, given one after another,
// beneath a root: each call starts from where the previous one left off, so
// the files of one directory cost one lookup of it, and any depth works.
class DirCursor {
 public:
  enum class Missing {
    kFail,             // a missing directory is ENOENT, a link ELOOP, a file ENOTDIR
    kCreate,           // missing directories are created (0777); a link is ELOOP, a file ENOTDIR
    kCreateOverLinks,  // as kCreate, but a link is removed (itself) and a directory made in its place;
                       // a file in the way is EEXIST, as mkdir -p reports it
  };

  static Result<DirCursor, IoError> start(const DirHandle& root);

  // The directory holding the last name of `rel` (raw names joined by "/"),
  // and that name. A `rel` without a name at its end is EINVAL, one holding
  // ".." EXDEV. The descriptor stays valid until the next call.
  Result<int, IoError> parent_of(std::string_view rel, Missing how, std::string_view& name);

 private:
  explicit DirCursor(DirChain chain) : chain_(std::move(chain)) {}
  Result<Unit, IoError> enter(std::string_view name, Missing how);

  DirChain chain_;
  std::vector<std::string> names_;  // of the levels below the root
};

// Tests only: while one of these lives, the program goes without a kernel or
// file-system feature it otherwise uses: openat2 (relative paths beneath a
// held directory are then resolved one name at a time) or O_TMPFILE
// (TempFile::create_unnamed then makes its files named).
enum class TestWithout { kOpenat2, kTmpfile };
class ScopedWithout {
 public:
  explicit ScopedWithout(TestWithout feature);
  ~ScopedWithout();
  ScopedWithout(const ScopedWithout&) = delete;
  ScopedWithout& operator=(const ScopedWithout&) = delete;

 private:
  TestWithout feature_;
  bool previous_;
};
struct ScopedNoOpenat2 : ScopedWithout {
  ScopedNoOpenat2() : ScopedWithout(TestWithout::kOpenat2) {}
};
struct ScopedNoTmpfile : ScopedWithout {
  ScopedNoTmpfile() : ScopedWithout(TestWithout::kTmpfile) {}
};

}  // namespace zorv::fs
