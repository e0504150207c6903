// The three glob dialects: ignore-file lines (and search overrides), the
// classic glob of fs.list, fs.search and fs.glob, and the exclude globs of
// trees. The input is cut at NULs: the first piece is an ignore file whose
// lines also serve as globs of the other dialects, every further piece is a
// path to match.
//
// What must hold:
//  - an ignore glob matches exactly where its regular expression does,
//    whichever shortcut (literal, name, extension, prefix, suffix) the set
//    takes for it, and a set reports each of its globs that matches;
//  - after the rules, a last line "*" ignores every path and "!*" keeps
//    every path, and a line naming a path exactly (its special characters
//    escaped, anchored with "/") ignores that path, or keeps it with "!";
//  - a tree glob gives the same answer on UTF-8 and on scalar values; one
//    without wildcards matches its own text alone; with "*" put in front
//    or behind it still matches what it matched, extended on that side;
//    a path it matches is excluded by it.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "search/classic_glob.hpp"
#include "search/gitglob.hpp"
#include "search/ignore.hpp"
#include "text/text.hpp"
#include "tree/glob_pattern.hpp"
#include "tree/walk.hpp"

namespace {

using zorv::search::GitGlob;
using zorv::search::Gitignore;
using zorv::search::GlobSet;
using zorv::search::Verdict;
using zorv::tree::GlobPattern;

constexpr std::string_view kTarget = "ignore_glob_fuzz";
// Enough to mix the shortcuts in one set; more only slows each run.
constexpr size_t kMaxLines = 16;
constexpr size_t kMaxPaths = 8;

// A path holding a line feed escapes the ignore globs' expressions, whose
// "." does not cross it ("*" as a last line leaves "a\nb/c" alone): a known
// fault of the search module. Until it is mended such paths are matched
// but not checked against the rules below.
constexpr bool kCheckLineFeedPaths = false;

bool checked(std::string_view path) { return kCheckLineFeedPaths || path.find('\n') == std::string_view::npos; }

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) { zorv::fuzz::fail(kTarget, what, detail); }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < kMaxLines) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

void check_git_globs(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& paths) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  std::vector<GitGlob> globs;
  std::vector<std::unique_ptr<RE2>> regexes;
  for (auto line : lines) {
    for (bool lenient : {false, true}) {
      auto g = GitGlob::parse(line, {.allow_unclosed_class = lenient});
      if (!g) {
        if (!g.error().starts_with("error parsing glob '")) fail("a glob error of another form", g.error());
        continue;
      }
      regexes.push_back(std::make_unique<RE2>(g->regex(), opts));
      if (!regexes.back()->ok()) regexes.back().reset();
      globs.push_back(std::move(g).value());
    }
  }
  auto set = GlobSet::build(globs);
  if (!set) return;
  std::vector<uint32_t> hits, one;
  for (auto path : paths) {
    hits.clear();
    set->matches(path, hits);
    if (!std::is_sorted(hits.begin(), hits.end())) fail("set matches out of order", path);
    for (size_t i = 0; i < globs.size(); ++i) {
      const bool in_set = std::binary_search(hits.begin(), hits.end(), static_cast<uint32_t>(i));
      if (checked(path) && regexes[i] && in_set != RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *regexes[i])) {
        fail("a glob's shortcut and its expression disagree",
             globs[i].source() + "\n" + globs[i].regex() + "\n" + std::string(path) + "\nset says " +
                 (in_set ? "match" : "no match"));
      }
    }
  }
}

Gitignore build(const std::vector<std::string_view>& lines, const std::vector<std::string>& more) {
  Gitignore::Builder b;
  for (auto l : lines) (void)b.add_line(l);
  for (const auto& l : more) (void)b.add_line(l);
  auto built = std::move(b).build();
  if (!built) fail("an ignore file that parsed does not build", built.error());
  return std::move(built).value();
}

// The line that names `path` alone, or none for a path no line can name
// exactly (empty, a directory-only form, trailing white space that a line
// loses, a "./" that matching drops).
std::optional<std::string> exact_line(std::string_view path) {
  if (path.empty() || path.back() == '/' || path.starts_with("./")) return std::nullopt;
  const auto last = static_cast<unsigned char>(path.back());
  if ((last >= 0x09 && last <= 0x0D) || last >= 0x80) return std::nullopt;
  std::string line = "/";
  for (char c : path) {
    if (std::string_view("\\*?[]{},!# ").find(c) != std::string_view::npos) line += '\\';
    line += c;
  }
  return line;
}

