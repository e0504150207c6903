#pragma once
// Classifying a file by its leading bytes, never by its name: text or
// binary by the null-byte heuristic, and a MIME type when a known signature
// matches.
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fsutil.hpp"
#include "util/result.hpp"
#include "wire/wire.hpp"

namespace zorv::fs {

inline constexpr size_t SNIFF_HEAD_BYTES = 8192;

enum class ContentKindV1 { Text, Binary };
const wire::StringEnum<ContentKindV1>& describe(wire::tag_t<ContentKindV1>);

struct ContentSniffV1 {
  ContentKindV1 kind = ContentKindV1::Text;
  std::optional<std::string> mime_guess;

  bool operator==(const ContentSniffV1&) const = default;
};
const wire::Record<ContentSniffV1>& describe(wire::tag_t<ContentSniffV1>);

// The classification of a head already read (at most SNIFF_HEAD_BYTES
// bytes are looked at).
ContentSniffV1 sniff_head(std::string_view head);

// Reads the first SNIFF_HEAD_BYTES bytes of the file (fewer when it is
// shorter) and classifies them. Errors of opening or reading come back as
// the system reported them, without a context. What is opened is never
// waited on, and is refused unless it is a regular file (a directory fails
// as reading it fails) and, when `looked_at` is given, the very file that
// stat describes: a name swapped meanwhile for a FIFO or another file would
// otherwise have someone else's bytes classified as this file's.
Result<ContentSniffV1, IoError> sniff_content(const std::string& path, const struct stat* looked_at = nullptr);

}  // namespace zorv::fs
