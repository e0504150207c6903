#include "image/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "fs/fsutil.hpp"
#include "image/codecs.hpp"
#include "log/log.hpp"
#include "runtime/cancellation.hpp"

namespace zorv::image {

namespace {

constexpr std::string_view kLogTarget = "zorv_toolbox_ops::operations::fs::fetch";
constexpr int kFirstQuality = 85;
constexpr int kLowestQuality = 25;

Err<ImagePrepError> failure(std::string text) {
  return Err(ImagePrepError{ImagePrepError::Kind::Message, std::move(text)});
}

std::string megabytes(uint64_t length) {
  // Rounded to a whole number, halves to even as printf's %.0f does, but
  // never with the locale's digit grouping or decimal point.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(length) / 1048576.0,
                               std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

Err<ImagePrepError> too_large_file(uint64_t length) {
  return failure("Image is too large (" + megabytes(length) + "MB). Maximum supported file size is " +
                 megabytes(kMaxImageFileBytes) + "MB.");
}

Err<ImagePrepError> over_memory_limit() { return failure("Failed to decode image: " + std::string(kMemoryLimitText)); }

Err<ImagePrepError> cancelled() { return Err(ImagePrepError{ImagePrepError::Kind::Cancelled, "cancelled"}); }

Err<ImagePrepError> io_failure(const fs::IoError& e) { return Err(ImagePrepError{ImagePrepError::Kind::Io, e.to_string()}); }

// A file that is still growing after this many reads at its latest length
// is read up to the ceiling under a reservation of the ceiling (a /proc
// file reports no length at all).
constexpr int kLengthGuesses = 2;

struct Source {
  std::string bytes;
  ImageBudget::Lease lease;
};

// Reads up to `want` bytes from the start of the file.
Result<std::string, fs::IoError> read_up_to(int fd, uint64_t want) {
  constexpr size_t kStep = size_t{1} << 20;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(want));
  while (bytes.size() < want) {
    const size_t done = bytes.size();
    bytes.resize(done + static_cast<size_t>(std::min<uint64_t>(want - done, kStep)));
    auto n = fs::pread_some(fd, bytes.data() + done, bytes.size() - done, done);
    if (!n) return Err(std::move(n).error());
    bytes.resize(done + *n);
    if (*n == 0) break;
  }
  return bytes;
}

// The file that was looked at, opened. The open never waits (a FIFO or a
// device put at the name meanwhile would block a plain open) and what it
// opened is checked before a byte is read: another object's bytes are
// never taken for the file's.
Result<Fd, ImagePrepError> open_looked_at(const std::string& path, const std::optional<struct stat>& looked_at) {
  auto fd = fs::open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return io_failure(fd.error());
  auto st = fs::fstat_fd(fd->get());
  if (!st) return io_failure(st.error());
  if (!S_ISREG(st->st_mode)) {
    const fs::IoError e = S_ISDIR(st->st_mode) ? fs::IoError::from_errno(EISDIR) : fs::not_regular();
    return Err(ImagePrepError{ImagePrepError::Kind::NotAFile, e.to_string()});
  }
  // No stat to compare with means the path appeared after the look.
  if (!looked_at || !fs::same_file(*looked_at, *st)) {
    return io_failure(fs::IoError::custom(fs::IoErrorKind::Other, "file changed while it was being opened"));
  }
  if (auto waiting = fs::clear_nonblock(fd->get()); !waiting) return io_failure(waiting.error());
  return std::move(fd).value();
}

// The whole file, under a reservation of its length. One byte more than
// the length is asked for, to learn whether the file grew since.
Result<Source, ImagePrepError> read_reserved(int fd, ImageBudget& budget) {
  for (int attempt = 0;; ++attempt) {
    auto st = fs::fstat_fd(fd);
    if (!st) return io_failure(st.error());
    const uint64_t length = static_cast<uint64_t>(st->st_size);
    if (length > kMaxImageFileBytes) return too_large_file(length);
    const uint64_t expected = attempt < kLengthGuesses ? length : kMaxImageFileBytes;
    std::optional<ImageBudget::Lease> lease = budget.reserve_source(expected + 1);
    if (!lease) return over_memory_limit();
    auto bytes = read_up_to(fd, expected + 1);
    if (!bytes) return io_failure(bytes.error());
    if (bytes->size() <= expected) {
      lease->shrink_to(bytes->size());
      return Source{std::move(bytes).value(), std::move(*lease)};
    }
    if (expected == kMaxImageFileBytes) return too_large_file(std::max<uint64_t>(bytes->size(), length));
  }
}

Result<Size, std::string> probe(Format format, std::string_view bytes) {
  switch (format) {
    case Format::Png: return probe_png(bytes);
    case Format::Jpeg: return probe_jpeg(bytes);
    case Format::WebP: return probe_webp(bytes);
    default: return Err("The image format " + std::string(format_name(format)) + " is not supported");
  }
}

Result<Pixels, std::string> decode(Format format, std::string_view bytes, uint64_t limit, const BeforeDecode& before,
                                   const ShouldStop& stop) {
  switch (format) {
    case Format::Png: return decode_png(bytes, limit, before, stop);
    case Format::Jpeg: return decode_jpeg(bytes, limit, before, stop);
    default: return decode_webp(bytes, limit, before, stop);
  }
}

std::string_view mime_type(Format format) {
  switch (format) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    default: return "image/webp";
  }
}

}  // namespace

