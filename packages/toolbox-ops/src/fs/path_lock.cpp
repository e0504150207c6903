#include "fs/path_lock.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace zorv::fs {

struct PathLock::Entry {
  std::mutex held;
  size_t users = 0;  // holders and waiters; the entry goes with the last
};

namespace {

std::mutex g_table_mutex;
// Only entries someone holds or waits for, so it stays as small as the
// number of mutations in flight.
std::unordered_map<std::string, std::unique_ptr<PathLock::Entry>>& table() {
  static auto* t = new std::unordered_map<std::string, std::unique_ptr<PathLock::Entry>>();
  return *t;
}

std::string key_of(const Place& place) {
  struct stat st {};
  if (place.dir.fd() != AT_FDCWD && ::fstat(place.dir.fd(), &st) == 0) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + place.name;
  }
  return place.path();
}

}  // namespace

PathLock::PathLock(const Place& place) : key_(key_of(place)) {
  {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    auto& slot = table()[key_];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry_ = slot.get();
  }
  entry_->held.lock();
}

PathLock::~PathLock() {
  entry_->held.unlock();
  std::lock_guard<std::mutex> guard(g_table_mutex);
  if (--entry_->users == 0) table().erase(key_);
}

}  // namespace zorv::fs
