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

using OperationFactory = std::unique_ptr<Operation> (*)();

struct CatalogueEntry {
  std::string_view name;
  uint32_t version;
  bool needs_gateway_http;
  OperationFactory make;
};

std::span<const CatalogueEntry> catalogue();

// The factory of a row whose operation is built outside this library: the
// operations that need the gateway's HTTP transport live with that
// transport, which the add-on does not link, so the program supplies them
// (before it asks for the standard registry). Rows that have a factory of
// their own keep it; a name and version not in the catalogue are ignored.
void supply_factory(std::string_view name, uint32_t version, OperationFactory make);

// The factory of row `index`: its own, else the supplied one, else none.
OperationFactory factory_of(size_t index);

}  // namespace zorv::ops
