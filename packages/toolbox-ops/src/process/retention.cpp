/*
 * Keeps a command's output within fixed bounds in two shapes. ByteRing is a circular byte buffer
 * that grows up to cap_ and then drops its oldest bytes; ChannelTails keeps one such ring per
 * channel. FusedRing keeps one ring for both channels plus a queue of channel-tagged segments
 * whose lengths sum to held_, the bytes kept. Both absorb methods first remove NUL bytes through
 * strip_nul.
 */
#include "process/retention.hpp"

#include <algorithm>
#include <cstring>

#include "text/text.hpp"

namespace zorv::ops {

std::string_view channel_name(OutputChannel c) { return c == OutputChannel::Stdout ? "stdout" : "stderr"; }

// Grows to min(cap, max(total, twice the size, 4096)) and copies the wrapped contents to the
// front, so head_ becomes 0; e.g. size 4096 needing 5000 under a cap of 10000 grows to 8192.
void ByteRing::reserve_for(size_t total) {
  if (buf_.size() >= total) return;
  size_t n = std::min(cap_, std::max({total, buf_.size() * 2, size_t{4096}}));
  std::vector<char> grown(n);
  if (len_ > 0) {
    size_t first = std::min(len_, buf_.size() - head_);
    std::memcpy(grown.data(), buf_.data() + head_, first);
    std::memcpy(grown.data() + first, buf_.data(), len_ - first);
  }
  buf_.swap(grown);
  head_ = 0;
}

void ByteRing::append(std::string_view bytes) {
  if (cap_ == 0 || bytes.empty()) return;
  // A chunk at least cap_ long replaces everything with its own last cap_ bytes.
  if (bytes.size() >= cap_) {
    bytes.remove_prefix(bytes.size() - cap_);
    reserve_for(cap_);
    std::memcpy(buf_.data(), bytes.data(), cap_);
    head_ = 0;
    len_ = cap_;
    return;
  }
  reserve_for(std::min(cap_, len_ + bytes.size()));
  const size_t size = buf_.size();
  if (len_ + bytes.size() > size) {
    // Only once grown to the capacity: the oldest bytes make room.
    size_t over = len_ + bytes.size() - size;
    head_ = (head_ + over) % size;
    len_ -= over;
  }
  // The write may wrap: the first part fills up to the buffer's end, and the rest continues at the
  // front.
  size_t tail = (head_ + len_) % size;
  size_t first = std::min(bytes.size(), size - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
}

void ByteRing::drop_front(size_t n) {
  n = std::min(n, len_);
  // Returning on zero also avoids a modulo by zero when the buffer was never grown.
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  len_ -= n;
}

std::string ByteRing::copy(size_t from, size_t n) const {
  std::string out;
  if (from >= len_) return out;
  n = std::min(n, len_ - from);
  out.resize(n);
  if (n == 0) return out;
  size_t start = (head_ + from) % buf_.size();
  size_t first = std::min(n, buf_.size() - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

// Returns the chunk itself when it holds no NUL; otherwise a view of scratch, which is valid only
// until scratch next changes.
std::string_view strip_nul(std::string_view chunk, std::string& scratch) {
  if (std::memchr(chunk.data(), 0, chunk.size()) == nullptr) return chunk;
  scratch.clear();
  for (char c : chunk) {
    if (c != '\0') scratch.push_back(c);
  }
  return scratch;
}

void ChannelTails::absorb(OutputChannel channel, std::string_view chunk) {
  (channel == OutputChannel::Stdout ? out_ : err_).append(strip_nul(chunk, scratch_));
}

std::string ChannelTails::tail_text(OutputChannel channel) const {
  const ByteRing& r = channel == OutputChannel::Stdout ? out_ : err_;
  return text::lossy_utf8(r.copy(0, r.size()));
}

// used_ counts every held byte plus kSegmentOverhead per segment; a chunk on the same channel as
// the newest segment extends that segment and adds no overhead.
void FusedRing::absorb(OutputChannel channel, std::string_view chunk) {
  std::string_view bytes = strip_nul(chunk, scratch_);
  if (bytes.empty()) return;
  const size_t n = bytes.size();
  (channel == OutputChannel::Stdout ? stdout_total_ : stderr_total_) += n;
  used_ += n;
  if (!segments_.empty() && segments_.back().channel == channel) {
    segments_.back().len += n;
  } else {
    segments_.push_back(Segment{channel, n});
    used_ += kSegmentOverhead;
  }
  bytes_.append(bytes);
  held_ += n;
  if (used_ <= kRetainCap) return;
  truncated_ = true;
  // Trims the oldest segments first: with used_ 40 over the cap and a 100-byte oldest segment,
  // that segment keeps its last 60 bytes and used_ lands exactly on the cap; a segment no longer
  // than the excess is dropped whole, with its overhead.
  while (!segments_.empty() && used_ > kRetainCap) {
    const uint64_t excess = used_ - kRetainCap;
    Segment& oldest = segments_.front();
    if (oldest.len > excess) {
      oldest.len -= excess;
      held_ -= excess;
      used_ = kRetainCap;
      break;
    }
    used_ -= oldest.len + kSegmentOverhead;
    held_ -= oldest.len;
    segments_.pop_front();
  }
  // Cuts the byte ring down to held_ bytes, so the segment lengths still match the bytes kept.
  bytes_.drop_front(bytes_.size() - held_);
}

// Walks the segments with a running offset into bytes_ and decodes each one on its own, so a
// segment cut at the trim edge may begin with a replacement character.
std::vector<std::pair<OutputChannel, std::string>> FusedRing::segment_texts() const {
  std::vector<std::pair<OutputChannel, std::string>> out;
  out.reserve(segments_.size());
  size_t at = 0;
  for (const Segment& s : segments_) {
    out.emplace_back(s.channel, text::lossy_utf8(bytes_.copy(at, s.len)));
    at += s.len;
  }
  return out;
}

}  // namespace zorv::ops
