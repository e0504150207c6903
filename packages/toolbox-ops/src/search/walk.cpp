#include "search/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/cancellation.hpp"
#include "search/paths.hpp"

namespace zorv::search {

namespace {

// Deeper than this, a directory's descriptor is closed once its names are
// read and its subdirectories are opened by path: a deep tree must not run
// the process out of descriptors.
constexpr size_t kKeptOpen = 48;

// A level is shared out only when each thread gets this many directories:
// reading a directory takes microseconds, so a thread started for fewer
// costs more than it saves, and every thread of a level is waited for, so
// one that the scheduler put aside holds the whole level up.
constexpr size_t kDirsPerThread = 64;

bool cancelled(const WalkOptions& o) { return o.cancel != nullptr && o.cancel->is_cancelled(); }

EntryKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::File;
  if (S_ISDIR(m)) return EntryKind::Dir;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

struct Listed {
  std::string name;
  EntryKind kind = EntryKind::Other;
  int error = 0;  // the type could not be found out
};

class OpenDir {
 public:
  OpenDir() = default;
  explicit OpenDir(DIR* d) : d_(d) {}
  OpenDir(OpenDir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  OpenDir& operator=(OpenDir&& o) noexcept {
    std::swap(d_, o.d_);
    return *this;
  }
  ~OpenDir() { close(); }
  void close() {
    if (d_ != nullptr) ::closedir(std::exchange(d_, nullptr));
  }
  int fd() const { return d_ != nullptr ? ::dirfd(d_) : -1; }
  DIR* get() const { return d_; }

 private:
  DIR* d_ = nullptr;
};

struct Listing {
  OpenDir dir;
  std::vector<Listed> entries;
  DirFacts facts;
  int error = 0;  // opening, or reading the names, failed
};

// Opens a directory (through `parent_fd` without following a link, or by
// path) and reads all its names.
Listing list_dir(int parent_fd, const std::string& name, const std::string& path, bool follow, bool sorted) {
  Listing out;
  int fd;
  do {
    fd = parent_fd >= 0 ? ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                        : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    out.error = errno;
    return out;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  out.dir = OpenDir(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      out.error = errno;
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    Listed l{std::string(n)};
    switch (e->d_type) {
      case DT_REG: l.kind = EntryKind::File; break;
      case DT_DIR: l.kind = EntryKind::Dir; break;
      case DT_LNK: l.kind = EntryKind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          l.kind = kind_of_mode(st.st_mode);
        } else {
          l.error = errno;
        }
        break;
      }
      default: l.kind = EntryKind::Other; break;
    }
    if (n.size() >= 2 && n[0] == '.') {
      if (n == ".ignore") out.facts.has_dot_ignore = true;
      else if (n == ".gitignore") out.facts.has_gitignore = true;
      else if (n == ".git") out.facts.has_git = true;
      else if (n == ".jj") out.facts.has_jj = true;
    }
    out.entries.push_back(std::move(l));
  }
  if (sorted) {
    std::sort(out.entries.begin(), out.entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  }
  return out;
}

WalkError error_at(std::string path, uint32_t depth, int err) { return {std::move(path), depth, fs::IoError::from_errno(err)}; }

WalkError parent_rules_error(const std::string& root) {
  return {root, 0, fs::IoError::custom(fs::IoErrorKind::Other, "an ignore file above the root could not be read")};
}

bool descends(const WalkOptions& o, uint32_t depth) { return !o.max_depth || depth < *o.max_depth; }

}  // namespace

WalkEnd walk(const std::string& root, const WalkOptions& options, const WalkVisitor& visitor) {
  auto report = [&](WalkError e) { return visitor.error ? visitor.error(e) : Flow::Continue; };
  if (cancelled(options)) return WalkEnd::Cancelled;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return report(error_at(root, 0, errno)) == Flow::Quit ? WalkEnd::Quit : WalkEnd::Done;
  }
  const EntryKind root_kind = S_ISDIR(st.st_mode) ? EntryKind::Dir : S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
  if (root_kind != EntryKind::Dir) {
    return visitor.entry({root, root, 0, root_kind}) == Flow::Quit ? WalkEnd::Quit : WalkEnd::Done;
  }
  const IgnoreRules rules(root, options.switches, options.overrides);
  if (rules.parent_error() && report(parent_rules_error(root)) == Flow::Quit) return WalkEnd::Quit;
  if (visitor.entry({root, root, 0, root_kind}) == Flow::Quit) return WalkEnd::Quit;
  if (!descends(options, 0)) return WalkEnd::Done;

