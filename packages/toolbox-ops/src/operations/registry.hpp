#pragma once
// The ordered catalogue of operations, fixed at build time and shared
// read-only for the life of the process.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "operations/operation.hpp"
#include "protocol/outbound.hpp"

namespace zorv::ops {

class OperationRegistry {
 public:
  // The standard catalogue: every operation this build implements, in
  // registration order.
  static OperationRegistry standard();

  explicit OperationRegistry(std::vector<std::unique_ptr<Operation>> operations)
      : operations_(std::move(operations)) {}
  OperationRegistry(OperationRegistry&&) = default;
  OperationRegistry& operator=(OperationRegistry&&) = default;

  // The add-on's catalogue: the entries that need no gateway transport.
  OperationRegistry without_gateway_http() &&;

  std::vector<protocol::Capability> capabilities() const;
  // The first entry with exactly this name and version; no fallback to
  // another version.
  const Operation* find(std::string_view name, uint32_t version) const;
  boost::asio::awaitable<Outcome> dispatch(std::string name, uint32_t version, nlohmann::json input,
                                           OperationContext ctx) const;

  size_t size() const { return operations_.size(); }
  const Operation& at(size_t index) const { return *operations_.at(index); }

 private:
  std::vector<std::unique_ptr<Operation>> operations_;
};

OperationError unknown_operation(std::string_view name, uint32_t version);

}  // namespace zorv::ops
