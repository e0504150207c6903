/*
 * Snapshots "NAME=VALUE" entries into an immutable vector shared by every copy; capture() reads
 * them from environ, and get() scans them in order through split_entry, answering with the first
 * match.
 */
#include "process/environment.hpp"

extern char** environ;

namespace zorv::process {

Environment::Environment(std::vector<std::string> entries)
    : entries_(std::make_shared<const std::vector<std::string>>(std::move(entries))) {}

Environment Environment::capture() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const std::string& entry : entries()) {
    auto split = split_entry(entry);
    // An entry without "=" never matches; the first matching entry wins.
    if (split && split->first == name) return split->second;
  }
  return std::nullopt;
}

std::span<const std::string> Environment::entries() const {
  // A default-constructed Environment holds no vector, so it reads as empty.
  if (!entries_) return {};
  return *entries_;
}

std::optional<std::pair<std::string_view, std::string_view>> split_entry(std::string_view entry) {
  // The search starts at index 1: "=A=b" splits into "=A" and "b", "A=" into "A" and "", and "="
  // alone gives nothing.
  const size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{entry.substr(0, eq), entry.substr(eq + 1)};
}

}  // namespace zorv::process
