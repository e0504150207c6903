#include "git/diff_records.hpp"

#include <algorithm>
#include <map>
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

// The bytes of a name git wrote in C style between double quotes, from
// just behind the opening quote; `s` is left behind the closing one.
std::optional<std::string> unquote_c(std::string_view& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') {
      s.remove_prefix(i);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == s.size()) return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"': case '\\': out += e; break;
      default: {
        // Three octal digits: a byte of a name that is not plain ASCII.
        if (i + 2 > s.size() || e < '0' || e > '3') return std::nullopt;
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          const char d = s[i++];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        out += static_cast<char>(v);
      }
    }
  }
  return std::nullopt;
}

// A name as git prints it on a header line: C-quoted when it holds bytes
// that need it, else as it stands. As lossy UTF-8, the way the numstat
// records' paths are read.
std::optional<std::string> header_name(std::string_view s) {
  if (!s.starts_with('"')) return std::string(s);
  s.remove_prefix(1);
  auto raw = unquote_c(s);
  if (!raw || !s.empty()) return std::nullopt;
  return text::lossy_utf8(*raw);
}

}  // namespace

std::optional<std::string> patch_path(std::string_view patch) {
  const size_t eol = patch.find('\n');
  if (!patch.starts_with(kChunkStart) || eol == std::string_view::npos) return std::nullopt;
  // A rename or a copy names its destination on a line of its own, before
  // the first hunk; content lines never begin with these words.
  for (size_t at = eol + 1; at < patch.size();) {
    const size_t end = std::min(patch.find('\n', at), patch.size());
    const std::string_view line = patch.substr(at, end - at);
    if (line.starts_with("@@") || line.starts_with("--- ")) break;
    for (std::string_view lead : {"rename to ", "copy to "}) {
      if (line.starts_with(lead)) return header_name(line.substr(lead.size()));
    }
    at = end + 1;
  }
  // Otherwise both sides name the same path: "a/<name> b/<name>", each side
  // quoted on its own when the name needs it.
  std::string_view sides = patch.substr(kChunkStart.size(), eol - kChunkStart.size());
  if (sides.starts_with('"')) {
    sides.remove_prefix(1);
    auto a = unquote_c(sides);
    if (!a || !sides.starts_with(' ')) return std::nullopt;
    auto b = header_name(sides.substr(1));
    if (!b || !a->starts_with("a/") || !b->starts_with("b/")) return std::nullopt;
    std::string name = b->substr(2);
    if (text::lossy_utf8(a->substr(2)) != name) return std::nullopt;
    return name;
  }
  if (sides.size() < 5 || (sides.size() - 5) % 2 != 0) return std::nullopt;
  const std::string_view name = sides.substr(2, (sides.size() - 5) / 2);
  if (!sides.starts_with("a/") || sides.substr(2 + name.size()) != " b/" + std::string(name)) return std::nullopt;
  return std::string(name);
}

namespace {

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
      e.orig_path = text::lossy_utf8(records[i + 1]);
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
  // Sections pair with records by the path they are about. A path may have
  // more than one section (a file that became a symbolic link is deleted,
  // then added); together they are its patch.
  std::map<std::string, std::string> by_path;
  std::optional<std::string> last_path;
  std::optional<std::string> cut_path;
  for (size_t k = 0; k < patches.size(); ++k) {
    auto path = patch_path(patches[k]);
    if (truncated && k + 1 == patches.size()) {
      // The capture cap ended this one. Where its header went too, it may
      // still have been the second section of the path before it.
      cut_path = path ? path : last_path;
      break;
    }
    if (!path) continue;
    auto [at, fresh] = by_path.try_emplace(*path);
    if (fresh) {
      at->second = std::move(patches[k]);
    } else {
      at->second += patches[k];
    }
    last_path = std::move(path);
  }
  if (cut_path) by_path.erase(*cut_path);
  out.patches.assign(out.numstat.size(), std::nullopt);
  for (size_t k = 0; k < out.numstat.size(); ++k) {
    auto it = by_path.find(out.numstat[k].path);
    if (it == by_path.end()) continue;
    out.patches[k] = std::move(it->second);
    by_path.erase(it);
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
