#pragma once
// The tar layout of sync bundles, written and read by hand: GNU-flavoured
// ustar headers (magic "ustar " and version " \0"), GNU long-name members
// for names over 100 bytes, base-256 numbers where octal does not fit.
// The reader also takes plain ustar (with its name prefix) and folds pax
// path records onto the member they describe, so that archives made by
// other tar programs can be read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fsutil.hpp"
#include "util/result.hpp"

namespace zorv::transfer::tar {

inline constexpr size_t kBlock = 512;

// Zero bytes that bring `size` bytes of data to a whole block.
inline size_t padding_of(uint64_t size) { return static_cast<size_t>((kBlock - size % kBlock) % kBlock); }

// Where a bundle goes while it is written. `close` tells the reader that
// nothing more follows; writes after it fail.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<Unit, fs::IoError> write(std::string_view bytes) = 0;
  virtual void close() = 0;
  // Ends a stream that could not be finished. A sink whose reader can tell
  // a cut-off stream from a whole one says so; others just close.
  virtual void abandon() { close(); }
};

// The header fields a member gets. Owner ids left out stay NUL.
struct HeaderFields {
  std::string_view name;  // at most 100 bytes are kept
  uint64_t mode = 0;
  std::optional<uint64_t> uid;
  std::optional<uint64_t> gid;
  uint64_t size = 0;
  int64_t mtime = 0;
  char typeflag = '0';
};

// One 512-byte header block with its checksum.
std::string header_block(const HeaderFields& f);

// The header of a file member, preceded by a long-name member when `name`
// is longer than 100 bytes; the member's own name field then holds the
// first 100 bytes cut back to a UTF-8 character boundary.
std::string file_member_header(std::string_view name, uint64_t mode, uint64_t uid, uint64_t gid, uint64_t size,
                               int64_t mtime);

// A whole member of type NUL holding `data`, padded: the control member.
std::string plain_member(std::string_view name, std::string_view data);

// The two zero blocks that end an archive.
std::string_view end_blocks();

struct Member {
  std::string path;  // raw bytes, long names and pax paths applied
  char typeflag = '0';
  uint64_t mode = 0;
  uint64_t size = 0;
  int64_t mtime = 0;

  bool is_regular_file() const { return typeflag == '0' || typeflag == '\0'; }
  bool is_directory() const { return typeflag == '5'; }
};

// Reads an archive from an open descriptor, one member at a time. The end
// is two all-zero blocks; a file that ends without them is refused.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The next member; none at the end of the archive. Whatever is left of
  // the previous member's data is skipped first.
  Result<std::optional<Member>, fs::IoError> next();

  // Hands the current member's data to `sink` in pieces and returns how
  // many bytes there were: fewer than the header's size only when the file
  // ends inside the data. The padding after complete data must be there.
  Result<uint64_t, fs::IoError> read_data(const std::function<Result<Unit, fs::IoError>(std::string_view)>& sink);

 private:
  Result<size_t, fs::IoError> read_upto(char* buf, size_t len);
  Result<Unit, fs::IoError> skip(uint64_t n);
  Result<std::string, fs::IoError> read_small(uint64_t size);

  int fd_;
  uint64_t data_left_ = 0;     // of the current member
  uint64_t padding_left_ = 0;  // after it
};

}  // namespace zorv::transfer::tar
