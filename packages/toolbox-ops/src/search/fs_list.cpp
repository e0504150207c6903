/*
 * Implements the fs.list operation in three versions, plus the root probe and failure records that
 * other search operations share. Each version resolves the input path against the workdir and
 * home, probes the root, compiles the optional name pattern, and walks the tree through list_walk,
 * which checks for cancellation at every item and counts the unreadable items it passes. Versions
 * 1 and 3 share list_directory, which collects display strings. The two differ only in whether a
 * refused root carries its resolved path. Version 2 keeps the smallest max_entries+1 entries past
 * the cursor bound in a heap, sorts them, stats only the entries it returns, and encodes the last
 * kept entry as the next cursor. The describe functions build each wire schema once and return it
 * by reference.
 */
#include "search/fs_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "runtime/cancellation.hpp"
#include "search/classic_glob.hpp"
#include "search/paths.hpp"
#include "search/skipped_entries.hpp"
#include "search/walk.hpp"
#include "text/text.hpp"

namespace zorv::search {

namespace w = wire;

// ---------------------------------------------------------------- the root

Result<std::optional<RootRefused>, ops::OperationError> probe_search_root(const std::string& root) {
  // Ready yields an empty optional, so callers test `*probe` to tell a refusal from a go-ahead.
  // Failed leaves the switch, as would any verdict the switch does not name, and reaches the
  // io_error below with the walker's message.
  const fs::WalkRootStatus status = fs::probe_walk_root(root);
  switch (status.verdict) {
    case fs::WalkRoot::Ready: return std::optional<RootRefused>();
    case fs::WalkRoot::NotFound: return std::optional(RootRefused{RootProblem::NotFound, fs::path_text(root)});
    case fs::WalkRoot::NotADirectory:
      return std::optional(RootRefused{RootProblem::NotADirectory, fs::path_text(root)});
    case fs::WalkRoot::PermissionDenied:
      return std::optional(RootRefused{RootProblem::PermissionDenied, fs::path_text(root)});
    case fs::WalkRoot::Failed: break;
  }
  return Err(ops::OperationError{ops::ErrorCode::IoError, status.message});
}

const w::Record<FsPathNotFound>& describe(w::tag_t<FsPathNotFound>) {
  // Built on the first call and never destroyed, so the returned reference stays valid for the
  // whole run, static destruction included; the other describe functions use the same pattern.
  static const auto& d = *new auto(w::Record<FsPathNotFound>("FsPathNotFound").flatten(&FsPathNotFound::resolved));
  return d;
}
const w::Record<FsPathNotADirectory>& describe(w::tag_t<FsPathNotADirectory>) {
  static const auto& d = *new auto(w::Record<FsPathNotADirectory>("FsPathNotADirectory").flatten(&FsPathNotADirectory::resolved));
  return d;
}
const w::Record<FsPathPermissionDenied>& describe(w::tag_t<FsPathPermissionDenied>) {
  static const auto& d = *new auto(
      w::Record<FsPathPermissionDenied>("FsPathPermissionDenied").flatten(&FsPathPermissionDenied::resolved));
  return d;
}

// These lines serve the v3 union below. The V1 lines in the anonymous namespace carry the same
// text for unions whose failures carry no path.
const w::Lines kResolvedNotFoundDoc = {"Nothing exists at `path` (resolved)."};
const w::Lines kResolvedNotADirectoryDoc = {"`path` (resolved) exists but is not a directory (a file, or a",
                                            "symlink to one)."};
const w::Lines kResolvedPermissionDeniedDoc = {"`path` (resolved) is a directory the toolbox may not read.", "",
                                               "Root-level only: an unreadable directory *encountered during*",
                                               "the walk is skipped, matching the gitignore-walker's semantics."};

namespace {

const w::Lines kNotFoundDocV1 = {"`path` does not exist."};
const w::Lines kNotADirectoryDocV1 = {"`path` exists but is not a directory (a file, or a symlink to", "one)."};
const w::Lines kPermissionDeniedDocV1 = {"`path` is a directory the toolbox may not read.", "",
                                         "Root-level only: an unreadable directory *encountered during*",
                                         "the walk is skipped, matching the gitignore-walker's semantics."};

// Builds one of three caller-chosen alternatives, moving the path into its single member.
// PermissionDenied takes the last return, as does any problem value the switch does not name.
template <class Out, class NotFound, class NotADirectory, class PermissionDenied>
Out refused_as(RootRefused r) {
  switch (r.problem) {
    case RootProblem::NotFound: return Out(NotFound{{std::move(r.path)}});
    case RootProblem::NotADirectory: return Out(NotADirectory{{std::move(r.path)}});
    case RootProblem::PermissionDenied: break;
  }
  return Out(PermissionDenied{{std::move(r.path)}});
}

// The same mapping for unions whose failure alternatives are empty tags: the path is dropped. This
// is how v1 and v2 report a refused root.
template <class Out>
Out refused_without_path(const RootRefused& r) {
  switch (r.problem) {
    case RootProblem::NotFound: return Out(FsListNotFoundV1{});
    case RootProblem::NotADirectory: return Out(FsListNotADirectoryV1{});
    case RootProblem::PermissionDenied: break;
  }
  return Out(FsListPermissionDeniedV1{});
}

// Returns nullopt both when no pattern was given and when compiling failed, and writes `error`
// only in the second case. Callers tell the two apart by checking whether the input held a
// pattern.
std::optional<NamePattern> compile_pattern(const std::optional<std::string>& pattern, ops::OperationError& error) {
  if (!pattern) return std::nullopt;
  auto p = NamePattern::compile(*pattern);
  if (!p) {
    error = std::move(p).error();
    return std::nullopt;
  }
  return std::move(p).value();
}

// The walk of a listing: every item is preceded by a look at the
// cancellation token, error items are counted, and the skipped-entries
// warning follows a walk that was not cancelled. `entry` sees the entries
// below the root only.
Result<Unit, ops::OperationError> list_walk(const std::string& root, const WalkOptions& options,
                                            const ops::OperationContext& ctx,
                                            const std::function<Flow(const WalkEntry&)>& entry) {
  // Counts the error items the walk reported and went past. The count reaches the warning only
  // when the walk ends without cancellation.
  uint64_t skipped = 0;
  bool cancelled = false;
  WalkVisitor visitor;
  // An error item is also a point at which cancellation is noticed. `cancelled` is rewritten at
  // every item, and once it is true, Quit ends the walk, so the flag keeps that value.
  visitor.error = [&](const WalkError&) {
    cancelled = ctx.cancel.is_cancelled();
    if (cancelled) return Flow::Quit;
    ++skipped;
    return Flow::Continue;
  };
  visitor.entry = [&](const WalkEntry& e) {
    cancelled = ctx.cancel.is_cancelled();
    if (cancelled) return Flow::Quit;
    return entry(e);
  };
  // Either signal counts. The walker may stop on its own token (options.cancel) and report
  // Cancelled, or a callback may see the token and return Quit; the flag covers the second case
  // whatever walk returns then.
  if (walk(root, options, visitor) == WalkEnd::Cancelled || cancelled) return Err(cancelled_while_running("fs.list"));
  // Reached only by a walk that was not cancelled; the skipped count may be zero here.
  warn_skipped_entries("fs.list", skipped, fs::path_text(root));
  return Unit{};
}

}  // namespace

// ---------------------------------------------------------------- versions 1 and 3

const w::Record<FsListInputV1>& describe(w::tag_t<FsListInputV1>) {
  // The defaults declared here (true, true, 10000) repeat the member initialisers of
  // FsListInputV1, and the two have to change together.
  static const auto& d = *new auto(
      w::Record<FsListInputV1>("FsListInputV1")
          .doc({"Input for the `fs.list` operation."})
          .field(&FsListInputV1::path, "path", w::required, {"Directory to list, relative to the operation workdir."})
          .field(&FsListInputV1::pattern, "pattern", w::optional, {"Optional glob filter applied to entry names."})
          .field(&FsListInputV1::recursive, "recursive", w::defaulted(true), {"Recurse into subdirectories."})
          .field(&FsListInputV1::respect_gitignore, "respect_gitignore", w::defaulted(true),
                 {"Honor `.gitignore` and other standard ignore files."})
          .field(&FsListInputV1::max_entries, "max_entries", w::defaulted(uint32_t{10000}),
                 {"Maximum number of entries to return before truncating."}));
  return d;
}

const w::Record<FsListEntries>& describe(w::tag_t<FsListEntries>) {
  static const auto& d = *new auto(
      w::Record<FsListEntries>("FsListEntries")
          .field(&FsListEntries::items, "items", w::required, {"Workspace-relative entry paths."})
          .field(&FsListEntries::truncated_at, "truncated_at", w::optional,
                 {"The entry cap the listing was cut off at, or `None` when the", "listing is complete."}));
  return d;
}

namespace {

const w::Lines kEntriesDoc = {"The directory was listed. `items` are the display strings;",
                              "`truncated_at` is the cap when the listing was cut off."};

}  // namespace

const w::Union<FsListResultV1>& describe(w::tag_t<FsListResultV1>) {
  static const auto& d = *new auto(w::Union<FsListResultV1>("FsListResultV1", "variant")
                            .doc({"Result of `fs.list` — a union tagged by `variant`."})
                            .alt<FsListEntries>("entries", "Entries", "", kEntriesDoc)
                            .unit<FsListNotFoundV1>("not_found", "NotFound", "", kNotFoundDocV1)
                            .unit<FsListNotADirectoryV1>("not_a_directory", "NotADirectory", "", kNotADirectoryDocV1)
                            .unit<FsListPermissionDeniedV1>("permission_denied", "PermissionDenied", "",
                                                            kPermissionDeniedDocV1));
  return d;
}

const w::Union<FsListResultV3>& describe(w::tag_t<FsListResultV3>) {
  static const auto& d = *new auto(
      w::Union<FsListResultV3>("FsListResultV3", "variant")
          .doc({"Result of `fs.list` v3 — v1 with the resolved path on every", "failure."})
          .alt<FsListEntries>("entries", "Entries", "FsListEntriesV1", kEntriesDoc)
          .alt<FsPathNotFound>("not_found", "NotFound", "FsPathNotFoundV1", kResolvedNotFoundDoc)
          .alt<FsPathNotADirectory>("not_a_directory", "NotADirectory", "FsPathNotADirectoryV1",
                                    kResolvedNotADirectoryDoc)
          .alt<FsPathPermissionDenied>("permission_denied", "PermissionDenied", "FsListPermissionDeniedV3",
                                       kResolvedPermissionDeniedDoc));
  return d;
}

Result<std::variant<FsListEntries, RootRefused>, ops::OperationError> list_directory(const FsListInputV1& in,
                                                                                    const ops::OperationContext& ctx) {
  using Out = std::variant<FsListEntries, RootRefused>;
  // The probe runs before the pattern is compiled, so a missing root is reported even when the
  // pattern is also invalid.
  const std::string root = fs::resolve_path(in.path, ctx.workdir, ctx.home);
  auto probe = probe_search_root(root);
  if (!probe) return Err(std::move(probe).error());
  // A refused root is a normal result rather than an error, and each version chooses how it
  // appears on the wire.
  if (*probe) return Out(std::move(**probe));
  ops::OperationError bad;
  const std::optional<NamePattern> pattern = compile_pattern(in.pattern, bad);
  if (in.pattern && !pattern) return Err(std::move(bad));

  WalkOptions options;
  options.switches = IgnoreSwitches::all(in.respect_gitignore);
  // A non-recursive listing walks only the root's direct children at depth 1. Depth 0 is the root
  // itself, which the callback skips.
  if (!in.recursive) options.max_depth = 1;
  options.cancel = &ctx.cancel;
  options.env = ctx.env;
  std::vector<std::string> items;
  const DisplayPaths displays(root, ctx.workdir);
  auto walked = list_walk(root, options, ctx, [&](const WalkEntry& e) {
    // The check comes before the push, so items grows to max_entries+1 and the next entry then
    // quits the walk; that extra item is what marks the listing as cut. With max_entries 2 and a
    // walk meeting c, a, b, d, items holds c, a, b, d is never looked at, and the result is a, c.
    // With max_entries 0, one item is collected and the result is empty with truncated_at 0.
    if (items.size() > in.max_entries) return Flow::Quit;
    if (e.depth == 0) return Flow::Continue;
    const bool is_dir = e.kind == EntryKind::Dir;
    // A recursive listing names only what is not a directory; a link to one
    // is not a directory here.
    if (in.recursive && is_dir) return Flow::Continue;
    if (pattern && !pattern->matches(e.name)) return Flow::Continue;
    // Only in non-recursive mode can is_dir be true here, so the trailing slash appears only in
    // that mode.
    items.push_back(displays.of(e.path) + (is_dir ? "/" : ""));
    return Flow::Continue;
  });
  if (!walked) return Err(std::move(walked).error());

  // The cut keeps the first entries the walk met, then they are sorted.
  FsListEntries out;
  // Only a walk that collected the extra item is truncated, and truncated_at echoes the cap, not
  // the number of entries seen.
  if (items.size() > in.max_entries) {
    items.resize(in.max_entries);
    out.truncated_at = in.max_entries;
  }
  // Sorting after the cut orders the page, but which names survive depends on walk order, not on
  // name order.
  std::stable_sort(items.begin(), items.end());
  out.items = std::move(items);
  return Out(std::move(out));
}

Result<FsListResultV1, ops::OperationError> FsListOperationV1::run(FsListInputV1 in, ops::OperationContext& ctx) {
  auto r = list_directory(in, ctx);
  if (!r) return Err(std::move(r).error());
  // A listing passes through unchanged; a refusal loses its path, because v1's failure
  // alternatives are empty.
  if (auto* listed = std::get_if<FsListEntries>(&*r)) return FsListResultV1(std::move(*listed));
  return refused_without_path<FsListResultV1>(std::get<RootRefused>(*r));
}

Result<FsListResultV3, ops::OperationError> FsListOperationV3::run(FsListInputV1 in, ops::OperationContext& ctx) {
  auto r = list_directory(in, ctx);
  if (!r) return Err(std::move(r).error());
  // This is the only point where v3 differs from v1: the refusal keeps the resolved path, moved
  // out of the result.
  if (auto* listed = std::get_if<FsListEntries>(&*r)) return FsListResultV3(std::move(*listed));
  return refused_as<FsListResultV3, FsPathNotFound, FsPathNotADirectory, FsPathPermissionDenied>(
      std::get<RootRefused>(std::move(*r)));
}

// ---------------------------------------------------------------- version 2

const w::Record<FsListInputV2>& describe(w::tag_t<FsListInputV2>) {
  // FsListOperationV2::run also refuses a max_entries of 0 with InvalidInput, whatever the schema
  // admits.
  static const auto& d = *new auto(
      w::Record<FsListInputV2>("FsListInputV2")
          .doc({"Input for the `fs.list` operation, version 2.", "",
                "`respect_gitignore` (the ignore-file chain) and `include_hidden`",
                "(dot-prefixed entries) are independent filters; `(false, true)` is", "the exhaustive listing."})
          .field(&FsListInputV2::path, "path", w::required, {"Directory to list, relative to the operation workdir."})
          .field(&FsListInputV2::pattern, "pattern", w::optional, {"Optional glob filter applied to entry names."})
          .field(&FsListInputV2::recursive, "recursive", w::defaulted(true), {"Recurse into subdirectories."})
          .field(&FsListInputV2::respect_gitignore, "respect_gitignore", w::defaulted(true),
                 {"Honor `.gitignore` and other standard ignore files."})
          .field(&FsListInputV2::include_hidden, "include_hidden", w::defaulted(false),
                 {"Show hidden (dot-prefixed) entries. Independent of", "`respect_gitignore`."})
          .field(&FsListInputV2::max_entries, "max_entries", w::defaulted(uint32_t{10000}),
                 {"Maximum number of entries to return before truncating."})
          .extra({{"minimum", 1}})
          .field(&FsListInputV2::cursor, "cursor", w::optional,
                 {"Continuation: the `next_cursor` a previous page returned — its",
                  "last entry's `path`. Only entries strictly after it in listing",
                  "order are returned. Any path is a valid bound: one deleted",
                  "between pages still cuts the listing at the same place."}));
  return d;
}

const w::Record<FsListEntryV2>& describe(w::tag_t<FsListEntryV2>) {
  static const auto& d = *new auto(
      w::Record<FsListEntryV2>("FsListEntryV2")
          .doc({"One `fs.list` v2 entry. The metadata fields share `fs.stat`'s",
                "vocabulary and come from one follow-stat per returned entry."})
          .field(&FsListEntryV2::path, "path", w::required,
                 {"The entry's display path: relative to the workdir when it lies", "under it, otherwise absolute. No trailing slash."})
          .field(&FsListEntryV2::file_type, "file_type", w::optional,
                 {"What the entry is, after following symlinks. `None` when the",
                  "stat failed — a dangling symlink, or an entry that vanished",
                  "between the walk and the stat."})
          .field(&FsListEntryV2::is_symlink, "is_symlink", w::required,
                 {"The entry itself is a symlink (`file_type` describes its", "target)."})
          .field(&FsListEntryV2::size_bytes, "size_bytes", w::optional,
                 {"Size in bytes from the same stat; `None` exactly when", "`file_type` is."})
          .field(&FsListEntryV2::mtime_ns, "mtime_ns", w::optional,
                 {"Modification time, nanoseconds since the Unix epoch."}));
  return d;
}

const w::Record<FsListPageV2>& describe(w::tag_t<FsListPageV2>) {
  static const auto& d = *new auto(
      w::Record<FsListPageV2>("FsListPageV2")
          .field(&FsListPageV2::entries, "entries", w::required)
          .field(&FsListPageV2::next_cursor, "next_cursor", w::optional,
                 {"Present when more entries remain past this page; pass it",
                  "back as `cursor` to continue. Each page re-walks the live",
                  "filesystem (the toolbox holds no cross-invocation state), so",
                  "a continued listing is keyset-consistent, not a snapshot."}));
  return d;
}

const w::Union<FsListResultV2>& describe(w::tag_t<FsListResultV2>) {
  static const auto& d = *new auto(
      w::Union<FsListResultV2>("FsListResultV2", "variant")
          .doc({"Result of `fs.list` v2 — a union tagged by `variant`."})
          .alt<FsListPageV2>("entries", "Entries", "",
                             {"One page of the listing, in ascending byte-lexicographic `path`",
                              "order — the total order the cursor cuts. Unlike v1, directories",
                              "are entries in every mode: suppressing or decorating them is",
                              "presentation policy, which `file_type` lets each consumer own."})
          .unit<FsListNotFoundV1>("not_found", "NotFound", "", kNotFoundDocV1)
          .unit<FsListNotADirectoryV1>("not_a_directory", "NotADirectory", "", kNotADirectoryDocV1)
          .unit<FsListPermissionDeniedV1>("permission_denied", "PermissionDenied", "", kPermissionDeniedDocV1));
  return d;
}

namespace {

// One entry kept for the page, holding everything the final loop needs to build an FsListEntryV2
// after the walk is over.
struct Candidate {
  std::string display;
  std::string path;  // as walked
  // Taken from the walker's kind, so it describes the entry itself, while the stat, which follows
  // links, describes the target.
  bool is_symlink = false;
  // A path too long to be examined by name is examined while the walk has
  // its directory open: whether that worked, and what it found.
  bool examined = false;
  // Empty until a stat succeeds. For an examined candidate it stays empty if fstatat failed, and
  // no second attempt is made.
  std::optional<struct stat> stat;
};

// Where a listing is cut. Display paths alone are no total order: names
// that are not valid UTF-8 can share one display ("a\xff" and "a\xfe" both
// show as "a\uFFFD"), so the path's own bytes break the tie.
struct ListingKey {
  // These are views only, so a key must not outlive the strings it points into. In the walk
  // callback, the display is moved into a Candidate only after its key was last compared.
  std::string_view display;
  std::string_view raw;  // the display before invalid bytes were replaced
};

// Orders by display first, so pages come in display order, and compares raw bytes only between
// equal displays.
bool key_less(const ListingKey& a, const ListingKey& b) {
  if (a.display != b.display) return a.display < b.display;
  return a.raw < b.raw;
}

// A cursor names a page's last entry. When its display is its own bytes the
// cursor is that display, as cursors have always been; otherwise the bytes
// follow in hex after a NUL, which no path holds.
constexpr char kRawMark = '\0';

// A display equal to its raw bytes is returned unchanged. Otherwise, for the raw bytes "a"
// followed by 0xff, the cursor is the display, one NUL, then "61ff": two lowercase hex digits per
// byte, high nibble first, which from_hex reverses.
std::string cursor_of(const std::string& display, std::string_view raw) {
  if (raw == display) return display;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = display;
  out.reserve(display.size() + 1 + 2 * raw.size());
  out += kRawMark;
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Accepts only an even count of lowercase hex digits. Uppercase digits, an odd length or any other
// character yield nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The bound a cursor sets. Any string is one: a plain string bounds as the
// display of a name that is its own bytes, and after a NUL whatever is not
// hex stands for itself.
struct CursorBound {
  std::string display;
  std::string raw;
  ListingKey key() const { return {display, raw}; }
};

// Splits at the first NUL. Without one, display and raw are both the whole cursor, matching how
// cursor_of writes an entry whose display is its own bytes. With one, the text after it is decoded
// from hex, or kept as written when it is not valid hex, so a malformed cursor still sets a bound
// rather than failing.
CursorBound bound_of(const std::string& cursor) {
  const size_t mark = cursor.find(kRawMark);
  if (mark == std::string::npos) return {cursor, cursor};
  const std::string_view rest = std::string_view(cursor).substr(mark + 1);
  return {cursor.substr(0, mark), from_hex(rest).value_or(std::string(rest))};
}

}  // namespace

Result<FsListResultV2, ops::OperationError> FsListOperationV2::run(FsListInputV2 in, ops::OperationContext& ctx) {
  // The checks run in the same order as in list_directory (probe, then pattern, then cap), so a
  // zero max_entries is reported only for a usable root with a valid pattern.
  const std::string root = fs::resolve_path(in.path, ctx.workdir, ctx.home);
  auto probe = probe_search_root(root);
  if (!probe) return Err(std::move(probe).error());
  if (*probe) return refused_without_path<FsListResultV2>(**probe);
  ops::OperationError bad;
  const std::optional<NamePattern> pattern = compile_pattern(in.pattern, bad);
  if (in.pattern && !pattern) return Err(std::move(bad));
  if (in.max_entries == 0) return Err(ops::OperationError{ops::ErrorCode::InvalidInput, "max_entries must be >= 1"});

  WalkOptions options;
  options.switches = IgnoreSwitches::all(in.respect_gitignore);
  // Overrides whatever IgnoreSwitches::all chose for hidden entries, so hidden entries depend on
  // include_hidden alone.
  options.switches.hidden = !in.include_hidden;
  if (!in.recursive) options.max_depth = 1;
  options.cancel = &ctx.cancel;
  options.env = ctx.env;

  const DisplayPaths displays(root, ctx.workdir);
  // The raw bytes are recomputed from the walked path at every comparison rather than stored in
  // the Candidate.
  auto key = [&](const Candidate& c) { return ListingKey{c.display, displays.raw_of(c.path)}; };
  // The greatest key on top: the page keeps the smallest ones.
  auto candidate_less = [&](const Candidate& a, const Candidate& b) { return key_less(key(a), key(b)); };
  std::vector<Candidate> heap;
  // One more than the page holds, so the code after the walk can tell whether a next page exists.
  // Widening to size_t first keeps a cap of 4294967295 from wrapping to 0.
  const size_t keep = size_t{in.max_entries} + 1;
  const std::optional<CursorBound> bound = in.cursor ? std::optional(bound_of(*in.cursor)) : std::nullopt;
  auto candidate = [&](std::string display, const WalkEntry& e) {
    Candidate c{std::move(display), std::string(e.path), e.kind == EntryKind::Symlink, false, std::nullopt};
    // Such entries are stat'ed here, relative to the open directory fd and following symlinks
    // (flags 0). This happens even for candidates that are later evicted from the heap, and the
    // final loop does not stat them again.
    if (long_path(e.path)) {
      c.examined = true;
      struct stat st {};
      const std::string name(e.name);
      if (::fstatat(e.dir_fd, name.c_str(), &st, 0) == 0) c.stat = st;
    }
    return c;
  };
  auto walked = list_walk(root, options, ctx, [&](const WalkEntry& e) {
    // There is no directory filter here: unlike v1, v2 keeps directories in every mode.
    if (e.depth == 0) return Flow::Continue;
    if (pattern && !pattern->matches(e.name)) return Flow::Continue;
    const std::string_view raw = displays.raw_of(e.path);
    std::string display = text::lossy_utf8(raw);
    const ListingKey k{display, raw};
    // Drops every entry at or before the cursor (bound not less than k), so a page starts strictly
    // after the previous page's last entry, even when that entry has since been deleted.
    if (bound && !key_less(bound->key(), k)) return Flow::Continue;
    // The heap is a max-heap under key order. Until it is full every entry is pushed; after that,
    // a smaller key replaces the greatest at heap.front(), so the heap ends holding the keep
    // smallest keys past the bound. With max_entries 2 (keep 3) and keys c, a, d, b, the heap
    // fills with c, a, d, then b evicts d.
    if (heap.size() < keep) {
      heap.push_back(candidate(std::move(display), e));
      std::push_heap(heap.begin(), heap.end(), candidate_less);
    } else if (key_less(k, key(heap.front()))) {
      std::pop_heap(heap.begin(), heap.end(), candidate_less);
      heap.back() = candidate(std::move(display), e);
      std::push_heap(heap.begin(), heap.end(), candidate_less);
    }
    return Flow::Continue;
  });
  if (!walked) return Err(std::move(walked).error());

  std::vector<Candidate> page = std::move(heap);
  // Sorts ascending by key. In the example above the page is a, b, c, cut to a, b with b's cursor,
  // and the next call with that cursor skips a and b and returns c, d.
  std::sort(page.begin(), page.end(), candidate_less);
  FsListPageV2 out;
  if (page.size() > in.max_entries) {
    page.resize(in.max_entries);
    out.next_cursor = cursor_of(page.back().display, displays.raw_of(page.back().path));
  }
  out.entries.reserve(page.size());
  // Only returned entries are stat'ed, one stat_path each. The cancellation check before each one
  // matters because this loop runs after list_walk has already returned.
  for (Candidate& c : page) {
    if (ctx.cancel.is_cancelled()) return Err(cancelled_while_running("fs.list"));
    FsListEntryV2 entry;
    entry.is_symlink = c.is_symlink;
    if (!c.examined) {
      // A failed stat leaves file_type, size_bytes and mtime_ns all empty, for example for a
      // dangling link or an entry removed since the walk.
      if (auto st = fs::stat_path(c.path)) c.stat = *st;
    }
    if (c.stat) {
      entry.file_type = fs::file_type_of(c.stat->st_mode);
      entry.size_bytes = static_cast<uint64_t>(c.stat->st_size);
      entry.mtime_ns = fs::mtime_nanos(*c.stat);
    }
    entry.path = std::move(c.display);
    out.entries.push_back(std::move(entry));
  }
  return FsListResultV2(std::move(out));
}

// Each factory wraps its operation type in BlockingOperation. All three share the name "fs.list"
// and differ only by their version constant.
std::unique_ptr<ops::Operation> make_fs_list_v1_operation() {
  return std::make_unique<ops::BlockingOperation<FsListOperationV1>>();
}
std::unique_ptr<ops::Operation> make_fs_list_v2_operation() {
  return std::make_unique<ops::BlockingOperation<FsListOperationV2>>();
}
std::unique_ptr<ops::Operation> make_fs_list_v3_operation() {
  return std::make_unique<ops::BlockingOperation<FsListOperationV3>>();
}

}  // namespace zorv::search
