#include "search/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/threads.hpp"
#include "search/dirs.hpp"
#include "search/paths.hpp"
#include "util/fd.hpp"

namespace zorv::search {

namespace {

// Deeper than this, a directory's descriptor is closed while the walk is
// below it, and opened again through ".." when the walk comes back to it
// with entries left: a deep tree must not run the process out of
// descriptors.
constexpr size_t kKeptOpen = 48;

// A level is shared out only when each thread gets this many directories:
// reading a directory takes microseconds, so a thread started for fewer
// costs more than it saves, and every thread of a level is waited for, so
// one that the scheduler put aside holds the whole level up.
constexpr size_t kDirsPerThread = 64;

// The level walk keeps a directory open for its subdirectories whose paths
// are too long to be opened by name, at most this many at once; past that,
// such a subdirectory is reached by name from the nearest directory above
// it whose path is short enough.
constexpr int kHeldForLongPaths = 64;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

struct Listing {
  std::vector<Listed> entries;
  DirFacts facts;
  int error = 0;  // reading the names failed (after `entries`)
};

int open_dir_at(int parent_fd, const char* name, bool follow) {
  return open_at(parent_fd, name, kDirFlags | (follow ? 0 : O_NOFOLLOW));
}

// Reads every name of the directory, which stays open.
Listing read_dir(DirStream& dir, bool sorted) {
  Listing out;
  std::vector<DirEntryName> names;
  out.error = dir.read_names(names);
  const int fd = dir.fd();
  out.entries.reserve(names.size());
  for (DirEntryName& e : names) {
    Listed l{std::move(e.name)};
    switch (e.type) {
      case DT_REG: l.kind = EntryKind::File; break;
      case DT_DIR: l.kind = EntryKind::Dir; break;
      case DT_LNK: l.kind = EntryKind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          l.kind = kind_of_mode(st.st_mode);
        } else {
          l.error = errno;
        }
        break;
      }
      default: l.kind = EntryKind::Other; break;
    }
    const std::string_view name(l.name);
    if (name.size() >= 2 && name[0] == '.') {
      if (name == ".ignore") out.facts.has_dot_ignore = true;
      else if (name == ".gitignore") out.facts.has_gitignore = true;
      else if (name == ".git") out.facts.has_git = true;
      else if (name == ".jj") out.facts.has_jj = true;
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

WalkError moved_error(std::string path, uint32_t depth) {
  return {std::move(path), depth,
          fs::IoError::custom(fs::IoErrorKind::NotFound, "the directory moved while it was walked")};
}

bool descends(const WalkOptions& o, uint32_t depth) { return !o.max_depth || depth < *o.max_depth; }

// ---------------------------------------------------------------- the level walk's reach

// A directory kept open for the subdirectories that cannot be opened by
// their long paths; counted against kHeldForLongPaths while it lives.
struct Held {
  Held(Fd f, std::atomic<int>& count) : fd(std::move(f)), count_(count) {}
  ~Held() { count_.fetch_sub(1, std::memory_order_relaxed); }
  Fd fd;

 private:
  std::atomic<int>& count_;
};

// How to reach a directory by name: its name below the directory before
// it, up to one whose path is short enough to be opened as it is.
struct Trail {
  std::shared_ptr<const Trail> up;  // null: `name` is a path
  std::string name;
  bool follow = false;  // a path that is the walk's root, which is followed

  Trail(std::shared_ptr<const Trail> u, std::string n, bool f) : up(std::move(u)), name(std::move(n)), follow(f) {}
  // A long chain is let go link by link, not by a destructor per level.
  ~Trail() {
    std::shared_ptr<const Trail> next = std::move(up);
    while (next && next.use_count() == 1) next = std::move(const_cast<Trail&>(*next).up);
  }
};

Fd reach(const Trail& t) {
  std::vector<const Trail*> chain;
  for (const Trail* at = &t; at != nullptr; at = at->up.get()) chain.push_back(at);
  const Trail& top = *chain.back();
  Fd fd(retry_eintr([&] { return ::open(top.name.c_str(), kDirFlags | (top.follow ? 0 : O_NOFOLLOW)); }));
  for (size_t i = chain.size() - 1; fd.valid() && i-- > 0;) fd = Fd(open_dir_at(fd.get(), chain[i]->name.c_str(), false));
  return fd;
}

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
  const IgnoreRules rules(root, options.switches, options.overrides, options.env);
  if (rules.parent_error() && report(parent_rules_error(root)) == Flow::Quit) return WalkEnd::Quit;
  if (visitor.entry({root, root, 0, root_kind}) == Flow::Quit) return WalkEnd::Quit;
  if (!descends(options, 0)) return WalkEnd::Done;

  struct Frame {
    uint32_t depth = 0;
    size_t path_len = 0;  // path[0, path_len) names this directory
    size_t name_at = 0;   // where its own name starts in the path
    IgnoreChain chain;
    std::vector<Listed> entries;
    size_t next = 0;
    DirStream dir;   // closed while the walk is deep below it
    DirIdentity id;  // taken when `dir` was closed
  };
  // The path of the directory on top of the stack, and of its entry being
  // looked at; every directory on the stack is a prefix of it.
  std::string path = root;
  std::vector<Frame> stack;
  // A directory the walk has left, `cursor_up` levels below the top of the
  // stack: where ".." leads back to a directory whose descriptor is closed.
  DirStream cursor;
  size_t cursor_up = 0;

  // Lists the directory just opened, whose path `path` holds, and puts it
  // on the stack.
  auto enter = [&](DirStream dir, uint32_t depth, size_t name_at, IgnoreChain parent) -> Flow {
    if (!dir.valid()) return report(error_at(path, depth, dir.error()));
    Listing l = read_dir(dir, options.sorted);
    if (l.error != 0 && l.entries.empty()) return report(error_at(path, depth, l.error));
    // A listing cut short by a read error still gives what it read.
    if (l.error != 0 && report(error_at(path, depth, l.error)) == Flow::Quit) return Flow::Quit;
    IgnoreChain chain = rules.enter(parent, path, l.facts, dir.fd());
    if (stack.size() >= kKeptOpen) {
      Frame& below = stack.back();
      below.id = identity_of(below.dir.fd());
      below.dir.close();
    }
    stack.push_back(Frame{depth, path.size(), name_at, std::move(chain), std::move(l.entries), 0, std::move(dir), {}});
    return Flow::Continue;
  };

  // Opens the top of the stack again: through ".." from the directory the
  // walk has just left, or else by name from the nearest directory still
  // open, each directory on the way checked to be the one the walk left.
  auto reopen = [&]() -> bool {
    Frame& f = stack.back();
    if (cursor.valid()) {
      Fd at(open_levels_up(cursor.fd(), cursor_up, kDirFlags | O_NOFOLLOW));
      if (at.valid() && is_dir_of(at.get(), f.id)) {
        f.dir = DirStream(at.release());
        return f.dir.valid();
      }
    }
    size_t j = stack.size() - 1;
    while (j > 0 && !stack[j].dir.valid()) --j;
    if (!stack[j].dir.valid()) return false;
    Fd at;
    int from = stack[j].dir.fd();
    for (size_t i = j + 1; i < stack.size(); ++i) {
      const std::string name = path.substr(stack[i].name_at, stack[i].path_len - stack[i].name_at);
      Fd next(open_dir_at(from, name.c_str(), false));
      if (!next.valid() || !is_dir_of(next.get(), stack[i].id)) return false;
      at = std::move(next);
      from = at.get();
    }
    f.dir = DirStream(at.release());
    return f.dir.valid();
  };

  if (enter(DirStream(retry_eintr([&] { return ::open(root.c_str(), kDirFlags); })), 0, 0, nullptr) == Flow::Quit) {
    return WalkEnd::Quit;
  }

  while (!stack.empty()) {
    if (stack.back().next == stack.back().entries.size()) {
      Frame& done = stack.back();
      if (done.dir.valid()) {
        cursor = std::move(done.dir);
        cursor_up = 1;
      } else if (cursor.valid()) {
        ++cursor_up;
      }
      stack.pop_back();
      continue;
    }
    if (!stack.back().dir.valid() && !reopen()) {
      // What is left of it cannot be reached safely: one unreadable entry.
      const Frame& lost = stack.back();
      if (report(moved_error(path.substr(0, lost.path_len), lost.depth)) == Flow::Quit) return WalkEnd::Quit;
      stack.pop_back();
      cursor.close();
      continue;
    }
    cursor.close();
    Frame& f = stack.back();
    const Listed& e = f.entries[f.next++];
    const uint32_t depth = f.depth + 1;
    path.resize(f.path_len);
    if (path.empty() || path.back() != '/') path.push_back('/');
    const size_t name_at = path.size();
    path += e.name;
    if (e.error != 0) {
      if (report(error_at(path, depth, e.error)) == Flow::Quit) return WalkEnd::Quit;
      continue;
    }
    const WalkEntry we{path, std::string_view(path).substr(name_at), depth, e.kind, f.dir.fd()};
    if (rules.skip(f.chain, we.path, we.name, e.kind == EntryKind::Dir)) continue;
    if (options.filter && !options.filter(we)) continue;
    if (visitor.entry(we) == Flow::Quit) return WalkEnd::Quit;
    if (e.kind != EntryKind::Dir || !descends(options, depth)) continue;
    if (cancelled(options)) return WalkEnd::Cancelled;
    // `f` does not outlive the push in `enter`.
    if (enter(DirStream(open_dir_at(f.dir.fd(), e.name.c_str(), false)), depth, name_at, f.chain) == Flow::Quit) {
      return WalkEnd::Quit;
    }
  }
  return WalkEnd::Done;
}

WalkEnd walk_levels(const std::string& root, const WalkOptions& options, unsigned threads, const LevelVisitor& visitor) {
  if (cancelled(options)) return WalkEnd::Cancelled;
  const IgnoreRules rules(root, options.switches, options.overrides, options.env);
  if (rules.parent_error() && visitor.error) visitor.error(parent_rules_error(root));

  struct Pending {
    std::string path;
    IgnoreChain parent;
    // For a path too long to be opened by name: the directory that holds
    // it, open, or else the way to reach that directory.
    std::shared_ptr<const Held> held;
    std::shared_ptr<const Trail> trail;
  };
  std::vector<Pending> frontier;
  frontier.push_back({root, nullptr, nullptr, nullptr});
  std::atomic<bool> quit{false}, stopped_by_cancel{false};
  std::atomic<int> held_count{0};

  // A descriptor of the directory, or -1 with errno set.
  auto open_pending = [](const Pending& p, bool is_root) -> int {
    if (!long_path(p.path)) {
      return retry_eintr([&] { return ::open(p.path.c_str(), kDirFlags | (is_root ? 0 : O_NOFOLLOW)); });
    }
    const std::string name = p.path.substr(p.path.rfind('/') + 1);
    if (p.held && p.held->fd.valid()) return open_dir_at(p.held->fd.get(), name.c_str(), false);
    Fd parent = reach(*p.trail);
    if (!parent.valid()) return -1;
    return open_dir_at(parent.get(), name.c_str(), false);
  };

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
        Pending& dir = frontier[i];
        DirStream stream(open_pending(dir, depth == 1));
        dir.held.reset();
        if (!stream.valid()) {
          if (visitor.error) visitor.error(error_at(dir.path, depth - 1, stream.error()));
          continue;
        }
        const int dir_fd = stream.fd();
        Listing l = read_dir(stream, false);
        if (l.error != 0 && visitor.error) visitor.error(error_at(dir.path, depth - 1, l.error));
        if (l.error != 0 && l.entries.empty()) continue;
        const IgnoreChain chain = rules.enter(dir.parent, dir.path, l.facts, dir_fd);
        // Made for the first subdirectory whose path is too long.
        std::shared_ptr<const Held> held;
        std::shared_ptr<const Trail> trail;
        for (const Listed& e : l.entries) {
          if (quit.load(std::memory_order_relaxed)) break;
          path = child_path(dir.path, e.name);
          if (e.error != 0) {
            if (visitor.error) visitor.error(error_at(path, depth, e.error));
            continue;
          }
          const WalkEntry we{path, std::string_view(path).substr(path.size() - e.name.size()), depth, e.kind, dir_fd};
          if (rules.skip(chain, we.path, we.name, e.kind == EntryKind::Dir)) continue;
          if (options.filter && !options.filter(we)) continue;
          if (visitor.entry(we) == Flow::Quit) {
            quit = true;
            break;
          }
          if (e.kind != EntryKind::Dir || !descends(options, depth)) continue;
          Pending child{std::move(path), chain, nullptr, nullptr};
          if (long_path(child.path)) {
            if (!trail) {
              trail = long_path(dir.path) ? std::make_shared<const Trail>(dir.trail, dir.path.substr(dir.path.rfind('/') + 1), false)
                                          : std::make_shared<const Trail>(nullptr, dir.path, depth == 1);
              if (held_count.fetch_add(1, std::memory_order_relaxed) < kHeldForLongPaths) {
                held = std::make_shared<const Held>(Fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), held_count);
              } else {
                held_count.fetch_sub(1, std::memory_order_relaxed);
              }
            }
            child.held = held;
            child.trail = trail;
          }
          found.push_back(std::move(child));
        }
      }
      std::lock_guard lock(merge);
      for (auto& p : found) next_level.push_back(std::move(p));
    };

    const size_t n = std::min<size_t>(std::max(threads, 1u), (frontier.size() + kDirsPerThread - 1) / kDirsPerThread);
    if (n <= 1) {
      work();
    } else {
      // What one thread throws (memory short, the visitor's own) ends the
      // level for all; it is thrown again here once every thread is joined.
      std::exception_ptr thrown;
      std::mutex thrown_mutex;
      auto guarded = [&](size_t) {
        try {
          work();
        } catch (...) {
          quit = true;
          std::lock_guard lock(thrown_mutex);
          if (!thrown) thrown = std::current_exception();
        }
      };
      // The level is read by as many threads as will start, this one
      // included.
      std::vector<std::thread> pool;
      rt::start_threads(pool, n - 1, guarded, "walk");
      guarded(0);
      for (auto& t : pool) t.join();
      if (thrown) std::rethrow_exception(thrown);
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
