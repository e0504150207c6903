#pragma once
// fs.store: downloads one file from a leg of a gateway transfer pipe into
// place under the workdir, the receiving side of fs.fetch's upload.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "operations/operation.hpp"
#include "transfer/error.hpp"

namespace zorv::fs {

struct FsStoreInputV1 {
  std::string download_url;
  std::string download_token;
  std::string instance_id;
  std::string dest_path;
  std::string name;
};
const wire::Record<FsStoreInputV1>& describe(wire::tag_t<FsStoreInputV1>);

struct FsStoreWrittenV1 {
  std::string path;
  uint64_t bytes = 0;
};
const wire::Record<FsStoreWrittenV1>& describe(wire::tag_t<FsStoreWrittenV1>);

struct FsStoreResultV1 : std::variant<FsStoreWrittenV1> {
  using Base = std::variant<FsStoreWrittenV1>;
  using Base::Base;
  FsStoreResultV1() : Base(FsStoreWrittenV1{}) {}
};
const wire::Union<FsStoreResultV1>& describe(wire::tag_t<FsStoreResultV1>);

namespace store {
// io_error for the failures of the local file system (CreateFailed,
// CreateDirsFailed, WriteFailed), cancelled for a cancel, internal_error for
// a task of the pool that could not run or threw (TaskPanicked),
// download_error for every other.
ops::OperationError operation_error(const transfer::TransferError& error);
}  // namespace store

struct FsStoreOperation {
  static constexpr std::string_view name = "fs.store";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = true;
  using Input = FsStoreInputV1;
  using Output = FsStoreResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_fs_store_operation();

}  // namespace zorv::fs
