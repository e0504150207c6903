// libpng reports errors by calling a handler that must not return; ours
// records the text and libpng then jumps back to the setjmp of the step
// that called it. As with JPEG, those steps keep no object with a
// destructor: the state is in the caller's frame.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "image/codecs.hpp"

namespace zorv::image {

namespace {

struct PngSource {
  std::string_view bytes;
  size_t offset = 0;
  std::string error;
};

void png_read_from_memory(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->bytes.size() - src->offset) png_error(png, "unexpected end of file");
  std::memcpy(out, src->bytes.data() + src->offset, length);
  src->offset += length;
}

[[noreturn]] void png_record_error(png_structp png, png_const_charp text) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  src->error = text;
  // Returning would let libpng print the text before it jumps.
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

struct PngReader {
  PngSource source;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

bool open_png(PngReader& r) {
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.source, png_record_error, png_ignore_warning);
  if (r.png == nullptr) {
    r.source.error = "cannot create a PNG reader";
    return false;
  }
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) {
    r.source.error = "cannot create a PNG reader";
    return false;
  }
  png_set_read_fn(r.png, &r.source, png_read_from_memory);
  // Width and height are not limited (libpng's default stops at a million).
  png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
  // Text, colour profiles and palettes suggested for other displays are
  // never used, and the compressed ones can take far more memory and time
  // to unpack than the file suggests: they are skipped unread.
  static constexpr png_byte kSkipped[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf";
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, static_cast<int>(sizeof kSkipped / 5));
  return true;
}

bool read_png_info(PngReader& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_info(r.png, r.info);
  return true;
}

// Samples per pixel as the file stores them once the palette is expanded
// and a transparent colour is read as alpha.
uint32_t stored_samples(png_structp png, png_infop info) {
  const int type = png_get_color_type(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: return trns ? 2 : 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return trns ? 4 : 3;  // RGB, palette
  }
}

// libpng's rows (the current and the previous one, of the widest pixel it
// holds on the way: stored_samples() counts a palette as expanded) and its
// inflater. For an image a few rows tall the rows are more than the pixels.
uint64_t png_row_buffers(uint32_t width, uint32_t widest_pixel_bytes) {
  return (uint64_t{width} * widest_pixel_bytes + 64) * 2 + (uint64_t{256} << 10);
}

// Asks for 8-bit grey or RGB without alpha; returns the channel count.
bool configure_png(PngReader& r, int& passes, uint32_t& channels) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  const int type = png_get_color_type(r.png, r.info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r.png, r.info) < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  // A transparent colour (tRNS) is not turned into alpha: the stored
  // colour is what a JPEG shows, as for any dropped alpha.
  png_set_scale_16(r.png);
  png_set_strip_alpha(r.png);
  passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  channels = png_get_channels(r.png, r.info);
  return true;
}

// How many rows are read between two looks at whether to stop: a row of
// an image one pixel wide takes well under a microsecond.
constexpr uint32_t kRowsBetweenStops = 4096;

// Interlaced images are read pass by pass over the same rows, which libpng
// combines; no table of row pointers is needed.
bool read_png_rows(PngReader& r, Pixels& out, int passes, const ShouldStop& stop) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < out.size.height; ++y) {
      if (stop && y % kRowsBetweenStops == 0 && stop()) {
        r.source.error = kStoppedText;
        return false;
      }
      png_read_row(r.png, out.data.get() + size_t{y} * out.row_bytes(), nullptr);
    }
  }
  return true;
}

}  // namespace

Result<Size, std::string> probe_png(std::string_view bytes) {
  PngReader r;
  r.source.bytes = bytes;
  if (!open_png(r) || !read_png_info(r)) return Err(std::move(r.source.error));
  return Size{png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
}

Result<Pixels, std::string> decode_png(std::string_view bytes, uint64_t limit, const BeforeDecode& before,
                                       const ShouldStop& stop) {
  PngReader r;
  r.source.bytes = bytes;
  if (!open_png(r) || !read_png_info(r)) return Err(std::move(r.source.error));
  const Size size{png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
  const uint32_t sample_bytes = png_get_bit_depth(r.png, r.info) == 16 ? 2 : 1;
  const uint32_t samples = stored_samples(r.png, r.info);
  if (exceeds_limit(size, samples, sample_bytes, limit)) {
    return Err(std::string(kMemoryLimitText));
  }
  // libpng allocates its rows as it is configured.
  const int type = png_get_color_type(r.png, r.info);
  const uint32_t expected = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3;
  if (before && !before(DecodePlan{size, expected, png_row_buffers(size.width, samples * sample_bytes)})) {
    return Err(std::string(kMemoryLimitText));
  }
  int passes = 1;
  uint32_t channels = 0;
  if (!configure_png(r, passes, channels)) return Err(std::move(r.source.error));
  if (channels != expected || png_get_rowbytes(r.png, r.info) != size_t{size.width} * channels) {
    return Err(std::string("unexpected PNG row layout"));
  }
  Pixels out = Pixels::allocate(size, channels);
  if (passes > 1) std::memset(out.data.get(), 0, out.byte_count());
  if (!read_png_rows(r, out, passes, stop)) return Err(std::move(r.source.error));
  return out;
}

}  // namespace zorv::image
