// The lossless header walk against libwebp itself: what libwebp allocates
// for a file is within what the decoder reserves for it, and the walk
// refuses nothing libwebp decodes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "image/codecs.hpp"
#include "image/prepare.hpp"
#include "image/webp_lossless.hpp"
#include "image_fixtures.hpp"

namespace zorv::image {
namespace {

using namespace image_fixtures;

uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The most libwebp was seen to hold while it decodes `file`: its decoder
// keeps every table and buffer of a lossless decode until it is deleted,
// but a lossy one gives its alpha decoder back once the last rows are
// done, so it is also looked at part way, left waiting for the rest. None
// when it never got that far.
std::optional<uint64_t> libwebp_held_bytes(const std::string& file) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &f) != VP8_STATUS_OK) return {};
  std::vector<uint8_t> out(size_t{static_cast<uint32_t>(f.width)} * static_cast<uint32_t>(f.height) * 3);
  std::optional<uint64_t> most;
  for (const size_t length : {file.size(), file.size() * 7 / 8, file.size() * 3 / 4, file.size() / 2}) {
    const uint64_t start = heap_in_use();
    WebPIDecoder* idec = WebPINewRGB(MODE_RGB, out.data(), out.size(), f.width * 3);
    const VP8StatusCode status = WebPIUpdate(idec, reinterpret_cast<const uint8_t*>(file.data()), length);
    const uint64_t held = heap_in_use() - start;
    WebPIDelete(idec);
    if (status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) most = std::max(most.value_or(0), held);
  }
  return most;
}

// libwebp's own decode, as RGB rows.
std::optional<std::vector<uint8_t>> libwebp_rgb(const std::string& file) {
  int w = 0;
  int h = 0;
  uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &w, &h);
  if (rgb == nullptr) return {};
  std::vector<uint8_t> out(rgb, rgb + size_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * 3);
  WebPFree(rgb);
  return out;
}

// What decode_webp reserves for the library, and what it decoded.
struct Planned {
  uint64_t library_bytes = 0;
  Result<Pixels, std::string> pixels = Err(std::string("not decoded"));
};

Planned decode_planned(const std::string& file) {
  Planned p;
  p.pixels = decode_webp(file, kMaxDecodedBytes, [&p](const DecodePlan& plan) {
    p.library_bytes = plan.library_bytes;
    return true;
  });
  return p;
}

bool same_pixels(const Pixels& pixels, const std::vector<uint8_t>& rgb) {
  return pixels.channels == 3 && pixels.byte_count() == rgb.size() &&
         std::memcmp(pixels.data.get(), rgb.data(), rgb.size()) == 0;
}

// As the command-line encoder writes it at a lossless level (0-9), or
// near-lossless at `near` (0-100, 100 for none).
std::string encoded(uint32_t w, uint32_t h, const RgbaFn& rgba, int level, int near = 100, bool exact = false) {
  WebPConfig config;
  WebPConfigInit(&config);
  WebPConfigLosslessPreset(&config, level);
  config.near_lossless = near;
  config.exact = exact ? 1 : 0;
  WebPPicture pic = argb_picture(w, h, rgba);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic) != 0;
  WebPPictureFree(&pic);
  std::string file = ok ? std::string(reinterpret_cast<const char*>(writer.mem), writer.size) : std::string();
  WebPMemoryWriterClear(&writer);
  return file;
}

// Pictures of the kinds people fetch: a photograph's noise over a
// gradient, a screenshot's flat areas and text, a few colours (a palette),
// and the same with alpha.
std::array<uint8_t, 4> photo(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(x * 3 + noise(x, y) % 24), static_cast<uint8_t>(y * 2 + noise(x, y, 1) % 16),
          static_cast<uint8_t>((x + y) + noise(x, y, 2) % 8), 255};
}
std::array<uint8_t, 4> screenshot(uint32_t x, uint32_t y) {
  const bool text = y % 12 < 8 && x % 7 < 5 && noise(x / 7, y / 12) % 3 != 0 && (x / 40) % 3 != 2;
  if (text) return {20, 20, 30, 255};
  return x < 48 ? std::array<uint8_t, 4>{40, 44, 52, 255} : std::array<uint8_t, 4>{250, 250, 250, 255};
}
std::array<uint8_t, 4> few_colours(uint32_t x, uint32_t y) {
  const uint8_t i = static_cast<uint8_t>(noise(x / 4, y / 4) % 5);
  return {static_cast<uint8_t>(i * 50), static_cast<uint8_t>(255 - i * 40), 90, 255};
}
std::array<uint8_t, 4> photo_with_alpha(uint32_t x, uint32_t y) {
  auto p = photo(x, y);
  p[3] = static_cast<uint8_t>(x * 5 + y);
  return p;
}

