#pragma once
// Collects the records logged while it lives, as "LEVEL message": of every
// target, or only of the one given.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace zorv::toolbox::test_support {

class LogCapture {
 public:
  explicit LogCapture(std::optional<std::string_view> target = std::nullopt) {
    log::install(
        [this, target](const log::Record& r) {
          if (target && r.target != *target) return;
          std::lock_guard lk(mu_);
          lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
        },
        nullptr);
  }
  ~LogCapture() { log::install(nullptr, nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zorv::toolbox::test_support
