#include "search/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "fs/fsutil.hpp"
#include "search/paths.hpp"
#include "util/fd.hpp"

namespace zorv::search {

namespace {

constexpr uint8_t kWhitelist = 1;
constexpr uint8_t kOnlyDir = 2;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Trailing white space as a line of text has it (ASCII and the Unicode
// spaces a text editor may leave behind are both trimmed).
std::string_view trim_end(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    const auto b = static_cast<unsigned char>(s.back());
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      s.remove_suffix(1);
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool cut = false;
    for (auto w : kWide) {
      if (ends_with(s, w)) {
        s.remove_suffix(w.size());
        cut = true;
        break;
      }
    }
    if (!cut && s.size() >= 3 && ends_with(s.substr(0, s.size() - 1), "\xE2\x80") &&
        static_cast<unsigned char>(s.back()) >= 0x80 && static_cast<unsigned char>(s.back()) <= 0x8A) {
      s.remove_suffix(3);
      cut = true;
    }
    if (!cut) return s;
  }
}

enum class ReadOutcome { Ok, Missing, Failed };

constexpr uint64_t kIgnoreFileCap = uint64_t{16} << 20;

// A file named by `path`, which is taken against the open directory `at`
// when it is relative and `at` is not -1.
ReadOutcome read_file(int at, const std::string& path, std::string& out) {
  out.clear();
  if (path.find('\0') != std::string::npos) return ReadOutcome::Failed;
  Fd fd(retry_eintr([&] {
    return ::openat(at >= 0 ? at : AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }));
  if (!fd.valid()) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  // Only a regular file has lines: a device (a link to /dev/zero) would
  // otherwise be read for ever, and /dev/null reads as empty anyway.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadOutcome::Failed;
  if (!S_ISREG(st.st_mode)) return ReadOutcome::Ok;
  // A regular file can be as hostile: a sparse one of many gigabytes, or
  // one that keeps growing, would take that much memory. Past the cap it
  // reads as unreadable.
  if (static_cast<uint64_t>(st.st_size) > kIgnoreFileCap) return ReadOutcome::Failed;
  char buf[16384];
  for (;;) {
    auto n = fs::read_some(fd.get(), buf, sizeof buf);
    if (!n) return ReadOutcome::Failed;
    if (*n == 0) return ReadOutcome::Ok;
    if (out.size() + *n > kIgnoreFileCap) return ReadOutcome::Failed;
    out.append(buf, *n);
  }
}

ReadOutcome read_file(const std::string& path, std::string& out) { return read_file(-1, path, out); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first line of a file, without its line break; none when it cannot be
// read or is empty.
std::optional<std::string> first_line(int at, const std::string& path) {
  std::string text;
  if (read_file(at, path, text) != ReadOutcome::Ok || text.empty()) return std::nullopt;
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Where the info/exclude file of the repository whose top directory is
// `dir` lives, absolute or relative to `dir`; `at` is `dir` open, or -1 to
// use the path. A ".git" file (a linked worktree) leads there through its
// "gitdir: " line and that directory's commondir file; a relative gitdir is
// taken against `dir`, where git itself reads it.
std::optional<std::string> git_exclude_of(int at, const std::string& dir) {
  // Relative to `dir`: as it is when `dir` is open, else joined to it.
  auto in_dir = [&](const std::string& rel) { return at >= 0 ? rel : child_path(dir, rel); };
  const std::string dot_git = in_dir(".git");
  struct stat st {};
  if (::fstatat(at >= 0 ? at : AT_FDCWD, dot_git.c_str(), &st, 0) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return child_path(dot_git, "info/exclude");
  auto line = first_line(at, dot_git);
  if (!line || !starts_with(*line, "gitdir: ")) return std::nullopt;
  std::string real = line->substr(8);
  if (real.empty()) return std::nullopt;
  if (real.front() != '/') real = in_dir(real);
  auto common = first_line(at, child_path(real, "commondir"));
  if (!common || common->empty()) return std::nullopt;
  if (common->front() == '.') return child_path(child_path(real, *common), "info/exclude");
  if (at >= 0 && common->front() != '/') {
    // Any other relative commondir is read from the working directory.
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    return child_path(child_path(buf, *common), "info/exclude");
  }
  return child_path(*common, "info/exclude");
}

// Reads one ignore file into `into` (the path taken as read_file takes it);
// false when it exists and cannot be read.
bool load(int at, const std::string& path, std::shared_ptr<const Gitignore>& into) {
  std::string text;
  switch (read_file(at, path, text)) {
    case ReadOutcome::Missing: return true;
    case ReadOutcome::Failed: return false;
    case ReadOutcome::Ok: break;
  }
  Gitignore::Builder b;
  b.add_text(text);
  auto built = std::move(b).build();
  if (!built || built->empty()) return true;
  into = std::make_shared<const Gitignore>(std::move(built).value());
  return true;
}

// A variable of `env`; unset is empty.
std::string variable(const process::Environment& env, std::string_view name) {
  return std::string(env.get(name).value_or(""));
}

std::optional<std::string> excludes_file_in(const std::string& config, const std::string& home) {
  if (config.empty()) return std::nullopt;
  std::string text;
  if (read_file(config, text) != ReadOutcome::Ok) return std::nullopt;
  static const RE2& re = *new RE2(R"((?im)^\s*excludesfile\s*=\s*"?\s*(\S+?)\s*"?\s*$)");
  std::string value;
  if (!RE2::PartialMatch(text, re, &value)) return std::nullopt;
  if (home.empty()) return value;
  std::string out;
  for (char c : value) {
    if (c == '~') {
      out += home;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The path below `base`, compared component by component; none when it is
// not below it.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  if (base.empty() || !starts_with(path, base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  if (base.back() != '/') {
    if (rest.empty()) return rest;
    if (rest.front() != '/') return std::nullopt;
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

}  // namespace

// ---------------------------------------------------------------- one file

std::optional<std::string> Gitignore::Builder::add_line(std::string_view line) {
  if (starts_with(line, "#")) return std::nullopt;
  if (!ends_with(line, "\\ ")) line = trim_end(line);
  if (line.empty()) return std::nullopt;
  uint8_t flags = 0;
  bool anchored = false;
  if (starts_with(line, "\\!") || starts_with(line, "\\#")) {
    line.remove_prefix(1);
  } else {
    if (starts_with(line, "!")) {
      flags |= kWhitelist;
      line.remove_prefix(1);
      // A "!" with nothing after it names no path, as git reads it; taken
      // as a glob it would keep everything below, dot files included.
      if (line.empty()) return std::nullopt;
    }
    if (starts_with(line, "/")) {
      line.remove_prefix(1);
      anchored = true;
    }
  }
  if (!line.empty() && line.back() == '/') {
    flags |= kOnlyDir;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\\') line.remove_suffix(1);
  }
  std::string actual(line);
  // Without a "/" the line names an entry at any depth.
  if (!anchored && actual.find('/') == std::string::npos && !starts_with(actual, "**/") && actual != "**") {
    actual = "**/" + actual;
  }
  // "dir/**" is what lies below "dir", not "dir" itself.
  if (ends_with(actual, "/**")) actual += "/*";
  auto glob = GitGlob::parse(actual, syntax_);
  if (!glob) return std::move(glob).error();
  globs_.push_back(std::move(glob).value());
  flags_.push_back(flags);
  return std::nullopt;
}

void Gitignore::Builder::add_text(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)add_line(line);
  }
}

Result<Gitignore, std::string> Gitignore::Builder::build() && {
  auto set = GlobSet::build(globs_);
  if (!set) return Err(std::move(set).error());
  Gitignore g;
  g.set_ = std::move(set).value();
  g.flags_ = std::move(flags_);
  for (uint8_t f : g.flags_) g.ignores_ += (f & kWhitelist) == 0 ? 1 : 0;
  return g;
}

Verdict Gitignore::matched(std::string_view rel, bool is_dir) const {
  if (set_.empty()) return Verdict::None;
  while (starts_with(rel, "./")) rel.remove_prefix(2);
  thread_local std::vector<uint32_t> hits;
  hits.clear();
  set_.matches(rel, hits);
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    const uint8_t f = flags_[*it];
    if ((f & kOnlyDir) != 0 && !is_dir) continue;
    return (f & kWhitelist) != 0 ? Verdict::Whitelist : Verdict::Ignore;
  }
  return Verdict::None;
}

// ---------------------------------------------------------------- overrides

Result<Overrides, std::string> Overrides::compile(std::string_view line) {
  Gitignore::Builder b(GlobSyntax{.allow_unclosed_class = false});
  if (auto err = b.add_line(line)) return Err(std::move(*err));
  auto built = std::move(b).build();
  if (!built) return Err(std::move(built).error());
  Overrides o;
  o.rules_ = std::move(built).value();
  return o;
}

Verdict Overrides::matched(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return Verdict::None;
  // A plain glob keeps what it matches; "!" drops it.
  switch (rules_.matched(rel, is_dir)) {
    case Verdict::Ignore: return Verdict::Whitelist;
    case Verdict::Whitelist: return Verdict::Ignore;
    case Verdict::None: break;
  }
  if (rules_.ignore_count() > 0 && !is_dir) return Verdict::Ignore;
  return Verdict::None;
}

// ---------------------------------------------------------------- global file

std::optional<std::string> global_excludes_path(const process::Environment& env) {
  const std::string home = variable(env, "HOME");
  const std::string xdg = variable(env, "XDG_CONFIG_HOME");
  const std::string config_dir = !xdg.empty() ? xdg : home.empty() ? "" : child_path(home, ".config");
  const std::string candidates[] = {variable(env, "GIT_CONFIG_GLOBAL"), home.empty() ? "" : child_path(home, ".gitconfig"),
                                    config_dir.empty() ? "" : child_path(config_dir, "git/config")};
  for (const auto& c : candidates) {
    if (auto p = excludes_file_in(c, home)) return p;
  }
  if (config_dir.empty()) return std::nullopt;
  return child_path(config_dir, "git/ignore");
}

// ---------------------------------------------------------------- chains

struct IgnoreNode {
  IgnoreChain parent;
  size_t prefix = 0;  // where a path below this directory starts its relative part
  bool absolute_parent = false;
  bool has_git = false;
  bool any_git = false;  // this directory or one above holds a repository
  std::shared_ptr<const Gitignore> dot_ignore, git_ignore, git_exclude;
  // The nearest of this directory and those above it that has rules, holds
  // a repository or lies above the root: a deep chain is not looked at
  // level by level for every entry.
  const IgnoreNode* with_rules = nullptr;

  IgnoreNode() = default;
  IgnoreNode(const IgnoreNode&) = delete;
  IgnoreNode& operator=(const IgnoreNode&) = delete;
  // A long chain is let go node by node, not by a destructor per level.
  ~IgnoreNode() {
    IgnoreChain next = std::move(parent);
    while (next && next.use_count() == 1) next = std::move(const_cast<IgnoreNode&>(*next).parent);
  }
};

namespace {

size_t prefix_of(std::string_view dir) { return dir.size() + (!dir.empty() && dir.back() == '/' ? 0 : 1); }

}  // namespace

IgnoreRules::IgnoreRules(const std::string& root, IgnoreSwitches switches, const Overrides* overrides,
                         const process::Environment& env)
    : switches_(switches), overrides_(overrides), root_prefix_(prefix_of(root)) {
  if (switches_.git_global) {
    if (auto path = global_excludes_path(env)) {
      std::shared_ptr<const Gitignore> g;
      (void)load(-1, *path, g);  // an unreadable global file is no file
      global_ = std::move(g);
    }
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd_ = buf;
  }
  if (!(switches_.parents || switches_.git_ignore || switches_.git_exclude || switches_.git_global)) return;
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return;
  canonical_root_ = real;
  std::free(real);
  // The ancestors, from "/" down to the root's parent.
  std::vector<std::string> ancestors;
  for (std::optional<std::string> p = fs::parent(canonical_root_); p && !p->empty(); p = fs::parent(*p)) {
    ancestors.push_back(*p);
  }
  IgnoreChain chain;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const std::string& dir = *it;
    auto node = std::make_shared<IgnoreNode>();
    node->parent = chain;
    node->prefix = prefix_of(dir);
    node->absolute_parent = true;
    if (switches_.git_ignore) node->has_git = exists(child_path(dir, ".git")) || exists(child_path(dir, ".jj"));
    node->any_git = node->has_git || (chain && chain->any_git);
    node->with_rules = node.get();
    if (switches_.parents) {
      bool ok = true;
      if (switches_.dot_ignore) ok &= load(-1, child_path(dir, ".ignore"), node->dot_ignore);
      if (switches_.git_ignore) ok &= load(-1, child_path(dir, ".gitignore"), node->git_ignore);
      if (switches_.git_exclude) {
        if (auto ex = git_exclude_of(-1, dir)) ok &= load(-1, *ex, node->git_exclude);
      }
      if (!ok) parent_error_ = true;
      parents_have_rules_ |= node->dot_ignore || node->git_ignore || node->git_exclude;
    }
    chain = std::move(node);
  }
  parents_ = std::move(chain);
}

IgnoreRules::~IgnoreRules() = default;

IgnoreChain IgnoreRules::enter(const IgnoreChain& parent, const std::string& path, const DirFacts& facts,
                               int dir_fd) const {
  auto node = std::make_shared<IgnoreNode>();
  node->parent = parent ? parent : parents_;
  node->prefix = prefix_of(path);
  if (switches_.git_ignore) node->has_git = facts.has_git || facts.has_jj;
  node->any_git = node->has_git || (node->parent && node->parent->any_git);
  auto in_dir = [&](const char* name) { return dir_fd >= 0 ? std::string(name) : child_path(path, name); };
  // An ignore file that cannot be read counts as absent: it belongs to the
  // directory, which is still walked.
  if (switches_.dot_ignore && facts.has_dot_ignore) (void)load(dir_fd, in_dir(".ignore"), node->dot_ignore);
  if (switches_.git_ignore && facts.has_gitignore) (void)load(dir_fd, in_dir(".gitignore"), node->git_ignore);
  if (switches_.git_exclude && facts.has_git) {
    if (auto ex = git_exclude_of(dir_fd, path)) (void)load(dir_fd, *ex, node->git_exclude);
  }
  node->with_rules = node->dot_ignore || node->git_ignore || node->git_exclude || node->has_git
                         ? node.get()
                         : node->parent ? node->parent->with_rules : nullptr;
  return node;
}

Verdict IgnoreRules::matched_ignore(const IgnoreChain& dir, std::string_view path, bool is_dir) const {
  Verdict m_ignore = Verdict::None, m_gi = Verdict::None, m_ex = Verdict::None;
  const bool any_git = dir && dir->any_git;
  bool saw_git = false;
  auto visit = [&](const IgnoreNode& n, std::string_view rel) {
    if (m_ignore == Verdict::None && n.dot_ignore) m_ignore = n.dot_ignore->matched(rel, is_dir);
    if (any_git && !saw_git) {
      if (m_gi == Verdict::None && n.git_ignore) m_gi = n.git_ignore->matched(rel, is_dir);
      if (m_ex == Verdict::None && n.git_exclude) m_ex = n.git_exclude->matched(rel, is_dir);
    }
    saw_git = saw_git || n.has_git;
  };
  const IgnoreNode* n = dir ? dir->with_rules : nullptr;
  for (; n != nullptr && !n->absolute_parent; n = n->parent ? n->parent->with_rules : nullptr) {
    visit(*n, path.size() >= n->prefix ? path.substr(n->prefix) : std::string_view());
  }
  if (n != nullptr && switches_.parents && parents_have_rules_) {
    // Above the root, the entry is named from the canonical root down.
    const std::string_view rel = path.size() >= root_prefix_ ? path.substr(root_prefix_) : std::string_view();
    std::string abs = canonical_root_;
    if (abs.back() != '/') abs.push_back('/');
    abs += rel;
    for (; n != nullptr; n = n->parent.get()) {
      visit(*n, abs.size() >= n->prefix ? std::string_view(abs).substr(n->prefix) : std::string_view());
    }
  }
  if (m_ignore != Verdict::None) return m_ignore;
  if (m_gi != Verdict::None) return m_gi;
  if (m_ex != Verdict::None) return m_ex;
  if (any_git && global_) {
    std::string_view p = path;
    while (starts_with(p, "./")) p.remove_prefix(2);
    if (auto r = below(p, cwd_)) p = *r;
    return global_->matched(p, is_dir);
  }
  return Verdict::None;
}

Verdict IgnoreRules::decide(const IgnoreChain& dir, std::string_view path, std::string_view name, bool is_dir) const {
  if (overrides_ != nullptr && !overrides_->empty()) {
    const std::string_view rel = path.size() >= root_prefix_ ? path.substr(root_prefix_) : std::string_view();
    const Verdict v = overrides_->matched(rel, is_dir);
    if (v != Verdict::None) return v;
  }
  if (switches_.hidden && starts_with(name, ".")) return Verdict::Ignore;
  if (switches_.any_file_rules()) return matched_ignore(dir, path, is_dir);
  return Verdict::None;
}

}  // namespace zorv::search
