/*
 * Declares the `fs.stat` wire types and three operation versions that share the name `fs.stat` and
 * are told apart by `version`. Versions 1 and 4 take the same path-only input and return the same
 * stat record, differing only in the missing-path alternative: an empty unit in v1, the resolved
 * path in v4. Version 3 adds a `sniff` flag to the input and wraps the stat with an optional
 * `ContentSniffV1`. Each result type is a variant, and every type has a `describe` overload that
 * gives its wire schema.
 */
#pragma once
// fs.stat v1, v3 and v4: what a path is, without reading it (v3 may sniff
// the head of a regular file on request).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "fs/sniff.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsStatInputV1 {
  std::string path;
};
const wire::Record<FsStatInputV1>& describe(wire::tag_t<FsStatInputV1>);

struct FsStatInputV3 {
  std::string path;
  // Defaults to false, so a v3 call never opens the file unless the caller asks.
  bool sniff = false;
};
const wire::Record<FsStatInputV3>& describe(wire::tag_t<FsStatInputV3>);

struct FsStatStat {
  std::string path;
  FileTypeV1 file_type = FileTypeV1::Other;
  bool is_symlink = false;
  uint64_t size_bytes = 0;
  std::optional<uint64_t> mtime_ns;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsStatStat>& describe(wire::tag_t<FsStatStat>);

struct FsStatStatV3 {
  FsStatStat stat;
  std::optional<ContentSniffV1> sniff;
};
const wire::Record<FsStatStatV3>& describe(wire::tag_t<FsStatStatV3>);

// Empty unit used for a missing path by v1 and v3; v4 replaces it with `FsStatNotFound`.
struct FsStatNotFoundV1 {};

struct FsStatNotFound {
  ResolvedPath resolved;
};
const wire::Record<FsStatNotFound>& describe(wire::tag_t<FsStatNotFound>);

struct FsStatResultV1 : std::variant<FsStatStat, FsStatNotFoundV1> {
  using Base = std::variant<FsStatStat, FsStatNotFoundV1>;
  using Base::Base;
  // A default-constructed result holds the stat alternative with its defaults: type `Other`, zero
  // size and no token.
  FsStatResultV1() : Base(FsStatStat{}) {}
};
const wire::Union<FsStatResultV1>& describe(wire::tag_t<FsStatResultV1>);

struct FsStatResultV3 : std::variant<FsStatStatV3, FsStatNotFoundV1> {
  using Base = std::variant<FsStatStatV3, FsStatNotFoundV1>;
  using Base::Base;
  FsStatResultV3() : Base(FsStatStatV3{}) {}
};
const wire::Union<FsStatResultV3>& describe(wire::tag_t<FsStatResultV3>);

struct FsStatResultV4 : std::variant<FsStatStat, FsStatNotFound> {
  using Base = std::variant<FsStatStat, FsStatNotFound>;
  using Base::Base;
  FsStatResultV4() : Base(FsStatStat{}) {}
};
const wire::Union<FsStatResultV4>& describe(wire::tag_t<FsStatResultV4>);

// The body of v1 and v4: the stat, or the resolved path that could not be
// stat-ed.
std::variant<FsStatStat, FsStatNotFound> stat_entry(const FsStatInputV1& in, const ops::OperationContext& ctx);

struct FsStatOperationV1 {
  static constexpr std::string_view name = "fs.stat";
  static constexpr uint32_t version = 1;
  using Input = FsStatInputV1;
  using Output = FsStatResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsStatOperationV3 {
  static constexpr std::string_view name = "fs.stat";
  static constexpr uint32_t version = 3;
  using Input = FsStatInputV3;
  using Output = FsStatResultV3;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsStatOperationV4 {
  static constexpr std::string_view name = "fs.stat";
  static constexpr uint32_t version = 4;
  using Input = FsStatInputV1;
  using Output = FsStatResultV4;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_stat_v1_operation();
std::unique_ptr<ops::Operation> make_fs_stat_v3_operation();
std::unique_ptr<ops::Operation> make_fs_stat_v4_operation();

}  // namespace zorv::fs
