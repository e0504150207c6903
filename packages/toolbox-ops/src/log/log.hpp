#pragma once
// The one logging facility of the library. Records carry a level, a target
// naming the module (`zorv_toolbox_ops::operations::output`) and a message:
// a short sentence followed by key=value pairs. Where records go, and which
// pass, is decided by the host: the program writes them to standard error,
// the add-on hands them to JavaScript. Until a host installs a sink nothing
// is written.
#include <functional>
#include <string>
#include <string_view>

namespace zorv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;
using Filter = std::function<bool(Level, std::string_view target)>;

// Replaces the process's sink and filter.
void install(Sink sink, Filter filter);

bool enabled(Level level, std::string_view target);
// The sink sees the message as UTF-8: each invalid sequence shown as U+FFFD.
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace zorv::log

// Builds the message only when the record would pass the filter.
#define ZORV_LOG(level, target, ...)                                         \
  do {                                                                       \
    if (::zorv::log::enabled((level), (target))) {                           \
      ::zorv::log::emit((level), (target), std::string(__VA_ARGS__));        \
    }                                                                        \
  } while (0)
