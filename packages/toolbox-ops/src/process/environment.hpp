#pragma once
// A copy of the process environment, taken at one moment and read from any
// thread afterwards. The add-on's host changes its environment (setenv
// through process.env) on its own thread whenever it likes, and setenv may
// move the array that getenv and `environ` walk: a thread that reads it then
// reads freed memory. So the environment is copied where nobody changes it
// meanwhile (the host's thread as a run starts; the program at start-up,
// since nothing in it ever sets a variable) and everything an operation
// needs of it (HOME, what its children inherit, the search path they are
// found on) is read from that copy.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::process {

class Environment {
 public:
  // No variables at all.
  Environment() = default;
  // "NAME=VALUE" entries, in the order getenv would look at them.
  explicit Environment(std::vector<std::string> entries);

  // This process's environment as it is now. Only where no other thread can
  // be changing it.
  static Environment capture();

  // The first entry of `name`, as getenv finds it; raw bytes.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every entry, "NAME=VALUE", in order.
  std::span<const std::string> entries() const;

 private:
  // Shared: copies of a context cost nothing.
  std::shared_ptr<const std::vector<std::string>> entries_;
};

// An entry's name and value, split at the first "=" after its first byte
// (a name may itself begin with "="); nothing for an entry without one.
std::optional<std::pair<std::string_view, std::string_view>> split_entry(std::string_view entry);

}  // namespace zorv::process
