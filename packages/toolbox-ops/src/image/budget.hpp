#pragma once
// The memory that image preparations may hold at once, shared by every
// preparation of the process. A preparation reserves before it allocates
// and waits when the reservation does not fit; waiting is never a failure.
//
// Two kinds of reservation, always taken in this order by one preparation:
//   - source: the file's bytes, reserved before they are read; all sources
//     together stay within a share of the budget;
//   - work: everything after the header (decoded pixels, the decoder's own
//     buffers, the resampler, the scaled pixels, the JPEG being written),
//     reserved once, at its largest, by a preparation that holds its
//     source, and given back step by step.
// A preparation waiting for work holds only its source, and sources never
// take more than their share, so the first in line always gets its work
// once the work ahead of it is done: nothing waits in a cycle. A
// reservation that could not be granted that way (a source over the share,
// work over what the share leaves) is refused at once: the budget is never
// exceeded, and no one preparation can hold it all while others wait.
// Each kind is served first come, first served.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zorv::image {

// What all preparations of the process may hold together (1 GiB), and the
// part of it that files being read or waiting to be decoded may take
// (128 MiB; the largest file accepted is 100 MiB).
inline constexpr uint64_t kImageMemoryBudget = uint64_t{1} << 30;
inline constexpr uint64_t kImageSourceBudget = uint64_t{128} << 20;

class ImageBudget {
 public:
  ImageBudget(uint64_t limit, uint64_t source_limit);
  ImageBudget(const ImageBudget&) = delete;
  ImageBudget& operator=(const ImageBudget&) = delete;

  // A granted reservation, given back when it is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }

    uint64_t bytes() const { return bytes_; }
    // Gives back all but `bytes` (no effect when it holds no more).
    void shrink_to(uint64_t bytes);
    void release() { shrink_to(0); }

   private:
    friend class ImageBudget;
    Lease(ImageBudget* budget, uint64_t bytes, bool source) : budget_(budget), bytes_(bytes), source_(source) {}
    ImageBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    bool source_ = false;
  };

  // Both block until the reservation is granted; none, at once, for one
  // above max_source() or max_work(), which never could be.
  std::optional<Lease> reserve_source(uint64_t bytes);
  std::optional<Lease> reserve_work(uint64_t bytes);
  uint64_t max_source() const { return source_limit_; }
  uint64_t max_work() const { return limit_ - source_limit_; }

  struct Usage {
    uint64_t held = 0;
    uint64_t source_held = 0;
    // The most ever held at once.
    uint64_t high_water = 0;
    // Reservations waiting to be granted.
    size_t waiting = 0;
  };
  Usage usage() const;

  uint64_t limit() const { return limit_; }

 private:
  struct Queue {
    uint64_t next_ticket = 0;
    uint64_t serving = 0;
  };
  std::optional<Lease> reserve(uint64_t bytes, bool source);
  bool grantable(uint64_t bytes, bool source) const;
  void give_back(uint64_t bytes, bool source);

  const uint64_t limit_;
  const uint64_t source_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t source_held_ = 0;
  uint64_t work_held_ = 0;
  uint64_t high_water_ = 0;
  size_t waiting_ = 0;
  Queue sources_;
  Queue works_;
};

// The budget every preparation of the process shares.
ImageBudget& process_image_budget();

}  // namespace zorv::image
