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
// After jpeglib.h: the error codes and ERREXIT.
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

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

// Ends the decode with `text` from inside the library, as its own errors
// do. Nothing on the way may need destroying: the jump skips it.
[[noreturn]] void jpeg_fail_with(j_common_ptr cinfo, const char* text) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  std::snprintf(failure->text, sizeof failure->text, "%s", text);
  std::longjmp(failure->jump, 1);
}

// The library calls its progress monitor before each row of a scan it
// takes in and before each row it gives out: the place to count scans and
// to look at whether to stop.
struct JpegProgress {
  jpeg_progress_mgr mgr;  // first, so the library's pointer is also ours
  const ShouldStop* stop = nullptr;
  uint32_t calls = 0;
};

// Rows between two looks at whether to stop.
constexpr uint32_t kCallsBetweenStops = 64;

void jpeg_watch(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    static const std::string too_many = "JPEG file has more than " + std::to_string(kMaxJpegScans) + " scans";
    jpeg_fail_with(cinfo, too_many.c_str());
  }
  if (*progress->stop && ++progress->calls % kCallsBetweenStops == 0 && (*progress->stop)()) {
    jpeg_fail_with(cinfo, kStoppedText.data());
  }
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegFailure failure{};
  JpegProgress progress{};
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

bool start_jpeg(JpegReader& r, long working_memory, const ShouldStop& stop) {
  if (setjmp(r.failure.jump)) return false;
  r.cinfo.mem->max_memory_to_use = working_memory;
  r.progress.mgr.progress_monitor = jpeg_watch;
  r.progress.stop = &stop;
  r.cinfo.progress = &r.progress.mgr;
  jpeg_start_decompress(&r.cinfo);
  return true;
}

// A file of several scans (progressive, or components sent one at a time)
// is decoded from a buffer of every coefficient of the image.
uint64_t whole_image_coefficients(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components) return 0;
  uint64_t bytes = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const auto round_up = [](uint64_t v, int m) { return (v + static_cast<uint64_t>(m) - 1) / m * m; };
    bytes += round_up(comp.width_in_blocks, comp.h_samp_factor) * round_up(comp.height_in_blocks, comp.v_samp_factor) *
             sizeof(JBLOCK);
  }
  return bytes;
}

