#include "log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::log {
namespace {

// A record quoting bytes that are not UTF-8 (a path, a peer's answer)
// reaches every sink as UTF-8, each invalid sequence shown as U+FFFD; a
// valid one comes through as it is.
TEST(Log, RecordsReachTheSinkAsUtf8) {
  std::vector<std::string> seen;
  install([&seen](const Record& r) { seen.emplace_back(r.message); }, nullptr);
  emit(Level::Warn, "t", "skipped entries under /d/\xFF-x and f\xFCr \xE2\x82");
  emit(Level::Warn, "t", "kept: /d/\xC3\xA9");
  install(nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"skipped entries under /d/\xEF\xBF\xBD-x and f\xEF\xBF\xBDr \xEF\xBF\xBD",
                                            "kept: /d/\xC3\xA9"}));
}

}  // namespace
}  // namespace zorv::log