std::string ImagePrepError::to_string() const {
  return kind == Kind::Io || kind == Kind::NotAFile ? "Failed to read image: " + text : text;
}

int next_quality(int quality, uint64_t encoded_bytes, uint64_t max_bytes) {
  // Single precision, as the rule is stated; a budget of 0 divides to
  // infinity and so takes the largest step.
  const float over = (static_cast<float>(encoded_bytes) / static_cast<float>(max_bytes) - 1.0f) * 10.0f;
  uint32_t step = 0;
  if (over >= 4294967296.0f) {
    step = std::numeric_limits<uint32_t>::max();
  } else if (over > 0.0f) {  // NaN and negatives give 0
    step = static_cast<uint32_t>(over);
  }
  step = std::clamp<uint32_t>(step, 10, 255);
  const int next = quality > static_cast<int>(step) ? quality - static_cast<int>(step) : 0;
  return std::max(next, kLowestQuality);
}

namespace {

ImageBudget& budget_of(const PrepareOptions& options) {
  return options.budget != nullptr ? *options.budget : process_image_budget();
}

// Everything after the read, with the file's bytes already reserved.
Result<PreparedImage, ImagePrepError> prepare_source(Source source, uint64_t max_bytes, uint32_t max_dimension_px,
                                                     const PrepareOptions& options) {
  const rt::CancellationToken* cancel = options.cancel;
  ShouldStop stop;
  if (cancel != nullptr) stop = [cancel] { return cancel->is_cancelled(); };
  const auto stopped = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  std::string& bytes = source.bytes;
  const uint64_t length = bytes.size();
  if (length > kMaxImageFileBytes) return too_large_file(length);

  const std::optional<Format> format = detect_format(bytes);
  if (!format) return failure("Failed to detect an image format from content");

  if (*format == Format::Gif) {
    if (length <= max_bytes) return PreparedImage{std::move(bytes), std::string(mime_type(*format))};
    return failure("GIF is too large (exceeds " + std::to_string(max_bytes) + " byte limit)");
  }

  auto size = probe(*format, bytes);
  if (!size) return failure("Failed to read image dimensions: " + size.error());
  const bool within_cap = size->width <= max_dimension_px && size->height <= max_dimension_px;
  if (within_cap && length <= max_bytes) {
    return PreparedImage{std::move(bytes), std::string(mime_type(*format))};
  }

  if (stopped()) return cancelled();

  // One reservation for the largest step, made once the decoder knows what
  // it will hold and before it allocates; each finished step gives back
  // what the rest no longer needs. More than the budget can ever grant
  // fails the decode as over the limit.
  std::optional<ImageBudget::Lease> work;
  uint64_t after_decoding = 0;
  uint64_t after_resizing = 0;
  const auto reserve = [&](const DecodePlan& plan) {
    const Size out_size = within_cap ? plan.size : fitted_size(plan.size, max_dimension_px);
    const uint64_t out_bytes = uint64_t{out_size.width} * out_size.height * plan.channels;
    const uint64_t encoding = out_bytes + encode_working_bytes(out_size, plan.channels, max_bytes);
    const uint64_t resizing =
        within_cap ? 0 : plan.pixel_bytes() + out_bytes + resize_working_bytes(plan.size, plan.channels, out_size);
    after_resizing = encoding;
    after_decoding = std::max(resizing, encoding);
    work = budget_of(options).reserve_work(std::max(plan.pixel_bytes() + plan.library_bytes, after_decoding));
    return work.has_value();
  };
  auto decoded = decode(*format, bytes, options.max_decoded_bytes, reserve, stop);
  // The file is not needed past the decoder.
  std::string().swap(bytes);
  source.lease.release();
  if (stopped()) return cancelled();
  if (!decoded) return failure("Failed to decode image: " + decoded.error());
  // Every decoder reserves before it allocates the pixels it gives back.
  if (!work) return over_memory_limit();
  work->shrink_to(after_decoding);
  Pixels pixels = std::move(decoded).value();

  if (!within_cap) {
    Size target;
    const Size fitted = fitted_size(pixels.size, max_dimension_px, &target);
    ZORV_LOG(log::Level::Debug, kLogTarget,
             "Resizing image original_w=" + std::to_string(pixels.size.width) +
                 " original_h=" + std::to_string(pixels.size.height) + " new_w=" + std::to_string(target.width) +
                 " new_h=" + std::to_string(target.height));
    pixels = resize_lanczos3(pixels, fitted, stop);
    if (stopped()) return cancelled();
    work->shrink_to(after_resizing);
  }

  for (int quality = kFirstQuality;;) {
    auto encoded = encode_jpeg(pixels, quality, max_bytes, stop);
    if (stopped()) return cancelled();
    if (!encoded) return failure("Failed to encode image as JPEG: " + encoded.error());
    if (encoded->length <= max_bytes) {
      ZORV_LOG(log::Level::Debug, kLogTarget,
               "Compressed image original_bytes=" + std::to_string(length) +
                   " compressed_bytes=" + std::to_string(encoded->length) + " quality=" + std::to_string(quality));
      return PreparedImage{std::move(encoded->bytes), "image/jpeg"};
    }
    if (quality <= kLowestQuality) {
      return failure("Image too large: still exceeds " + std::to_string(max_bytes) +
                     " byte limit after JPEG compression at quality " + std::to_string(quality));
    }
    quality = next_quality(quality, encoded->length, max_bytes);
  }
}

}  // namespace

