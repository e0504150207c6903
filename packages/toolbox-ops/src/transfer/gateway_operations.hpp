#pragma once
// Supplies the catalogue with the operations that need the gateway's HTTP
// transport. The program calls it once, before it builds its registry.
namespace zorv::transfer {

void supply_gateway_operations();

}  // namespace zorv::transfer
