/*
 * Builds the table of operations from the catalogue's factories and answers lookups on it by exact
 * name and version. `standard` makes the full table, and `without_gateway_http` narrows it by
 * consuming it. `capabilities` reports each entry's name and version. `dispatch` runs the matching
 * entry's `execute`, or returns an UnknownOperation error when no entry matches.
 */
#include "operations/registry.hpp"

#include "operations/catalogue.hpp"

namespace zorv::ops {

OperationRegistry OperationRegistry::standard() {
  std::vector<std::unique_ptr<Operation>> operations;
  for (size_t i = 0; i < catalogue().size(); ++i) {
    // An index whose factory is empty is skipped, so the table can hold fewer entries than the
    // catalogue.
    if (const OperationFactory make = factory_of(i)) operations.push_back(make());
  }
  return OperationRegistry(std::move(operations));
}

// Rvalue-only: the kept entries are moved out, so the source registry must not be used afterwards;
// order is kept.
OperationRegistry OperationRegistry::without_gateway_http() && {
  std::vector<std::unique_ptr<Operation>> kept;
  for (auto& op : operations_) {
    if (!op->needs_gateway_http()) kept.push_back(std::move(op));
  }
  return OperationRegistry(std::move(kept));
}

std::vector<protocol::Capability> OperationRegistry::capabilities() const {
  std::vector<protocol::Capability> caps;
  caps.reserve(operations_.size());
  for (const auto& op : operations_) caps.push_back({std::string(op->name()), op->version()});
  return caps;
}

const Operation* OperationRegistry::find(std::string_view name, uint32_t version) const {
  for (const auto& op : operations_) {
    // Linear scan: with duplicates, the earlier entry shadows the later one.
    if (op->name() == name && op->version() == version) return op.get();
  }
  return nullptr;
}

OperationError unknown_operation(std::string_view name, uint32_t version) {
  // For name "x" and version 2 the message reads "operation x v2 is not implemented by this
  // toolbox".
  return OperationError{ErrorCode::UnknownOperation, "operation " + std::string(name) + " v" +
                                                         std::to_string(version) +
                                                         " is not implemented by this toolbox"};
}

boost::asio::awaitable<Outcome> OperationRegistry::dispatch(std::string name, uint32_t version, nlohmann::json input,
                                                            OperationContext ctx) const {
  // The returned pointer is used after the co_await, so the registry must outlive the dispatch.
  const Operation* op = find(name, version);
  if (!op) co_return Err(unknown_operation(name, version));
  co_return co_await op->execute(std::move(input), std::move(ctx));
}

}  // namespace zorv::ops
