#include "git/diff_records.hpp"

#include <utility>

#include "git/parse.hpp"
#include "text/text.hpp"

namespace zorv::git {
namespace {

// The non-empty runs between NUL bytes.
std::vector<std::string_view> nul_records(std::string_view bytes) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t end = bytes.find('\0', i);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > i) out.push_back(bytes.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

constexpr std::string_view kChunkStart = "diff --git ";

// Each file's patch runs from one "diff --git " line to the next.
std::vector<std::string> split_patches(const std::string& text) {
  std::vector<size_t> starts;
  if (text.starts_with(kChunkStart)) starts.push_back(0);
  for (size_t at = text.find("\ndiff --git "); at != std::string::npos; at = text.find("\ndiff --git ", at + 1)) {
    starts.push_back(at + 1);
  }
  std::vector<std::string> out;
  out.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    out.push_back(text.substr(starts[k], end - starts[k]));
  }
  return out;
}

CombinedDiff numstat_only(std::string_view bytes) {
  CombinedDiff out;
  out.numstat = parse_numstat_records(bytes);
  out.patches.assign(out.numstat.size(), std::nullopt);
  return out;
}

}  // namespace

std::vector<NumstatEntry> parse_numstat_records(std::string_view bytes) {
  const auto records = nul_records(bytes);
  std::vector<NumstatEntry> out;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string rec = text::lossy_utf8(records[i]);
    const size_t tab1 = rec.find('\t');
    if (tab1 == std::string::npos) continue;
    const size_t tab2 = rec.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    NumstatEntry e;
    e.additions = parse_u32(std::string_view(rec).substr(0, tab1));
    e.deletions = parse_u32(std::string_view(rec).substr(tab1 + 1, tab2 - tab1 - 1));
    if (tab2 + 1 == rec.size()) {
      // Rename form: the old path, then the new one, as records of their own.
      if (i + 2 >= records.size()) break;
      e.path = text::lossy_utf8(records[i + 2]);
      i += 2;
    } else {
      e.path = rec.substr(tab2 + 1);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<NameStatusEntry> parse_name_status_z(std::string_view bytes) {
  const auto records = nul_records(bytes);
  std::vector<NameStatusEntry> out;
  size_t i = 0;
  while (i + 1 < records.size()) {
    NameStatusEntry e;
    e.status = records[i][0];
    const bool two_paths = e.status == 'R' || e.status == 'C';
    if (two_paths) {
      if (i + 2 >= records.size()) break;
      e.orig_path = text::lossy_utf8(records[i + 1]);
      e.path = text::lossy_utf8(records[i + 2]);
      i += 3;
    } else {
      e.path = text::lossy_utf8(records[i + 1]);
      i += 2;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<CombinedDiff, std::string> parse_combined_diff_z(std::string_view bytes, bool truncated) {
  const size_t sep = bytes.find(std::string_view("\0\0", 2));
  if (sep == std::string_view::npos) {
    if (truncated) return Err(std::string("diff output truncated inside the numstat section"));
    return numstat_only(bytes);
  }
  CombinedDiff out;
  out.numstat = parse_numstat_records(bytes.substr(0, sep + 1));
  auto patches = split_patches(text::lossy_utf8(bytes.substr(sep + 2)));
  if (truncated && !patches.empty()) patches.pop_back();  // the cut one
  const size_t n = out.numstat.size();
  const bool paired = truncated ? patches.size() <= n : patches.size() == n;
  out.patches.assign(n, std::nullopt);
  if (paired) {
    for (size_t k = 0; k < patches.size(); ++k) out.patches[k] = std::move(patches[k]);
  }
  return out;
}

CombinedDiff parse_combined_diff_z_lossy(std::string_view bytes, bool truncated) {
  if (!truncated || bytes.find(std::string_view("\0\0", 2)) != std::string_view::npos) {
    return std::move(parse_combined_diff_z(bytes, truncated)).value();
  }
  const size_t last = bytes.rfind('\0');
  return numstat_only(last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1));
}

}  // namespace zorv::git
