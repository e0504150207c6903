// The module's JavaScript surface: initLogging and the class Invocation.
// Operations run on the add-on's own runtime, never on the JavaScript thread;
// everything that reaches JavaScript goes through thread-safe functions.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <node_api.h>
#include <uv.h>

#include "environments.hpp"
#include "logger.hpp"
#include "napi_util.hpp"
#include "run.hpp"

namespace zorv::native {

namespace {

constexpr std::string_view kClassName = "Invocation";
constexpr std::string_view kCallInfoFailed = "Failed to initialize napi function call.";

// Fixed for the class; objects of other native classes carry other tags.
constexpr napi_type_tag kInvocationTag = {0x7a6f72765f746f6fULL, 0x6c626f78696e766fULL};

struct InvocationState {
  rt::CancellationToken cancel;
};

void drop_state(napi_env, void* data, void*) {
  // Dropping does not cancel: a run still going holds its own handle.
  delete static_cast<InvocationState*>(data);
}

napi_value undefined_or_throw(napi_env env) {
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) {
    throw_error(env, napi_generic_failure, "Failed to create napi undefined value");
    return nullptr;
  }
  return undefined;
}

// The receiver's state, or nullptr with an error thrown.
InvocationState* unwrap_invocation(napi_env env, napi_value self) {
  void* data = nullptr;
  if (napi_unwrap(env, self, &data) != napi_ok || data == nullptr) {
    throw_error(env, napi_invalid_arg,
                "Failed to unwrap exclusive reference of `" + std::string(kClassName) + "` type from napi value");
    return nullptr;
  }
  bool tagged = false;
  if (napi_check_object_type_tag(env, self, &kInvocationTag, &tagged) != napi_ok || !tagged) {
    throw_error(env, napi_invalid_arg, "Value is not an instance of class `" + std::string(kClassName) + "`");
    return nullptr;
  }
  return static_cast<InvocationState*>(data);
}

// A string property's text, or nothing.
std::optional<std::string> string_text(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length, '\0');
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) return std::nullopt;
  text.resize(length);
  return text;
}

// The environment a run is asked for in, read on the host's thread that
// asks. The main thread is the only one that changes the process's own
// environment (a worker's process.env is a store of its own unless it was
// made to share), so there the C library's array is copied as it stands,
// its bytes kept. A worker's thread must not walk that array while the main
// thread may be moving it: there the worker's own process.env is read
// through node, which guards it, as its child processes would get it.
// Nothing when that cannot be read; an exception is then pending.
std::optional<process::Environment> host_environment(napi_env env) {
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) == napi_ok && loop == uv_default_loop()) {
    return process::Environment::capture();
  }
  napi_value global = nullptr;
  napi_value host = nullptr;
  napi_value vars = nullptr;
  napi_value names = nullptr;
  uint32_t count = 0;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "process", &host) != napi_ok ||
      napi_get_named_property(env, host, "env", &vars) != napi_ok ||
      napi_get_all_property_names(env, vars, napi_key_own_only,
                                  static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                  napi_key_numbers_to_strings, &names) != napi_ok ||
      napi_get_array_length(env, names, &count) != napi_ok) {
    throw_error(env, napi_generic_failure, "Failed to read the environment (process.env)");
    return std::nullopt;
  }
  std::vector<std::string> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    napi_value value = nullptr;
    if (napi_get_element(env, names, i, &name) != napi_ok || napi_get_property(env, vars, name, &value) != napi_ok) {
      throw_error(env, napi_generic_failure, "Failed to read the environment (process.env)");
      return std::nullopt;
    }
    auto key = string_text(env, name);
    auto text = string_text(env, value);
    // A name holding "=" could not be told apart from its value.
    if (!key || !text || key->empty() || key->find('=') != std::string::npos) continue;
    entries.push_back(*key + "=" + *text);
  }
  return process::Environment(std::move(entries));
}

napi_value init_logging(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value args[1] = {nullptr};
  if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok) {
    throw_error(env, napi_generic_failure, kCallInfoFailed);
    return nullptr;
  }
  if (argc < 1 && napi_get_undefined(env, &args[0]) != napi_ok) {
    throw_error(env, napi_generic_failure, kCallInfoFailed);
    return nullptr;
  }
  napi_value undefined = undefined_or_throw(env);
  if (!undefined) return nullptr;
  if (!install_js_logger(env, args[0])) return nullptr;
  return undefined;
}

// `this` of a call that takes no arguments, or nullptr with an error thrown.
napi_value receiver(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) != napi_ok) {
    throw_error(env, napi_generic_failure, kCallInfoFailed);
    return nullptr;
  }
  return self;
}

