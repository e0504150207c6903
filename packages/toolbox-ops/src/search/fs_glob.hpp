#pragma once
// fs.glob v1 and v2: the regular files a glob pattern names below a
// directory, as display paths in byte order, up to a cap. Plain expansion:
// no ignore rules, nothing hidden.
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

struct FsGlobInputV1 {
  std::string pattern;
  std::optional<std::string> path;
  uint32_t max_matches = 10000;
};
const wire::Record<FsGlobInputV1>& describe(wire::tag_t<FsGlobInputV1>);

struct FsGlobMatches {
  std::vector<std::string> items;
  std::optional<uint32_t> truncated_at;
};
const wire::Record<FsGlobMatches>& describe(wire::tag_t<FsGlobMatches>);

struct FsGlobNotFound {
  fs::ResolvedPath resolved;
};
const wire::Record<FsGlobNotFound>& describe(wire::tag_t<FsGlobNotFound>);

struct FsGlobNotADirectory {
  fs::ResolvedPath resolved;
};
const wire::Record<FsGlobNotADirectory>& describe(wire::tag_t<FsGlobNotADirectory>);

// Version 2: the resolved search directory on every failure.
struct FsGlobResultV2 : std::variant<FsGlobMatches, FsGlobNotFound, FsGlobNotADirectory> {
  using Base = std::variant<FsGlobMatches, FsGlobNotFound, FsGlobNotADirectory>;
  using Base::Base;
  FsGlobResultV2() : Base(FsGlobMatches{}) {}
};
const wire::Union<FsGlobResultV2>& describe(wire::tag_t<FsGlobResultV2>);

struct FsGlobNotFoundV1 {};
struct FsGlobNotADirectoryV1 {};
struct FsGlobResultV1 : std::variant<FsGlobMatches, FsGlobNotFoundV1, FsGlobNotADirectoryV1> {
  using Base = std::variant<FsGlobMatches, FsGlobNotFoundV1, FsGlobNotADirectoryV1>;
  using Base::Base;
  FsGlobResultV1() : Base(FsGlobMatches{}) {}
};
const wire::Union<FsGlobResultV1>& describe(wire::tag_t<FsGlobResultV1>);

// The body both versions share; version 1 drops the failures' paths.
Result<FsGlobResultV2, ops::OperationError> glob_files(FsGlobInputV1 in, const ops::OperationContext& ctx);

struct FsGlobOperationV1 {
  static constexpr std::string_view name = "fs.glob";
  static constexpr uint32_t version = 1;
  using Input = FsGlobInputV1;
  using Output = FsGlobResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsGlobOperationV2 {
  static constexpr std::string_view name = "fs.glob";
  static constexpr uint32_t version = 2;
  using Input = FsGlobInputV1;
  using Output = FsGlobResultV2;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_glob_v1_operation();
std::unique_ptr<ops::Operation> make_fs_glob_v2_operation();

}  // namespace zorv::search