TEST(WebpLosslessHeader, ReservesAtLeastWhatLibwebpAllocatesAndDecodesTheSame) {
  struct Case {
    std::string name;
    std::string file;
    uint32_t groups = 0;  // when the file's maker knows it: the walk's count
  };
  std::vector<Case> cases;
  for (int level : {0, 3, 6}) {
    const std::string l = std::to_string(level);
    cases.push_back({"photo at -z " + l, encoded(160, 120, photo, level)});
    cases.push_back({"screenshot at -z " + l, encoded(240, 100, screenshot, level)});
  }
  // The slowest level tries every way there is, small pictures will do.
  cases.push_back({"photo at -z 9", encoded(64, 48, photo, 9)});
  cases.push_back({"screenshot at -z 9", encoded(96, 40, screenshot, 9)});
  cases.push_back({"few colours (palette)", encoded(100, 60, few_colours, 6)});
  cases.push_back({"photo with alpha, exact", encoded(120, 90, photo_with_alpha, 6, 100, true)});
  cases.push_back({"photo near-lossless 60", encoded(160, 120, photo, 6, 60)});
  cases.push_back({"one pixel", encoded(1, 1, photo, 6)});
  cases.push_back({"one row", encoded(257, 1, photo, 6)});
  cases.push_back({"lossy with alpha", webp_file(96, 64, photo_with_alpha, false)});
  // Many groups, legitimately: each used by a pixel of the group image.
  // Past a thousand libwebp counts the groups in use rather than the
  // largest index.
  const ManyGroups many{.width = 160, .height = 160, .groups = 1200, .literal_pixels = true};
  const ManyGroups cached{.width = 160, .height = 160, .groups = 1200, .cache_bits = 11, .literal_pixels = true};
  const ManyGroups tall_tiles{.width = 40, .height = 5000, .groups = 700, .group_bits = 3, .literal_pixels = true};
  // Four pixels a byte: the group image covers the packed width.
  const ManyGroups packed{.width = 224, .height = 400, .groups = 1200, .literal_pixels = true, .palette = 4};
  // A palette of 200 keeps one pixel a byte. Large enough that four bytes
  // a pixel where libwebp keeps one would show.
  const ManyGroups palette_alpha{.width = 640, .height = 640, .groups = 1200, .literal_pixels = true, .palette = 200};
  // Every group's tables the largest there are: they fill libwebp's
  // allocation for them to the last entry, and it makes a second one.
  const ManyGroups largest{.width = 128, .height = 128, .groups = 1000, .largest_tables = true};
  cases.push_back({"one group", many_groups_webp({.literal_pixels = true}), 1});
  cases.push_back({"1000 groups of the largest tables", many_groups_webp(largest), 1000});
  cases.push_back({"1200 groups", many_groups_webp(many), 1200});
  cases.push_back({"1200 groups, colour cache of 11 bits", many_groups_webp(cached), 1200});
  cases.push_back({"700 groups of 8x8 tiles", many_groups_webp(tall_tiles), 700});
  cases.push_back({"1200 groups behind a packed palette", many_groups_webp(packed), 1200});
  cases.push_back({"lossy, alpha of 1200 groups", lossy_with_lossless_alpha(160, 160, many_groups_stream(many, false))});
  cases.push_back({"lossy, alpha of 1200 groups behind a palette",
                   lossy_with_lossless_alpha(640, 640, many_groups_stream(palette_alpha, false))});

  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    const Planned planned = decode_planned(c.file);
    ASSERT_TRUE(planned.pixels.ok()) << c.name << ": " << planned.pixels.error();
    const std::optional<std::vector<uint8_t>> theirs = libwebp_rgb(c.file);
    ASSERT_TRUE(theirs.has_value()) << c.name;
    EXPECT_TRUE(same_pixels(*planned.pixels, *theirs)) << c.name;
    if (c.groups > 0) {
      const size_t at = c.file.find("VP8L") + 8;
      const auto header = read_lossless_header(std::span(reinterpret_cast<const uint8_t*>(c.file.data()) + at,
                                                         c.file.size() - at));
      ASSERT_TRUE(header.has_value()) << c.name;
      EXPECT_EQ(header->groups, c.groups) << c.name;
    }
    if (zorv::testing::kAddressSanitizer) continue;  // its allocator keeps its own books
    const std::optional<uint64_t> held = libwebp_held_bytes(c.file);
    ASSERT_TRUE(held.has_value()) << c.name;
    EXPECT_GE(planned.library_bytes, *held) << c.name;
  }
}

