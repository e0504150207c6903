// Any bytes: the reader either refuses them or gives a document that, once
// turned into a value and written, reads back to the same value. A writer
// that drops an escape or a digit shows up here as a mismatch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = zorv::json::parse(text);
  if (!parsed) {
    // Rendering the error walks its position; it must not fault either.
    (void)parsed.error().text();
    return 0;
  }

  const nlohmann::json value = zorv::json::to_value(*parsed);
  auto written = zorv::json::write(value);
  if (!written) fail("a parsed document could not be written", written.error());

  auto reparsed = zorv::json::parse(*written);
  if (!reparsed) fail("the written text does not parse", *written + "\n" + reparsed.error().text());

  if (zorv::json::to_value(*reparsed) != value) fail("the written text reads back differently", *written);
  return 0;
}
