#pragma once
// The file-system layer under every file operation: I/O errors whose texts
// are what results and messages show, system-call wrappers that never throw,
// and path arithmetic on raw bytes.
//
// Paths are byte strings. std::filesystem::path is avoided on purpose: its
// parent of "/w/a/" is "/w/a", while the messages here need "/w".
//
// Every wrapper refuses a path holding a NUL byte before any system call is
// made: the C string would end at the NUL and the call would act on a
// different, shorter path. Every descriptor is opened close-on-exec, since
// commands are spawned concurrently and must not inherit temporary files.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace zorv::fs {

// ---------------------------------------------------------------- errors

enum class IoErrorKind {
  NotFound,           // ENOENT
  PermissionDenied,   // EACCES, EPERM
  AlreadyExists,      // EEXIST
  DirectoryNotEmpty,  // ENOTEMPTY
  NotADirectory,      // ENOTDIR
  IsADirectory,       // EISDIR
  Interrupted,        // EINTR
  InvalidInput,       // EINVAL; a NUL byte in a path
  WriteZero,          // a write that accepted no byte
  UnexpectedEof,      // a file that ended before an exact read was done
  InvalidData,
  Other,
};

class IoError {
 public:
  // The error the system reported; shown as "{description} (os error {n})".
  static IoError from_errno(int errnum);
  // An error of our own; shown as its text alone.
  static IoError custom(IoErrorKind kind, std::string text);

  static IoError nul_in_path();     // "file name contained an unexpected NUL byte"
  static IoError write_zero();      // "failed to write whole buffer"
  static IoError unexpected_eof();  // "failed to fill whole buffer"

  // The same error shown with " at path \"{path}\"" after its text (the path
  // quoted and escaped), as temporary-file failures are reported.
  IoError at_path(std::string_view path) &&;

  IoErrorKind kind() const { return kind_; }
  // The error number when the system reported the error.
  std::optional<int> raw_os_error() const;
  std::string to_string() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int errno_ = 0;     // 0 for errors of our own
  std::string text_;  // errors of our own
  std::string path_;  // the quoted path of at_path, or empty
};

IoErrorKind kind_of_errno(int errnum);

// A path holding NUL never reaches a system call: the call would see only
// the part before it.
bool has_nul(std::string_view s);

// Nothing for a call that returned 0, the error in errno for one that
// returned -1.
Result<Unit, IoError> unit_or_errno(int rc);

// A path the way a debugging view quotes it: in double quotes, with the
// escapes of text::debug_quote (and one for the single quote), and each byte
// that is not part of valid UTF-8 as \xNN.
std::string debug_path(std::string_view path);

// ---------------------------------------------------------------- descriptors

using zorv::Fd;

// The largest count a single read or write call is given.
inline constexpr size_t kMaxIoChunk = 2147483647;

// open(2) with O_CLOEXEC added; interrupted calls are repeated.
Result<Fd, IoError> open_file(const std::string& path, int flags, mode_t mode = 0);
// For reading a file that a stat has just shown to be regular: O_NONBLOCK
// keeps a path swapped for a FIFO meanwhile from blocking the thread.
Result<Fd, IoError> open_for_reading(const std::string& path);

// Makes reads and writes on `fd` wait again, once a non-blocking open has
// shown that it leads to something that may be waited on.
Result<Unit, IoError> clear_nonblock(int fd);

// For a descriptor opened with O_NONBLOCK so that a FIFO or a device could
// not block the open: refuses anything but a regular file ("not a regular
// file"), then clears O_NONBLOCK.
Result<Unit, IoError> ensure_regular(int fd);
// The error ensure_regular() gives for anything else.
IoError not_regular();

// Whether the open file lies on one of the kernel's own file systems whose
// files are written by a handler as they are read (procfs, sysfs and their
// kin): the size a stat gives there is a placeholder (0, or 4096 for a
// sysfs attribute whatever it holds), so such a file is read to its end.
bool size_is_placeholder(int fd);

// Whether two stats are of one file (device and inode): a name looked at
// and then opened may lead to another file by the time it is opened.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Following symbolic links.
Result<struct stat, IoError> stat_path(const std::string& path);
// Not following a final symbolic link.
Result<struct stat, IoError> lstat_path(const std::string& path);
Result<struct stat, IoError> fstat_fd(int fd);

