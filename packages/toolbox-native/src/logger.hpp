#pragma once
// Routes the library's log records to one JavaScript callback, installed at
// most once per process.
#include <optional>
#include <string_view>

#include <node_api.h>

#include "log/log.hpp"

namespace zorv::native {

// The threshold ZORV_TOOLBOX_LOG asks for: one level name, any ASCII case;
// "off" is nothing, anything else (unset, empty, a directive list) is info.
std::optional<log::Level> requested_level(const char* value);

// initLogging's work after its argument was read. False with an error thrown
// when the callback cannot be wrapped; a second installation is ignored
// without error and changes neither the callback nor the level.
bool install_js_logger(napi_env env, napi_value callback);

}  // namespace zorv::native
