#include "operations/operation.hpp"

#include "json/value.hpp"

namespace zorv::ops {

OperationError cancelled_before_start(std::string_view name) {
  return OperationError{ErrorCode::Cancelled, std::string(name) + " was cancelled before it started"};
}

OperationError panicked(std::string_view name, const rt::Panic& panic) {
  return OperationError{ErrorCode::InternalError, std::string(name) + " panicked: " + panic.describe()};
}

Outcome encode_result(std::string_view name, nlohmann::json value) {
  // A result text must be UTF-8; a string that is not would make the whole
  // result body unreadable for the gateway.
  if (!json::is_valid_utf8_value(value)) {
    return Err(OperationError{ErrorCode::InternalError,
                              std::string(name) + " result failed to serialize: a string is not valid UTF-8"});
  }
  return value;
}

Outcome map_join_error(std::string_view name, rt::JoinOutcome<Outcome> joined) {
  if (joined.is_panic()) return Err(panicked(name, joined.panic()));
  return std::move(joined).value();
}

}  // namespace zorv::ops
