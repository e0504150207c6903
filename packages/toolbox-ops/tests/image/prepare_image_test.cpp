// prepare_image end to end on files made at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "fs/fsutil.hpp"
#include "image/codecs.hpp"
#include "image/prepare.hpp"
#include "image_fixtures.hpp"
#include "image_waiting.hpp"

namespace zorv::image {
namespace {

using namespace std::string_literals;
using namespace image_fixtures;

using Rgb = std::vector<uint16_t>;

class PrepareImage : public zorv::testing::ScratchDir {
 protected:
  // Writes `content` to a scratch file named "image" and prepares it against `budget_`, so a test
  // can then see what that budget still holds.
  Result<PreparedImage, ImagePrepError> prepare(const std::string& content, uint64_t max_bytes, uint32_t cap) {
    return prepare_image(put("image", content), max_bytes, cap, {.budget = &budget_});
  }
  // Of the process's size, but the tests' own, so that what a preparation
  // leaves reserved shows.
  ImageBudget budget_{kImageMemoryBudget, kImageSourceBudget};
};

// ---------------------------------------------------------------- pass-through

TEST_F(PrepareImage, WithinBothCapsTheStoredBytesGoOutUnchanged) {
  const struct {
    const char* name;
    std::string file;
    uint32_t cap;
    const char* type;
  } cases[] = {
      {"png", grey_png(800, 600), 1024, "image/png"},
      {"png at the pixel cap", grey_png(64, 32), 64, "image/png"},
      {"jpeg", jpeg_file(64, 48, JCS_RGB, [](uint32_t x, uint32_t y) { return Rgb{noise(x, y), 9, 9}; }), 64,
       "image/jpeg"},
      {"lossy webp", webp_file(32, 32, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 2, 3, 255}; }, false),
       32, "image/webp"},
      {"lossless webp", webp_file(32, 8, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 2, 3, 9}; }, true),
       40, "image/webp"},
      // A GIF is never measured in pixels, even against a cap of 0.
      {"animated gif", gif_file(2000, 10, 3), 100, "image/gif"},
      {"gif, cap 0", gif_file(4, 4, 1), 0, "image/gif"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    // The budget equals the length: "at most" includes it.
    auto from_file = prepare(c.file, c.file.size(), c.cap);
    // The error's text is shown only when the result failed; the ok case never reaches it.
    ASSERT_TRUE(from_file.ok()) << c.name << ": " << from_file.error().to_string();
    EXPECT_EQ(from_file->bytes, c.file) << c.name;
    EXPECT_EQ(from_file->content_type, c.type) << c.name;
    // The same bytes prepared from memory, with no budget option, must also come back unchanged.
    auto from_bytes = prepare_image_bytes(c.file, c.file.size(), c.cap);
    ASSERT_TRUE(from_bytes.ok()) << c.name;
    EXPECT_EQ(from_bytes->bytes, c.file) << c.name;
  }
}

// ---------------------------------------------------------------- re-encoding

DecodedJpeg expect_jpeg(const Result<PreparedImage, ImagePrepError>& r, const std::string& what) {
  EXPECT_TRUE(r.ok()) << what << ": " << (r.ok() ? "" : r.error().to_string());
  // A failed result yields an empty `DecodedJpeg`, so the caller's size checks fail instead of
  // reading an error as a value.
  if (!r.ok()) return {};
  EXPECT_EQ(r->content_type, "image/jpeg") << what;
  DecodedJpeg d = read_jpeg(r->bytes);
  EXPECT_TRUE(d.ok) << what;
  return d;
}