// Closes `fd` and reports (0 or errno) a write that the file system
// deferred and then failed: some (NFS, SMB, FUSE with the kernel's
// writeback cache) say only at the flush of a close that the content did
// not fit. The flush tells whoever looks first, and another process that
// closes the same file meanwhile takes it from this close; the open file's
// own record of such failures keeps it for every holder. `held`, another
// descriptor of the same open file, is asked for that record after the
// close (which writes nothing); without one (-1), `fd` is asked before it.
int close_checked(Fd& fd, int held);
// For a file that is not new: takes what its record holds now (a failure
// of an earlier writer that nobody asked for is handed to each new opener),
// so that close_checked reports only what came after.
void forget_earlier_write_failures(int fd);

// One read(2) or pread(2) (offset given); 0 at the end of the file.
Result<size_t, IoError> read_some(int fd, void* buf, size_t len);
Result<size_t, IoError> pread_some(int fd, void* buf, size_t len, uint64_t offset);
// Exactly `len` bytes at `offset`; a file that ends early gives
// "failed to fill whole buffer".
Result<Unit, IoError> pread_exact(int fd, void* buf, size_t len, uint64_t offset);
// Up to `len` bytes from the current position, fewer only at the end.
Result<size_t, IoError> read_full(int fd, void* buf, size_t len);
// Every byte, in calls of at most kMaxIoChunk bytes; a call that writes
// nothing gives "failed to write whole buffer".
Result<Unit, IoError> write_all(int fd, std::string_view data);

Result<Unit, IoError> fchmod_fd(int fd, mode_t mode);
Result<Unit, IoError> mkdir_path(const std::string& path, mode_t mode = 0777);
Result<Unit, IoError> rmdir_path(const std::string& path);
Result<Unit, IoError> unlink_path(const std::string& path);
Result<Unit, IoError> rename_path(const std::string& from, const std::string& to);
// A rename that fails with EEXIST rather than replace an existing `to`,
// where the file system can rename exclusively (platform/rename_noreplace).
Result<Unit, IoError> rename_noreplace(const std::string& from, const std::string& to);
Result<Unit, IoError> symlink_path(const std::string& target, const std::string& link);
Result<std::string, IoError> readlink_path(const std::string& path);

// A directory listing; "." and ".." are skipped.
class Dir {
 public:
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;  // d_type; DT_UNKNOWN when the file system does not say
  };

  Dir() = default;
  Dir(Dir&& o) noexcept : dir_(o.dir_) { o.dir_ = nullptr; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  static Result<Dir, IoError> open(const std::string& path);
  // The next entry; none at the end.
  Result<std::optional<Entry>, IoError> next();

 private:
  explicit Dir(DIR* d) : dir_(d) {}
  DIR* dir_ = nullptr;
};

// ---------------------------------------------------------------- paths

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // a view into the path; "/" for the root
  size_t begin = 0;       // byte range in the path
  size_t end = 0;
};

// Split on "/": empty pieces dropped, "." dropped except as the first piece
// of a relative path, a leading "/" as the root.
std::vector<Component> components(std::string_view path);

// The path without its last component, trailing separators and "." pieces
// trimmed: parent("/w/a/") = "/w", parent("/w") = "/", parent("a") = "".
// None for "/" and "".
std::optional<std::string> parent(std::string_view path);

// The last component when it is a normal name; none for "/", "" or "..".
std::optional<std::string> file_name(std::string_view path);

// `b` when absolute, else `a`, one "/" (none when `a` is empty or already
// ends with one) and `b`: join("/w", "") = "/w/".
std::string join(std::string_view a, std::string_view b);

// What remains of `path` after the components of `base`, compared component
// by component; none when `base` is not a prefix. The remainder is trimmed
// of separators at both ends ("" when nothing remains).
std::optional<std::string> strip_prefix(std::string_view path, std::string_view base);

// mkdir -p, mode 0777 less the umask. The path itself is tried first; only
// ENOENT sends it up to the parent, and a directory that exists (or appears
// meanwhile) is success. The error reported depends on that order: below a
// regular file the first mkdir fails with ENOTDIR, which is returned as is.
Result<Unit, IoError> create_dir_all(const std::string& path);

}  // namespace zorv::fs
