#pragma once
// One lock per file inside this process, for the mutations that check a
// read token: the check and the replacement happen under it, so of two
// mutations sent with the same token exactly one sees it current. Other
// processes can still change the file between the two.
#include <string>

#include "fs/dir_handle.hpp"

namespace zorv::fs {

class PathLock {
 public:
  // Waits until no other holder of the same entry is left. The entry is
  // known by its held directory (device and inode) and its name there, so
  // two paths that lead to it the same way share the lock.
  explicit PathLock(const Place& place);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  struct Entry;

 private:
  std::string key_;
  Entry* entry_;
};

}  // namespace zorv::fs
