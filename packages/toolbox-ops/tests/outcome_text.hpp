#pragma once
// An operation's outcome as one line for a failing assertion's message.
#include <string>

#include "operations/operation.hpp"

namespace zorv::testing {

inline std::string show(const ops::Outcome& o) {
  if (o) return o->dump();
  return std::string(ops::wire_name(o.error().code)) + ": " + o.error().message;
}

}  // namespace zorv::testing
