#pragma once
#include <string>
#include <string_view>

namespace zorv::search {

// `dir` and one "/" (none when `dir` already ends with one) and `name`;
// an empty `dir` is the root.
inline std::string child_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace zorv::search
