/*
 * Registers the factories for fs.fetch, fs.store and transfer.sync with the operation catalogue,
 * each at version 1.
 */
#include "transfer/gateway_operations.hpp"

#include "operations/catalogue.hpp"
#include "transfer/fs_fetch.hpp"
#include "transfer/fs_store.hpp"
#include "transfer/sync.hpp"

namespace zorv::transfer {

// For fs.fetch and fs.store, these names and versions match the operations' own constants.
void supply_gateway_operations() {
  ops::supply_factory("fs.fetch", 1, &fs::make_fs_fetch_operation);
  ops::supply_factory("fs.store", 1, &fs::make_fs_store_operation);
  ops::supply_factory("transfer.sync", 1, &make_transfer_sync_operation);
}

}  // namespace zorv::transfer
