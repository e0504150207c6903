#pragma once
// What the containment tests share: a record of everything in a directory
// outside the tree an operation works on (compared before and after), a
// thread that keeps exchanging a directory of the tree with a link to that
// outside directory, one that replaces a directory by such a link as soon as
// it appears, and a search for temporary files left behind.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorv::testing {

// Every entry below `root`, in name order, with its type, permission bits,
// link target or content: two records are equal only when nothing below
// `root` was created, removed, replaced or written.
inline std::string snapshot(const std::string& root) {
  namespace sfs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::end(it); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string line = path.substr(root.size()) + " " + std::to_string(st.st_mode) + " ino " +
                       std::to_string(st.st_ino);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + sfs::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      line += " = " + content.str();
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Names of the temporary files the operations make, anywhere below `root`.
inline std::vector<std::string> temporaries(const std::string& root) {
  namespace sfs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".tmp") || name.starts_with(".zorv-sync-") || name.ends_with(".fs-copy.tmp") ||
        name.ends_with(".store.tmp") || name.ends_with(".tar.tmp")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// Exchanges the directory at `path` with a link to `target`, kept beside it
// as `path` + ".alt", as fast as it can until it goes; the name is always
// one or the other. Names that are missing for a while (an operation moved
// or removed them) are passed over. Afterwards the directory is back at
// `path`, when it still exists.
class Flipper {
 public:
  Flipper(std::string path, std::string target)
      : path_(std::move(path)), alt_(path_ + ".alt"), target_(std::move(target)) {
    ::unlink(alt_.c_str());
    if (::symlink(target_.c_str(), alt_.c_str()) != 0) std::perror("symlink");
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        bool flipped;
        {
          std::lock_guard lock(names_);
          flipped = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, alt_.c_str(), RENAME_EXCHANGE) == 0;
        }
        if (flipped) {
          flips_.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  ~Flipper() {
    stop_ = true;
    thread_.join();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      (void)::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, alt_.c_str(), RENAME_EXCHANGE);
    }
    ::unlink(alt_.c_str());
  }
  Flipper(const Flipper&) = delete;
  Flipper& operator=(const Flipper&) = delete;

  uint64_t flips() const { return flips_.load(); }

  // Puts a link back when an operation removed or replaced it (a copy does,
  // by design), so that the next attempt meets one again; between attempts.
  // A mirroring operation may also remove the directory itself while it
  // stands at the other name (it is extraneous there): the link then stood
  // alone for good and every later attempt failed on it, so the link goes
  // and the next attempt makes the directory afresh.
  // It holds the flips off while it looks: two looks with a flip between
  // them once took the real directory for a stray one, moved it aside and
  // left links at both names, failing every later attempt.
  void relink() {
    std::lock_guard lock(names_);
    struct stat st {};
    const bool path_is_link = ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const bool alt_exists = ::lstat(alt_.c_str(), &st) == 0;
    if (path_is_link && !alt_exists) {
      ::unlink(path_.c_str());
      return;
    }
    if (path_is_link || (alt_exists && S_ISLNK(st.st_mode))) return;
    if (alt_exists) ::rename(alt_.c_str(), (alt_ + ".old" + std::to_string(++relinked_)).c_str());
    if (::symlink(target_.c_str(), alt_.c_str()) != 0) std::perror("symlink");
  }

 private:
  std::string path_;
  std::string alt_;
  std::string target_;
  int relinked_ = 0;
  std::mutex names_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> flips_{0};
  std::thread thread_;
};

// While armed, as soon as a directory appears at `path`, moves it aside (to
// `path` + ".taken" and a number) and puts a link to `target` in its place:
// what a local user watching for a directory an operation creates would do.
class Hijacker {
 public:
  Hijacker(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
    thread_ = std::thread([this] {
      uint64_t n = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        if (!armed_.load(std::memory_order_relaxed)) {
          std::this_thread::yield();
          continue;
        }
        std::lock_guard lock(mu_);
        struct stat st {};
        if (!armed_.load() || ::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string aside = path_ + ".taken" + std::to_string(n++);
        if (::rename(path_.c_str(), aside.c_str()) == 0 && ::symlink(target_.c_str(), path_.c_str()) == 0) {
          taken_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  ~Hijacker() {
    stop_ = true;
    thread_.join();
  }
  Hijacker(const Hijacker&) = delete;
  Hijacker& operator=(const Hijacker&) = delete;

  void arm() { armed_ = true; }
  // Returns once no hijack is under way, and none follows until arm().
  void disarm() {
    armed_ = false;
    std::lock_guard lock(mu_);
  }
  uint64_t taken() const { return taken_.load(); }

 private:
  std::string path_;
  std::string target_;
  std::mutex mu_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::thread thread_;
};

// Calls `attempt` with 0, 1, ... until `attempts` calls are done and
// `enough` says so (the race it needs was met: on a loaded machine the
// racing thread may not run for a while), or until `budget` has passed.
inline void for_a_while(int attempts, std::chrono::milliseconds budget, const std::function<void(int)>& attempt,
                        const std::function<bool()>& enough = [] { return true; }) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (int i = 0; (i < attempts || !enough()) && std::chrono::steady_clock::now() < end; ++i) attempt(i);
}

}  // namespace zorv::testing
