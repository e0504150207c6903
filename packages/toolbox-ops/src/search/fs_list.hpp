#pragma once
// fs.list: the entries below one directory, honouring ignore files.
// Versions 1 and 3 return sorted display strings ("src/" for a directory
// when not recursive) cut at an entry cap in walk order; version 2 returns
// one page of structured entries in byte order of their paths, continued by
// a cursor that is the last path of the previous page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::search {

// ---------------------------------------------------------------- the root

enum class RootProblem { NotFound, NotADirectory, PermissionDenied };

// A root a listing cannot start at, with the resolved path as text.
struct RootRefused {
  RootProblem problem;
  std::string path;
};

// None when the walk may start; "io_error" for a root that cannot be opened
// for another reason than permission.
Result<std::optional<RootRefused>, ops::OperationError> probe_search_root(const std::string& root);

// The three failures as wire variants, with the resolved path.
struct FsPathNotFound {
  fs::ResolvedPath resolved;
};
const wire::Record<FsPathNotFound>& describe(wire::tag_t<FsPathNotFound>);
struct FsPathNotADirectory {
  fs::ResolvedPath resolved;
};
const wire::Record<FsPathNotADirectory>& describe(wire::tag_t<FsPathNotADirectory>);
struct FsPathPermissionDenied {
  fs::ResolvedPath resolved;
};
const wire::Record<FsPathPermissionDenied>& describe(wire::tag_t<FsPathPermissionDenied>);

// Their descriptions, shared by every search operation that carries them.
extern const wire::Lines kResolvedNotFoundDoc;
extern const wire::Lines kResolvedNotADirectoryDoc;
extern const wire::Lines kResolvedPermissionDeniedDoc;

// ---------------------------------------------------------------- versions 1 and 3

struct FsListInputV1 {
  std::string path;
  std::optional<std::string> pattern;
  bool recursive = true;
  bool respect_gitignore = true;
  uint32_t max_entries = 10000;
};
const wire::Record<FsListInputV1>& describe(wire::tag_t<FsListInputV1>);

struct FsListEntries {
  std::vector<std::string> items;
  std::optional<uint32_t> truncated_at;
};
const wire::Record<FsListEntries>& describe(wire::tag_t<FsListEntries>);

struct FsListNotFoundV1 {};
struct FsListNotADirectoryV1 {};
struct FsListPermissionDeniedV1 {};

struct FsListResultV1 : std::variant<FsListEntries, FsListNotFoundV1, FsListNotADirectoryV1, FsListPermissionDeniedV1> {
  using Base = std::variant<FsListEntries, FsListNotFoundV1, FsListNotADirectoryV1, FsListPermissionDeniedV1>;
  using Base::Base;
  FsListResultV1() : Base(FsListEntries{}) {}
};
const wire::Union<FsListResultV1>& describe(wire::tag_t<FsListResultV1>);

struct FsListResultV3 : std::variant<FsListEntries, FsPathNotFound, FsPathNotADirectory, FsPathPermissionDenied> {
  using Base = std::variant<FsListEntries, FsPathNotFound, FsPathNotADirectory, FsPathPermissionDenied>;
  using Base::Base;
  FsListResultV3() : Base(FsListEntries{}) {}
};
const wire::Union<FsListResultV3>& describe(wire::tag_t<FsListResultV3>);

// The body of versions 1 and 3.
Result<std::variant<FsListEntries, RootRefused>, ops::OperationError> list_directory(const FsListInputV1& in,
                                                                                    const ops::OperationContext& ctx);

struct FsListOperationV1 {
  static constexpr std::string_view name = "fs.list";
  static constexpr uint32_t version = 1;
  using Input = FsListInputV1;
  using Output = FsListResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsListOperationV3 {
  static constexpr std::string_view name = "fs.list";
  static constexpr uint32_t version = 3;
  using Input = FsListInputV1;
  using Output = FsListResultV3;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

// ---------------------------------------------------------------- version 2

struct FsListInputV2 {
  std::string path;
  std::optional<std::string> pattern;
  bool recursive = true;
  bool respect_gitignore = true;
  bool include_hidden = false;
  uint32_t max_entries = 10000;
  std::optional<std::string> cursor;
};
const wire::Record<FsListInputV2>& describe(wire::tag_t<FsListInputV2>);

struct FsListEntryV2 {
  std::string path;
  std::optional<fs::FileTypeV1> file_type;
  bool is_symlink = false;
  std::optional<uint64_t> size_bytes;
  std::optional<uint64_t> mtime_ns;
};
const wire::Record<FsListEntryV2>& describe(wire::tag_t<FsListEntryV2>);

struct FsListPageV2 {
  std::vector<FsListEntryV2> entries;
  std::optional<std::string> next_cursor;
};
const wire::Record<FsListPageV2>& describe(wire::tag_t<FsListPageV2>);

struct FsListResultV2 : std::variant<FsListPageV2, FsListNotFoundV1, FsListNotADirectoryV1, FsListPermissionDeniedV1> {
  using Base = std::variant<FsListPageV2, FsListNotFoundV1, FsListNotADirectoryV1, FsListPermissionDeniedV1>;
  using Base::Base;
  FsListResultV2() : Base(FsListPageV2{}) {}
};
const wire::Union<FsListResultV2>& describe(wire::tag_t<FsListResultV2>);

struct FsListOperationV2 {
  static constexpr std::string_view name = "fs.list";
  static constexpr uint32_t version = 2;
  using Input = FsListInputV2;
  using Output = FsListResultV2;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_list_v1_operation();
std::unique_ptr<ops::Operation> make_fs_list_v2_operation();
std::unique_ptr<ops::Operation> make_fs_list_v3_operation();

}  // namespace zorv::search
