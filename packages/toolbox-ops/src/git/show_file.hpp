/*
 * Declares the input, result and operation types of the `git.show_file` operation. Each requested
 * file is a spec: a path plus the commit it is read at, which is `HEAD` unless given. A successful
 * answer holds the work-tree root and a list of entries, one alternative per entry. An entry holds
 * either the file's oid and text, or a bare marker for one outcome: unknown commit, not found,
 * binary, too large or omitted. Besides success, the result can be either of the two outcomes
 * shared by every git operation. Each type has a `describe` overload that gives its JSON form.
 */
#pragma once
// git.show_file: the committed text of up to 100 files, each read at a
// commit of its own, within a byte budget for the whole answer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

inline constexpr size_t kMaxShowFileSpecs = 100;
inline constexpr uint64_t kShowFileBudgetCeiling = 4194304;
inline constexpr size_t kLsTreeCap = 16384;
inline constexpr size_t kPerFileLimit = 1048576;

struct GitShowFileSpecV1 {
  std::string file;
  // A spec that names no commit reads the file as committed at `HEAD`.
  std::string oid = "HEAD";
};
const wire::Record<GitShowFileSpecV1>& describe(wire::tag_t<GitShowFileSpecV1>);

struct GitShowFileInputV1 {
  std::string path;
  std::vector<GitShowFileSpecV1> files;
  // By default the budget equals the ceiling, so a caller only needs this field to ask for less.
  uint64_t content_budget_bytes = kShowFileBudgetCeiling;
};
const wire::Record<GitShowFileInputV1>& describe(wire::tag_t<GitShowFileInputV1>);

struct GitShowFileFileV1 {
  std::string oid;
  std::string content;
  bool operator==(const GitShowFileFileV1&) const = default;
};
const wire::Record<GitShowFileFileV1>& describe(wire::tag_t<GitShowFileFileV1>);
struct GitShowFileUnknownCommitV1 {};
struct GitShowFileNotFoundV1 {};
struct GitShowFileBinaryV1 {};
struct GitShowFileTooLargeV1 {};
struct GitShowFileOmittedV1 {};

// An entry is a variant rather than a record with optional fields: it carries text only in the
// `GitShowFileFileV1` case. The other five cases are empty markers.
struct GitShowFileEntryV1
    : std::variant<GitShowFileFileV1, GitShowFileUnknownCommitV1, GitShowFileNotFoundV1, GitShowFileBinaryV1,
                   GitShowFileTooLargeV1, GitShowFileOmittedV1> {
  using Base = std::variant<GitShowFileFileV1, GitShowFileUnknownCommitV1, GitShowFileNotFoundV1,
                            GitShowFileBinaryV1, GitShowFileTooLargeV1, GitShowFileOmittedV1>;
  using Base::Base;
  // A default-constructed entry holds the not-found marker, not the first alternative, so a
  // default entry never has empty content that looks like a real file.
  GitShowFileEntryV1() : Base(GitShowFileNotFoundV1{}) {}
};
const wire::Union<GitShowFileEntryV1>& describe(wire::tag_t<GitShowFileEntryV1>);

struct GitShowFileFilesV1 {
  std::string root;
  std::vector<GitShowFileEntryV1> entries;
};
const wire::Record<GitShowFileFilesV1>& describe(wire::tag_t<GitShowFileFilesV1>);

struct GitShowFileResultV1 : std::variant<GitShowFileFilesV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitShowFileFilesV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  // A default-constructed result is an empty files record: empty root and no entries.
  GitShowFileResultV1() : Base(GitShowFileFilesV1{}) {}
};
const wire::Union<GitShowFileResultV1>& describe(wire::tag_t<GitShowFileResultV1>);

// Whether a NUL-separated ls-tree listing holds a blob at exactly `file`.
bool lists_blob(std::string_view listing, std::string_view file);

// The operation's traits, its name, version and input and output types, are static members.
// `make_git_show_file_operation` hands out an operation object built around them.
struct GitShowFileOperation {
  static constexpr std::string_view name = "git.show_file";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitShowFileInputV1;
  using Output = GitShowFileResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_git_show_file_operation();

}  // namespace zorv::git
