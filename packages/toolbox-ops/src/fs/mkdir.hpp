/*
 * Declares the fs.mkdir v1 wire types and operation. The input holds the requested path, and the
 * result is either created, carrying the resolved path, or the empty already_exists. The operation
 * struct binds name, version and types to run(), which make_fs_mkdir_operation wraps as a blocking
 * operation.
 */
#pragma once
// fs.mkdir v1: one directory, with its missing parents.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsMkdirInputV1 {
  std::string path;
};
const wire::Record<FsMkdirInputV1>& describe(wire::tag_t<FsMkdirInputV1>);

struct FsMkdirCreated {
  std::string path;
};
const wire::Record<FsMkdirCreated>& describe(wire::tag_t<FsMkdirCreated>);

struct FsMkdirAlreadyExists {};

struct FsMkdirResultV1 : std::variant<FsMkdirCreated, FsMkdirAlreadyExists> {
  using Base = std::variant<FsMkdirCreated, FsMkdirAlreadyExists>;
  using Base::Base;
  // The default state is a created result with an empty path.
  FsMkdirResultV1() : Base(FsMkdirCreated{}) {}
};
const wire::Union<FsMkdirResultV1>& describe(wire::tag_t<FsMkdirResultV1>);

struct FsMkdirOperation {
  static constexpr std::string_view name = "fs.mkdir";
  static constexpr uint32_t version = 1;
  using Input = FsMkdirInputV1;
  using Output = FsMkdirResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_mkdir_operation();

}  // namespace zorv::fs
