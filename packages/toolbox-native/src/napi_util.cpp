/*
 * Turns N-API status codes and pending exceptions into text and JavaScript errors for the add-on.
 * status_name gives the code carried by each thrown error; last_error_text reads the host's
 * extended error message, falling back to a given text; take_failure_text prefers the text of a
 * pending exception and clears it. The throw helpers leave an exception that is already pending in
 * place, so JavaScript sees the first failure rather than a follow-up.
 */
#include "napi_util.hpp"

namespace zorv::native {

std::string_view status_name(napi_status status) {
  switch (status) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    case napi_no_external_buffers_allowed: return "NoExternalBuffersAllowed";
    case napi_cannot_run_js: return "CannotRunJs";
  }
  // A status outside the listed enumerators falls through the switch and is named GenericFailure.
  return "GenericFailure";
}

std::string last_error_text(napi_env env, std::string_view fallback) {
  const napi_extended_error_info* info = nullptr;
  // error_message may be null when the host recorded no message; the fallback, usually the status
  // name, is returned then.
  if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
    return info->error_message;
  }
  return std::string(fallback);
}

std::string take_failure_text(napi_env env, napi_status status) {
  // Read first, because the exception calls below overwrite the host's last error info.
  std::string text = last_error_text(env, status_name(status));
  bool pending = false;
  napi_value exception = nullptr;
  // With no exception pending, or one that cannot be taken, the status text is returned.
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return text;
  }
  napi_value described = nullptr;
  size_t length = 0;
  if (napi_coerce_to_string(env, exception, &described) != napi_ok ||
      napi_get_value_string_utf8(env, described, nullptr, 0, &length) != napi_ok) {
    // Coercion can itself throw, for example through a throwing toString; that second exception is
    // cleared so none is left pending.
    napi_get_and_clear_last_exception(env, &exception);
    return text;
  }
  std::string message(length, '\0');
  if (napi_get_value_string_utf8(env, described, message.data(), length + 1, &length) != napi_ok) return text;
  message.resize(length);
  // A thrown TypeError("bad") yields "TypeError: bad" here, replacing the status text.
  return message;
}

napi_value make_error(napi_env env, napi_status status, std::string_view message) {
  const std::string_view name = status_name(status);
  napi_value code = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  // Each failed step returns nullptr, and throw_error then throws nothing.
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return nullptr;
  if (napi_create_error(env, code, text, &error) != napi_ok) return nullptr;
  return error;
}

void throw_error(napi_env env, napi_status status, std::string_view message) {
  bool pending = false;
  // The exception already pending wins over the error a caller adds after it.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  if (napi_value error = make_error(env, status, message)) napi_throw(env, error);
}

void throw_type_error(napi_env env, napi_status status, std::string_view message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  // napi_throw_type_error takes NUL-terminated strings, so both views are copied into std::string
  // first.
  const std::string code(status_name(status));
  napi_throw_type_error(env, code.c_str(), std::string(message).c_str());
}

void throw_last_error(napi_env env, napi_status status) {
  // Read before anything else calls into the host and overwrites it.
  std::string text = last_error_text(env, status_name(status));
  throw_error(env, status, text);
}

}  // namespace zorv::native
