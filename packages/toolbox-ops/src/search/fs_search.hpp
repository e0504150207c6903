#pragma once
// fs.search: the entries below a directory whose name matches a glob,
// shallowest first (by depth, then by path), found level by level with
// several threads and stopped as soon as more than `max_entries` are known.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/fs_list.hpp"

namespace zorv::search {

struct FsSearchInputV1 {
  std::string path;
  std::string pattern;
  bool respect_gitignore = true;
  bool include_hidden = false;
  std::vector<std::string> prune;
  uint32_t max_entries = 0;
};
const wire::Record<FsSearchInputV1>& describe(wire::tag_t<FsSearchInputV1>);

struct FsSearchEntryV1 {
  std::string path;
  std::optional<fs::FileTypeV1> file_type;
};
const wire::Record<FsSearchEntryV1>& describe(wire::tag_t<FsSearchEntryV1>);

struct FsSearchEntries {
  std::vector<FsSearchEntryV1> entries;
  bool truncated = false;
};
const wire::Record<FsSearchEntries>& describe(wire::tag_t<FsSearchEntries>);

struct FsSearchResultV1 : std::variant<FsSearchEntries, FsPathNotFound, FsPathNotADirectory, FsPathPermissionDenied> {
  using Base = std::variant<FsSearchEntries, FsPathNotFound, FsPathNotADirectory, FsPathPermissionDenied>;
  using Base::Base;
  FsSearchResultV1() : Base(FsSearchEntries{}) {}
};
const wire::Union<FsSearchResultV1>& describe(wire::tag_t<FsSearchResultV1>);

struct FsSearchOperationV1 {
  static constexpr std::string_view name = "fs.search";
  static constexpr uint32_t version = 1;
  using Input = FsSearchInputV1;
  using Output = FsSearchResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
  // The same with a chosen number of walk threads.
  static Result<Output, ops::OperationError> run_with(const Input& in, const ops::OperationContext& ctx, unsigned threads);
};

std::unique_ptr<ops::Operation> make_fs_search_operation();

}  // namespace zorv::search
