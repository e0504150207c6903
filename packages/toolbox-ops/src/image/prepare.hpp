#pragma once
// Turning an image file into what an `image` fetch may upload: the file as
// stored when it already fits both caps, otherwise a JPEG scaled to the
// pixel cap and compressed until it fits the byte budget. GIFs are never
// decoded: they go as stored or not at all.
//
// Synchronous and self-contained: it reads, decodes, resizes and encodes in
// the call, keeps no state between calls and may run on several threads at
// once. Run it on the blocking pool.
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace zorv::image {

// Files longer than this are refused before they are read (100 MiB).
inline constexpr uint64_t kMaxImageFileBytes = 104857600;
// No decoder allocates more than this for the pixels, whatever the header
// claims; width and height alone are not limited (512 MiB).
inline constexpr uint64_t kMaxDecodedBytes = 536870912;

struct PreparedImage {
  std::string bytes;         // what to upload
  std::string content_type;  // "image/jpeg", "image/gif", or the stored format's type
};

struct ImagePrepError {
  enum class Kind {
    Io,       // the file could not be read: fs.fetch reports it as io_error
    Message,  // every other failure: image_error
  };
  Kind kind = Kind::Message;
  // For Io the system's error text ("No such file or directory (os error
  // 2)"), otherwise the finished message.
  std::string text;

  // "Failed to read image: {text}" for Io, the text itself otherwise.
  std::string to_string() const;
};

// Reads the file at `path` (already resolved) and prepares it for the two
// caps of an image fetch.
Result<PreparedImage, ImagePrepError> prepare_image(const std::string& path, uint64_t max_bytes,
                                                    uint32_t max_dimension_px);

// The same for content already in memory; a pass-through hands `bytes`
// back. Content longer than kMaxImageFileBytes is refused as a file would be.
Result<PreparedImage, ImagePrepError> prepare_image_bytes(std::string bytes, uint64_t max_bytes,
                                                          uint32_t max_dimension_px);

}  // namespace zorv::image
