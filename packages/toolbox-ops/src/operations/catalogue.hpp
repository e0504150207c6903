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

// The operations that need the gateway's HTTP transport live in the library
// that links the HTTP client, which the add-on does not link; the program
// hands their factories over before it builds its registry. The row keeps
// its place in the catalogue either way.
void provide_factory(std::string_view name, uint32_t version, std::unique_ptr<Operation> (*make)());
// The row's own factory, else the one provided for it, else none.
std::unique_ptr<Operation> (*factory_of(const CatalogueEntry& entry))();

}  // namespace zorv::ops
