#include "image/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "fs/fsutil.hpp"
#include "image/codecs.hpp"
#include "log/log.hpp"

namespace zorv::image {

namespace {

constexpr std::string_view kLogTarget = "zorv_toolbox_ops::operations::fs::fetch";
constexpr int kFirstQuality = 85;
constexpr int kLowestQuality = 25;

Err<ImagePrepError> failure(std::string text) {
  return Err(ImagePrepError{ImagePrepError::Kind::Message, std::move(text)});
}

std::string megabytes(uint64_t length) {
  // Rounded to a whole number, halves to even as printf does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(length) / 1048576.0);
  return buf;
}

Err<ImagePrepError> too_large_file(uint64_t length) {
  return failure("Image is too large (" + megabytes(length) + "MB). Maximum supported file size is " +
                 megabytes(kMaxImageFileBytes) + "MB.");
}

Result<std::string, fs::IoError> read_whole_file(const std::string& path) {
  auto fd = fs::open_for_reading(path);
  if (!fd) return Err(std::move(fd).error());
  std::string bytes;
  if (auto st = fs::fstat_fd(fd->get()); st && S_ISREG(st->st_mode) && st->st_size > 0) {
    bytes.reserve(static_cast<size_t>(st->st_size));
  }
  char chunk[65536];
  for (;;) {
    auto n = fs::read_some(fd->get(), chunk, sizeof chunk);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  return bytes;
}

Result<Size, std::string> probe(Format format, std::string_view bytes) {
  switch (format) {
    case Format::Png: return probe_png(bytes);
    case Format::Jpeg: return probe_jpeg(bytes);
    case Format::WebP: return probe_webp(bytes);
    default: return Err("The image format " + std::string(format_name(format)) + " is not supported");
  }
}

Result<Pixels, std::string> decode(Format format, std::string_view bytes) {
  switch (format) {
    case Format::Png: return decode_png(bytes, kMaxDecodedBytes);
    case Format::Jpeg: return decode_jpeg(bytes, kMaxDecodedBytes);
    default: return decode_webp(bytes, kMaxDecodedBytes);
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
  return kind == Kind::Io ? "Failed to read image: " + text : text;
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

Result<PreparedImage, ImagePrepError> prepare_image(const std::string& path, uint64_t max_bytes,
                                                    uint32_t max_dimension_px) {
  // A failed stat is left to the read, which reports it.
  if (auto st = fs::stat_path(path); st && static_cast<uint64_t>(st->st_size) > kMaxImageFileBytes) {
    return too_large_file(static_cast<uint64_t>(st->st_size));
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return Err(ImagePrepError{ImagePrepError::Kind::Io, bytes.error().to_string()});
  return prepare_image_bytes(std::move(bytes).value(), max_bytes, max_dimension_px);
}

Result<PreparedImage, ImagePrepError> prepare_image_bytes(std::string bytes, uint64_t max_bytes,
                                                          uint32_t max_dimension_px) {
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

  auto decoded = decode(*format, bytes);
  if (!decoded) return failure("Failed to decode image: " + decoded.error());
  Pixels pixels = std::move(decoded).value();

  if (!within_cap) {
    Size target;
    const Size fitted = fitted_size(pixels.size, max_dimension_px, &target);
    ZORV_LOG(log::Level::Debug, kLogTarget,
             "Resizing image original_w=" + std::to_string(pixels.size.width) +
                 " original_h=" + std::to_string(pixels.size.height) + " new_w=" + std::to_string(target.width) +
                 " new_h=" + std::to_string(target.height));
    pixels = resize_lanczos3(pixels, fitted);
  }

  for (int quality = kFirstQuality;;) {
    auto encoded = encode_jpeg(pixels, quality);
    if (!encoded) return failure("Failed to encode image as JPEG: " + encoded.error());
    if (encoded->size() <= max_bytes) {
      ZORV_LOG(log::Level::Debug, kLogTarget,
               "Compressed image original_bytes=" + std::to_string(length) +
                   " compressed_bytes=" + std::to_string(encoded->size()) + " quality=" + std::to_string(quality));
      return PreparedImage{std::move(encoded).value(), "image/jpeg"};
    }
    if (quality <= kLowestQuality) {
      return failure("Image too large: still exceeds " + std::to_string(max_bytes) +
                     " byte limit after JPEG compression at quality " + std::to_string(quality));
    }
    quality = next_quality(quality, encoded->size(), max_bytes);
  }
}

}  // namespace zorv::image