napi_value construct(napi_env env, napi_callback_info info) {
  napi_value self = receiver(env, info);
  if (!self) return nullptr;
  // Called as a plain function, `this` is whatever the caller had at hand
  // (the global object, any object): it must not become an instance.
  napi_value new_target = nullptr;
  if (napi_get_new_target(env, info, &new_target) != napi_ok) {
    throw_error(env, napi_generic_failure, kCallInfoFailed);
    return nullptr;
  }
  if (!new_target) {
    throw_type_error(env, napi_invalid_arg,
                     "Class constructor " + std::string(kClassName) + " cannot be invoked without 'new'");
    return nullptr;
  }
  auto* state = new InvocationState;
  if (napi_wrap(env, self, state, drop_state, nullptr, nullptr) != napi_ok) {
    delete state;
    throw_error(env, napi_generic_failure, "Failed to initialize class `" + std::string(kClassName) + "`");
    return nullptr;
  }
  if (napi_type_tag_object(env, self, &kInvocationTag) != napi_ok) {
    throw_error(env, napi_generic_failure, "Failed to tag object with class identity");
    return nullptr;
  }
  return self;
}

napi_value run(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2] = {nullptr, nullptr};
  napi_value self = nullptr;
  if (napi_get_cb_info(env, info, &argc, args, &self, nullptr) != napi_ok) {
    throw_error(env, napi_generic_failure, kCallInfoFailed);
    return nullptr;
  }
  for (size_t i = argc; i < 2; ++i) {
    if (napi_get_undefined(env, &args[i]) != napi_ok) {
      throw_error(env, napi_generic_failure, kCallInfoFailed);
      return nullptr;
    }
  }

  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, args[0], nullptr, 0, &length);
  if (status != napi_ok) {
    throw_last_error(env, status);
    return nullptr;
  }
  std::string request(length, '\0');
  status = napi_get_value_string_utf8(env, args[0], request.data(), length + 1, &length);
  if (status != napi_ok) {
    throw_last_error(env, status);
    return nullptr;
  }
  request.resize(length);
  auto environment = host_environment(env);
  if (!environment) return nullptr;

  // From here on every refusal gives back what was created, so that a
  // refused call leaves nothing that keeps the host alive.
  auto channel = RunChannel::create(env, args[1]);
  if (!channel) return nullptr;
  InvocationState* state = unwrap_invocation(env, self);
  if (!state) {
    channel->abandon();
    return nullptr;
  }
  // The object's own token: the environment's end stops the run as cancel()
  // would.
  auto counted = count_run(env, state->cancel);
  if (!counted) {
    channel->abandon();
    return nullptr;
  }
  napi_value promise = nullptr;
  if (!channel->prepare_settlement(env, self, &promise)) {
    channel->abandon();
    return nullptr;
  }
  start_run(std::move(request), std::move(channel), state->cancel, std::move(*counted), std::move(*environment));
  return promise;
}

napi_value cancel(napi_env env, napi_callback_info info) {
  napi_value self = receiver(env, info);
  if (!self) return nullptr;
  InvocationState* state = unwrap_invocation(env, self);
  if (!state) return nullptr;
  state->cancel.cancel();
  return undefined_or_throw(env);
}

napi_value register_module(napi_env env, napi_value exports) {
  if (!watch_environment(env)) return nullptr;
  napi_value fn = nullptr;
  if (napi_create_function(env, "initLogging", NAPI_AUTO_LENGTH, init_logging, nullptr, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "initLogging", fn) != napi_ok) {
    throw_error(env, napi_generic_failure, "Failed to register function `init_logging`");
    return nullptr;
  }
  const napi_property_descriptor methods[] = {
      {"cancel", nullptr, cancel, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"run", nullptr, run, nullptr, nullptr, nullptr, napi_default_method, nullptr},
  };
  // The methods go onto the prototype as plain functions rather than through
  // napi_define_class, whose receiver check would refuse a foreign `this`
  // before unwrap_invocation can say what is wrong with it.
  napi_value cls = nullptr;
  napi_value prototype = nullptr;
  if (napi_define_class(env, kClassName.data(), kClassName.size(), construct, nullptr, 0, nullptr, &cls) != napi_ok ||
      napi_get_named_property(env, cls, "prototype", &prototype) != napi_ok ||
      napi_define_properties(env, prototype, 2, methods) != napi_ok ||
      napi_set_named_property(env, exports, kClassName.data(), cls) != napi_ok) {
    throw_error(env, napi_generic_failure, "Failed to initialize class `" + std::string(kClassName) + "`");
    return nullptr;
  }
  return exports;
}

}  // namespace

}  // namespace zorv::native

NAPI_MODULE_INIT() { return zorv::native::register_module(env, exports); }