  struct Frame {
    std::string path;
    uint32_t depth;
    IgnoreChain chain;
    Listing listing;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& path, uint32_t depth, const IgnoreChain& parent, int parent_fd,
                   std::string_view name) -> Flow {
    Listing l = list_dir(parent_fd, std::string(name), path, depth == 0, options.sorted);
    if (l.error != 0 && l.entries.empty()) return report(error_at(path, depth, l.error));
    // A listing cut short by a read error still gives what it read.
    if (l.error != 0 && report(error_at(path, depth, l.error)) == Flow::Quit) return Flow::Quit;
    IgnoreChain chain = rules.enter(parent, path, l.facts);
    if (stack.size() >= kKeptOpen) l.dir.close();
    stack.push_back(Frame{path, depth, std::move(chain), std::move(l)});
    return Flow::Continue;
  };
  if (enter(root, 0, nullptr, -1, root) == Flow::Quit) return WalkEnd::Quit;

  std::string path;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.listing.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Listed& e = f.listing.entries[f.next++];
    const uint32_t depth = f.depth + 1;
    path = child_path(f.path, e.name);
    if (e.error != 0) {
      if (report(error_at(path, depth, e.error)) == Flow::Quit) return WalkEnd::Quit;
      continue;
    }
    const WalkEntry we{path, std::string_view(path).substr(path.size() - e.name.size()), depth, e.kind};
    if (rules.skip(f.chain, we.path, we.name, e.kind == EntryKind::Dir)) continue;
    if (options.filter && !options.filter(we)) continue;
    if (visitor.entry(we) == Flow::Quit) return WalkEnd::Quit;
    if (e.kind != EntryKind::Dir || !descends(options, depth)) continue;
    if (cancelled(options)) return WalkEnd::Cancelled;
    // `f` does not outlive the push in `enter`.
    const IgnoreChain chain = f.chain;
    const int parent_fd = f.listing.dir.fd();
    const std::string name = e.name;
    if (enter(path, depth, chain, parent_fd, name) == Flow::Quit) return WalkEnd::Quit;
  }
  return WalkEnd::Done;
}

WalkEnd walk_levels(const std::string& root, const WalkOptions& options, unsigned threads, const LevelVisitor& visitor) {
  if (cancelled(options)) return WalkEnd::Cancelled;
  const IgnoreRules rules(root, options.switches, options.overrides);
  if (rules.parent_error() && visitor.error) visitor.error(parent_rules_error(root));

  struct Pending {
    std::string path;
    IgnoreChain parent;
  };
  std::vector<Pending> frontier;
  frontier.push_back({root, nullptr});
  std::atomic<bool> quit{false}, stopped_by_cancel{false};

  for (uint32_t depth = 1; !frontier.empty() && (!options.max_depth || depth <= *options.max_depth); ++depth) {
    std::atomic<size_t> next_index{0};
    std::mutex merge;
    std::vector<Pending> next_level;

    auto work = [&] {
      std::vector<Pending> found;
      std::string path;
      for (;;) {
        const size_t i = next_index.fetch_add(1, std::memory_order_relaxed);
        if (i >= frontier.size() || quit.load(std::memory_order_relaxed)) break;
        if (cancelled(options)) {
          stopped_by_cancel = true;
          quit = true;
          break;
        }
        const Pending& dir = frontier[i];
        Listing l = list_dir(-1, {}, dir.path, depth == 1, false);
        if (l.error != 0 && visitor.error) visitor.error(error_at(dir.path, depth - 1, l.error));
        if (l.error != 0 && l.entries.empty()) continue;
        l.dir.close();
        const IgnoreChain chain = rules.enter(dir.parent, dir.path, l.facts);
        for (const Listed& e : l.entries) {
          if (quit.load(std::memory_order_relaxed)) break;
          path = child_path(dir.path, e.name);
          if (e.error != 0) {
            if (visitor.error) visitor.error(error_at(path, depth, e.error));
            continue;
          }
          const WalkEntry we{path, std::string_view(path).substr(path.size() - e.name.size()), depth, e.kind};
          if (rules.skip(chain, we.path, we.name, e.kind == EntryKind::Dir)) continue;
          if (options.filter && !options.filter(we)) continue;
          if (visitor.entry(we) == Flow::Quit) {
            quit = true;
            break;
          }
          if (e.kind == EntryKind::Dir && descends(options, depth)) found.push_back({path, chain});
        }
      }
      std::lock_guard lock(merge);
      for (auto& p : found) next_level.push_back(std::move(p));
    };

    const size_t n = std::min<size_t>(std::max(threads, 1u), (frontier.size() + kDirsPerThread - 1) / kDirsPerThread);
    if (n <= 1) {
      work();
    } else {
      std::vector<std::thread> pool;
      pool.reserve(n - 1);
      for (size_t t = 1; t < n; ++t) pool.emplace_back(work);
      work();
      for (auto& t : pool) t.join();
    }
    if (stopped_by_cancel) return WalkEnd::Cancelled;
    if (quit) return WalkEnd::Quit;
    if (visitor.level_done && visitor.level_done(depth) == Flow::Quit) return WalkEnd::Quit;
    frontier = std::move(next_level);
  }
  return WalkEnd::Done;
}

unsigned walk_threads() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 2;
  return static_cast<unsigned>(std::min<long>(n, 8));
}

}  // namespace zorv::search
