/*
 * Turns each ErrorCode into the name it is written under when an error leaves the process, and
 * builds OperationError values whose message is always valid UTF-8.
 */
#include "operations/error.hpp"

#include <utility>

#include "text/text.hpp"

namespace zorv::ops {

std::string_view wire_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidInput: return "invalid_input";
    case ErrorCode::InternalError: return "internal_error";
    case ErrorCode::IoError: return "io_error";
    case ErrorCode::ImageError: return "image_error";
    case ErrorCode::UploadError: return "upload_error";
    case ErrorCode::DownloadError: return "download_error";
    case ErrorCode::ResultUndeliverable: return "result_undeliverable";
    case ErrorCode::SpawnFailed: return "spawn_failed";
    case ErrorCode::Cancelled: return "cancelled";
    case ErrorCode::UnknownOperation: return "unknown_operation";
    case ErrorCode::WorkdirUnavailable: return "workdir_unavailable";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; such a
  // code goes out as internal_error.
  return "internal_error";
}

OperationError::OperationError(ErrorCode code, std::string message)
    : code(code), message(text::lossy_utf8_owned(std::move(message))) {}

}  // namespace zorv::ops
