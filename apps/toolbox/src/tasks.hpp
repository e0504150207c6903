#pragma once
// The work a session hands off: each request becomes a task on the shared
// tracker, with its own copies of what it needs, so the session never waits
// for it and the task may outlive the session.
#include "connection.hpp"
#include "protocol/inbound.hpp"

namespace zorv::toolbox {

// Logs at error level whatever escapes a task of `tracker`. The tasks answer
// what they can themselves, so what reaches this is a fault of ours that
// would otherwise pass without a word.
void log_escaped_failures(const rt::TaskTracker& tracker);

// Registers the invocation and spawns its task, which runs the operation and
// posts the outcome to the gateway. A live or recently finished id is only
// logged: the gateway already has its acknowledgement.
void spawn_operation(const ConnectionConfig& config, protocol::OperationExecute request,
                     boost::asio::any_io_executor executor);

// Downloads the blob into the request's workdir and reports the outcome
// through `reports`, the queue of the session that received the request (a
// report for a session that has ended is lost).
void spawn_blob_fetch(const ConnectionConfig& config, ops::FrameSender reports, const protocol::BlobFetch& request,
                      boost::asio::any_io_executor executor);

// Gateway-started syncs are answered with their failure report until this
// build can carry them out, so the gateway never waits for an answer that
// will not come.
void spawn_transfer_sync(const ConnectionConfig& config, ops::FrameSender reports,
                         const protocol::TransferSync& request, boost::asio::any_io_executor executor);

}  // namespace zorv::toolbox