TEST_F(PrepareImage, ScalesToThePixelCapEvenWhenTheFileFitsTheBudget) {
  const struct {
    const char* name;
    std::string file;
    uint32_t cap;
    uint32_t width;
    uint32_t height;
    int components;
  } cases[] = {
      {"1001x1", rgb_png(1001, 1, [](uint32_t x, uint32_t) { return Rgb{uint16_t(x % 256), 0, 0}; }), 1000, 1000, 1, 3},
      {"cap 0", rgb_png(40, 30, [](uint32_t, uint32_t) { return Rgb{1, 2, 3}; }), 0, 1, 1, 3},
      {"jpeg", jpeg_file(300, 200, JCS_RGB, [](uint32_t x, uint32_t y) { return Rgb{uint16_t(x), uint16_t(y), 0}; }), 150, 150, 100, 3},
      {"webp", webp_file(200, 100, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{9, 9, 9, 255}; }, false),
       50, 50, 25, 3},
  };
  for (const auto& c : cases) {
    // A budget of 10 000 000 is far above every file, so only the pixel cap forces a re-encode.
    // 300×200 at 150 gives 150×100, 200×100 at 50 gives 50×25, and a cap of 0 gives 1×1.
    const DecodedJpeg out = expect_jpeg(prepare(c.file, 10'000'000, c.cap), c.name);
    EXPECT_EQ(out.width, c.width) << c.name;
    EXPECT_EQ(out.height, c.height) << c.name;
    EXPECT_EQ(out.components, c.components) << c.name;
  }
}

// The colour at a point, within what JPEG compression moves it.
void expect_colour(const DecodedJpeg& img, uint32_t x, uint32_t y, std::vector<int> want, const std::string& what) {
  ASSERT_TRUE(img.ok) << what;
  ASSERT_EQ(img.components, static_cast<int>(want.size())) << what;
  for (size_t c = 0; c < want.size(); ++c) {
    // A tolerance of 6 per channel covers what JPEG compression moves a flat area's colour.
    EXPECT_NEAR(img.at(x, y)[c], want[c], 6) << what << " at " << x << "," << y << " channel " << c;
  }
}

