#include "logger.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "napi_util.hpp"

namespace zorv::native {

namespace {

// The callback's thread-safe function, cleared when its environment is torn
// down (before the host frees it), so that a record logged from a runtime
// thread after that is dropped instead of touching freed memory.
struct LoggerSlot {
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;
};

// Never destroyed: runtime threads may log while the process exits.
LoggerSlot& slot() {
  static auto* s = new LoggerSlot;
  return *s;
}

enum InstallState : int { kUnset = 0, kInitialising = 1, kSet = 2 };
std::atomic<int> install_state{kUnset};
// 0 is off; otherwise the numeric value of the most verbose level let through.
std::atomic<int> max_level{0};

void deliver_line(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<std::string> line(static_cast<std::string*>(data));
  if (!env || !callback) return;
  napi_value undefined = nullptr;
  napi_value arg = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  if (napi_create_string_utf8(env, line->data(), line->size(), &arg) != napi_ok) return;
  napi_call_function(env, undefined, callback, 1, &arg, nullptr);
}

void forget_tsfn(void* data) {
  auto tsfn = static_cast<napi_threadsafe_function>(data);
  std::lock_guard lock(slot().mutex);
  if (slot().tsfn == tsfn) slot().tsfn = nullptr;
}

void send_record(const log::Record& record) {
  if (static_cast<int>(record.level) > max_level.load(std::memory_order_relaxed)) return;
  auto line = std::make_unique<std::string>();
  const std::string_view level = log::level_name(record.level);
  line->reserve(level.size() + record.target.size() + record.message.size() + 3);
  line->append(level).append(" ").append(record.target).append(": ").append(record.message);
  std::lock_guard lock(slot().mutex);
  if (!slot().tsfn) return;
  // A refused line (the host is closing) is dropped.
  if (napi_call_threadsafe_function(slot().tsfn, line.get(), napi_tsfn_nonblocking) == napi_ok) line.release();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<log::Level> requested_level(const char* value) {
  if (!value) return log::Level::Info;
  const std::string_view v(value);
  if (ascii_iequals(v, "off")) return std::nullopt;
  constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
      {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (ascii_iequals(v, name)) return level;
  }
  return log::Level::Info;
}

bool install_js_logger(napi_env env, napi_value callback) {
  napi_value resource = nullptr;
  if (napi_create_string_utf8(env, "initLogging", NAPI_AUTO_LENGTH, &resource) != napi_ok) {
    throw_last_error(env, napi_generic_failure);
    return false;
  }
  napi_threadsafe_function tsfn = nullptr;
  const napi_status status = napi_create_threadsafe_function(env, callback, nullptr, resource, 0, 1, nullptr,
                                                             nullptr, nullptr, deliver_line, &tsfn);
  if (status != napi_ok) {
    throw_last_error(env, status);
    return false;
  }
  const auto level = requested_level(std::getenv("ZORV_TOOLBOX_LOG"));

  int expected = kUnset;
  if (!install_state.compare_exchange_strong(expected, kInitialising)) {
    while (install_state.load() == kInitialising) std::this_thread::yield();
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
    return true;
  }
  {
    std::lock_guard lock(slot().mutex);
    slot().tsfn = tsfn;
  }
  // The logger must not keep the host alive: a host that logs would
  // otherwise never exit on its own.
  napi_unref_threadsafe_function(env, tsfn);
  // Added after the function was created, so it runs before the host's own
  // teardown of it (hooks run in reverse order).
  napi_add_env_cleanup_hook(env, forget_tsfn, tsfn);
  max_level.store(level ? static_cast<int>(*level) : 0);
  log::install(send_record, [](log::Level l, std::string_view) {
    return static_cast<int>(l) <= max_level.load(std::memory_order_relaxed);
  });
  install_state.store(kSet);
  return true;
}

}  // namespace zorv::native
