#include "log/log.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "text/text.hpp"

namespace zorv::log {

namespace {

struct Config {
  Sink sink;
  Filter filter;
};

// Read on every record from any thread, replaced rarely: an atomic shared
// pointer keeps readers lock-free and a record in flight keeps its config.
std::atomic<std::shared_ptr<const Config>>& current() {
  static auto& config = *new std::atomic<std::shared_ptr<const Config>>();
  return config;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void install(Sink sink, Filter filter) {
  current().store(std::make_shared<const Config>(Config{std::move(sink), std::move(filter)}));
}

bool enabled(Level level, std::string_view target) {
  auto c = current().load();
  return c && c->sink && (!c->filter || c->filter(level, target));
}

void emit(Level level, std::string_view target, std::string_view message) {
  auto c = current().load();
  if (!c || !c->sink) return;
  if (c->filter && !c->filter(level, target)) return;
  // Records quote paths, system texts and peers' answers; every sink (a
  // terminal, the parent's pipe, a JavaScript callback) gets UTF-8.
  if (!text::is_valid_utf8(message)) {
    const std::string shown = text::lossy_utf8(message);
    c->sink(Record{level, target, shown});
    return;
  }
  c->sink(Record{level, target, message});
}

}  // namespace zorv::log
