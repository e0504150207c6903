#pragma once
// What the fuzz targets share: failing loudly with the input's detail, and
// cutting one input into the several texts a target feeds its code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace zorv::fuzz {

// The bytes of `s` with everything but printable ASCII escaped, so that a
// failure report shows an input that holds NULs or binary data.
inline std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Ends the run: libFuzzer keeps the input that got here as a crash.
[[noreturn]] inline void fail(std::string_view target, std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "%.*s: %.*s\n%s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(what.size()), what.data(), shown(detail).c_str());
  std::abort();
}

// Every record is built, so that formatting the fuzzed values into log
// messages runs too, and then dropped.
inline void log_everything_nowhere() {
  log::install([](const log::Record&) {}, [](log::Level, std::string_view) { return true; });
}

// The input as text.
inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `count` fields; the last one takes
// the rest, NULs included. Missing fields are empty.
inline std::vector<std::string_view> split_fields(std::string_view input, size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

// Cuts the first byte off `input` as a set of switches (0 for empty input).
inline uint8_t take_byte(std::string_view& input) {
  if (input.empty()) return 0;
  const auto b = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

}  // namespace zorv::fuzz
