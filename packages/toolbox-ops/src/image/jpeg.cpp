// libjpeg reports errors through a handler that must not return, and its
// default one ends the process. The handler here records the text and jumps
// back to the setjmp of the step that called the library. Those steps hold
// no object with a destructor of their own: everything that must be cleaned
// up lives in the caller's frame and is reached through a reference.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "image/codecs.hpp"

namespace zorv::image {

namespace {

struct JpegFailure {
  jpeg_error_mgr mgr;  // first, so the library's pointer is also ours
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, failure->text);
  std::longjmp(failure->jump, 1);
}

// Warnings (a truncated scan, a bad marker that can be skipped) leave the
// image decodable; nothing is printed.
void jpeg_quiet(j_common_ptr, int) {}

void init_failure(JpegFailure& failure) {
  jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  failure.mgr.emit_message = jpeg_quiet;
  failure.text[0] = '\0';
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegFailure failure{};
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Creates the decompressor over `bytes` and reads the header.
bool read_jpeg_header(JpegReader& r, std::string_view bytes) {
  init_failure(r.failure);
  r.cinfo.err = &r.failure.mgr;
  if (setjmp(r.failure.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  return true;
}

bool start_jpeg(JpegReader& r, long working_memory) {
  if (setjmp(r.failure.jump)) return false;
  r.cinfo.mem->max_memory_to_use = working_memory;
  jpeg_start_decompress(&r.cinfo);
  return true;
}

// CMYK as Adobe applications write it holds inverted values (0 is full ink);
// without their marker the values are taken as they are.
void cmyk_row_to_rgb(const uint8_t* cmyk, uint8_t* rgb, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    rgb[3 * x] = static_cast<uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

bool read_jpeg_rows(JpegReader& r, Pixels& out, uint8_t* cmyk_row) {
  if (setjmp(r.failure.jump)) return false;
  const bool inverted = r.cinfo.saw_Adobe_marker;
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    uint8_t* dst = out.data.get() + size_t{r.cinfo.output_scanline} * out.row_bytes();
    JSAMPROW row = cmyk_row != nullptr ? cmyk_row : dst;
    if (jpeg_read_scanlines(&r.cinfo, &row, 1) != 1) break;
    if (cmyk_row != nullptr) cmyk_row_to_rgb(cmyk_row, dst, out.size.width, inverted);
  }
  // A decoder that stops early must not leave uninitialised memory behind
  // to be uploaded.
  const size_t done = size_t{r.cinfo.output_scanline} * out.row_bytes();
  std::memset(out.data.get() + done, 0, out.byte_count() - done);
  return true;
}

struct JpegWriter {
  jpeg_compress_struct cinfo{};
  JpegFailure failure{};
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  bool created = false;
  ~JpegWriter() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool write_jpeg(JpegWriter& w, const Pixels& pixels, int quality) {
  init_failure(w.failure);
  w.cinfo.err = &w.failure.mgr;
  if (setjmp(w.failure.jump)) return false;
  jpeg_create_compress(&w.cinfo);
  w.created = true;
  jpeg_mem_dest(&w.cinfo, &w.buffer, &w.length);
  w.cinfo.image_width = pixels.size.width;
  w.cinfo.image_height = pixels.size.height;
  w.cinfo.input_components = static_cast<int>(pixels.channels);
  w.cinfo.in_color_space = pixels.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&w.cinfo);
  // Baseline tables scaled by the IJG rule: 5000 ÷ q below 50, 200 − 2q above.
  jpeg_set_quality(&w.cinfo, quality, TRUE);
  jpeg_start_compress(&w.cinfo, TRUE);
  while (w.cinfo.next_scanline < w.cinfo.image_height) {
    JSAMPROW row = pixels.data.get() + size_t{w.cinfo.next_scanline} * pixels.row_bytes();
    jpeg_write_scanlines(&w.cinfo, &row, 1);
  }
  jpeg_finish_compress(&w.cinfo);
  return true;
}

}  // namespace

Result<Size, std::string> probe_jpeg(std::string_view bytes) {
  JpegReader r;
  if (!read_jpeg_header(r, bytes)) return Err(std::string(r.failure.text));
  return Size{r.cinfo.image_width, r.cinfo.image_height};
}

Result<Pixels, std::string> decode_jpeg(std::string_view bytes, uint64_t limit) {
  JpegReader r;
  if (!read_jpeg_header(r, bytes)) return Err(std::string(r.failure.text));
  const Size size{r.cinfo.image_width, r.cinfo.image_height};
  const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = r.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const uint32_t channels = grey ? 1 : 3;
  if (exceeds_limit(size, channels, 1, limit)) return Err(std::string(kMemoryLimitText));
  r.cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;

  // The library's own buffers (whole-image coefficients of a progressive
  // file among them) get what the pixels leave of the limit; more fails.
  const uint64_t pixel_bytes = uint64_t{size.width} * size.height * channels;
  const uint64_t working = std::max<uint64_t>(limit - pixel_bytes, 1);
  if (!start_jpeg(r, static_cast<long>(std::min<uint64_t>(working, LONG_MAX)))) {
    return Err(std::string(r.failure.text));
  }
  if (r.cinfo.output_width != size.width || r.cinfo.output_height != size.height ||
      static_cast<uint32_t>(r.cinfo.output_components) != (cmyk ? 4 : channels)) {
    return Err(std::string("unexpected JPEG output layout"));
  }
  Pixels out = Pixels::allocate(size, channels);
  std::unique_ptr<uint8_t[]> cmyk_row;
  if (cmyk) cmyk_row = std::make_unique_for_overwrite<uint8_t[]>(size_t{size.width} * 4);
  if (!read_jpeg_rows(r, out, cmyk_row.get())) return Err(std::string(r.failure.text));
  return out;
}

Result<std::string, std::string> encode_jpeg(const Pixels& pixels, int quality) {
  JpegWriter w;
  if (!write_jpeg(w, pixels, quality)) return Err(std::string(w.failure.text));
  return std::string(reinterpret_cast<const char*>(w.buffer), w.length);
}

}  // namespace zorv::image