// Everything else the library and this decoder keep grows with the width
// only: a few block rows per component for the coefficients, the
// upsampled and colour-converted rows and a CMYK row.
uint64_t jpeg_row_buffers(const jpeg_decompress_struct& cinfo) {
  const uint64_t width = uint64_t{cinfo.image_width} + 16 * static_cast<uint64_t>(cinfo.max_h_samp_factor);
  return width * 32 * (static_cast<uint64_t>(cinfo.num_components) + 4) + (uint64_t{512} << 10);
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

// The encoder writes into a fixed chunk that is appended to the result as
// it fills, for as long as the result stays within its limit; past it the
// bytes are only counted. The result's capacity is set once, before the
// encoder starts, so appending never copies what was written.
constexpr size_t kOutputChunk = 65536;

struct LimitedDestination {
  jpeg_destination_mgr mgr;  // first, so the library's pointer is also ours
  std::string* out = nullptr;
  uint64_t keep_limit = 0;
  uint64_t length = 0;
  std::unique_ptr<JOCTET[]> chunk;
};

void flush_chunk(j_compress_ptr cinfo, size_t n) {
  auto* dest = reinterpret_cast<LimitedDestination*>(cinfo->dest);
  dest->length += n;
  if (dest->length <= dest->keep_limit) {
    // Within the capacity set beforehand, unless the estimate of the
    // largest result was short.
    bool appended = false;
    try {
      dest->out->append(reinterpret_cast<const char*>(dest->chunk.get()), n);
      appended = true;
    } catch (...) {
    }
    if (!appended) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  } else if (!dest->out->empty()) {
    std::string().swap(*dest->out);
  }
  dest->mgr.next_output_byte = dest->chunk.get();
  dest->mgr.free_in_buffer = kOutputChunk;
}

void limited_init(j_compress_ptr cinfo) { flush_chunk(cinfo, 0); }
boolean limited_empty(j_compress_ptr cinfo) {
  flush_chunk(cinfo, kOutputChunk);
  return TRUE;
}
void limited_term(j_compress_ptr cinfo) {
  flush_chunk(cinfo, kOutputChunk - cinfo->dest->free_in_buffer);
}

// The most a baseline JPEG of this size can take at any quality: two bytes
// a sample for grey, three a pixel for colour with its chroma halved both
// ways, and room for the headers.
uint64_t largest_jpeg(Size size, uint32_t channels) {
  const auto pad = [](uint64_t v, uint64_t m) { return (v + m - 1) / m * m; };
  if (channels == 1) return pad(size.width, 8) * pad(size.height, 8) * 2 + 2048;
  return pad(size.width, 16) * pad(size.height, 16) * 3 + 2048;
}

struct JpegWriter {
  jpeg_compress_struct cinfo{};
  JpegFailure failure{};
  LimitedDestination dest{};
  bool created = false;
  ~JpegWriter() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

bool write_jpeg(JpegWriter& w, const Pixels& pixels, int quality, const ShouldStop& stop) {
  init_failure(w.failure);
  w.cinfo.err = &w.failure.mgr;
  if (setjmp(w.failure.jump)) return false;
  jpeg_create_compress(&w.cinfo);
  w.created = true;
  w.dest.mgr.init_destination = limited_init;
  w.dest.mgr.empty_output_buffer = limited_empty;
  w.dest.mgr.term_destination = limited_term;
  w.cinfo.dest = &w.dest.mgr;
  w.cinfo.image_width = pixels.size.width;
  w.cinfo.image_height = pixels.size.height;
  w.cinfo.input_components = static_cast<int>(pixels.channels);
  w.cinfo.in_color_space = pixels.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&w.cinfo);
  // Baseline tables scaled by the IJG rule: 5000 ÷ q below 50, 200 − 2q above.
  jpeg_set_quality(&w.cinfo, quality, TRUE);
  jpeg_start_compress(&w.cinfo, TRUE);
  while (w.cinfo.next_scanline < w.cinfo.image_height) {
    if (stop && w.cinfo.next_scanline % kCallsBetweenStops == 0 && stop()) {
      std::snprintf(w.failure.text, sizeof w.failure.text, "%s", kStoppedText.data());
      return false;
    }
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

Result<Pixels, std::string> decode_jpeg(std::string_view bytes, uint64_t limit, const BeforeDecode& before,
                                        const ShouldStop& stop) {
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
  if (before) {
    const uint64_t coefficients = whole_image_coefficients(r.cinfo);
    if (!before(DecodePlan{size, channels, jpeg_row_buffers(r.cinfo) + (coefficients <= working ? coefficients : 0)})) {
      return Err(std::string(kMemoryLimitText));
    }
  }
  if (!start_jpeg(r, static_cast<long>(std::min<uint64_t>(working, LONG_MAX)), stop)) {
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

Result<EncodedJpeg, std::string> encode_jpeg(const Pixels& pixels, int quality, uint64_t keep_limit,
                                             const ShouldStop& stop) {
  EncodedJpeg result;
  JpegWriter w;
  w.dest.out = &result.bytes;
  w.dest.keep_limit = keep_limit;
  w.dest.chunk = std::make_unique_for_overwrite<JOCTET[]>(kOutputChunk);
  result.bytes.reserve(static_cast<size_t>(std::min(keep_limit, largest_jpeg(pixels.size, pixels.channels))));
  if (!write_jpeg(w, pixels, quality, stop)) return Err(std::string(w.failure.text));
  result.length = w.dest.length;
  return result;
}

uint64_t encode_working_bytes(Size size, uint32_t channels, uint64_t keep_limit) {
  // The kept bytes, the chunk, and the library's rows: colour conversion
  // and downsampling of one row group of 16 rows per component.
  const uint64_t width = uint64_t{size.width} + 16;
  return std::min(keep_limit, largest_jpeg(size, channels)) + kOutputChunk + width * 32 * (channels + 4) +
         (uint64_t{512} << 10);
}

}  // namespace zorv::image
