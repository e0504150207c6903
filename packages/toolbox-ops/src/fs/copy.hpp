#pragma once
// fs.copy v1 and v2: one regular file copied atomically into place, or a
// directory tree synchronised into the destination (its contents land in
// the destination directory), with exclude patterns and optional mirroring.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsCopyInputV1 {
  std::string source;
  std::string destination;
  std::vector<std::string> exclude;
  bool delete_extraneous = false;
};
const wire::Record<FsCopyInputV1>& describe(wire::tag_t<FsCopyInputV1>);

struct FsCopyCopiedFileV1 {
  std::string source;       // path text of the resolved source
  std::string destination;  // path text of the file written
};
const wire::Record<FsCopyCopiedFileV1>& describe(wire::tag_t<FsCopyCopiedFileV1>);

struct FsCopySyncedTreeV1 {
  uint64_t changed = 0;  // files the source walk listed, each copied
  uint64_t deleted = 0;  // destination files removed by mirroring
};
const wire::Record<FsCopySyncedTreeV1>& describe(wire::tag_t<FsCopySyncedTreeV1>);

struct FsCopySourceNotFoundV1 {};

struct FsCopySourceNotFoundV2 {
  std::string source;
};
const wire::Record<FsCopySourceNotFoundV2>& describe(wire::tag_t<FsCopySourceNotFoundV2>);

struct FsCopyResultV1 : std::variant<FsCopyCopiedFileV1, FsCopySyncedTreeV1, FsCopySourceNotFoundV1> {
  using Base = std::variant<FsCopyCopiedFileV1, FsCopySyncedTreeV1, FsCopySourceNotFoundV1>;
  using Base::Base;
  FsCopyResultV1() : Base(FsCopySourceNotFoundV1{}) {}
};
const wire::Union<FsCopyResultV1>& describe(wire::tag_t<FsCopyResultV1>);

struct FsCopyResultV2 : std::variant<FsCopyCopiedFileV1, FsCopySyncedTreeV1, FsCopySourceNotFoundV2> {
  using Base = std::variant<FsCopyCopiedFileV1, FsCopySyncedTreeV1, FsCopySourceNotFoundV2>;
  using Base::Base;
  FsCopyResultV2() : Base(FsCopySourceNotFoundV2{}) {}
};
const wire::Union<FsCopyResultV2>& describe(wire::tag_t<FsCopyResultV2>);

// The body both versions share. Uses the context's workdir, home directory
// and cancellation token.
Result<FsCopyResultV2, ops::OperationError> copy_tree(const FsCopyInputV1& in, const ops::OperationContext& ctx);

struct FsCopyOperationV1 {
  static constexpr std::string_view name = "fs.copy";
  static constexpr uint32_t version = 1;
  using Input = FsCopyInputV1;
  using Output = FsCopyResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsCopyOperationV2 {
  static constexpr std::string_view name = "fs.copy";
  static constexpr uint32_t version = 2;
  using Input = FsCopyInputV1;
  using Output = FsCopyResultV2;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_copy_v1_operation();
std::unique_ptr<ops::Operation> make_fs_copy_v2_operation();

}  // namespace zorv::fs
