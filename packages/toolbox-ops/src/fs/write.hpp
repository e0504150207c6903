#pragma once
// fs.write v1: a whole text into a file, replacing it atomically or
// appending to it, guarded by read tokens for files that already exist.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsWriteInputV1 {
  std::string path;
  std::string content;
  bool append = false;
  std::optional<ReadToken> expected_read_token;
  bool overwrite_unread = false;
};
const wire::Record<FsWriteInputV1>& describe(wire::tag_t<FsWriteInputV1>);

struct FsWriteWritten {
  std::string path;
  uint64_t bytes = 0;
  uint64_t lines = 0;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsWriteWritten>& describe(wire::tag_t<FsWriteWritten>);

struct FsWriteStaleRead {
  std::optional<ReadToken> current_token;
};
const wire::Record<FsWriteStaleRead>& describe(wire::tag_t<FsWriteStaleRead>);

struct FsWriteResultV1 : std::variant<FsWriteWritten, FsWriteStaleRead> {
  using Base = std::variant<FsWriteWritten, FsWriteStaleRead>;
  using Base::Base;
  FsWriteResultV1() : Base(FsWriteWritten{}) {}
};
const wire::Union<FsWriteResultV1>& describe(wire::tag_t<FsWriteResultV1>);

// Line feeds, plus one for a last line without one; a carriage return
// plays no part.
uint64_t count_lines(std::string_view content);

struct FsWriteOperation {
  static constexpr std::string_view name = "fs.write";
  static constexpr uint32_t version = 1;
  using Input = FsWriteInputV1;
  using Output = FsWriteResultV1;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_write_operation();

}  // namespace zorv::fs