TEST_F(PrepareImage, EveryStoredLayoutDecodesToItsColours) {
  // 64×64 sources scaled to 32×32: left half one colour, right half
  // another, looked at away from the edge between them.
  const auto halves = [](Rgb left, Rgb right) {
    // Columns below 32 take the left colour, and the rest take the right.
    return [=](uint32_t x, uint32_t) { return x < 32 ? left : right; };
  };
  const struct {
    const char* name;
    std::string file;
    std::vector<int> left;
    std::vector<int> right;
  } cases[] = {
      // Alpha is dropped, not blended: a transparent pixel shows its colour.
      {"rgba png", png_file({.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
                             .pixel = halves({0, 0, 255, 0}, {255, 0, 0, 255})}),
       {0, 0, 255}, {255, 0, 0}},
      {"16-bit rgb png", png_file({.width = 64, .height = 64, .bit_depth = 16,
                                   .pixel = halves({65535, 32896, 0}, {0, 0, 65535})}),
       {255, 128, 0}, {0, 0, 255}},
      {"16-bit grey+alpha png", png_file({.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                                          .bit_depth = 16, .pixel = halves({0x8080, 0}, {0xFFFF, 0xFFFF})}),
       {128}, {255}},
      {"1-bit grey png", png_file({.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1,
                                   .pixel = halves({0}, {1})}),
       {0}, {255}},
      {"2-bit palette png with transparency",
       png_file({.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 2,
                 .palette = {{0, 200, 0}, {200, 0, 200}}, .palette_alpha = {0, 255}, .pixel = halves({0}, {1})}),
       {0, 200, 0}, {200, 0, 200}},
      {"interlaced png", png_file({.width = 64, .height = 64, .interlaced = true,
                                   .pixel = halves({10, 100, 200}, {200, 100, 10})}),
       {10, 100, 200}, {200, 100, 10}},
      {"png with text chunks", png_file({.width = 64, .height = 64, .pixel = halves({1, 2, 3}, {250, 240, 230}),
                                         .with_text = true}),
       {1, 2, 3}, {250, 240, 230}},
      // Adobe CMYK is stored inverted: 255 is no ink.
      {"cmyk jpeg", jpeg_file(64, 64, JCS_CMYK, halves({255, 0, 0, 255}, {0, 0, 0, 0})), {255, 0, 0}, {0, 0, 0}},
      {"grey jpeg", jpeg_file(64, 64, JCS_GRAYSCALE, halves({30}, {220})), {30}, {220}},
      {"lossless webp with alpha",
       webp_file(64, 64, [](uint32_t x, uint32_t) { return std::array<uint8_t, 4>{uint8_t(x < 32 ? 250 : 0), 0, 0, 128}; },
                 true),
       {250, 0, 0}, {0, 0, 0}},
      {"animated webp: the first frame",
       animated_webp(64, 64, {[](uint32_t x, uint32_t) { return std::array<uint8_t, 4>{uint8_t(x < 32 ? 255 : 0), 0, 0, 255}; },
                              [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{0, 255, 0, 255}; }}),
       {255, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    // Each 64-wide source is scaled to the cap of 32, putting the colour edge at output column 16.
    // Columns 4 and 27 lie 12 and 11 pixels from it, far enough to be untouched by the resampler's
    // spread.
    const DecodedJpeg out = expect_jpeg(prepare(c.file, 10'000'000, 32), c.name);
    ASSERT_EQ(out.width, 32u) << c.name;
    expect_colour(out, 4, 16, c.left, c.name);
    expect_colour(out, 27, 16, c.right, c.name);
  }
}

// ---------------------------------------------------------------- the quality loop

class PrepareImageQuality : public PrepareImage {
 protected:
  void SetUp() override {
    PrepareImage::SetUp();
    // Noise compresses badly at any quality, so each step down shrinks it.
    file_ = jpeg_file(96, 96, JCS_RGB, [](uint32_t x, uint32_t y) { return Rgb{noise(x, y), noise(x, y, 1), noise(x, y, 2)}; },
                      100);
    // The file is decoded and re-encoded at each quality to learn the sizes a preparation will
    // produce. At 96×96 it is within the cap, so no scaling changes them.
    auto pixels = decode_jpeg(file_, kMaxDecodedBytes);
    ASSERT_TRUE(pixels.ok());
    for (int q : {85, 75, 25}) size_at_[q] = encode_jpeg(*pixels, q)->length;
    // These checks make sure the file is larger than its quality-85 encoding and that 75 is
    // smaller still. Only then do the budgets below select different qualities.
    ASSERT_LT(size_at_[85], file_.size());
    ASSERT_LT(size_at_[75], size_at_[85]);
  }
  std::string file_;
  std::map<int, uint64_t> size_at_;
};

TEST_F(PrepareImageQuality, StopsAtTheFirstQualityThatFits) {
  const struct {
    const char* name;
    uint64_t budget;
    int quality;
  } cases[] = {
      {"exactly the size at 85", size_at_[85], 85},
      // One byte over at 85 gives the smallest step, 10.
      {"one byte less", size_at_[85] - 1, 75},
      {"exactly the size at 25", size_at_[25], 25},
  };
  for (const auto& c : cases) {
    zorv::testing::LogCapture log;
    // A cap of 96 equals the width, so only the byte budget drives the loop.
    auto r = prepare(file_, c.budget, 96);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->content_type, "image/jpeg");
    EXPECT_LE(r->bytes.size(), c.budget) << c.name;
    const DecodedJpeg out = read_jpeg(r->bytes);
    EXPECT_EQ(out.width, 96u) << c.name;  // within the pixel cap: not scaled
    // There is exactly one log line, for the final compression, naming the quality that fitted.
    ASSERT_EQ(log.lines.size(), 1u) << c.name;
    EXPECT_EQ(log.lines[0], "DEBUG zorv_toolbox_ops::operations::fs::fetch Compressed image original_bytes=" +
                                std::to_string(file_.size()) + " compressed_bytes=" + std::to_string(r->bytes.size()) +
                                " quality=" + std::to_string(c.quality))
        << c.name;
  }
}

TEST_F(PrepareImageQuality, FailsAfterQuality25) {
  // One byte under the size at quality 25, and a budget of 0, must both fail once 25 has been
  // tried.
  for (const uint64_t budget : {size_at_[25] - 1, uint64_t{0}}) {
    auto r = prepare(file_, budget, 96);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ImagePrepError::Kind::Message);
    EXPECT_EQ(r.error().to_string(), "Image too large: still exceeds " + std::to_string(budget) +
                                         " byte limit after JPEG compression at quality 25");
  }
}

