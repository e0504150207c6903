#pragma once
// Small helpers over node's C interface: every error the add-on raises is a
// JavaScript Error whose `code` is the name of the Node-API status that goes
// with it.
#include <string>
#include <string_view>

#include <node_api.h>

namespace zorv::native {

// "InvalidArg", "StringExpected", "FunctionExpected", "GenericFailure", ...
std::string_view status_name(napi_status status);

// The host's own text for the call that just failed on `env`, or `fallback`.
std::string last_error_text(napi_env env, std::string_view fallback);

// Why a call that just failed with `status` failed: the text of the
// exception it left pending, which is cleared, or else the host's own text.
std::string take_failure_text(napi_env env, napi_status status);

// An Error with `message` and `code` set to the status name; null when even
// that cannot be built.
napi_value make_error(napi_env env, napi_status status, std::string_view message);

// Throws make_error(...) unless an exception is already pending.
void throw_error(napi_env env, napi_status status, std::string_view message);

// Throws a TypeError with `message` and `code` set to the status name,
// unless an exception is already pending.
void throw_type_error(napi_env env, napi_status status, std::string_view message);

// Throws the host's own text for a call that just failed with `status`.
void throw_last_error(napi_env env, napi_status status);

}  // namespace zorv::native