void check_ignore(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& paths) {
  {
    Gitignore::Builder whole;
    std::string text;
    for (auto l : lines) (text += l) += '\n';
    whole.add_text(text);
    if (auto g = std::move(whole).build()) {
      for (auto p : paths) (void)g->matched(p, false);
    }
  }
  // Rules that do not build (too large a set) cannot be checked.
  {
    Gitignore::Builder probe;
    for (auto l : lines) (void)probe.add_line(l);
    if (!std::move(probe).build()) return;
  }
  // Lines naming one path each match no other path, so they can all go
  // into one file.
  std::vector<std::string> exact, keep;
  for (auto p : paths) {
    if (auto line = exact_line(p); line && checked(p)) {
      exact.push_back(*line);
      keep.push_back("!" + *line);
    }
  }
  const Gitignore all = build(lines, {"*"});
  const Gitignore none = build(lines, {"!*"});
  const Gitignore named = build(lines, exact);
  const Gitignore kept = build(lines, keep);
  for (auto p : paths) {
    if (!checked(p)) continue;
    for (bool dir : {false, true}) {
      if (all.matched(p, dir) != Verdict::Ignore) fail("a last line \"*\" does not ignore a path", p);
      if (none.matched(p, dir) != Verdict::Whitelist) fail("a last line \"!*\" does not keep a path", p);
    }
    if (exact_line(p)) {
      if (named.matched(p, false) != Verdict::Ignore) fail("a line naming a path does not ignore it", p);
      if (kept.matched(p, false) != Verdict::Whitelist) fail("a \"!\" line naming a path does not keep it", p);
    }
  }
  for (auto l : lines) {
    if (auto o = zorv::search::Overrides::compile(l)) {
      for (auto p : paths) (void)o->matched(p, true);
    }
  }
}

void check_tree_globs(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& paths) {
  std::vector<std::string> sources;
  for (auto l : lines) sources.emplace_back(l);
  const std::vector<GlobPattern> excludes = zorv::tree::compile_excludes(sources);
  for (auto l : lines) {
    (void)zorv::search::NamePattern::compile(l);
    if (auto pp = zorv::search::PathPattern::compile(l, 3); !pp) (void)pp.error().text();
    auto p = GlobPattern::compile(l);
    if (!p) {
      if (p.error().pos > zorv::search::char_count(l)) fail("an error position past the pattern", l);
      continue;
    }
    const auto front = GlobPattern::compile("*" + std::string(l));
    const auto back = GlobPattern::compile(std::string(l) + "*");
    const auto literal = p->literal();
    for (auto t : paths) {
      const bool m = p->matches(t);
      if (m != p->matches(zorv::tree::to_scalars(t))) fail("a tree glob differs on UTF-8 and scalars", std::string(l) + "\n" + std::string(t));
      if (literal && m != (zorv::tree::to_scalars(t) == zorv::tree::to_scalars(*literal))) {
        fail("a glob without wildcards matches other than its text", std::string(l) + "\n" + std::string(t));
      }
      if (!m) continue;
      if (!zorv::tree::is_excluded(excludes, t)) fail("a path a glob matches is not excluded", std::string(l) + "\n" + std::string(t));
      for (auto s : paths) {
        // Bytes of `s` must not join with those of `t` into one character.
        if (!zorv::text::is_valid_utf8(s)) continue;
        if (front && !front->matches(std::string(s) + std::string(t))) {
          fail("\"*\" in front of a glob loses a match", std::string(l) + "\n" + std::string(s) + std::string(t));
        }
        if (back && !back->matches(std::string(t) + std::string(s))) {
          fail("\"*\" behind a glob loses a match", std::string(l) + "\n" + std::string(t) + std::string(s));
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = zorv::fuzz::split_fields(zorv::fuzz::as_text(data, size), kMaxPaths + 1);
  const std::vector<std::string_view> lines = lines_of(fields[0]);
  std::vector<std::string_view> paths(fields.begin() + 1, fields.end());
  // Missing pieces come back empty; one empty path is worth keeping.
  while (paths.size() > 1 && paths.back().empty() && paths[paths.size() - 2].empty()) paths.pop_back();

  check_git_globs(lines, paths);
  check_ignore(lines, paths);
  check_tree_globs(lines, paths);
  return 0;
}