TEST_F(PrepareImage, LogsTheTargetBoxAndComesOutAtTheFittedSize) {
  zorv::testing::LogCapture log;
  // At cap 100, a 300×100 source is logged with the box 100×33 but comes out at the fitted 99×33,
  // since 300 × 33 ÷ 100 = 99. A grey source gives one component.
  const DecodedJpeg out = expect_jpeg(prepare(grey_png(300, 100), 10'000'000, 100), "300x100");
  EXPECT_EQ(out.width, 99u);
  EXPECT_EQ(out.height, 33u);
  EXPECT_EQ(out.components, 1);
  // There must be two lines in all; only the first, the resize, is compared.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "DEBUG zorv_toolbox_ops::operations::fs::fetch Resizing image original_w=300 original_h=100 new_w=100 "
            "new_h=33");
}

// ---------------------------------------------------------------- failures

// A PNG whose header claims `w`×`h` and whose pixel data is a few bytes.
std::string png_claiming(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour_type) {
  // Fills in the PNG header chunk: width and height as big-endian 32-bit values (shifts 24 down to
  // 0), then depth, colour type and three zero bytes.
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  ihdr += std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
  // Signature, header, a short data chunk and an empty end chunk, each framed by `png_chunk`. Only
  // the header's claimed size is large.
  return "\x89PNG\r\n\x1A\n"s + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "\x78\x9c\x03\x00") +
         png_chunk("IEND", "");
}

std::string jpeg_claiming(uint16_t w, uint16_t h, bool progressive = false) {
  std::string file = progressive
                         ? jpeg_file(8, 8, JCS_GRAYSCALE, [](uint32_t, uint32_t) { return Rgb{1}; }, 90, true)
                         : jpeg_file(8, 8, JCS_RGB, [](uint32_t, uint32_t) { return Rgb{1, 2, 3}; });
  // Finds the JPEG start-of-frame marker, C2 for the progressive file and C0 for the baseline one.
  const size_t sof = file.find(progressive ? "\xFF\xC2"s : "\xFF\xC0"s);
  // After the marker come the segment length (two bytes) and precision (one). Height is at +5 and
  // +6, then width at +7 and +8, each big-endian. The coded data stays 8×8.
  file[sof + 5] = static_cast<char>(h >> 8);
  file[sof + 6] = static_cast<char>(h);
  file[sof + 7] = static_cast<char>(w >> 8);
  file[sof + 8] = static_cast<char>(w);
  return file;
}

std::string lossy_webp_claiming(uint16_t w, uint16_t h) {
  std::string file = webp_file(16, 16, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 2, 3, 255}; }, false);
  // Checks that the first chunk is the lossy "VP8 " kind, so the writes below land in the lossy
  // bitstream and not in another chunk; each side is stored low byte first.
  EXPECT_EQ(file.substr(12, 4), "VP8 ");
  file[26] = static_cast<char>(w);
  file[27] = static_cast<char>(w >> 8);
  file[28] = static_cast<char>(h);
  file[29] = static_cast<char>(h >> 8);
  return file;
}

