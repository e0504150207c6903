#pragma once
// fs.edit_replace v2: exact substring replacement in a UTF-8 text file,
// written back atomically, optionally guarded by a read token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"

namespace zorv::fs {

struct FsEditReplaceInputV1 {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  std::optional<ReadToken> expected_read_token;
};
const wire::Record<FsEditReplaceInputV1>& describe(wire::tag_t<FsEditReplaceInputV1>);

struct FsEditReplaced {
  std::string path;
  uint64_t start_line = 1;
  uint64_t replacements = 1;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsEditReplaced>& describe(wire::tag_t<FsEditReplaced>);

struct FsEditNoMatch {
  std::string path;
};
const wire::Record<FsEditNoMatch>& describe(wire::tag_t<FsEditNoMatch>);

struct FsEditMultipleMatches {
  std::string path;
  uint64_t count = 0;
};
const wire::Record<FsEditMultipleMatches>& describe(wire::tag_t<FsEditMultipleMatches>);

struct FsEditStaleRead {
  std::optional<ReadToken> current_token;
};
const wire::Record<FsEditStaleRead>& describe(wire::tag_t<FsEditStaleRead>);

struct FsEditNotFound {
  std::string path;
};
const wire::Record<FsEditNotFound>& describe(wire::tag_t<FsEditNotFound>);

struct FsEditReplaceResultV2
    : std::variant<FsEditReplaced, FsEditNoMatch, FsEditMultipleMatches, FsEditStaleRead, FsEditNotFound> {
  using Base = std::variant<FsEditReplaced, FsEditNoMatch, FsEditMultipleMatches, FsEditStaleRead, FsEditNotFound>;
  using Base::Base;
  FsEditReplaceResultV2() : Base(FsEditReplaced{}) {}
};
const wire::Union<FsEditReplaceResultV2>& describe(wire::tag_t<FsEditReplaceResultV2>);

// Room for a whole file or a whole edited text, uninitialised until
// written. Large buffers are mapped directly and marked for transparent
// huge pages: faulting tens of MiB in page by page can cost more than
// reading them. Running out of memory throws std::bad_alloc, as a string
// would.
class TextBuffer {
 public:
  TextBuffer() = default;
  explicit TextBuffer(size_t capacity) { reserve(capacity); }
  TextBuffer(TextBuffer&& o) noexcept;
  TextBuffer& operator=(TextBuffer&& o) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { release(); }

  // Keeps what was written.
  void reserve(size_t capacity);
  void append(std::string_view bytes);
  // The first `size` bytes of the capacity, written by the caller.
  void set_size(size_t size) { size_ = size; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// The text edit itself, on content already known to be valid UTF-8.
// Occurrences are counted left to right without overlap; an empty `needle`
// occurs before every code point and at the end.
struct Occurrences {
  uint64_t count = 0;
  size_t first = 0;  // byte offset of the first one, when count > 0
};
Occurrences find_occurrences(std::string_view content, std::string_view needle);
// `content` with the first occurrence, or with every one, replaced.
TextBuffer replace_occurrences(std::string_view content, std::string_view needle, std::string_view replacement,
                               const Occurrences& found, bool all);

struct FsEditReplaceOperationV2 {
  static constexpr std::string_view name = "fs.edit_replace";
  static constexpr uint32_t version = 2;
  using Input = FsEditReplaceInputV1;
  using Output = FsEditReplaceResultV2;
  static Result<Output, ops::OperationError> run(Input in, ops::OperationContext& ctx);
};

std::unique_ptr<ops::Operation> make_fs_edit_replace_operation();

}  // namespace zorv::fs
