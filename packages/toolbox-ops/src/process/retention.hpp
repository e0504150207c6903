#pragma once
// The bounded record of what a proc.bash command printed, which ends up in
// its result. Version 1 keeps the tail of each channel; version 2 keeps one
// ring of channel-tagged runs, so that the interleaving of the two streams
// survives. Both drop NUL bytes and both stay within kRetainCap, counted
// differently (v2 charges kSegmentOverhead per run).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::ops {

inline constexpr size_t kReadChunk = 8192;
inline constexpr size_t kRetainCap = 262144;
inline constexpr size_t kSegmentOverhead = 64;

enum class OutputChannel { Stdout, Stderr };

std::string_view channel_name(OutputChannel c);  // "stdout" / "stderr"

// The last `capacity` bytes appended, in a buffer that grows to the
// capacity only when that much is held.
class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : cap_(capacity) {}

  // Bytes beyond the capacity push the oldest out.
  void append(std::string_view bytes);
  void drop_front(size_t n);
  size_t size() const { return len_; }

  // `n` bytes starting `from` bytes after the oldest one held.
  std::string copy(size_t from, size_t n) const;

 private:
  void reserve_for(size_t total);

  size_t cap_;
  std::vector<char> buf_;
  size_t head_ = 0;
  size_t len_ = 0;
};

// The chunk without its NUL bytes; `scratch` holds the copy when one is
// needed.
std::string_view strip_nul(std::string_view chunk, std::string& scratch);

// v1: one tail per channel, each at most kRetainCap bytes.
class ChannelTails {
 public:
  void absorb(OutputChannel channel, std::string_view chunk);
  // The retained bytes of a channel decoded as UTF-8 (lossy).
  std::string tail_text(OutputChannel channel) const;

 private:
  ByteRing out_{kRetainCap};
  ByteRing err_{kRetainCap};
  std::string scratch_;
};

// v2: the runs of both channels in arrival order, within kRetainCap counting
// kSegmentOverhead per run.
class FusedRing {
 public:
  void absorb(OutputChannel channel, std::string_view chunk);

  // Each run with its text (lossy UTF-8), oldest first.
  std::vector<std::pair<OutputChannel, std::string>> segment_texts() const;
  uint64_t stdout_total() const { return stdout_total_; }
  uint64_t stderr_total() const { return stderr_total_; }
  bool truncated() const { return truncated_; }
  uint64_t used() const { return used_; }

 private:
  struct Segment {
    OutputChannel channel;
    size_t len;
  };
  // The runs' bytes lie back to back in `bytes_`, oldest first; a trim never
  // keeps more than the cap, so the ring overwriting its oldest bytes only
  // ever overwrites bytes the trim drops anyway.
  ByteRing bytes_{kRetainCap};
  std::deque<Segment> segments_;
  size_t held_ = 0;  // the runs' lengths added up
  uint64_t used_ = 0;
  uint64_t stdout_total_ = 0;
  uint64_t stderr_total_ = 0;
  bool truncated_ = false;
  std::string scratch_;
};

}  // namespace zorv::ops
