/*
 * Logs a single warning after a walk that could not read some entries, naming the count and the
 * root; a count of zero logs nothing.
 */
#include "search/skipped_entries.hpp"

#include <string>

#include "log/log.hpp"

namespace zorv::search {

void warn_skipped_entries(std::string_view operation, uint64_t count, std::string_view root) {
  if (count == 0) return;
  ZORV_LOG(log::Level::Warn, kSearchLogTarget,
           std::string(operation) + ": skipped " + std::to_string(count) + " unreadable entries under " +
               std::string(root) + "; the result is partial");
}

}  // namespace zorv::search
