#pragma once
// fs.read: the text view of a file, a window of lines addressed by line
// number, from the end, or by byte offset, with a resume point, conditional
// reads by read token, and a refusal (with metadata) for binary files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/context.hpp"
#include "operations/error.hpp"
#include "operations/operation.hpp"
#include "util/result.hpp"
#include "wire/wire.hpp"

namespace zorv::fs {

// The ceiling of any window, whatever max_bytes asks for: it bounds device
// memory and the size of the result body.
inline constexpr uint64_t MAX_READ_BYTES = 8 * 1024 * 1024;

struct FsReadInputV3 {
  std::string path;
  std::optional<int64_t> line_offset;
  std::optional<uint64_t> byte_offset;
  std::optional<uint32_t> max_lines;
  std::optional<ReadToken> known_read_token;
  bool force_text = false;
  std::optional<uint64_t> max_bytes;
};
const wire::Record<FsReadInputV3>& describe(wire::tag_t<FsReadInputV3>);

struct FsReadTextV3 {
  std::string path;
  std::string content;
  uint32_t lines = 0;
  std::optional<uint64_t> start_line;
  uint64_t start_byte = 0;
  bool line_truncated = false;
  std::optional<uint64_t> byte_capped_at;
  std::optional<uint64_t> next_byte_offset;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsReadTextV3>& describe(wire::tag_t<FsReadTextV3>);

struct FsReadTailV3 {
  std::string path;
  std::string content;
  uint32_t lines = 0;
  uint64_t start_byte = 0;
  std::optional<uint64_t> byte_capped_at;
  std::optional<uint64_t> next_byte_offset;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsReadTailV3>& describe(wire::tag_t<FsReadTailV3>);

struct FsReadBinaryV3 {
  std::string path;
  uint64_t size_bytes = 0;
  std::optional<uint64_t> mtime_ns;
  std::optional<std::string> mime_guess;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsReadBinaryV3>& describe(wire::tag_t<FsReadBinaryV3>);

struct FsReadUnchangedV1 {
  std::string path;
  ReadToken read_token;
};
const wire::Record<FsReadUnchangedV1>& describe(wire::tag_t<FsReadUnchangedV1>);

// Version 4's failures carry the resolved path.
struct FsReadMissingV4 {
  ResolvedPath resolved;
};
const wire::Record<FsReadMissingV4>& describe(wire::tag_t<FsReadMissingV4>);
struct FsReadNotAFileV4 {
  ResolvedPath resolved;
};
const wire::Record<FsReadNotAFileV4>& describe(wire::tag_t<FsReadNotAFileV4>);

// Version 3's carry nothing.
struct FsReadMissingV3 {};
struct FsReadNotAFileV3 {};

struct FsReadResultV4 : std::variant<FsReadTextV3, FsReadTailV3, FsReadBinaryV3, FsReadUnchangedV1, FsReadMissingV4,
                                     FsReadNotAFileV4> {
  using Base = std::variant<FsReadTextV3, FsReadTailV3, FsReadBinaryV3, FsReadUnchangedV1, FsReadMissingV4,
                            FsReadNotAFileV4>;
  using Base::Base;
  FsReadResultV4() : Base(FsReadTextV3{}) {}
};
const wire::Union<FsReadResultV4>& describe(wire::tag_t<FsReadResultV4>);

struct FsReadResultV3 : std::variant<FsReadTextV3, FsReadTailV3, FsReadBinaryV3, FsReadUnchangedV1, FsReadMissingV3,
                                     FsReadNotAFileV3> {
  using Base = std::variant<FsReadTextV3, FsReadTailV3, FsReadBinaryV3, FsReadUnchangedV1, FsReadMissingV3,
                            FsReadNotAFileV3>;
  using Base::Base;
  FsReadResultV3() : Base(FsReadTextV3{}) {}
};
const wire::Union<FsReadResultV3>& describe(wire::tag_t<FsReadResultV3>);

// The body both versions share; reads only the context's workdir and home.
Result<FsReadResultV4, ops::OperationError> read_text_window(const FsReadInputV3& input,
                                                             const ops::OperationContext& ctx);

// Version 3's view of the outcome: the failures lose their path.
FsReadResultV3 to_v3(FsReadResultV4 result);

struct FsReadOperationV3 {
  static constexpr std::string_view name = "fs.read";
  static constexpr uint32_t version = 3;
  using Input = FsReadInputV3;
  using Output = FsReadResultV3;
  static Result<Output, ops::OperationError> run(Input input, ops::OperationContext& ctx);
};

struct FsReadOperationV4 {
  static constexpr std::string_view name = "fs.read";
  static constexpr uint32_t version = 4;
  using Input = FsReadInputV3;
  using Output = FsReadResultV4;
  static Result<Output, ops::OperationError> run(Input input, ops::OperationContext& ctx);
};

// Catalogue entries ("fs.read", 3) and ("fs.read", 4).
std::unique_ptr<ops::Operation> make_fs_read_v3_operation();
std::unique_ptr<ops::Operation> make_fs_read_v4_operation();

}  // namespace zorv::fs
