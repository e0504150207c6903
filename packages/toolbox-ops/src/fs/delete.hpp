#pragma once
// fs.delete v1 and v2: a file, a link, an empty directory or a whole tree,
// optionally guarded by a read token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsDeleteInputV1 {
  std::string path;
  bool recursive = false;
  std::optional<ReadToken> expected_read_token;
};
const wire::Record<FsDeleteInputV1>& describe(wire::tag_t<FsDeleteInputV1>);

struct FsDeleteDeleted {
  std::string path;
  bool was_dir = false;
};
const wire::Record<FsDeleteDeleted>& describe(wire::tag_t<FsDeleteDeleted>);

struct FsDeleteStaleRead {
  std::optional<ReadToken> current_token;
};
const wire::Record<FsDeleteStaleRead>& describe(wire::tag_t<FsDeleteStaleRead>);

struct FsDeleteNotEmpty {
  ResolvedPath resolved;
};
const wire::Record<FsDeleteNotEmpty>& describe(wire::tag_t<FsDeleteNotEmpty>);

struct FsDeleteNotFound {
  ResolvedPath resolved;
};
const wire::Record<FsDeleteNotFound>& describe(wire::tag_t<FsDeleteNotFound>);

struct FsDeleteResultV2 : std::variant<FsDeleteDeleted, FsDeleteStaleRead, FsDeleteNotEmpty, FsDeleteNotFound> {
  using Base = std::variant<FsDeleteDeleted, FsDeleteStaleRead, FsDeleteNotEmpty, FsDeleteNotFound>;
  using Base::Base;
  FsDeleteResultV2() : Base(FsDeleteDeleted{}) {}
};
const wire::Union<FsDeleteResultV2>& describe(wire::tag_t<FsDeleteResultV2>);

// Version 1 names no path when the entry is missing or not empty.
struct FsDeleteNotEmptyV1 {};
struct FsDeleteNotFoundV1 {};
struct FsDeleteResultV1 : std::variant<FsDeleteDeleted, FsDeleteStaleRead, FsDeleteNotEmptyV1, FsDeleteNotFoundV1> {
  using Base = std::variant<FsDeleteDeleted, FsDeleteStaleRead, FsDeleteNotEmptyV1, FsDeleteNotFoundV1>;
  using Base::Base;
  FsDeleteResultV1() : Base(FsDeleteDeleted{}) {}
};
const wire::Union<FsDeleteResultV1>& describe(wire::tag_t<FsDeleteResultV1>);

// The body both versions share.
Result<FsDeleteResultV2, ops::OperationError> delete_path(FsDeleteInputV1 in, const ops::OperationContext& ctx);

// Removes the directory `path` (not a link to one) with everything below
// it, never following a symbolic link inside it (DirHandle::remove_tree in
// the directory that holds it).
Result<Unit, IoError> remove_tree(const std::string& path);

struct FsDeleteOperationV1 {
  static constexpr std::string_view name = "fs.delete";
  static constexpr uint32_t version = 1;
  using Input = FsDeleteInputV1;
  using Output = FsDeleteResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsDeleteOperationV2 {
  static constexpr std::string_view name = "fs.delete";
  static constexpr uint32_t version = 2;
  using Input = FsDeleteInputV1;
  using Output = FsDeleteResultV2;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_delete_v1_operation();
std::unique_ptr<ops::Operation> make_fs_delete_v2_operation();

}  // namespace zorv::fs
