#pragma once
// Directories reached through descriptors rather than by path: what the
// walks and the glob expansion share to descend a tree deeper than the
// system's path limit.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/fd.hpp"

namespace zorv::search {

// What a directory is, to know it again when it is opened a second time.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};
DirIdentity identity_of(int fd);
// Whether `fd` is the directory `id` describes (never for an unknown one).
bool is_dir_of(int fd, const DirIdentity& id);

// openat, repeated when interrupted; -1 with errno on failure.
int open_at(int dir_fd, const char* name, int flags);

struct DirEntryName {
  std::string name;
  unsigned char type = 0;  // d_type; DT_UNKNOWN when the file system does not say
};

// An open directory being listed; its descriptor stays usable (for the
// entries' own look-ups) until it goes.
class DirStream {
 public:
  DirStream() = default;
  // Takes `fd`, -1 with errno set for an open that failed.
  explicit DirStream(int fd);
  DirStream(DirStream&& o) noexcept = default;
  DirStream& operator=(DirStream&& o) noexcept = default;

  bool valid() const { return fd_.valid(); }
  // Why it is not valid: the errno of the open that failed.
  int error() const { return error_; }
  int fd() const { return fd_.get(); }
  // Every name but "." and ".."; 0, or the error that cut the reading
  // short (after what was read). Read once, from the start.
  int read_names(std::vector<DirEntryName>& out);
  void close() { fd_.reset(); }
  // The descriptor, for the caller to keep.
  Fd release() { return std::move(fd_); }

 private:
  Fd fd_;
  int error_ = 0;
};

// A directory `levels` above the open directory `fd`, through "..", in
// steps whose relative paths stay short enough; -1 with errno on failure.
int open_levels_up(int fd, size_t levels, int flags);

}  // namespace zorv::search
