#include "image/budget.hpp"

#include <algorithm>
#include <utility>

namespace zorv::image {

ImageBudget::ImageBudget(uint64_t limit, uint64_t source_limit)
    : limit_(limit), source_limit_(std::min(source_limit, limit)) {}

ImageBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)), source_(other.source_) {}

ImageBudget::Lease& ImageBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    source_ = other.source_;
  }
  return *this;
}

void ImageBudget::Lease::shrink_to(uint64_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes, source_);
  bytes_ = bytes;
}

std::optional<ImageBudget::Lease> ImageBudget::reserve_source(uint64_t bytes) { return reserve(bytes, true); }
std::optional<ImageBudget::Lease> ImageBudget::reserve_work(uint64_t bytes) { return reserve(bytes, false); }

bool ImageBudget::grantable(uint64_t bytes, bool source) const {
  // Sources never hold more than their share and work never more than the
  // rest, so once the sources ahead (or the work ahead) are given back, a
  // reservation of either kind fits.
  const uint64_t held = source_held_ + work_held_;
  const bool fits = bytes <= limit_ - held;
  return source ? fits && bytes <= source_limit_ - source_held_ : fits;
}

std::optional<ImageBudget::Lease> ImageBudget::reserve(uint64_t bytes, bool source) {
  if (bytes > (source ? max_source() : max_work())) return std::nullopt;
  std::unique_lock lock(mutex_);
  Queue& queue = source ? sources_ : works_;
  const uint64_t ticket = queue.next_ticket++;
  ++waiting_;
  changed_.wait(lock, [&] { return queue.serving == ticket && grantable(bytes, source); });
  --waiting_;
  ++queue.serving;
  (source ? source_held_ : work_held_) += bytes;
  high_water_ = std::max(high_water_, source_held_ + work_held_);
  lock.unlock();
  // The next in this queue may fit as well.
  changed_.notify_all();
  return Lease(this, bytes, source);
}

void ImageBudget::give_back(uint64_t bytes, bool source) {
  {
    std::lock_guard lock(mutex_);
    (source ? source_held_ : work_held_) -= bytes;
  }
  changed_.notify_all();
}

ImageBudget::Usage ImageBudget::usage() const {
  std::lock_guard lock(mutex_);
  return Usage{source_held_ + work_held_, source_held_, high_water_, waiting_};
}

ImageBudget& process_image_budget() {
  // Never destroyed: a preparation abandoned at shutdown may still give
  // back its lease while the process exits.
  static ImageBudget* const budget = new ImageBudget(kImageMemoryBudget, kImageSourceBudget);
  return *budget;
}

}  // namespace zorv::image
