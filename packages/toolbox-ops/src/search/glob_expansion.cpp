#include "search/glob_expansion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/fsutil.hpp"
#include "search/dirs.hpp"
#include "search/walk.hpp"
#include "text/text.hpp"
#include "util/fd.hpp"

namespace zorv::search {

namespace {

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory kept only to look names up below it needs no read permission.
#ifdef O_PATH
constexpr int kLookupFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kLookupFlags = kListFlags;
#endif

// Directories of long paths kept open at once.
constexpr size_t kOpenNodes = 32;

constexpr size_t kDone = static_cast<size_t>(-1);

using Type = GlobCandidate::Type;

Type type_of(mode_t m) {
  if (S_ISREG(m)) return Type::File;
  if (S_ISDIR(m)) return Type::Dir;
  return Type::Other;
}

// `base` joined with one more piece; an empty piece only ensures the
// trailing "/".
std::string join_piece(const std::string& base, std::string_view piece) {
  std::string out;
  out.reserve(base.size() + 1 + piece.size());
  out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += piece;
  return out;
}

std::string_view last_piece(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The types GlobExpansion::Impl holds are outside the unnamed namespace:
// Impl has linkage, and a member of a type without would differ between two
// translation units that saw it (-Wsubobject-linkage).

// ---------------------------------------------------------------- "**" ancestors

struct Ancestors;
using AncestorKey = std::pair<dev_t, ino_t>;
struct AncestorKeyHash {
  size_t operator()(const AncestorKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.first) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.second));
  }
};
// The live chain links by directory: whether a directory can be on a chain
// at all is one look-up.
using AncestorRegistry = std::unordered_map<AncestorKey, std::vector<const Ancestors*>, AncestorKeyHash>;

// The directories "**" has entered on the way to a path, shared by every
// path below them. Each knows its depth and holds a skip link further up
// (the skew-binary links of a persistent list), so whether one link is on
// another's chain takes a few steps however deep the chain is.
struct Ancestors {
  AncestorKey key;
  std::shared_ptr<const Ancestors> up;
  size_t depth = 1;
  const Ancestors* jump = nullptr;
  AncestorRegistry* registry = nullptr;

  Ancestors(AncestorKey k, std::shared_ptr<const Ancestors> u, AncestorRegistry& r)
      : key(k), up(std::move(u)), registry(&r) {
    if (const Ancestors* p = up.get()) {
      depth = p->depth + 1;
      const Ancestors* j = p->jump;
      jump = (j != nullptr && j->jump != nullptr && p->depth - j->depth == j->depth - j->jump->depth) ? j->jump : p;
    }
    (*registry)[key].push_back(this);
  }
  Ancestors(const Ancestors&) = delete;
  Ancestors& operator=(const Ancestors&) = delete;
  ~Ancestors() {
    auto it = registry->find(key);
    if (it != registry->end()) {
      auto& v = it->second;
      v.erase(std::find(v.begin(), v.end(), this));
      if (v.empty()) registry->erase(it);
    }
    // A long chain is let go link by link, not by a destructor per level.
    std::shared_ptr<const Ancestors> next = std::move(up);
    while (next && next.use_count() == 1) next = std::move(const_cast<Ancestors&>(*next).up);
  }
};

