/*
 * Implements versions 1, 3 and 4 of `fs.stat`: one wire description per input, record and union,
 * and one shared stat path beneath them. `stat_resolved` stats the resolved path with links
 * followed, lstats the name itself to set `is_symlink`, and fills size, mtime and read token from
 * that one followed stat, which it keeps for a later sniff. Versions 1 and 4 go through
 * `stat_entry` and differ only in how a missing path is reported: v1 as an empty unit, v4 with the
 * resolved path. Version 3 calls `stat_resolved` directly so it can sniff exactly the regular file
 * it stat-ed.
 */
#include "fs/stat.hpp"

namespace zorv::fs {

namespace w = wire;

const w::Record<FsStatInputV1>& describe(w::tag_t<FsStatInputV1>) {
  // The descriptor is built on the first call and allocated with `new` that is never deleted, so
  // the returned reference outlives static destruction; every `describe` here uses the same
  // pattern.
  static const auto& d = *new auto(
      w::Record<FsStatInputV1>("FsStatInputV1")
          .doc({"Input for the `fs.stat` operation."})
          .field(&FsStatInputV1::path, "path", w::required, {"Path to stat, relative to the operation workdir."}));
  return d;
}

const w::Record<FsStatInputV3>& describe(w::tag_t<FsStatInputV3>) {
  static const auto& d = *new auto(
      w::Record<FsStatInputV3>("FsStatInputV3")
          .doc({"Input for `fs.stat` v3."})
          .field(&FsStatInputV3::path, "path", w::required, {"Path to stat, relative to the operation workdir."})
          .field(&FsStatInputV3::sniff, "sniff", w::defaulted(false),
                 {"Also sniff the file's leading bytes and carry `sniff` in the",
                  "result — the read model's sniff-and-metadata phase in",
                  "one call. Off by default so a pure metadata stat never opens", "the file."}));
  return d;
}

const w::Record<FsStatStat>& describe(w::tag_t<FsStatStat>) {
  static const auto& d = *new auto(w::Record<FsStatStat>("FsStatStat")
                            .field(&FsStatStat::path, "path", w::required, {"Resolved absolute path."})
                            .field(&FsStatStat::file_type, "file_type", w::required)
                            .field(&FsStatStat::is_symlink, "is_symlink", w::required,
                                   {"The path itself is a symlink (`file_type` describes its", "target)."})
                            .field(&FsStatStat::size_bytes, "size_bytes", w::required)
                            .field(&FsStatStat::mtime_ns, "mtime_ns", w::optional,
                                   {"Modification time, nanoseconds since the Unix epoch."})
                            .field(&FsStatStat::read_token, "read_token", w::optional));
  return d;
}

const w::Record<FsStatStatV3>& describe(w::tag_t<FsStatStatV3>) {
  static const auto& d = *new auto(w::Record<FsStatStatV3>("FsStatStatV3")
                            .flatten(&FsStatStatV3::stat)
                            .field(&FsStatStatV3::sniff, "sniff", w::optional,
                                   {"The sniff's classification. Present only when the input",
                                    "requested it, the path is a regular file, and its head was",
                                    "readable — a file the toolbox can stat but not open reports",
                                    "`null` rather than failing the whole stat (the follow-up",
                                    "read is what surfaces the real error)."}));
  return d;
}

const w::Record<FsStatNotFound>& describe(w::tag_t<FsStatNotFound>) {
  // Flattened, so the resolved path's own fields appear directly in the v4 `not_found`
  // alternative.
  static const auto& d = *new auto(w::Record<FsStatNotFound>("FsStatNotFound").flatten(&FsStatNotFound::resolved));
  return d;
}

namespace {

// Shared by the `stat` alternatives of v1 and v4, so both versions document that alternative with
// identical text.
const w::Lines kStatDoc = {"The path exists. One `stat`, no content — the cheap freshness",
                           "probe: the caller equality-compares `read_token` against the one",
                           "it holds (ETag semantics; equality is the one thing token",
                           "opacity permits). Facts a browser wants (`size_bytes`,",
                           "`mtime_ns`) are carried as first-class fields — never derived",
                           "from the token."};

const w::Lines kNotFoundDoc = {"`path` does not exist (including a dangling symlink, matching", "`fs.read`)."};

}  // namespace

const w::Union<FsStatResultV1>& describe(w::tag_t<FsStatResultV1>) {
  // Version 1 passes an empty third argument for both alternatives, while v3 and v4 pass names
  // there.
  static const auto& d = *new auto(w::Union<FsStatResultV1>("FsStatResultV1", "variant")
                            .doc({"Result of `fs.stat` — a union tagged by `variant`."})
                            .alt<FsStatStat>("stat", "Stat", "", kStatDoc)
                            .unit<FsStatNotFoundV1>("not_found", "NotFound", "", kNotFoundDoc));
  return d;
}

const w::Union<FsStatResultV3>& describe(w::tag_t<FsStatResultV3>) {
  static const auto& d = *new auto(w::Union<FsStatResultV3>("FsStatResultV3", "variant")
                            .doc({"Result of `fs.stat` v3 — v1's shape plus optional `sniff`."})
                            .alt<FsStatStatV3>("stat", "Stat", "",
                                               {"The path exists — v1's stat shape (one `stat`, no content; the",
                                                "caller equality-compares `read_token` against the one it holds)",
                                                "plus the optional `sniff` classification."})
                            .unit<FsStatNotFoundV1>("not_found", "NotFound", "FsStatNotFoundV1", kNotFoundDoc));
  return d;
}

const w::Union<FsStatResultV4>& describe(w::tag_t<FsStatResultV4>) {
  // Version 4 keeps v1's `stat` alternative and its doc, but its `not_found` is a record carrying
  // the resolved path instead of v1's empty unit.
  static const auto& d = *new auto(w::Union<FsStatResultV4>("FsStatResultV4", "variant")
                            .doc({"Result of `fs.stat` v4 — v1's shape with the resolved absolute path",
                                  "on the missing-path failure; v3 stays the sniffing line",
                                  "(`fs.read`'s metadata phase), a separate consumer."})
                            .alt<FsStatStat>("stat", "Stat", "FsStatStatV1", kStatDoc)
                            .alt<FsStatNotFound>("not_found", "NotFound", "FsStatNotFoundV2",
                                                 {"Nothing exists at `path` (resolved), including a dangling",
                                                  "symlink, matching `fs.read`."}));
  return d;
}

namespace {

// The followed stat as well, for v3's sniff.
struct Found {
  FsStatStat stat;
  struct stat looked_at;
};

// Any failure of the followed stat becomes not-found, not only a missing entry: a dangling symlink
// lands here even though its own lstat would succeed, and so does any other stat error.
std::variant<Found, FsStatNotFound> stat_resolved(const std::string& path) {
  auto st = fs::stat_path(path);
  if (!st) return FsStatNotFound{{path_text(path)}};
  // A failing lstat only leaves `is_symlink` false; the followed stat already succeeded, so the
  // entry is still reported.
  auto own = lstat_path(path);
  FsStatStat out;
  out.path = path_text(path);
  out.file_type = file_type_of(st->st_mode);
  out.is_symlink = own && S_ISLNK(own->st_mode);
  out.size_bytes = static_cast<uint64_t>(st->st_size);
  out.mtime_ns = mtime_nanos(*st);
  // From the same stat: a token, size and time of one file, and the one
  // file a sniff is then checked to have read.
  out.read_token = token_from_stat(*st);
  // The followed stat is copied into `Found` so that it outlives this call.
  return Found{std::move(out), *st};
}

}  // namespace

// Resolves `in.path` against the workdir and home, then drops the raw stat, since neither v1 nor
// v4 sniffs.
std::variant<FsStatStat, FsStatNotFound> stat_entry(const FsStatInputV1& in, const ops::OperationContext& ctx) {
  auto r = stat_resolved(resolve_path(in.path, ctx.workdir, ctx.home));
  if (auto* found = std::get_if<Found>(&r)) return std::move(found->stat);
  return std::get<FsStatNotFound>(std::move(r));
}

Result<FsStatResultV1, ops::OperationError> FsStatOperationV1::run(FsStatInputV1 in, ops::OperationContext& ctx) {
  auto r = stat_entry(in, ctx);
  // Version 1 reports a missing path as the empty unit, dropping the resolved path that
  // `stat_entry` returned.
  if (auto* s = std::get_if<FsStatStat>(&r)) return FsStatResultV1(std::move(*s));
  return FsStatResultV1(FsStatNotFoundV1{});
}

Result<FsStatResultV4, ops::OperationError> FsStatOperationV4::run(FsStatInputV1 in, ops::OperationContext& ctx) {
  auto r = stat_entry(in, ctx);
  if (auto* s = std::get_if<FsStatStat>(&r)) return FsStatResultV4(std::move(*s));
  // `FsStatNotFound` is the only other alternative, so this `std::get` never throws.
  return FsStatResultV4(std::get<FsStatNotFound>(std::move(r)));
}

Result<FsStatResultV3, ops::OperationError> FsStatOperationV3::run(FsStatInputV3 in, ops::OperationContext& ctx) {
  // Resolved once and reused, so the stat and the sniff are given the same path string.
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);
  auto r = stat_resolved(path);
  auto* found = std::get_if<Found>(&r);
  // A missing path is reported as v1 reports it, without the resolved path.
  if (found == nullptr) return FsStatResultV3(FsStatNotFoundV1{});
  FsStatStatV3 out{std::move(found->stat), std::nullopt};
  // Only a regular file is opened, and only the file stat-ed is sniffed: a
  // name swapped since for a FIFO or another file leaves `sniff` null, as a
  // file that cannot be read does, and the stat is still answered.
  if (in.sniff && S_ISREG(found->looked_at.st_mode)) {
    // A failed sniff is dropped: `sniff` stays empty and the stat is still returned, so an
    // unreadable regular file yields a stat with a null `sniff`.
    if (auto sniffed = sniff_content(path, &found->looked_at)) out.sniff = std::move(sniffed).value();
  }
  return FsStatResultV3(std::move(out));
}

// Each factory wraps its operation in `BlockingOperation`, since every `run` here is synchronous.
std::unique_ptr<ops::Operation> make_fs_stat_v1_operation() {
  return std::make_unique<ops::BlockingOperation<FsStatOperationV1>>();
}

std::unique_ptr<ops::Operation> make_fs_stat_v3_operation() {
  return std::make_unique<ops::BlockingOperation<FsStatOperationV3>>();
}

std::unique_ptr<ops::Operation> make_fs_stat_v4_operation() {
  return std::make_unique<ops::BlockingOperation<FsStatOperationV4>>();
}

}  // namespace zorv::fs