TEST_F(PrepareImage, RefusesWhatItCannotReadWithTheMessageOfTheStep) {
  // This PNG is used cut in half, so its header reads but its pixel data runs out.
  const std::string png = rgb_png(64, 64, [](uint32_t x, uint32_t y) { return Rgb{noise(x, y), 0, 0}; });
  const struct {
    const char* name;
    std::string file;
    uint64_t budget;
    uint32_t cap;
    std::string message;  // a trailing "*" compares the prefix only
  } cases[] = {
      {"empty", "", 100, 100, "Failed to detect an image format from content"},
      {"text", "hello\n", 100, 100, "Failed to detect an image format from content"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 100, 100, "Failed to detect an image format from content"},
      {"bmp", "BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, 100, 100,
       "Failed to read image dimensions: The image format BMP is not supported"},
      {"tiff", "II*\0\x08\0\0\0"s, 100, 100, "Failed to read image dimensions: The image format TIFF is not supported"},
      {"png signature only", "\x89PNG\r\n\x1A\n"s, 100, 100, "Failed to read image dimensions: *"},
      {"jpeg signature and junk", "\xFF\xD8\xFF\xE0junk"s, 100, 100, "Failed to read image dimensions: *"},
      {"webp signature and junk", "RIFF\x10\0\0\0WEBPjunkjunk"s, 100, 100, "Failed to read image dimensions: *"},
      {"png cut in its pixel data", png.substr(0, png.size() / 2), 10'000'000, 10, "Failed to decode image: *"},
      {"gif over the budget", gif_file(4, 4, 2), 10, 100, "GIF is too large (exceeds 10 byte limit)"},
      {"gif, budget 0", gif_file(4, 4, 1), 0, 100, "GIF is too large (exceeds 0 byte limit)"},
      // The pixels of these would exceed 512 MiB; nothing that large is
      // allocated (an attempt would fail loudly under AddressSanitizer).
      {"png of 30000x30000 rgba", png_claiming(30000, 30000, 8, 6), 10'000'000, 100,
       "Failed to decode image: Memory limit exceeded"},
      {"png of 12000x12000 16-bit rgb", png_claiming(12000, 12000, 16, 2), 10'000'000, 100,
       "Failed to decode image: Memory limit exceeded"},
      {"jpeg of 65000x65000", jpeg_claiming(65000, 65000), 10'000'000, 100,
       "Failed to decode image: Memory limit exceeded"},
      // 300 MB of grey pixels fit the limit, but a progressive file also
      // needs twice that for its coefficients: the library's working memory
      // gets only what the pixels leave.
      {"progressive jpeg of 20000x15000", jpeg_claiming(20000, 15000, true), 10'000'000, 100,
       "Failed to decode image: Backing store not supported"},
      {"webp of 16383x16383", lossy_webp_claiming(16383, 16383), 10'000'000, 100,
       "Failed to decode image: Memory limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.file, c.budget, c.cap);
    ASSERT_FALSE(r.ok()) << c.name;
    // A failure gives back whatever it had reserved.
    EXPECT_EQ(budget_.usage().held, 0u) << c.name;
    EXPECT_EQ(r.error().kind, ImagePrepError::Kind::Message) << c.name;
    const std::string text = r.error().to_string();
    // A message ending in "*" is compared as a prefix only; the rest is text the library adds.
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - 1))) << c.name << ": " << text;
      // A text longer than the prefix shows that the library's own words were appended.
      EXPECT_GT(text.size(), c.message.size()) << c.name << ": the library's text is missing";
    } else {
      EXPECT_EQ(text, c.message) << c.name;
    }
  }
}

