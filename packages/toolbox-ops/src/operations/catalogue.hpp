#pragma once
// The catalogue in registration order. Every (name, version) the toolbox
// will ever announce has its row here, so the order cannot drift as
// operations are added; a row without a factory is an operation this build
// does not implement yet and is left out of the registry.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "operations/operation.hpp"

namespace zorv::ops {

struct CatalogueEntry {
  std::string_view name;
  uint32_t version;
  bool needs_gateway_http;
  std::unique_ptr<Operation> (*make)();
};

std::span<const CatalogueEntry> catalogue();

}  // namespace zorv::ops