// Every decode of `file` but for one that is over the pixel limit, or so
// large that libwebp's own would take long.
struct Outcome {
  bool compared = false;
  bool same = true;
  std::string ours;
};

Outcome compare_with_libwebp(const std::string& file) {
  Outcome o;
  auto ours = decode_webp(file, uint64_t{64} << 20);
  o.ours = ours ? "decoded" : ours.error();
  WebPBitstreamFeatures f;
  const bool known = WebPGetFeatures(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &f) == VP8_STATUS_OK;
  if (!ours && ours.error() == kMemoryLimitText) return o;
  if (known && (f.has_animation || int64_t{f.width} * f.height > int64_t{1} << 22)) return o;
  const std::optional<std::vector<uint8_t>> theirs = libwebp_rgb(file);
  o.compared = true;
  o.same = ours.ok() == theirs.has_value() && (!theirs || same_pixels(*ours, *theirs));
  return o;
}

TEST(WebpLosslessHeader, AGarbledHeaderIsRefusedOnlyWhereLibwebpRefusesIt) {
  // Headers of each kind the walk reads: transforms and a colour cache, a
  // palette, a group image, an alpha chunk, and an encoder's lossy alpha.
  const ManyGroups groups{.width = 32, .height = 24, .groups = 40, .cache_bits = 3, .literal_pixels = true};
  const ManyGroups palette{.width = 30, .height = 20, .groups = 9, .literal_pixels = true, .palette = 12};
  const struct {
    const char* name;
    std::string stream;  // a lossless bitstream to cut short, when there is one
    std::string file;
  } bases[] = {
      {"photo", "", encoded(48, 32, photo, 6)},
      {"few colours", "", encoded(40, 24, few_colours, 6)},
      {"many groups", many_groups_stream(groups), many_groups_webp(groups)},
      {"palette", many_groups_stream(palette), many_groups_webp(palette)},
      {"lossless alpha", "", lossy_with_lossless_alpha(30, 20, many_groups_stream(palette, false))},
      {"encoder's alpha", "", webp_file(40, 24, photo_with_alpha, false)},
  };
  int compared = 0;
  int mismatches = 0;
  const auto check = [&](const std::string& file, const std::string& what) {
    const Outcome o = compare_with_libwebp(file);
    compared += o.compared ? 1 : 0;
    if (o.same) return;
    if (++mismatches <= 5) ADD_FAILURE() << what << ": ours " << o.ours << ", libwebp's the other way";
  };
  for (const auto& b : bases) {
    ASSERT_FALSE(b.file.empty()) << b.name;
    // One bit of each byte, a different one from byte to byte.
    for (size_t i = 0; i < b.file.size() && i < 1500; ++i) {
      std::string file = b.file;
      file[i] = static_cast<char>(file[i] ^ 1 << (i * 5 % 8));
      check(file, std::string(b.name) + " with byte " + std::to_string(i) + " flipped");
    }
    for (size_t n = 0; n < b.stream.size(); ++n) {
      check(riff_webp({{"VP8L", b.stream.substr(0, n)}}), std::string(b.name) + " cut to " + std::to_string(n));
    }
    for (size_t n = 0; n < b.file.size(); n += 7) {
      check(b.file.substr(0, n), std::string(b.name) + " cut to " + std::to_string(n) + " with its sizes as they were");
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace zorv::image