namespace {

// The link of `chain` at `depth`, or null.
const Ancestors* ancestor_at(const Ancestors* n, size_t depth) {
  while (n != nullptr && n->depth > depth) n = (n->jump != nullptr && n->jump->depth >= depth) ? n->jump : n->up.get();
  return n;
}

bool on_chain(const AncestorRegistry& registry, AncestorKey key, const Ancestors* chain) {
  auto it = registry.find(key);
  if (it == registry.end()) return false;
  for (const Ancestors* a : it->second) {
    if (ancestor_at(chain, a->depth) == a) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- long paths

// A directory the expansion reached, kept to reach paths below it that are
// too long to be handed to the system by name.
struct DirNode {
  std::shared_ptr<DirNode> up;  // null: `path` names it
  std::string name;             // its piece below `up` ("." for the directory itself)
  std::string path;             // when short enough to be used by name
  Fd fd;                        // open while it is among the last few used
  DirIdentity id;               // taken when it was first opened, when it has no `path`

  DirNode(std::shared_ptr<DirNode> u, std::string n, std::string p)
      : up(std::move(u)), name(std::move(n)), path(std::move(p)) {}
  DirNode(const DirNode&) = delete;
  DirNode& operator=(const DirNode&) = delete;
  ~DirNode() {
    std::shared_ptr<DirNode> next = std::move(up);
    while (next && next.use_count() == 1) next = std::move(next->up);
  }
};

// A path under expansion: its text, and for a long one the directory that
// holds it and its name there.
struct Loc {
  std::string path;
  std::shared_ptr<DirNode> holder;
  std::string name;
};

struct GlobExpansion::Impl {
  Impl(std::string scope, const PathPattern& pattern, std::function<bool()> cancelled)
      : scope_(std::move(scope)), pattern_(pattern), cancelled_fn_(std::move(cancelled)) {}

  struct Item {
    Loc loc;
    size_t component = 0;  // kDone: matched in full already
    bool is_dir = false;
    bool unreadable = false;
    Type type = Type::Unknown;
    std::shared_ptr<const Ancestors> ancestors;  // directories entered by "**" above it
  };

  // The steps the expansion takes between two candidates, kept on a stack
  // of their own in the order a recursive descent would take them.
  struct Call {
    enum class Op { Expand, Advance } op;
    size_t component;
    Loc loc;
    bool is_dir = false;                 // Expand: whether `loc` is a directory
    std::optional<struct stat> st;       // Advance: `loc` examined already
    std::shared_ptr<const Ancestors> ancestors;
  };

  // ------------------------------------------------------------ reaching paths

  // Moves `n` to the most recent end of the open nodes, closing the oldest
  // beyond the limit.
  void keep_open(const std::shared_ptr<DirNode>& n) {
    auto it = std::find(open_.begin(), open_.end(), n);
    if (it != open_.end()) open_.erase(it);
    open_.push_back(n);
    if (open_.size() > kOpenNodes) {
      open_.front()->fd.reset();
      open_.erase(open_.begin());
    }
  }

  // A descriptor of the directory `n`, -1 when it cannot be had.
  int fd_of(const std::shared_ptr<DirNode>& n) {
    if (n->fd.valid()) {
      keep_open(n);
      return n->fd.get();
    }
    Fd fd;
    if (!n->path.empty()) {
      fd.reset(retry_eintr([&] { return ::open(n->path.c_str(), kLookupFlags); }));
    } else {
      // Back up from a directory reached from it, if that is still open.
      for (const auto& m : open_) {
        if (m->up != n || m->name == "." || m->name == "..") continue;
        Fd up(open_at(m->fd.get(), "..", kLookupFlags));
        if (up.valid() && is_dir_of(up.get(), n->id)) {
          fd = std::move(up);
          break;
        }
      }
      if (!fd.valid()) fd = reach(*n);
    }
    if (!fd.valid()) return -1;
    if (n->path.empty() && !n->id.known) n->id = identity_of(fd.get());
    n->fd = std::move(fd);
    keep_open(n);
    return n->fd.get();
  }

  // Down by name from the nearest directory above `n` that is open or has
  // a usable path; the directory reached must be `n` as it was first seen.
  static Fd reach(const DirNode& n) {
    std::vector<const DirNode*> chain;
    const DirNode* at = &n;
    while (!at->fd.valid() && at->path.empty() && at->up) {
      chain.push_back(at);
      at = at->up.get();
    }
    Fd own;
    int from = at->fd.get();
    if (!at->fd.valid()) {
      if (at->path.empty()) return {};
      own.reset(retry_eintr([&] { return ::open(at->path.c_str(), kLookupFlags); }));
      from = own.get();
    }
    for (size_t i = chain.size(); from >= 0 && i-- > 0;) {
      own = Fd(open_at(from, chain[i]->name.c_str(), kLookupFlags));
      from = own.get();
    }
    if (!own.valid() || (n.id.known && !is_dir_of(own.get(), n.id))) return {};
    return own;
  }

  // The directory `loc` names, as a node to reach what lies below it.
  static std::shared_ptr<DirNode> node_for(const Loc& loc) {
    if (loc.holder) return std::make_shared<DirNode>(loc.holder, loc.name, std::string());
    return std::make_shared<DirNode>(nullptr, std::string(), loc.path);
  }

  // `piece` below the directory `dir`; `node` is made for `dir` when the
  // new path is too long to be used by name.
  static Loc child(const Loc& dir, std::string_view piece, std::shared_ptr<DirNode>& node) {
    Loc out{join_piece(dir.path, piece), nullptr, std::string()};
    if (long_path(out.path)) {
      if (!node) node = node_for(dir);
      out.holder = node;
      out.name = piece.empty() ? "." : std::string(piece);
    }
    return out;
  }

  std::optional<struct stat> examine(const Loc& loc, bool follow) {
    struct stat st {};
    if (!loc.holder) {
      auto r = follow ? fs::stat_path(loc.path) : fs::lstat_path(loc.path);
      if (!r) return std::nullopt;
      return *r;
    }
    const int at = fd_of(loc.holder);
    if (at < 0 || ::fstatat(at, loc.name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }

  // A descriptor to list `loc` with, or -1 with errno set.
  int open_for_listing(const Loc& loc) {
    if (!loc.holder) return retry_eintr([&] { return ::open(loc.path.c_str(), kListFlags); });
    const int at = fd_of(loc.holder);
    if (at < 0) return -1;
    return open_at(at, loc.name.c_str(), kListFlags);
  }

  // ------------------------------------------------------------ the steps

  void run(Call first) {
    calls_.push_back(std::move(first));
    while (!calls_.empty()) {
      Call c = std::move(calls_.back());
      calls_.pop_back();
      if (c.op == Call::Op::Advance) {
        advance(c);
      } else {
        expand(c);
      }
    }
  }

  // The path has matched every component up to `c.component`: it is the end
  // of the match, or the next component continues from it.
  void advance(Call& c) {
    if (!c.st) c.st = examine(c.loc, true);
    const bool dir = c.st && S_ISDIR(c.st->st_mode);
    if (c.component + 1 == pattern_.components.size()) {
      todo_.push_back(Item{std::move(c.loc), kDone, dir, false, c.st ? type_of(c.st->st_mode) : Type::Unknown,
                           std::move(c.ancestors)});
    } else {
      calls_.push_back(Call{Call::Op::Expand, c.component + 1, std::move(c.loc), dir, std::nullopt, std::move(c.ancestors)});
    }
  }

  void expand(Call& c) {
    if (cancelled_) return;
    const PathComponent& comp = pattern_.components[c.component];
    std::shared_ptr<DirNode> node;  // of `c.loc`, once needed
    if (comp.literal) {
      const std::string& lit = *comp.literal;
      Loc next = child(c.loc, lit, node);
      // "x/", "x/." and "x/.." exist exactly when x is a directory.
      if (lit.empty() || lit == "." || lit == "..") {
        if (c.is_dir) calls_.push_back(Call{Call::Op::Advance, c.component, std::move(next), false, std::nullopt, c.ancestors});
        return;
      }
      std::optional<struct stat> st = examine(next, true);
      if (st || examine(next, false)) {
        calls_.push_back(Call{Call::Op::Advance, c.component, std::move(next), false, st, c.ancestors});
      }
      return;
    }
    if (!c.is_dir) return;
    if (cancelled_fn_ && cancelled_fn_()) {
      cancelled_ = true;
      return;
    }

    DirStream dir(open_for_listing(c.loc));
    // The entries of a long path are long too: the directory stays open as
    // the node they are reached through, known by what it is.
    const bool keep = c.loc.holder && dir.valid();
    std::optional<struct stat> st;
    if (comp.recursive || keep) {
      struct stat own {};
      if (dir.valid()) {
        if (::fstat(dir.fd(), &own) == 0) st = own;
      } else {
        st = examine(c.loc, true);
      }
    }
    if (keep) {
      node = node_for(c.loc);
      if (st) node->id = DirIdentity{st->st_dev, st->st_ino, true};
    }
    std::shared_ptr<const Ancestors> below = c.ancestors;
    if (comp.recursive) {
      if (st) {
        const AncestorKey key{st->st_dev, st->st_ino};
        if (on_chain(registry_, key, c.ancestors.get())) return;
        below = std::make_shared<const Ancestors>(key, c.ancestors, registry_);
      }
    }
    std::vector<DirEntryName> entries;
    if (!dir.valid() || dir.read_names(entries) != 0) {
      todo_.push_back(Item{Loc{c.loc.path, nullptr, std::string()}, 0, false, true, Type::Unknown, c.ancestors});
      return;
    }
    // Pushed in descending order, so that they come off the stack ascending.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    // A directory that may be listed but not searched lets nothing in it
    // be examined: what the listing calls a file is then unknown.
    bool searchable = true;
    for (const auto& e : entries) {
      if (e.type != DT_REG) continue;
      struct stat st {};
      searchable = ::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || (errno != EACCES && errno != EPERM);
      break;
    }
    todo_.reserve(todo_.size() + entries.size());
    for (auto& e : entries) {
      bool child_dir = false;
      Type type = Type::Other;
      switch (e.type) {
        case DT_DIR:
          child_dir = true;
          type = Type::Dir;
          break;
        case DT_REG: type = searchable ? Type::File : Type::Unknown; break;
        case DT_LNK:
        case DT_UNKNOWN: {
          // Links followed; a dangling one is unknown.
          struct stat st {};
          bool known = e.type == DT_UNKNOWN && ::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          if (e.type == DT_LNK || (known && S_ISLNK(st.st_mode))) {
            known = ::fstatat(dir.fd(), e.name.c_str(), &st, 0) == 0;
          }
          type = known ? type_of(st.st_mode) : Type::Unknown;
          child_dir = type == Type::Dir;
          break;
        }
        default: break;
      }
      todo_.push_back(Item{child(c.loc, e.name, node), c.component, child_dir, false, type, below});
    }
    if (keep) {
      node->fd = dir.release();
      keep_open(node);
    }
    // A listing never holds "." and "..": a component that begins with a
    // literal "." is offered them as well, "." first.
    if (comp.pattern.starts_with_literal(U'.')) {
      for (const char* special : {"..", "."}) {
        if (comp.pattern.matches(std::string_view(special))) {
          calls_.push_back(Call{Call::Op::Advance, c.component, child(c.loc, special, node), false, std::nullopt, c.ancestors});
        }
      }
    }
  }

  std::optional<GlobCandidate> next() {
    const size_t n = pattern_.components.size();
    if (!started_) {
      started_ = true;
      if (n > 0) {
        auto st = fs::stat_path(scope_);
        run(Call{Call::Op::Expand, 0, Loc{scope_, nullptr, std::string()}, st && S_ISDIR(st->st_mode), std::nullopt, nullptr});
      }
    }
    while (!cancelled_ && !todo_.empty()) {
      Item p = std::move(todo_.back());
      todo_.pop_back();
      if (p.unreadable) return GlobCandidate{GlobCandidate::Kind::Unreadable, std::move(p.loc.path)};
      if (p.component == kDone) {
        if (pattern_.require_dir && !p.is_dir) continue;
        return GlobCandidate{GlobCandidate::Kind::Path, std::move(p.loc.path), p.type};
      }

      size_t component = p.component;
      if (pattern_.components[component].recursive) {
        size_t last_recursive = component;
        while (last_recursive + 1 < n && pattern_.components[last_recursive + 1].recursive) ++last_recursive;
        if (p.is_dir) {
          // Its entries go on under "**"; the directory itself is also tried
          // against what follows, which is "**" matching nothing.
          run(Call{Call::Op::Expand, last_recursive, p.loc, true, std::nullopt, p.ancestors});
          if (cancelled_) break;
          if (last_recursive + 1 == n) return GlobCandidate{GlobCandidate::Kind::Path, std::move(p.loc.path), p.type};
        } else if (last_recursive + 1 == n) {
          continue;
        }
        component = last_recursive + 1;
      }

      const std::string_view name = p.loc.holder ? std::string_view(p.loc.name) : last_piece(p.loc.path);
      if (!text::is_valid_utf8(name) || !pattern_.components[component].pattern.matches(name)) continue;
      if (component + 1 == n) {
        if (!pattern_.require_dir || p.is_dir) {
          return GlobCandidate{GlobCandidate::Kind::Path, std::move(p.loc.path), p.type};
        }
      } else {
        run(Call{Call::Op::Expand, component + 1, std::move(p.loc), p.is_dir, std::nullopt, std::move(p.ancestors)});
      }
    }
    if (cancelled_) {
      todo_.clear();
      return GlobCandidate{GlobCandidate::Kind::Cancelled, {}};
    }
    return std::nullopt;
  }

  std::string scope_;
  const PathPattern& pattern_;
  std::function<bool()> cancelled_fn_;
  // Before everything that holds chain links, which leave it when they go.
  AncestorRegistry registry_;
  std::vector<std::shared_ptr<DirNode>> open_;  // oldest first
  std::vector<Item> todo_;
  std::vector<Call> calls_;
  bool started_ = false;
  bool cancelled_ = false;
};

GlobExpansion::GlobExpansion(std::string scope, const PathPattern& pattern, std::function<bool()> cancelled)
    : impl_(std::make_unique<Impl>(std::move(scope), pattern, std::move(cancelled))) {}

GlobExpansion::~GlobExpansion() = default;

std::optional<GlobCandidate> GlobExpansion::next() { return impl_->next(); }

}  // namespace zorv::search