Result<PreparedImage, ImagePrepError> prepare_image(const std::string& path, uint64_t max_bytes,
                                                    uint32_t max_dimension_px, const PrepareOptions& options) {
  // A failed stat is left to the open, which reports it.
  std::optional<struct stat> looked_at;
  if (options.looked_at != nullptr) {
    looked_at = *options.looked_at;
  } else if (auto st = fs::stat_path(path)) {
    looked_at = *st;
  }
  if (looked_at && S_ISREG(looked_at->st_mode) && static_cast<uint64_t>(looked_at->st_size) > kMaxImageFileBytes) {
    return too_large_file(static_cast<uint64_t>(looked_at->st_size));
  }
  auto fd = open_looked_at(path, looked_at);
  if (!fd) return Err(std::move(fd).error());
  auto source = read_reserved(fd->get(), budget_of(options));
  if (!source) return Err(std::move(source).error());
  fd->reset();
  return prepare_source(std::move(source).value(), max_bytes, max_dimension_px, options);
}

Result<PreparedImage, ImagePrepError> prepare_image_bytes(std::string bytes, uint64_t max_bytes,
                                                          uint32_t max_dimension_px, const PrepareOptions& options) {
  if (bytes.size() > kMaxImageFileBytes) return too_large_file(bytes.size());
  std::optional<ImageBudget::Lease> lease = budget_of(options).reserve_source(bytes.size());
  if (!lease) return over_memory_limit();
  return prepare_source(Source{std::move(bytes), std::move(*lease)}, max_bytes, max_dimension_px, options);
}

}  // namespace zorv::image