// A FIFO whose far end is held open with `data` in it: whoever opens and
// reads it finds those bytes at once.
class HeldFifo {
 public:
  HeldFifo(const std::string& path, const std::string& data) {
    // Creates the FIFO at `path`; it fails if anything already stands there, which is why each
    // case removes `path` at its end.
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    // Ours, so that opening the writing end does not wait for a reader.
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // Under POSIX, a nonblocking open for writing on a FIFO with no reader fails, so the reader
    // opened just before is what lets this succeed.
    writer_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // The nonblocking write must take every byte at once, which holds only while `data` fits in
    // the pipe's buffer; the images used are 8×8.
    EXPECT_EQ(::write(writer_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~HeldFifo() {
    ::close(reader_);
    ::close(writer_);
  }
  // What nobody has read yet.
  std::string left() const {
    std::string out;
    char buf[4096];
    // With the writer still open and the pipe empty, the nonblocking read returns −1 rather than
    // 0. Either result ends the loop, so `left()` never blocks.
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // Both ends are opened in the constructor and closed in the destructor.
  int reader_ = -1;
  int writer_ = -1;
};

TEST_F(PrepareImage, ReadsOnlyTheRegularFileItLookedAt) {
  // An image, so that bytes read from the wrong object would be prepared.
  const std::string image = grey_png(8, 8);
  const std::string other = rgb_png(8, 8, [](uint32_t, uint32_t) { return Rgb{1, 2, 3}; });
  const std::string path = at("image");
  using Kind = ImagePrepError::Kind;
  const struct {
    const char* name;
    // Makes what stands at `path` (or elsewhere: the path it returns) and
    // possibly a FIFO; `looked_at` is set to what the caller saw.
    std::function<std::string(std::optional<struct stat>& looked_at, std::unique_ptr<HeldFifo>& fifo)> arrange;
    Kind kind;
    std::string message;
  } cases[] = {
      {"missing", [&](auto&, auto&) { return at("missing"); }, Kind::Io,
       "Failed to read image: No such file or directory (os error 2)"},
      {"a directory", [&](auto&, auto&) {
         // A directory fails as NotAFile, with the system's own error text.
         dir("a-directory");
         return at("a-directory");
       }, Kind::NotAFile,
       "Failed to read image: Is a directory (os error 21)"},
      {"a device", [&](auto&, auto&) { return std::string("/dev/zero"); }, Kind::NotAFile,
       "Failed to read image: not a regular file"},
      {"a FIFO holding an image", [&](auto&, auto& fifo) {
         // The FIFO stands at the path itself with an image ready in it, so any read of it would
         // succeed at once.
         fifo = std::make_unique<HeldFifo>(path, image);
         return path;
       }, Kind::NotAFile, "Failed to read image: not a regular file"},
      {"a file swapped for a FIFO after the look", [&](auto& looked_at, auto& fifo) {
         // The look is taken while a regular file stands at the path. A FIFO is then renamed over
         // it, so what is opened is not what was looked at.
         looked_at = *fs::stat_path(put("image", image));
         fifo = std::make_unique<HeldFifo>(at("fifo"), image);
         std::filesystem::rename(at("fifo"), path);
         return path;
       }, Kind::NotAFile, "Failed to read image: not a regular file"},
      {"a file replaced by another after the look", [&](auto& looked_at, auto&) {
         // Another regular file replaces the one looked at. Same kind, different file, so it fails
         // as an Io error.
         looked_at = *fs::stat_path(put("image", image));
         std::filesystem::rename(put("other", other), path);
         return path;
       }, Kind::Io, "Failed to read image: file changed while it was being opened"},
      {"a file removed after the look", [&](auto& looked_at, auto&) {
         looked_at = *fs::stat_path(put("image", image));
         // The file is removed after the look, so the open fails with the system's "not found"
         // error.
         std::filesystem::remove(path);
         return path;
       }, Kind::Io, "Failed to read image: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::optional<struct stat> looked_at;
    std::unique_ptr<HeldFifo> fifo;
    const std::string target = c.arrange(looked_at, fifo);
    // `looked_at` is passed only where the arrangement took a look; the other cases give a null
    // pointer.
    auto r = prepare_image(target, 100, 100, {.budget = &budget_, .looked_at = looked_at ? &*looked_at : nullptr});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    // Not a byte was taken from the pipe.
    if (fifo) {
      // The FIFO still holds the whole image, so preparation never read from it.
      EXPECT_EQ(fifo->left(), image) << c.name;
    }
    EXPECT_EQ(budget_.usage().held, 0u) << c.name;
    // The FIFO is reset first so its two descriptors are closed. Then `path` is removed so the
    // next case starts from nothing.
    fifo.reset();
    std::filesystem::remove(path);
  }
  // The same file looked at and opened is prepared.
  struct stat st = *fs::stat_path(put("image", image));
  // The file is unchanged since its look, so preparation goes ahead. The 8×8 grey PNG comes back
  // as stored, within a max_bytes of 100 and a cap of 100.
  auto r = prepare_image(path, 100, 100, {.budget = &budget_, .looked_at = &st});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->bytes, image);
}

TEST_F(PrepareImage, RefusesFilesAbove100MiBBeforeReadingThem) {
  // Sparse files: the length is what counts, and nothing is read.
  const struct {
    // The message gives the length in MiB, rounded: 150 << 20 shows 150, and one byte over 100 MiB
    // still shows 100.
    uint64_t length;
    std::string message;
  } cases[] = {
      {150ull << 20, "Image is too large (150MB). Maximum supported file size is 100MB."},
      {(100ull << 20) + 1, "Image is too large (100MB). Maximum supported file size is 100MB."},
      {(100ull << 20) + (1ull << 19), "Image is too large (100MB). Maximum supported file size is 100MB."},  // half to even
      // At the ceiling the file is read: its zeros name no format.
      {100ull << 20, "Failed to detect an image format from content"},
  };
  for (const auto& c : cases) {
    const std::string path = put("big", "");
    // Extending an empty file with truncate makes it sparse: it has the length without data
    // written.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.length)), 0);
    // A max_bytes of 2^40 keeps the byte budget out of the way, so only the file-size ceiling can
    // refuse.
    auto r = prepare_image(path, 1ull << 40, 100);
    ASSERT_FALSE(r.ok()) << c.length;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// ---------------------------------------------------------------- the memory budget

using image_testing::wait_until;

TEST_F(PrepareImage, WaitsForTheBudgetAndGoesOnWhenAnotherGivesItBack) {
  // The budget allows 64 MiB of work memory and 8 MiB of source bytes.
  ImageBudget budget(64 << 20, 8 << 20);
  const std::string path =
      put("image", rgb_png(400, 300, [](uint32_t x, uint32_t y) { return Rgb{noise(x, y), noise(x, y, 1), 0}; }));
  const uint64_t length = std::filesystem::file_size(path);
  // Other preparations hold all but room for the file.
  std::optional<ImageBudget::Lease> other_work = budget.reserve_work(budget.max_work());
  std::optional<ImageBudget::Lease> other_file = budget.reserve_source(budget.max_source() - length - 1000);
  ASSERT_TRUE(other_work && other_file);
  std::optional<Result<PreparedImage, ImagePrepError>> result;
  std::thread preparation([&] { result.emplace(prepare_image(path, 10'000'000, 100, {.budget = &budget})); });
  // `waiting` reaching 1 shows the preparation blocked on the budget rather than being refused.
  wait_until([&] { return budget.usage().waiting == 1; });
  // It has read the file and waits for the memory to decode it.
  EXPECT_EQ(budget.usage().source_held, other_file->bytes() + length);

  // Giving back the work memory lets the waiting preparation reserve it and finish; `join` comes
  // before the result is read.
  other_work->release();
  preparation.join();
  ASSERT_TRUE(result.has_value());
  const DecodedJpeg out = expect_jpeg(*result, "after waiting");
  // 400×300 at cap 100 comes out at 100×75.
  EXPECT_EQ(out.width, 100u);
  EXPECT_EQ(out.height, 75u);
  other_file->release();
  // With the other file's share released, nothing is held, so the preparation returned all it had
  // reserved.
  EXPECT_EQ(budget.usage().held, 0u);
}

// This is the text every refusal gives when the budget is too small for a job.
const std::string kOverTheLimit = "Failed to decode image: Memory limit exceeded";

TEST_F(PrepareImage, PreparationsAtOnceShareTheBudgetAndGiveWhatEachGivesAlone) {
  const auto colour = [](uint32_t x, uint32_t y) { return Rgb{noise(x, y), uint16_t(x % 256), uint16_t(y % 256)}; };
  const auto rgba = [](uint32_t x, uint32_t y) { return std::array<uint8_t, 4>{noise(x, y), 9, uint8_t(y), 200}; };
  const struct {
    std::string file;
    uint64_t max_bytes;
    uint32_t cap;
  } jobs[] = {
      {rgb_png(640, 480, colour), 10'000'000, 300},
      {jpeg_file(500, 400, JCS_GRAYSCALE, [](uint32_t x, uint32_t y) { return Rgb{noise(x, y)}; }), 120'000, 500},
      {jpeg_file(480, 320, JCS_RGB, colour, 90, true), 10'000'000, 200},
      {webp_file(300, 200, rgba, true), 10'000'000, 100},
      {animated_webp(120, 90, {rgba, rgba}), 10'000'000, 50},
      {png_file({.width = 200, .height = 200, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 16,
                 .interlaced = true, .pixel = [](uint32_t x, uint32_t y) { return std::vector<uint16_t>{uint16_t(x * 300), uint16_t(y)}; }}),
       10'000'000, 150},
  };
  std::vector<std::string> paths;
  std::vector<std::string> alone;
  for (size_t i = 0; i < std::size(jobs); ++i) {
    paths.push_back(put("image" + std::to_string(i), jobs[i].file));
    // The expected output of each job, prepared one at a time against the fixture's budget.
    auto r = prepare(jobs[i].file, jobs[i].max_bytes, jobs[i].cap);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().to_string();
    alone.push_back(r->bytes);
  }
  // Each of these needs less than 2 MiB: room for about two at a time. A
  // budget smaller than any one of them refuses each at once rather than
  // let one exceed it (or wait forever).
  for (const uint64_t limit : {uint64_t{4} << 20, uint64_t{4096}}) {
    // The source budget is a quarter of the work limit.
    ImageBudget budget(limit, limit / 4);
    // Three threads per job. The vector is sized before any thread starts, so it never
    // reallocates, and each thread writes only its own slot `together[t]`.
    std::vector<std::string> together(std::size(jobs) * 3);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < together.size(); ++t) {
      threads.emplace_back([&, t] {
        const auto& job = jobs[t % std::size(jobs)];
        auto r = prepare_image(paths[t % std::size(jobs)], job.max_bytes, job.cap, {.budget = &budget});
        // Output bytes or error text go into the same slot, so one comparison covers both
        // outcomes.
        together[t] = r.ok() ? r->bytes : r.error().to_string();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < together.size(); ++t) {
      // The 4 MiB pass must reproduce each job's solo output; the 4096-byte pass must refuse every
      // job.
      const std::string& want = limit > 4096 ? alone[t % std::size(jobs)] : kOverTheLimit;
      // Comparing with == inside EXPECT_TRUE prints only the limit and job on failure, not two
      // strings of JPEG bytes.
      EXPECT_TRUE(together[t] == want) << "limit " << limit << ", job " << t % std::size(jobs);
    }
    EXPECT_EQ(budget.usage().held, 0u);
    // `high_water` is the largest amount ever held at once, so this shows the threads together
    // never went past the limit.
    EXPECT_LE(budget.usage().high_water, limit);
  }
}

}  // namespace
}  // namespace zorv::image
