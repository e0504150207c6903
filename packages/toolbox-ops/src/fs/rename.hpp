/*
 * Declares fs.rename version 1: its input, its three-way result union with their wire
 * descriptions, and the operation type whose static run performs the move.
 */
#pragma once
// fs.rename v1: moves one entry to a new path, never replacing what is
// already there.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsRenameInputV1 {
  std::string source;
  std::string destination;
};
const wire::Record<FsRenameInputV1>& describe(wire::tag_t<FsRenameInputV1>);

// Filled with the resolved source and destination, not the input text.
struct FsRenameRenamed {
  std::string source;
  std::string destination;
};
const wire::Record<FsRenameRenamed>& describe(wire::tag_t<FsRenameRenamed>);

struct FsRenameNotFound {};
struct FsRenameDestinationExists {};

// Exactly one of renamed, not_found or destination_exists. Default-constructed, it is a Renamed
// with empty paths.
struct FsRenameResultV1 : std::variant<FsRenameRenamed, FsRenameNotFound, FsRenameDestinationExists> {
  using Base = std::variant<FsRenameRenamed, FsRenameNotFound, FsRenameDestinationExists>;
  using Base::Base;
  FsRenameResultV1() : Base(FsRenameRenamed{}) {}
};
const wire::Union<FsRenameResultV1>& describe(wire::tag_t<FsRenameResultV1>);

// Name and version identify the catalogue entry, and Input and Output fix the wire types that run
// takes and returns.
struct FsRenameOperation {
  static constexpr std::string_view name = "fs.rename";
  static constexpr uint32_t version = 1;
  using Input = FsRenameInputV1;
  using Output = FsRenameResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_rename_operation();

}  // namespace zorv::fs
