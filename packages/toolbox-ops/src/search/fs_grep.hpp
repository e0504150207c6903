#pragma once
// fs.grep v1 and v2: a file or a tree searched for a regular expression,
// the findings returned as one block of text (search/grep.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"
#include "search/grep_file.hpp"

namespace zorv::search {

const wire::StringEnum<GrepMode>& describe(wire::tag_t<GrepMode>);

struct FsGrepInputV1 {
  std::string pattern;
  std::optional<std::string> path;
  uint32_t context = 0;
  bool ignore_case = false;
  std::optional<std::string> file_pattern;
  bool respect_gitignore = true;
  GrepMode output_mode = GrepMode::Content;
  std::optional<uint32_t> head_limit;
};
const wire::Record<FsGrepInputV1>& describe(wire::tag_t<FsGrepInputV1>);

struct FsGrepMatches {
  std::string output;
  bool truncated = false;
};
const wire::Record<FsGrepMatches>& describe(wire::tag_t<FsGrepMatches>);

struct FsGrepNoMatches {};
struct FsGrepNotFoundV1 {};

struct FsGrepNotFound {
  fs::ResolvedPath resolved;
};
const wire::Record<FsGrepNotFound>& describe(wire::tag_t<FsGrepNotFound>);

struct FsGrepResultV1 : std::variant<FsGrepMatches, FsGrepNoMatches, FsGrepNotFoundV1> {
  using Base = std::variant<FsGrepMatches, FsGrepNoMatches, FsGrepNotFoundV1>;
  using Base::Base;
  FsGrepResultV1() : Base(FsGrepNoMatches{}) {}
};
const wire::Union<FsGrepResultV1>& describe(wire::tag_t<FsGrepResultV1>);

// Version 2: the resolved search root on the missing-root failure.
struct FsGrepResultV2 : std::variant<FsGrepMatches, FsGrepNoMatches, FsGrepNotFound> {
  using Base = std::variant<FsGrepMatches, FsGrepNoMatches, FsGrepNotFound>;
  using Base::Base;
  FsGrepResultV2() : Base(FsGrepNoMatches{}) {}
};
const wire::Union<FsGrepResultV2>& describe(wire::tag_t<FsGrepResultV2>);

// What a search came to, before either version writes it.
struct GrepOutcome {
  enum class Kind { Matches, NoMatches, NotFound };
  Kind kind = Kind::NoMatches;
  std::string output;  // Matches
  bool truncated = false;
  std::string path;  // NotFound: the resolved root as text
};

// The search of both versions: resolves the root (a missing one wins over a
// bad pattern), searches it and cuts the text to the output budget.
// `threads` as in GrepOptions.
Result<GrepOutcome, ops::OperationError> grep_path(FsGrepInputV1 in, const ops::OperationContext& ctx,
                                                   unsigned threads = 0);

struct FsGrepOperationV1 {
  static constexpr std::string_view name = "fs.grep";
  static constexpr uint32_t version = 1;
  using Input = FsGrepInputV1;
  using Output = FsGrepResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

struct FsGrepOperationV2 {
  static constexpr std::string_view name = "fs.grep";
  static constexpr uint32_t version = 2;
  using Input = FsGrepInputV1;
  using Output = FsGrepResultV2;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_grep_v1_operation();
std::unique_ptr<ops::Operation> make_fs_grep_v2_operation();

}  // namespace zorv::search
