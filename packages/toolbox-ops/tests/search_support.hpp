#pragma once
// What the search tests share: a pattern and a text on which the engine
// under fs.grep crawls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "test_support.hpp"

namespace zorv::search::testing {

using zorv::testing::kAddressSanitizer;

// Slow for the engine underneath (tens of seconds per megabyte) on the
// lines of slow_text, matching none of them: the lines hold both literals
// of the pattern, so every line goes to the engine, whose automaton for a
// long count of a large class keeps outgrowing its cache.
inline constexpr const char* kSlowPattern = "[\\w\\s]*a[\\w\\s]{80}@";

// Lines of "@" and 120 letters "a" or "b", the same every time.
inline std::string slow_text(size_t size) {
  std::string text;
  uint32_t seed = 1;
  while (text.size() < size) {
    text += '@';
    for (int i = 0; i < 120; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += (seed >> 16) & 1 ? 'a' : 'b';
    }
    text += '\n';
  }
  return text;
}

// A pattern whose matches span at most 2002 bytes, slow on slow_line (a
// minute or more for two megabytes when the line is handed over whole)
// and matching nowhere in it.
inline constexpr const char* kSlowLinePattern = "a[ab]{2000}c";

// One line of `size` letters "a" or "b" and "-c", without its "\n".
inline std::string slow_line(size_t size) {
  std::string line;
  uint32_t seed = 1;
  while (line.size() < size) {
    seed = seed * 1103515245u + 12345u;
    line += (seed >> 16) & 1 ? 'a' : 'b';
  }
  return line + "-c";
}

}  // namespace zorv::search::testing
