/*
 * Identifies an image's format from its first bytes, maps each format to a display name, allocates
 * pixel buffers and tests a decode against a byte limit. detect_format tries WebP first, then the
 * signature table in order, then the PNM pattern.
 */
#include <array>

#include "image/codecs.hpp"

namespace zorv::image {

using namespace std::string_view_literals;

namespace {

struct Signature {
  std::string_view bytes;
  Format format;
};

// Checked in this order; WebP's signature has a hole (the RIFF length) and
// is tested on its own.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1A\n"sv, Format::Png},
    Signature{"\xFF\xD8\xFF"sv, Format::Jpeg},
    Signature{"GIF87a"sv, Format::Gif},
    Signature{"GIF89a"sv, Format::Gif},
    Signature{"MM\0*"sv, Format::Tiff},
    Signature{"II*\0"sv, Format::Tiff},
    Signature{"DDS "sv, Format::Dds},
    Signature{"BM"sv, Format::Bmp},
    Signature{"\0\0\1\0"sv, Format::Ico},
    Signature{"#?RADIANCE"sv, Format::Hdr},
    Signature{"v/1\x01"sv, Format::OpenExr},
    Signature{"qoif"sv, Format::Qoi},
    Signature{"farbfeld"sv, Format::Farbfeld},
};

}  // namespace

std::optional<Format> detect_format(std::string_view bytes) {
  // Input shorter than 12 bytes skips this test and falls through to the prefix table.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv) {
    return Format::WebP;
  }
  for (const Signature& s : kSignatures) {
    // The first matching prefix wins, so the table order decides between overlapping signatures.
    if (bytes.starts_with(s.bytes)) return s.format;
  }
  // 'P' followed by a digit from 1 to 7; input that matches nothing, empty input included, gives
  // nullopt.
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return Format::Pnm;
  return std::nullopt;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Png: return "PNG";
    case Format::Jpeg: return "JPEG";
    case Format::Gif: return "GIF";
    case Format::WebP: return "WebP";
    case Format::Bmp: return "BMP";
    case Format::Tiff: return "TIFF";
    case Format::Ico: return "ICO";
    case Format::Qoi: return "QOI";
    case Format::Farbfeld: return "Farbfeld";
    case Format::Pnm: return "PNM";
    case Format::Hdr: return "HDR";
    case Format::OpenExr: return "OpenEXR";
    case Format::Dds: return "DDS";
  }
  // Reached only for a value that is not one of the listed enumerators.
  return "unknown";
}

Pixels Pixels::allocate(Size size, uint32_t channels) {
  Pixels p;
  p.size = size;
  p.channels = channels;
  // The buffer is left uninitialised, so the caller must write every byte before using it.
  p.data = std::make_unique_for_overwrite<uint8_t[]>(p.byte_count());
  return p;
}

bool exceeds_limit(Size size, uint32_t samples_per_pixel, uint32_t bytes_per_sample, uint64_t limit) {
  // width × height fits 64 bits; the per-pixel factor is at most 16.
  const uint64_t pixels = uint64_t{size.width} * size.height;
  const uint64_t per_pixel = uint64_t{samples_per_pixel} * bytes_per_sample;
  // Dividing the limit avoids a product that could overflow: with a limit of 100 and 3 bytes a
  // pixel, 100/3 is 33, so 34 pixels (102 bytes) exceed and 33 (99 bytes) do not. A per-pixel
  // factor of zero never exceeds.
  return per_pixel != 0 && pixels > limit / per_pixel;
}

}  // namespace zorv::image
