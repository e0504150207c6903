#pragma once
// Turning an image file into what an `image` fetch may upload: the file as
// stored when it already fits both caps, otherwise a JPEG scaled to the
// pixel cap and compressed until it fits the byte budget. GIFs are never
// decoded: they go as stored or not at all.
//
// Synchronous: it reads, decodes, resizes and encodes in the call and may
// run on several threads at once. Run it on the blocking pool. The memory
// it holds is reserved from a budget shared by every preparation of the
// process (image/budget.hpp); a call waits, on its thread, until its
// reservation is granted. What it returns is the caller's and no longer
// counted.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "image/budget.hpp"
#include "util/result.hpp"

namespace zorv::rt {
class CancellationToken;
}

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
    Io,        // the file could not be read: fs.fetch reports it as io_error
    Message,   // every other failure: image_error
    NotAFile,  // what stands at the path is no regular file (any more)
    Cancelled,
  };
  Kind kind = Kind::Message;
  // For Io and NotAFile the system's error text ("No such file or
  // directory (os error 2)"), otherwise the finished message.
  std::string text;

  // "Failed to read image: {text}" for Io and NotAFile, the text itself
  // otherwise.
  std::string to_string() const;
};

// Fetches set the cancellation and what they looked at; tests and fuzzing
// make images fail or wait sooner with smaller limits.
struct PrepareOptions {
  // The most the decoded pixels may take.
  uint64_t max_decoded_bytes = kMaxDecodedBytes;
  // The budget reserved from; null for the process's.
  ImageBudget* budget = nullptr;
  // Watched while the image is decoded, scaled and encoded; once fired the
  // preparation ends early as Cancelled.
  const rt::CancellationToken* cancel = nullptr;
  // The stat (links followed) the caller took of the path and answers
  // for, as the one of the first step; null to take one here. Only the
  // file it shows is read: what stands at the path when it is opened must
  // be that regular file, or the preparation fails.
  const struct stat* looked_at = nullptr;
};

// Reads the file at `path` (already resolved) and prepares it for the two
// caps of an image fetch. The file is opened without waiting (a FIFO or a
// device swapped in never blocks), and only a regular file is read:
// anything else is NotAFile; a regular file other than the one looked at
// (replaced after the stat) is an Io failure, "file changed while it was
// being opened".
Result<PreparedImage, ImagePrepError> prepare_image(const std::string& path, uint64_t max_bytes,
                                                    uint32_t max_dimension_px, const PrepareOptions& options = {});

// The same for content already in memory; a pass-through hands `bytes`
// back. Content longer than kMaxImageFileBytes is refused as a file would be.
Result<PreparedImage, ImagePrepError> prepare_image_bytes(std::string bytes, uint64_t max_bytes,
                                                          uint32_t max_dimension_px,
                                                          const PrepareOptions& options = {});

}  // namespace zorv::image
