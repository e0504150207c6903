// A host that adopts the locale of its environment, as programs embedding
// node may do at start-up: loaded before the add-on, its adopt() calls
// setlocale(LC_ALL, "") and tells what the C library took, so that a test
// can tell a locale really in force from one that could not be loaded.
#include <node_api.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>

namespace {

void set_text(napi_env env, napi_value obj, const char* key, const char* text) {
  napi_value v;
  if (text == nullptr) {
    napi_get_null(env, &v);
  } else {
    // Latin-1 keeps every byte whatever the locale's charset.
    napi_create_string_latin1(env, text, NAPI_AUTO_LENGTH, &v);
  }
  napi_set_named_property(env, obj, key, v);
}

napi_value adopt(napi_env env, napi_callback_info) {
  napi_value out;
  napi_create_object(env, &out);
  set_text(env, out, "all", std::setlocale(LC_ALL, ""));
  set_text(env, out, "numeric", std::setlocale(LC_NUMERIC, nullptr));
  set_text(env, out, "ctype", std::setlocale(LC_CTYPE, nullptr));
  set_text(env, out, "messages", std::setlocale(LC_MESSAGES, nullptr));
  set_text(env, out, "decimalPoint", std::localeconv()->decimal_point);
  set_text(env, out, "noEntry", std::strerror(ENOENT));
  napi_value lower;
  napi_create_int32(env, std::tolower('I'), &lower);
  napi_set_named_property(env, out, "lowerI", lower);
  return out;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value fn;
  napi_create_function(env, "adopt", NAPI_AUTO_LENGTH, adopt, nullptr, &fn);
  napi_set_named_property(env, exports, "adopt", fn);
  return exports;
}
