#pragma once
// The search behind fs.grep: compile the pattern, walk the tree sorted by
// name with the ignore rules, search every regular file and join what the
// files give in walk order, under the output budget.
//
// Files are searched by several threads at once; each renders into its own
// text and the texts are joined in walk order, so the result is the same
// for any number of threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "process/environment.hpp"
#include "search/grep_file.hpp"
#include "util/result.hpp"

namespace zorv::rt {
class CancellationToken;
}

namespace zorv::search {

struct GrepOptions {
  std::string_view pattern;
  uint32_t context = 0;
  bool ignore_case = false;
  std::optional<std::string_view> file_pattern;
  bool respect_gitignore = true;
  GrepMode output_mode = GrepMode::Content;
  std::optional<uint32_t> head_limit;
  uint64_t output_budget = kGrepOutputBudget;
  // Threads searching files; 0: one per processor online, at most 8.
  unsigned threads = 0;
  // Where the user's global excludes file is looked for.
  process::Environment env;
};

struct GrepSearchOutcome {
  enum class Kind { Output, NoMatches, Cancelled };
  Kind kind = Kind::NoMatches;
  std::string text;  // Output: the text before the final cut to the budget
};

// Failures ("Invalid regex pattern: {}", "Invalid file pattern: {}") are
// messages. `root` must exist; it is shown in the skipped-entries warning.
Result<GrepSearchOutcome, std::string> grep_search(const std::string& root, const std::string& workdir,
                                                   const GrepOptions& options, const rt::CancellationToken& cancel);

}  // namespace zorv::search
